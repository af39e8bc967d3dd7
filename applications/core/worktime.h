// Collection-window schedule: up to three daily windows of whole hours on the
// local clock, evaluated about once a second by "work_status_check_thread",
// which publishes work_status (inside a window now) and work_done (the window
// now active is the last configured one of the day).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the local time lies inside the window [start:00, end:00) of today;
// a window with start > end runs over midnight. start == end: disabled (0).
int alarmCheck(uint8_t starthour, uint8_t endhour);
// Body of "work_status_check_thread"; never returns.
void Work_status_thread_entry(void *parameter);
// Creates and starts "work_status_check_thread"; 0 (a thread that cannot be
// created is skipped).
int Workstatus_check(void);

#ifdef __cplusplus
}
#endif
