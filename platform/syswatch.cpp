// System watch: the most urgent thread feeds the hardware watchdog every
// second. When the idle thread has not run for 1800 s it watches for 15 s
// which thread keeps the processor, then resets the system.
#include "rt_device.h"
#include "rt_init.h"
#include "rt_kernel.h"

namespace {

constexpr rt_uint32_t kWatchdogSeconds = 5;
constexpr rt_tick_t kStarvedTicks = 1800u * RT_TICK_PER_SECOND;
constexpr int kWatchSeconds = 15;

volatile rt_tick_t g_idle_tick;
rt_device_t g_wdt;

void note_idle() { g_idle_tick = rt_tick_get(); }

void feed() {
    if (g_wdt) rt_device_control(g_wdt, RT_DEVICE_CTRL_WDT_KEEPALIVE, RT_NULL);
}

void syswatch_entry(void *) {
    g_wdt = rt_device_find("wdt");
    if (g_wdt) {
        rt_uint32_t timeout = kWatchdogSeconds;
        rt_device_control(g_wdt, RT_DEVICE_CTRL_WDT_SET_TIMEOUT, &timeout);
        rt_device_control(g_wdt, RT_DEVICE_CTRL_WDT_START, RT_NULL);
    }
    g_idle_tick = rt_tick_get();
    rt_thread_idle_sethook(note_idle);
    for (;;) {
        rt_thread_mdelay(1000);
        feed();
        if (rt_tick_get() - g_idle_tick < kStarvedTicks) continue;
        // Idle starved: see who keeps the processor.
        rt_thread_t culprit = rt_thread_preempted();
        int seen = 0;
        for (int s = 0; s < kWatchSeconds; ++s) {
            rt_thread_mdelay(1000);
            feed();
            if (rt_tick_get() - g_idle_tick < kStarvedTicks) break;
            if (rt_thread_preempted() == culprit) seen++;
        }
        if (rt_tick_get() - g_idle_tick < kStarvedTicks) continue;
        if (culprit == rt_thread_self()) continue;
        rt_kprintf("[syswatch] thread %s has kept the processor for %d s: system reset\n",
                   culprit ? rt_thread_name(culprit) : "?", static_cast<int>((rt_tick_get() - g_idle_tick) / 1000));
        (void)seen;
        rt_thread_mdelay(100);
        rt_hw_cpu_reset();
    }
}

int syswatch_init() {
    rt_thread_t t = rt_thread_create("syswatch", syswatch_entry, RT_NULL, 1024, 0, 20);
    if (t) rt_thread_startup(t);
    return 0;
}

}  // namespace

RT_INIT_EXPORT(syswatch_init, RT_INIT_LEVEL_COMPONENT + 1);
