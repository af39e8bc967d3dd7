// Buzzer and PWM motors.
#include "beep.h"

#include "board_pins.h"
#include "hmi.h"
#include "rt_device.h"

namespace {

constexpr uint32_t kMotorPeriod = 200000;  // 5 kHz for the vibration and tape-reel motors
constexpr uint32_t kBrushPulse = 150000;   // the brush runs at three quarters

struct rt_device_pwm *g_pwm3;
struct rt_device_pwm *g_pwm8;

// The PWM devices are looked up on every call, as the board may bring them up
// after the first caller.
struct rt_device_pwm *find_pwm(const char *name) {
    return reinterpret_cast<struct rt_device_pwm *>(rt_device_find(name));
}
struct rt_device_pwm *pwm3() {
    return g_pwm3 = find_pwm("pwm3");
}
struct rt_device_pwm *pwm8() {
    return g_pwm8 = find_pwm("pwm8");
}

// Blocks for seconds; long waits go in slices so that the millisecond count
// never overflows the delay's argument.
void wait_seconds(int seconds) {
    while (seconds > 0) {
        int slice = seconds > 1000 ? 1000 : seconds;
        rt_thread_mdelay(slice * 1000);
        seconds -= slice;
    }
}

void pwm8_motor(int channel, uint32_t pulse, int v) {
    struct rt_device_pwm *dev = pwm8();
    rt_pwm_set(dev, channel, kMotorPeriod, pulse);
    if (v == 1)
        rt_pwm_enable(dev, channel);
    else
        rt_pwm_disable(dev, channel);
}

}  // namespace

// Buzzer on PB4 for ms milliseconds; blocks the caller meanwhile. A negative
// time would be an endless wait with the buzzer on: it counts as 0.
extern "C" void Beep_Tip(int ms) {
    rt_pin_mode(board_pins::kBuzzer, PIN_MODE_OUTPUT);
    rt_pin_write(board_pins::kBuzzer, PIN_HIGH);
    rt_thread_mdelay(ms > 0 ? ms : 0);
    rt_pin_write(board_pins::kBuzzer, PIN_LOW);
}

extern "C" int beep_init(void) {
    if (!pwm3()) {
        rt_kprintf("pwm device %s not found!\n", "pwm3");
        return -1;
    }
    return 0;
}

extern "C" int pwm8_init(void) {
    if (!pwm8()) {
        rt_kprintf("pwm device pwm8 not found!\n");
        return -1;
    }
    return 0;
}

// Stepper step pulses on channel 1. The timer is shared by channels 1, 3 and
// 4, so a zero period (the stop) is not written to it; the channel is
// disabled instead of being left enabled on its old period.
extern "C" void beep_set(uint32_t period, uint32_t pulse) {
    struct rt_device_pwm *dev = pwm3();
    if (period == 0) {
        rt_pwm_disable(dev, 1);
        return;
    }
    rt_pwm_set(dev, 1, period, pulse);
    rt_pwm_enable(dev, 1);
}

// Coating pump outputs.
extern "C" int pwm_on(int ch, uint32_t period) {
    struct rt_device_pwm *dev = pwm3();
    rt_pwm_set(dev, ch, period, period / 2);
    rt_pwm_enable(dev, ch);
    return 0;
}

extern "C" int pwm_off(int ch, uint32_t period) {
    struct rt_device_pwm *dev = pwm3();
    if (period != 0) rt_pwm_set(dev, ch, period, 0);
    rt_pwm_disable(dev, ch);
    return 0;
}

extern "C" void Motor_Juandai(int v) { pwm8_motor(2, kMotorPeriod / 2, v); }
extern "C" void Motor_Qingsao_R_PWM(int v) { pwm8_motor(2, kBrushPulse, v); }
extern "C" void Motor_Qingsao_L_PWM(int v) { pwm8_motor(3, kBrushPulse, v); }

// Vibration motor on "pwm3" channel 4; with a duration it blocks the caller.
extern "C" void Motor_shake(int v, int seconds) {
    struct rt_device_pwm *dev = pwm3();
    rt_pwm_set(dev, 4, kMotorPeriod, kMotorPeriod / 2);
    if (v == 1) {
        rt_pwm_enable(dev, 4);
        if (seconds == 0) return;  // left running for a later stop
        wait_seconds(seconds);
        dev = pwm3();
    }
    rt_pwm_disable(dev, 4);
    HMI_WRITE("cangWei.switchShake.val=%d", 0);
}
