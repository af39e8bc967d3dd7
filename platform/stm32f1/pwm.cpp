// TIM3 and TIM8 as the PWM devices "pwm3" (channels 1, 3, 4) and "pwm8"
// (channels 2, 3), and the timer base set-up of the board file. Period and
// pulse come in nanoseconds: the prescaler is the smallest that fits the
// period into the 16-bit counter, the auto-reload the period in counter
// steps and the compare value the pulse (PWM mode 1, high while the counter
// is below it). The channels of one timer share its period.
#include <string.h>

#include "board_hal.h"
#include "f1_board.h"
#include "kernel_core.h"
#include "regs.h"

namespace f1 {
namespace {

struct Pwm {
    rt_device_pwm dev;
    int timer;
    uint8_t channel_mask;  // bit n: channel n is offered
};
Pwm g_pwm3, g_pwm8;

Pwm *pwm_of(rt_device_pwm *d) { return reinterpret_cast<Pwm *>(d); }
bool offered(const Pwm *p, int channel) { return channel >= 1 && channel <= 4 && (p->channel_mask >> channel & 1); }

Reg &ccmr(TimRegs *t, int channel) { return channel <= 2 ? t->CCMR1 : t->CCMR2; }
uint32_t ccmr_shift(int channel) { return (channel - 1) % 2 ? 8u : 0u; }

void clock_on(int timer) {
    if (timer == 3) RCC()->APB1ENR |= rcc::APB1_TIM3;
    else RCC()->APB2ENR |= rcc::APB2_TIM8;
}

// PWM mode 1 with compare preload on one channel, output off.
void channel_mode(TimRegs *t, int channel) {
    Reg &m = ccmr(t, channel);
    uint32_t shift = ccmr_shift(channel);
    m = (static_cast<uint32_t>(m) & ~(0xffu << shift)) | ((tim::OCM_PWM1 | tim::OC_PRELOAD) << shift);
}

rt_err_t pwm_enable(rt_device_pwm *d, int channel, rt_bool_t on) {
    Pwm *p = pwm_of(d);
    if (!offered(p, channel)) return -RT_EINVAL;
    TimRegs *t = TIM(p->timer);
    kern::Lock lock;
    if (on) {
        t->CCER |= tim::ccer_enable(channel);
        if (p->timer == 8) t->BDTR |= tim::BDTR_MOE;  // the advanced timer's outputs
        t->CR1 |= tim::CR1_CEN;
    } else {
        t->CCER &= ~tim::ccer_enable(channel);
    }
    return RT_EOK;
}

rt_err_t pwm_set(rt_device_pwm *d, int channel, rt_uint32_t period, rt_uint32_t pulse) {
    Pwm *p = pwm_of(d);
    if (!offered(p, channel) || period == 0) return -RT_EINVAL;
    const uint64_t mhz = timer_clock_hz(p->timer) / 1000000u;
    uint64_t steps = static_cast<uint64_t>(period) * mhz / 1000u;  // timer clocks per period
    uint64_t psc = steps / 65536u + 1;
    if (psc > 65536u) return -RT_EINVAL;
    uint64_t arr = steps / psc;
    if (arr < 2) arr = 2;
    uint64_t ccr = static_cast<uint64_t>(pulse < period ? pulse : period) * mhz / 1000u / psc;
    if (ccr > arr) ccr = arr;
    TimRegs *t = TIM(p->timer);
    kern::Lock lock;
    t->PSC = static_cast<uint32_t>(psc - 1);
    t->ARR = static_cast<uint32_t>(arr - 1);
    t->CCR[channel - 1] = static_cast<uint32_t>(ccr);
    t->CNT = 0;
    t->EGR = tim::EGR_UG;  // the new values take effect now
    return RT_EOK;
}

const rt_pwm_ops kPwmOps = {pwm_enable, pwm_set};

void device(Pwm *p, int timer, uint8_t mask, const char *name) {
    memset(p, 0, sizeof *p);
    p->timer = timer;
    p->channel_mask = mask;
    p->dev.parent.type = RT_Device_Class_Miscellaneous;
    p->dev.ops = &kPwmOps;
    // The device starts from zero prescaler, period and compare.
    clock_on(timer);
    TimRegs *t = TIM(timer);
    t->PSC = 0;
    t->ARR = 0;
    for (int ch = 1; ch <= 4; ++ch)
        if (mask >> ch & 1) {
            channel_mode(t, ch);
            t->CCR[ch - 1] = 0;
        }
    rt_device_register(&p->dev.parent, name, RT_DEVICE_FLAG_RDWR);
}

}  // namespace

void pwm_register() {
    device(&g_pwm3, 3, (1u << 1) | (1u << 3) | (1u << 4), "pwm3");
    device(&g_pwm8, 8, (1u << 2) | (1u << 3), "pwm8");
}

}  // namespace f1

using namespace f1;

extern "C" int hal_tim_pwm_configure(int timer, const struct hal_pwm_timer_config *c) {
    if (!c || (timer != 3 && timer != 8) || c->period == 0 || c->period > 0xffff || c->prescaler > 0xffff) return 1;
    clock_on(timer);
    TimRegs *t = TIM(timer);
    t->CR1 = tim::CR1_ARPE;  // counting up, clock division 1, stopped
    t->PSC = c->prescaler;
    t->ARR = c->period;
    for (int ch = 1; ch <= 4; ++ch)
        if (c->channels >> (ch - 1) & 1) {
            channel_mode(t, ch);
            t->CCR[ch - 1] = c->compare;
        }
    if (timer == 8) t->BDTR = c->break_polarity_high ? tim::BDTR_BKP : 0;
    t->EGR = tim::EGR_UG;
    return 0;
}
