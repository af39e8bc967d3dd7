// The software clock "rtc" of the Cortex-M3 boards: seconds counted from the
// kernel's tick since it was last set, from 2018-01-01 at each boot.
#pragma once

// Registers the clock device; 0, or -1 when it cannot be registered.
int cm3_soft_rtc_init(void);
