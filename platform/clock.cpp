// Calendar setting on the clock device "rtc", and the console date command.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "rt_clock.h"
#include "rt_device.h"
#include "rt_shell.h"

namespace {

// mktime carries out-of-range fields over and rewrites the caller's struct, so 30 February 2023 is
// stored as 2 March 2023.
rt_err_t write_clock(struct tm *tm_new) {
    rt_device_t rtc = rt_device_find("rtc");
    if (!rtc) return -RT_ERROR;
    time_t t = mktime(tm_new);
    if (t == static_cast<time_t>(-1)) return -RT_ERROR;  // a date the calendar cannot hold
    return rt_device_control(rtc, RT_DEVICE_CTRL_RTC_SET_TIME, &t) == RT_EOK ? RT_EOK : -RT_ERROR;
}

// The device is looked up first because time() reports no error of its own: on the Cortex-M3
// library it gives 0 when there is no clock.
bool read_clock(struct tm *out) {
    rt_device_t rtc = rt_device_find("rtc");
    if (!rtc) return false;
    time_t now = time(RT_NULL);
    localtime_r(&now, out);
    return true;
}

// A calendar field from a setting: false when the calendar's int cannot hold it.
bool calendar_field(long long v, int *out) {
    if (v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

extern "C" rt_err_t set_date(rt_uint32_t year, rt_uint32_t month, rt_uint32_t day) {
    struct tm now;
    if (!read_clock(&now)) return -RT_ERROR;
    // The calendar counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2.
    // Widening before the subtraction lets year 0 give -1900 instead of wrapping as unsigned. The
    // time of day stays as just read.
    if (!calendar_field(static_cast<long long>(year) - 1900, &now.tm_year) ||
        !calendar_field(static_cast<long long>(month) - 1, &now.tm_mon) || !calendar_field(day, &now.tm_mday))
        return -RT_ERROR;
    return write_clock(&now);
}

extern "C" rt_err_t set_time(rt_uint32_t hour, rt_uint32_t minute, rt_uint32_t second) {
    struct tm now;
    if (!read_clock(&now)) return -RT_ERROR;
    // 99 leaves that field at the clock's present value.
    if ((hour != 99 && !calendar_field(hour, &now.tm_hour)) || (minute != 99 && !calendar_field(minute, &now.tm_min)) ||
        (second != 99 && !calendar_field(second, &now.tm_sec)))
        return -RT_ERROR;
    return write_clock(&now);
}

namespace {

bool parse_field(const char *s, long lo, long hi, long *out) {
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    // An empty string fails on s[0] and trailing text such as "12x" on *end. A number too large
    // for long comes back as LONG_MAX, which the limits passed by date refuse.
    if (!s[0] || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

int date(int argc, char **argv) {
    if (argc == 1) {
        struct tm now;
        if (!read_clock(&now)) {
            rt_kprintf("date: no clock device\n");
            return -1;
        }
        rt_kprintf("%04d-%02d-%02d %02d:%02d:%02d\n", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour,
                   now.tm_min, now.tm_sec);
        return 0;
    }
    long f[6];
    static const long lo[6] = {2000, 1, 1, 0, 0, 0};
    static const long hi[6] = {2099, 12, 31, 23, 59, 59};
    bool ok = argc == 7;
    // Stops at the first bad field; f is read further down only when all six were filled.
    for (int i = 0; ok && i < 6; ++i) ok = parse_field(argv[i + 1], lo[i], hi[i], &f[i]);
    if (!ok) {
        rt_kprintf("usage: date [year month day hour min sec]\n");
        return -1;
    }
    // Two separate writes: set_time reads the clock again and so keeps the date just stored. If it
    // fails, the new date remains.
    if (set_date(static_cast<rt_uint32_t>(f[0]), static_cast<rt_uint32_t>(f[1]), static_cast<rt_uint32_t>(f[2])) !=
            RT_EOK ||
        set_time(static_cast<rt_uint32_t>(f[3]), static_cast<rt_uint32_t>(f[4]), static_cast<rt_uint32_t>(f[5])) !=
            RT_EOK) {
        rt_kprintf("date: setting the clock failed\n");
        return -1;
    }
    // Prints what the clock now holds, read back from it.
    return date(1, argv);
}

}  // namespace

MSH_CMD_EXPORT(date, get date and time or set [year month day hour min sec]);
