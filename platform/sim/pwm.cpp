// Timers 3 and 8 as PWM: period and pulse per channel, at the resolution of
// the 72 MHz timer clock. The driver sets the channels up at its
// initialisation; until then a new boot sees the last boot's.
#include <algorithm>
#include <cstring>

#include "rt_device.h"
#include "rt_init.h"
#include "sim_devices.h"

namespace simhw {
namespace {

struct Pwm {
    rt_device_pwm dev;
    int timer;
    uint8_t channel_mask;
    PwmChannel ch[5];
};
Pwm g_pwm3, g_pwm8;

Pwm *pwm_of(rt_device_pwm *d) { return reinterpret_cast<Pwm *>(d); }

rt_err_t pwm_enable_op(rt_device_pwm *d, int channel, rt_bool_t on) {
    Pwm *p = pwm_of(d);
    if (channel < 1 || channel > 4 || !(p->channel_mask & (1u << channel))) return -RT_EINVAL;
    p->ch[channel].enabled = on != 0;
    note_quiet_change();
    observers().pwm.notify(p->timer, channel, p->ch[channel], simk::now_us());
    return RT_EOK;
}

rt_err_t pwm_set_op(rt_device_pwm *d, int channel, rt_uint32_t period, rt_uint32_t pulse) {
    Pwm *p = pwm_of(d);
    if (channel < 1 || channel > 4 || !(p->channel_mask & (1u << channel))) return -RT_EINVAL;
    if (period == 0) return -RT_EINVAL;
    // The 72 MHz timer clock sets the resolution: prescaler and auto-reload
    // are derived from the period, the pulse is rounded to counter steps.
    uint64_t ticks = static_cast<uint64_t>(period) * 72 / 1000;  // timer clocks per period
    uint32_t psc = static_cast<uint32_t>(ticks / 65536 + 1);
    uint64_t arr = ticks / psc;
    if (arr < 1) arr = 1;
    uint64_t ccr = static_cast<uint64_t>(std::min(pulse, period)) * 72 / 1000 / psc;
    BoardRegs *regs = &core_registers();
    regs->tim_prescaler[p->timer] = psc - 1;
    regs->tim_period[p->timer] = static_cast<uint32_t>(arr - 1);
    p->ch[channel].period_ns = period;
    p->ch[channel].pulse_ns = static_cast<uint32_t>(ccr * psc * 1000 / 72);
    if (pulse >= period) p->ch[channel].pulse_ns = period;
    note_quiet_change();
    observers().pwm.notify(p->timer, channel, p->ch[channel], simk::now_us());
    return RT_EOK;
}

const rt_pwm_ops kPwmOps = {pwm_enable_op, pwm_set_op};

int pwm_device_init() {
    note_quiet_change();  // the channels start afresh
    for (Pwm *p : {&g_pwm3, &g_pwm8}) {
        memset(&p->dev, 0, sizeof p->dev);
        memset(p->ch, 0, sizeof p->ch);
        p->dev.parent.type = RT_Device_Class_Miscellaneous;
        p->dev.ops = &kPwmOps;
    }
    g_pwm3.timer = 3;
    g_pwm3.channel_mask = (1u << 1) | (1u << 3) | (1u << 4);
    g_pwm8.timer = 8;
    g_pwm8.channel_mask = (1u << 2) | (1u << 3);
    rt_device_register(&g_pwm3.dev.parent, "pwm3", RT_DEVICE_FLAG_RDWR);
    rt_device_register(&g_pwm8.dev.parent, "pwm8", RT_DEVICE_FLAG_RDWR);
    return 0;
}
RT_INIT_EXPORT(pwm_device_init, RT_INIT_LEVEL_DEVICE + 2);

void pwm_new_world() {
    note_quiet_change();
    for (Pwm *p : {&g_pwm3, &g_pwm8}) memset(p->ch, 0, sizeof p->ch);
}

}  // namespace

const DeviceModel kPwmModel = {"pwm", nullptr, nullptr, pwm_new_world};

PwmChannel pwm_state(int timer, int channel) {
    Pwm *p = timer == 3 ? &g_pwm3 : timer == 8 ? &g_pwm8 : nullptr;
    if (!p || channel < 1 || channel > 4) return {};
    return p->ch[channel];
}

}  // namespace simhw
