// The firmware's C calendar functions on the host, bound to the software
// clock "rtc".
#include <cstring>
#include <ctime>

#include "rt_clock.h"
#include "rt_device.h"

extern "C" {

// The firmware's calls of the C calendar functions are bound to these by the
// build; local time is UTC on this device.
time_t fw_time(time_t *t) {
    time_t now = 0;
    rt_device_t rtc = rt_device_find("rtc");
    if (rtc) rt_device_control(rtc, RT_DEVICE_CTRL_RTC_GET_TIME, &now);
    if (t) *t = now;
    return now;
}
struct tm *fw_gmtime_r(const time_t *t, struct tm *out) { return gmtime_r(t, out); }
struct tm *fw_localtime_r(const time_t *t, struct tm *out) { return gmtime_r(t, out); }
struct tm *fw_gmtime(const time_t *t) {
    static struct tm result;
    return gmtime_r(t, &result);
}
struct tm *fw_localtime(const time_t *t) {
    static struct tm result;
    return gmtime_r(t, &result);
}
time_t fw_mktime(struct tm *tm) {
    // Normalise as the C library does, in UTC.
    tm->tm_isdst = 0;
    time_t t = timegm(tm);
    return t;
}
double fw_difftime(time_t a, time_t b) { return static_cast<double>(a) - static_cast<double>(b); }

}  // extern "C"
