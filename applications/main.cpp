// Application entry, run by the "main" thread once the board and the kernel's
// components are up: settings, links and sensing, the network wait, the boot
// notification, then the work threads and the hardware watchdog.
#include <stdio.h>

#include "board_hal.h"
#include "device_status.h"
#include "beep.h"
#include "board_pins.h"
#include "work_routines.h"
#include "work_loop.h"
#include "worktime.h"
#include "rt_device.h"
#include "rt_led.h"
#include "startup.h"

#define LOG_TAG "main"
#include "rt_log.h"


namespace {

constexpr rt_base_t kStatusLedPin = board_pins::kStatusLed;
rt_device_t g_wdt;

void idle_hook(void) {
    rt_device_control(g_wdt, RT_DEVICE_CTRL_WDT_KEEPALIVE, RT_NULL);
    led_tog(1);
}

// Hardware watchdog at 10 s, fed from the idle thread.
void watchdog_start(void) {
    const char *name = "wdt";
    g_wdt = rt_device_find(name);
    if (!g_wdt) {
        LOG_E("find %s failed!", name);
        return;
    }
    rt_uint32_t timeout = 10;
    if (rt_device_control(g_wdt, RT_DEVICE_CTRL_WDT_SET_TIMEOUT, &timeout) != RT_EOK) {
        LOG_E("set %s timeout failed!", name);
        return;
    }
    if (rt_device_control(g_wdt, RT_DEVICE_CTRL_WDT_START, RT_NULL) != RT_EOK) {
        LOG_E("start %s failed!", name);
        return;
    }
    rt_thread_idle_sethook(idle_hook);
}

}  // namespace

int main(void) {
    snprintf(device_status.driver_compile, sizeof device_status.driver_compile, "%s-%s", __DATE__, __TIME__);
    led_add_device(kStatusLedPin);
    led_set_level(1, 0);
    LOG_W("System Clock information:");
    LOG_I("SYSCLK_Frequency = %d", static_cast<int>(hal_rcc_sysclk_hz()));
    LOG_I("HCLK_Frequency   = %d", static_cast<int>(hal_rcc_hclk_hz()));
    LOG_I("PCLK1_Frequency  = %d", static_cast<int>(hal_rcc_pclk1_hz()));
    LOG_I("PCLK2_Frequency  = %d", static_cast<int>(hal_rcc_pclk2_hz()));
    Beep_Tip(100);
    Check_ParamConfig();
    beep_init();
    pwm8_init();
    HardWare_Check(0);
    Workstatus_check();
    Work_Loop_Task();
    watchdog_start();
    memtrace();
    return 0;
}
