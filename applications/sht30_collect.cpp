// Environment sensing and power check: measurements, the SHT30 thread and the
// power-check thread.
#include "board_hal.h"
#include "sht30_collect.h"
#include "rt_device.h"
#include "rt_init.h"

namespace {

// One converter serves every measurement: a caller holds it from its first
// conversion to its last.
struct rt_mutex g_adc_lock;
uint32_t adc0_value;

int adc_lock_init(void) {
    rt_mutex_init(&g_adc_lock, "adc", RT_IPC_FLAG_PRIO);
    return 0;
}

// Bodies of the sensing threads come with the sensing routines.
void sht30_thread_entry(void *) {
    for (;;) rt_thread_mdelay(1000);
}
void power_check_thread_entry(void *) {
    for (;;) rt_thread_mdelay(1000);
}

}  // namespace

INIT_COMPONENT_EXPORT(adc_lock_init);

// Supply voltage in 10 mV: divider 12:1 on PA0, calibrated before converting.
extern "C" int Read_Real_Voltage(void) {
    rt_mutex_take(&g_adc_lock, RT_WAITING_FOREVER);
    auto *dev = reinterpret_cast<rt_adc_device_t>(rt_device_find("adc1"));
    if (dev) {
        HAL_ADCEx_Calibration_Start(static_cast<ADC_HandleTypeDef *>(dev->parent.user_data));
        rt_adc_enable(dev, 0);
        adc0_value = rt_adc_read(dev, 0);
        rt_adc_disable(dev, 0);
    }
    rt_mutex_release(&g_adc_lock);
    return static_cast<int>(((adc0_value * 330u) >> 12) * 12u + 20u);
}

extern "C" int sht30_collect(void) {
    rt_thread_t sht = rt_thread_create("sht30_collect_thread", sht30_thread_entry, RT_NULL, 1024, 21, 5);
    rt_thread_t power = rt_thread_create("Power Check thread", power_check_thread_entry, RT_NULL, 1024, 13, 5);
    if (sht) rt_thread_startup(sht);
    if (power) rt_thread_startup(power);
    return 0;
}
