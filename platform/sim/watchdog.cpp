// The independent watchdog "wdt": once started it cannot be stopped, and the
// processor resets when it is not fed within its period.
#include <cstring>

#include "rt_device.h"
#include "sim_devices.h"

using simk::Micros;

namespace simhw {
namespace {

struct Wdt {
    rt_device dev;
    WdtState st;
    uint64_t check_id;
};
Wdt g_wdt;

Micros wdt_period_us(uint32_t reload) { return static_cast<Micros>(reload) * 256ull * 1000000ull / 40000ull; }

void wdt_check() {
    g_wdt.check_id = 0;
    if (!g_wdt.st.started) return;
    Micros now = simk::now_us();
    if (now >= g_wdt.st.deadline) {
        simk::request_reset("watchdog");
        return;
    }
    g_wdt.check_id = simk::schedule_at(g_wdt.st.deadline, wdt_check);
}

rt_err_t wdt_control(rt_device_t, int cmd, void *arg) {
    WdtState &st = g_wdt.st;
    switch (cmd) {
    case RT_DEVICE_CTRL_WDT_SET_TIMEOUT: {
        uint32_t s = *static_cast<rt_uint32_t *>(arg);
        uint32_t reload = s * 40000u / 256u;
        if (reload == 0 || reload > 4095) return -RT_EINVAL;
        st.reload = reload;
        st.timeout_s = s;
        return RT_EOK;
    }
    case RT_DEVICE_CTRL_WDT_GET_TIMEOUT: *static_cast<rt_uint32_t *>(arg) = st.timeout_s; return RT_EOK;
    case RT_DEVICE_CTRL_WDT_GET_TIMELEFT: {
        Micros now = simk::now_us();
        *static_cast<rt_uint32_t *>(arg) = st.started && st.deadline > now ? static_cast<rt_uint32_t>((st.deadline - now) / 1000000) : 0;
        return RT_EOK;
    }
    case RT_DEVICE_CTRL_WDT_KEEPALIVE:
        if (!st.started) return RT_EOK;
        st.deadline = simk::now_us() + wdt_period_us(st.reload);
        st.feeds++;
        return RT_EOK;
    case RT_DEVICE_CTRL_WDT_START:
        if (st.reload == 0) st.reload = 4095;
        st.started = true;
        st.deadline = simk::now_us() + wdt_period_us(st.reload);
        if (!g_wdt.check_id) g_wdt.check_id = simk::schedule_at(st.deadline, wdt_check);
        return RT_EOK;
    case RT_DEVICE_CTRL_WDT_STOP: return -RT_ENOSYS;  // the independent watchdog cannot be stopped
    default: return -RT_ENOSYS;
    }
}
const rt_device_ops kWdtOps = {nullptr, nullptr, nullptr, nullptr, nullptr, wdt_control};

// Software clock: seconds counted from the tick since it was last set.
// Stopped, its reload register cleared, its pending check gone with the boot.
void wdt_reset() { memset(&g_wdt, 0, sizeof g_wdt); }

}  // namespace

const DeviceModel kWatchdogModel = {"watchdog", wdt_reset, nullptr, wdt_reset};

WdtState wdt_state() { return g_wdt.st; }

void register_watchdog_device() {
    g_wdt.dev.type = RT_Device_Class_Miscellaneous;
    g_wdt.dev.ops = &kWdtOps;
    rt_device_register(&g_wdt.dev, "wdt", RT_DEVICE_FLAG_RDWR);
}

}  // namespace simhw
