// Arming a firmware download: the flag that the next start-up consumes, and
// the restart into it. Used by the platform command "update" and the screen
// event "hmi_update".
#pragma once

#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// update_flag = 1, stored under "update_flag" (1 byte).
void firmware_update_arm(void);
// Waits delay_ms, then resets the processor; the next start-up runs the
// download. Never returns.
void firmware_update_restart(rt_int32_t delay_ms) __attribute__((noreturn));
// Screen event "hmi_update": tells the DTU, arms the download, restarts
// after 2 s. Never returns.
void hmi_update_event(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
