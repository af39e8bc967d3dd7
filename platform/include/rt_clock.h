// Calendar clock. The device "rtc" is a software clock counted from the kernel
// tick; it starts at 2018-01-01 00:00:00 at every reset. The standard time,
// localtime, gmtime_r, mktime and difftime read it. Local time is UTC.
#pragma once

#include <time.h>

#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Replace the date fields of the current local time (normalised through the
// calendar). Return 0, or a negative value when the clock device is missing.
rt_err_t set_date(rt_uint32_t year, rt_uint32_t month, rt_uint32_t day);
// As set_date for the time fields; an argument of 99 keeps that field.
rt_err_t set_time(rt_uint32_t hour, rt_uint32_t minute, rt_uint32_t second);
// Registers the clock device "rtc" again when it is missing; 0 on success.
int rt_hw_rtc_init(void);

#ifdef __cplusplus
}
#endif
