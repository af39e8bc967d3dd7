// The independent watchdog as "wdt": clocked from the 40 kHz LSI through
// the /256 prescaler, so a time-out of s seconds is a reload of
// s x 40000 / 256 (12 bits: at most 26 s). Once started it cannot be
// stopped; a feed reloads it.
#include <string.h>

#include "f1_board.h"
#include "kernel_core.h"
#include "regs.h"

namespace f1 {
namespace {

// Polls of the register update flags (an update takes five LSI periods).
constexpr uint32_t kUpdatePolls = 200000;

struct Wdt {
    rt_device dev;
    rt_uint32_t timeout_s;
    rt_uint32_t reload;
    rt_tick_t fed_at;
    bool started;
};
Wdt g_wdt;

// Prescaler and reload: the registers take writes after the unlock key and
// report the update done in SR.
bool load(IwdgRegs *w, uint32_t reload) {
    w->KR = iwdg::KEY_UNLOCK;
    w->PR = iwdg::PR_DIV256;
    w->RLR = reload;
    for (uint32_t i = 0; i < kUpdatePolls; ++i)
        if (!(w->SR & (iwdg::SR_PVU | iwdg::SR_RVU))) return true;
    return false;
}

rt_err_t wdt_control(rt_device_t, int cmd, void *arg) {
    IwdgRegs *w = IWDG();
    switch (cmd) {
    case RT_DEVICE_CTRL_WDT_SET_TIMEOUT: {
        if (!arg) return -RT_EINVAL;
        rt_uint32_t s = *static_cast<rt_uint32_t *>(arg);
        rt_uint32_t reload = s <= iwdg::kMaxReload ? s * iwdg::kLsiHz / iwdg::kDivider : 0;
        if (reload == 0 || reload > iwdg::kMaxReload) return -RT_EINVAL;
        g_wdt.timeout_s = s;
        g_wdt.reload = reload;
        if (g_wdt.started) {
            if (!load(w, reload)) return -RT_ETIMEOUT;
            w->KR = iwdg::KEY_RELOAD;
            g_wdt.fed_at = rt_tick_get();
        }
        return RT_EOK;
    }
    case RT_DEVICE_CTRL_WDT_GET_TIMEOUT:
        if (!arg) return -RT_EINVAL;
        *static_cast<rt_uint32_t *>(arg) = g_wdt.timeout_s;
        return RT_EOK;
    case RT_DEVICE_CTRL_WDT_GET_TIMELEFT: {
        if (!arg) return -RT_EINVAL;
        // The counter cannot be read: what is left since the last feed.
        rt_uint32_t gone = (rt_tick_get() - g_wdt.fed_at) / RT_TICK_PER_SECOND;
        *static_cast<rt_uint32_t *>(arg) = g_wdt.started && gone < g_wdt.timeout_s ? g_wdt.timeout_s - gone : 0;
        return RT_EOK;
    }
    case RT_DEVICE_CTRL_WDT_KEEPALIVE:
        if (g_wdt.started) {
            w->KR = iwdg::KEY_RELOAD;
            g_wdt.fed_at = rt_tick_get();
        }
        return RT_EOK;
    case RT_DEVICE_CTRL_WDT_START:
        if (!g_wdt.reload) {
            g_wdt.reload = iwdg::kMaxReload;
            g_wdt.timeout_s = iwdg::kMaxReload * iwdg::kDivider / iwdg::kLsiHz;
        }
        // Started first: the start key also starts the LSI, in whose clock
        // the prescaler and reload take their new values.
        w->KR = iwdg::KEY_START;
        g_wdt.started = true;
        if (!load(w, g_wdt.reload)) return -RT_ETIMEOUT;
        w->KR = iwdg::KEY_RELOAD;
        g_wdt.fed_at = rt_tick_get();
        return RT_EOK;
    case RT_DEVICE_CTRL_WDT_STOP: return -RT_ENOSYS;
    default: return -RT_ENOSYS;
    }
}
const rt_device_ops kWdtOps = {nullptr, nullptr, nullptr, nullptr, nullptr, wdt_control};

}  // namespace

void wdt_register() {
    memset(&g_wdt, 0, sizeof g_wdt);
    g_wdt.dev.type = RT_Device_Class_Miscellaneous;
    g_wdt.dev.ops = &kWdtOps;
    rt_device_register(&g_wdt.dev, "wdt", RT_DEVICE_FLAG_RDWR);
}

}  // namespace f1
