// Blocking routines of the work cycle: the heating thermostat, the hardware
// initialisation, the light-sensor test and the photo sequence with its
// camera trigger pulse.
#include "work_routines.h"

#include <stdlib.h>

#include "beep.h"
#include "actuators.h"
#include "board_pins.h"
#include "mechanics.h"
#include "device_status.h"
#include "dtu_report.h"
#include "dtu_uart2.h"
#include "hmi.h"
#include "rt_device.h"
#include "rt_shell.h"
#include "sht30_collect.h"

namespace {

constexpr rt_base_t kTrigger = board_pins::kCameraTrigger;
constexpr rt_base_t kTriggerReturn = board_pins::kCameraTriggerReturn;
constexpr int kHoldBand = 5;     // the thermostat holds set point - 5 .. set point
constexpr int kOvershootPause = 60;
constexpr int kLightThreshold = 500;

}  // namespace

extern "C" void calorstat(uint16_t heat_time) {
    Device_Status_typedef &d = device_status;
    bool overshot = false;
    d.heat_time_min = 0;
    ctr_Heat(1);
    for (int n = 0; n < heat_time;) {
        // The first overshoot pauses the heater for a minute, which counts
        // as heating time. The reading that started the pause also marks the
        // overshoot: read again after the minute it is below the set point,
        // and the band would never be held.
        const bool above = d.heattem > d.heatvalue;
        if (above && !overshot) {
            ctr_Heat(0);
            for (int left = kOvershootPause - 1; left >= 0; --left) {
                rt_kprintf("正在恒温加热!!!:%d", left);
                HMI_WRITE("workSta.g0.txt=\"正在恒温加热!!!:%d\"", left);
                rt_thread_mdelay(1000);
            }
            n += kOvershootPause;
        }
        if (above) overshot = true;
        if (overshot) {
            if (d.heattem < d.heatvalue - kHoldBand) {
                d.run_sta = 0;
                ctr_Heat(1);
            } else if (d.heattem >= d.heatvalue) {
                d.run_sta = 10;
                ctr_Heat(0);
            }
        }
        if (n % 60 == 0) ++d.heat_time_min;
        if (d.bat_status == 1 || d.temp_status == 1 || d.rain_status == 1) {
            rt_thread_mdelay(1000);
            if (d.bat_status == 1) {
                rt_kprintf("============================触发异常退出加热==========================");
                ctr_lamp(0, 1);
                ctr_Heat(0);
                break;
            }
        }
        if (d.timeSwitch == 0 && d.sun_status == 1) {
            ctr_Heat(0);
            rt_kprintf("异常退出!!!\n");
            break;
        }
        rt_thread_mdelay(1000);
        rt_kprintf("=======正在加热======:%d-%d\n", n, static_cast<int>(heat_time));
        HMI_WRITE("workSta.g0.txt=\"正在加热!!!:%d-%d\"", n, static_cast<int>(heat_time));
        ++n;
    }
    ctr_Heat(0);
}

extern "C" void HardWare_Init(void) {
    Beep_Tip(200);
    ctr_cangmen_up(0);
    if (device_status.autotakepic != 1) ctr_lamp(0, 1);
    ctr_shake(0, 0);
    ctr_Heat(1);
    ctr_led(0);
    ctr_photo(0);
}

extern "C" void HardWare_Check(int boot) {
    if (boot == 0 && device_status.version_type != 6) HardWare_Init();
}

extern "C" void SunTest(void) {
    for (int i = 0; i < 30 && Read_Light_Voltage() < kLightThreshold; ++i) rt_thread_mdelay(1000);
    rt_thread_mdelay(3000);
    if (Read_Light_Voltage() < kLightThreshold) device_status.sun_status = 0;
    if (Read_Light_Voltage() > kLightThreshold) rt_thread_mdelay(1000);
    rt_thread_mdelay(3000);
    if (Read_Light_Voltage() > kLightThreshold) {
        device_status.sun_status = 1;
        ctr_lamp(0, 1);
    }
    HMI_WRITE("sysTest.switchSun.val=%d", 0);
    device_status.sun_test = 0;
    device_status.work_status = 0;
}

extern "C" void Hk_Take_io(void) {
    rt_pin_mode(kTrigger, PIN_MODE_OUTPUT);
    rt_pin_mode(kTriggerReturn, PIN_MODE_OUTPUT);
    rt_pin_write(kTrigger, PIN_HIGH);
    rt_pin_write(kTriggerReturn, PIN_LOW);
    if (device_status.dtype == 3)
        Beep_Tip(1000);
    else if (device_status.dtype == 7)
        rt_thread_mdelay(1000);
    rt_pin_write(kTrigger, PIN_LOW);
    rt_pin_write(kTriggerReturn, PIN_HIGH);
}

extern "C" void HK_TakePhoto(void) {
    const uint8_t variant = device_status.version_type;
    DTU_Write("takephoto.mp3");
    rt_thread_mdelay(1000);
    char *request = makeJson_takephoto();
    if (request) {
        DTU_Write("%s", request);
        rt_free(request);
    }
    if (variant != 6) {
        ctr_led(1);
        rt_thread_mdelay(variant == 48 ? 60000 : 15000);
    }
    Hk_Take_io();
    if (variant == 6) {
        ctr_led(1);
        rt_thread_mdelay(19000);
    } else {
        rt_thread_mdelay(45000);
    }
    ctr_led(0);
}

// ---- console commands ----
// "ctr_clear [n]": 0 does nothing (the routine refuses a zero budget), 1 or
// no argument runs a pass with the budget of a whole brush travel, a larger
// n runs one with n steps per phase. "HardWare_Check [boot]": boot 0 (the
// default) initialises the actuators as at start-up.

namespace {

constexpr int kConsoleClearSteps = 400;  // 20 s per phase

bool number_or(int argc, char **argv, int fallback, int *value) {
    *value = fallback;
    if (argc < 2) return true;
    char *end = nullptr;
    long v = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || v < 0 || v > 65535) return false;
    *value = static_cast<int>(v);
    return true;
}

int ctr_clear_cmd(int argc, char **argv) {
    int n;
    if (!number_or(argc, argv, 1, &n)) return -1;
    ctr_clear(n == 1 ? kConsoleClearSteps : n);
    return 0;
}

int hardware_check_cmd(int argc, char **argv) {
    int boot;
    if (!number_or(argc, argv, 0, &boot)) return -1;
    HardWare_Check(boot);
    return 0;
}

}  // namespace

// clang-format off
MSH_CMD_EXPORT_ALIAS(ctr_clear_cmd, ctr_clear, ctr_clear<1|0>);
MSH_CMD_EXPORT_ALIAS(hardware_check_cmd, HardWare_Check, HardWare_Check<1|0>);
// clang-format on
