// Environment sensing, measurements and the power check.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts "sht30_collect_thread" and "Power Check thread".
int sht30_collect(void);
// Supply voltage in 10 mV (1200 = 12.00 V).
int Read_Real_Voltage(void);

#ifdef __cplusplus
}
#endif
