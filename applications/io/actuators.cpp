// Work-cycle control: actuator primitives.
#include "actuators.h"

#include <stdlib.h>

#include "beep.h"
#include "board_pins.h"
#include "device_status.h"
#include "hmi.h"
#include "rt_device.h"
#include "rt_shell.h"

#define LOG_TAG "control"
#include "rt_log.h"

namespace {

using namespace board_pins;

void output(rt_base_t pin) { rt_pin_mode(pin, PIN_MODE_OUTPUT); }

// Any non-zero level drives high, as the port's set/reset register does.
void drive(rt_base_t pin, int level) {
    output(pin);
    rt_pin_write(pin, level ? PIN_HIGH : PIN_LOW);
}

// Drives 1 for 1 only, 0 for 0 only; other values leave the pin alone.
void drive_01(rt_base_t pin, int s) {
    output(pin);
    if (s == 0 || s == 1) rt_pin_write(pin, s);
}

void wait_seconds(int seconds) {
    while (seconds > 0) {
        int slice = seconds > 1000 ? 1000 : seconds;
        rt_thread_mdelay(slice * 1000);
        seconds -= slice;
    }
}

// One bridge: A high and B high brake, A high opens, B high closes. Both
// sides go low before a direction is set, so they are never high together
// on the way from one direction to the other.
int hatch(rt_base_t a, rt_base_t b, int v, uint8_t *request, uint8_t *position) {
    output(a);
    output(b);
    switch (v) {
        case 0:
            rt_pin_write(a, PIN_HIGH);
            rt_pin_write(b, PIN_HIGH);
            *request = 0;
            rt_thread_mdelay(1000);
            break;
        case 2:
        case 3:
            rt_pin_write(a, PIN_LOW);
            rt_pin_write(b, PIN_LOW);
            rt_pin_write(a, v == 2 ? PIN_HIGH : PIN_LOW);
            rt_pin_write(b, v == 3 ? PIN_HIGH : PIN_LOW);
            *position = v == 2 ? 1 : 0;
            break;
        default:
            break;
    }
    return *position;
}

}  // namespace

// ---- switching primitives ----

// Heater output PB12; the DTU link also cycles it after an hour of silence.
namespace {
rt_uint32_t heat_writes;  // every switching of the heater output, for those who lend it
}  // namespace

extern "C" int ctr_Heat(int s) {
    drive(kHeater, s);
    device_status.heat_status = static_cast<uint8_t>(s);
    ++heat_writes;
    return s;
}

extern "C" uint32_t ctr_Heat_writes(void) { return heat_writes; }

// Cooler output PB11 (the platform's "ledon"/"ledoff" switch it too).
extern "C" int ctr_Cold(int s) {
    drive(kCooler, s);
    device_status.cold_status = static_cast<uint8_t>(s);
    return s;
}

extern "C" void ctr_photo(int s) { drive(kPhotoPower, s); }

extern "C" int ctr_Fan_PUT(int s) {
    drive(kExhaustFan, s == 1);
    return 0;
}

extern "C" int ctr_Fan_IN(int s) {
    drive(kIntakeFan, s == 1);
    return 0;
}

// The mirror takes the value even when the pin does not move.
extern "C" int ctr_Collect_Fan(int s) {
    drive_01(kCollectFan, s);
    device_status.collect_fan_status = static_cast<uint8_t>(s);
    return device_status.collect_fan_status;
}

extern "C" int ctr_Cool_Fan(int s) {
    output(kCoolFan);
    output(kCoolFanLow);
    if (s == 0 || s == 1) {
        rt_pin_write(kCoolFan, s);
        rt_pin_write(kCoolFanLow, PIN_LOW);
    }
    device_status.cool_fan_status = static_cast<uint8_t>(s);
    return device_status.cool_fan_status;
}

extern "C" int ctr_Camera_Power(int s) {
    drive(kCameraPower, s == 1);
    return 0;
}

extern "C" int ctr_Motor_xifu(int s) {
    drive(kSuction, s == 1);
    return 0;
}

extern "C" uint8_t ctr_swz(uint8_t state) {
    drive_01(kSlideSelectZ, state);
    return state;
}

// Router output PA8, and PB10 on variant 6.
extern "C" void ctr_router(int s) {
    drive(kRouter, s == 1);
    if (device_status.version_type == 6) drive(kRouter2, s == 1);
}

// DTU (mobile modem) power PB13; anything but 1 is a power reset and is logged.
extern "C" void ctr_RTU_DTU(int s) {
    if (s != 1) LOG_W("RTU电源复位!!!");
    drive(kDtuPower, s == 1);
}

// ---- lamps, fill light, hatches ----

extern "C" int ctr_lamp(int status, int lamp) {
    output(kLamp1);
    output(kLamp2);
    output(kLamp3);
    const rt_base_t pins[] = {kLamp1, kLamp2, kLamp3};
    uint8_t *const mirrors[] = {&device_status.lamp_status, &device_status.lamp1_status, &device_status.lamp2_status};
    bool known = lamp >= 1 && lamp <= 3;
    if (status == 1) {
        if (known) rt_pin_write(pins[lamp - 1], PIN_HIGH);
        device_status.lamp_status = 1;
    } else if (known) {
        rt_pin_write(pins[lamp - 1], PIN_LOW);
        *mirrors[lamp - 1] = static_cast<uint8_t>(status);
    }
    HMI_WRITE("sysTest.switchLamp.val=%d", device_status.lamp_status);
    return device_status.lamp_status;
}

// Fill light PA15, and PB11 as a second fill light on variant 6.
extern "C" int ctr_led(int s) {
    if (s != 0 && s != 1) return s;
    drive(kFillLight, s);
    if (device_status.version_type == 6) drive(kFillLight2, s);
    if (s == 0) HMI_WRITE("sysTest.switchPhoto.val=%d", 0);
    HMI_WRITE("sysTest.switchFill.val=%d", s);
    return s;
}

extern "C" int ctr_cangmen_up(int v) {
    return hatch(kUpperHatchA, kUpperHatchB, v, &device_status.ctr_up_motor, &device_status.up_status);
}

extern "C" int ctr_cangmen_down(int v) {
    return hatch(kLowerHatchA, kLowerHatchB, v, &device_status.ctr_down_motor, &device_status.down_status);
}

// ---- motors ----

// Stepper drive; blocks until the direction's limit input reads 0
// or the budget of 50 ms polls is spent. The PWM calls look "pwm3" up
// themselves.
extern "C" void ctr_Motor_Driver(int EN, int DIR, uint32_t pwm, int time_out) {
    rt_pin_mode(kLimitDir0, PIN_MODE_INPUT);
    rt_pin_mode(kLimitDir1, PIN_MODE_INPUT);
    output(kStepperEnable);
    output(kStepperDirection);
    if (EN == 0)
        drive(kExhaustFan, PIN_LOW);
    else
        rt_pin_write(kStepperEnable, PIN_HIGH);
    rt_pin_write(kStepperDirection, DIR ? PIN_HIGH : PIN_LOW);
    beep_set(pwm, pwm / 2);
    if (DIR == 0 || DIR == 1) {
        rt_base_t limit = DIR == 1 ? kLimitDir1 : kLimitDir0;
        while (rt_pin_read(limit) == 1 && time_out > 0) {
            rt_thread_mdelay(50);
            --time_out;
        }
    }
    rt_pin_write(kStepperEnable, PIN_LOW);
    if (device_status.autotakepic == 0) ctr_lamp(0, 1);
    beep_set(0, 0);
}

// Coating: pump 1, a second's pause, pump 2; then the request is done.
extern "C" void ctr_Petroleum_jelly(int seconds) {
    pwm_on(2, 50000);
    wait_seconds(seconds);
    pwm_off(2, 0);
    rt_thread_mdelay(1000);
    pwm_on(3, 50000);
    wait_seconds(seconds);
    pwm_off(3, 0);
    device_status.fsl_sw = 0;
}

// ---- console commands ----
// "ctr_led <state>" passes the state on; "ctr_lamp <state> [lamp]" switches
// lamp 1 (the lamp tube) unless a lamp number follows. A missing or
// non-numeric argument does nothing.

namespace {

bool number_arg(int argc, char **argv, int index, int *value) {
    if (index >= argc || !argv[index] || !argv[index][0]) return false;
    char *end = nullptr;
    long v = strtol(argv[index], &end, 10);
    if (*end != '\0' || v < -32768 || v > 32767) return false;
    *value = static_cast<int>(v);
    return true;
}

int ctr_led_cmd(int argc, char **argv) {
    int s;
    if (!number_arg(argc, argv, 1, &s)) return -1;
    ctr_led(s);
    return 0;
}

int ctr_lamp_cmd(int argc, char **argv) {
    int s, lamp = 1;
    if (!number_arg(argc, argv, 1, &s)) return -1;
    if (argc > 2 && !number_arg(argc, argv, 2, &lamp)) return -1;
    ctr_lamp(s, lamp);
    return 0;
}

}  // namespace

// The descriptions are stringified as written: keep the formatter off them.
// clang-format off
MSH_CMD_EXPORT_ALIAS(ctr_led_cmd, ctr_led, sample:ctr_led <1|0>);
MSH_CMD_EXPORT_ALIAS(ctr_lamp_cmd, ctr_lamp, ctr_lamp<1|0>);
// clang-format on
