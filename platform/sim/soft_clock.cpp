// The software clock "rtc": seconds counted from the tick since it was last
// set, from 2018-01-01 at each boot. Nothing of it is kept across a reset, so
// it has no model in the device list: its driver starts it afresh.
#include <cstring>
#include <ctime>

#include "rt_clock.h"
#include "rt_device.h"
#include "rt_init.h"
#include "sim_devices.h"

using simk::Micros;

namespace simhw {
namespace {

struct SoftRtc {
    rt_device dev;
    time_t base;
    Micros base_us;
};
SoftRtc g_rtc;
constexpr time_t kClockStart = 1514764800;  // 2018-01-01 00:00:00

rt_err_t rtc_control(rt_device_t, int cmd, void *arg) {
    Micros now = simk::now_us();
    switch (cmd) {
    case RT_DEVICE_CTRL_RTC_GET_TIME:
        *static_cast<time_t *>(arg) = g_rtc.base + static_cast<time_t>((now - g_rtc.base_us) / 1000000);
        return RT_EOK;
    case RT_DEVICE_CTRL_RTC_SET_TIME:
        g_rtc.base = *static_cast<time_t *>(arg);
        g_rtc.base_us = now;
        return RT_EOK;
    default: return -RT_ENOSYS;
    }
}
const rt_device_ops kRtcOps = {nullptr, nullptr, nullptr, nullptr, nullptr, rtc_control};

int rtc_device_init() {
    memset(&g_rtc, 0, sizeof g_rtc);
    g_rtc.base = kClockStart;
    g_rtc.base_us = simk::now_us();
    g_rtc.dev.type = RT_Device_Class_RTC;
    g_rtc.dev.ops = &kRtcOps;
    rt_device_register(&g_rtc.dev, "rtc", RT_DEVICE_FLAG_RDWR);
    return 0;
}
RT_INIT_EXPORT(rtc_device_init, RT_INIT_LEVEL_DEVICE);

}  // namespace
}  // namespace simhw

extern "C" int rt_hw_rtc_init(void) {
    if (rt_device_find("rtc")) return 0;
    return simhw::rtc_device_init();
}
