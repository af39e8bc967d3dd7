/*
 * Keeps time as a base second and the tick at which it was set: a read adds the whole seconds
 * elapsed since then and a set replaces both, so the clock needs no timer of its own.
 */
#include "soft_rtc.h"

#include <string.h>
#include <time.h>

#include "rt_clock.h"
#include "rt_device.h"
#include "rt_kernel.h"

namespace {

struct SoftRtc {
    rt_device dev;
    time_t base;
    rt_tick_t base_tick;
};
SoftRtc g_rtc;
constexpr time_t kClockStart = 1514764800;  // 2018-01-01 00:00:00

rt_err_t rtc_control(rt_device_t, int cmd, void *arg) {
    rt_tick_t now = rt_tick_get();
    switch (cmd) {
    // With 1000 ticks a second, base_tick 500 and now 2499 add 1999 / 1000 = 1 second.
    case RT_DEVICE_CTRL_RTC_GET_TIME:
        *static_cast<time_t *>(arg) = g_rtc.base + static_cast<time_t>((now - g_rtc.base_tick) / RT_TICK_PER_SECOND);
        return RT_EOK;
    case RT_DEVICE_CTRL_RTC_SET_TIME:
        g_rtc.base = *static_cast<time_t *>(arg);
        g_rtc.base_tick = now;
        return RT_EOK;
    default: return -RT_ENOSYS;
    }
}
const rt_device_ops kRtcOps = {nullptr, nullptr, nullptr, nullptr, nullptr, rtc_control};

}  // namespace

int cm3_soft_rtc_init(void) {
    memset(&g_rtc, 0, sizeof g_rtc);
    g_rtc.base = kClockStart;
    g_rtc.base_tick = rt_tick_get();
    g_rtc.dev.type = RT_Device_Class_RTC;
    g_rtc.dev.ops = &kRtcOps;
    return rt_device_register(&g_rtc.dev, "rtc", RT_DEVICE_FLAG_RDWR) == RT_EOK ? 0 : -1;
}

extern "C" int rt_hw_rtc_init(void) {
    // A clock already registered is kept, and its state is not cleared by a second call.
    if (rt_device_find("rtc")) return 0;
    return cm3_soft_rtc_init();
}
