// Environment sensing and power check: measurements, the SHT30 thread and the
// power-check thread.
#include <math.h>

#include "board_hal.h"
#include "rt_device.h"
#include "rt_init.h"
#include "rt_shell.h"
#include "sht30_collect.h"

#define LOG_TAG "control"
#include "rt_log.h"

uint32_t adc0_value;
uint32_t adc13_value;
uint32_t adc1_value;
uint32_t in_adc_17;
uint32_t adc10_rain;
uint32_t adc11_light;
uint32_t adc12_ntc;
uint32_t adc16_value;

namespace {

// One converter serves every measurement: a caller holds it from its first
// conversion to its last. The kernel mutex is recursive, so filter_Mid can
// take it again inside an operation that already holds it.
struct rt_mutex g_adc_lock;

constexpr const char kAdcName[] = "adc1";
constexpr rt_uint32_t kChSupply = 0;
constexpr rt_uint32_t kChCurrent = 1;
constexpr rt_uint32_t kChLight = 10;
constexpr rt_uint32_t kChRain = 11;
constexpr rt_uint32_t kChNtc = 12;
constexpr rt_uint32_t kChFuse = 13;
constexpr rt_uint32_t kChTemp = 16;
constexpr rt_uint32_t kChVref = 17;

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

rt_adc_device_t find_adc(void) { return reinterpret_cast<rt_adc_device_t>(rt_device_find(kAdcName)); }

void report_missing(void) { rt_kprintf("adc sample run failed! can't find %s device!\n", kAdcName); }

void calibrate(rt_adc_device_t dev) {
    HAL_ADCEx_Calibration_Start(static_cast<ADC_HandleTypeDef *>(dev->parent.user_data));
}

enum class Calibration { before, after };

// One conversion of a channel under the lock, with the converter's
// self-calibration before the enable or after the disable.
uint32_t convert_once(rt_adc_device_t dev, rt_uint32_t channel, Calibration when) {
    rt_mutex_take(&g_adc_lock, RT_WAITING_FOREVER);
    if (when == Calibration::before) calibrate(dev);
    rt_adc_enable(dev, channel);
    uint32_t raw = rt_adc_read(dev, channel);
    rt_adc_disable(dev, channel);
    if (when == Calibration::after) calibrate(dev);
    rt_mutex_release(&g_adc_lock);
    return raw;
}

// Counts to 10 mV behind a 12:1 divider, plus the input's fixed offset.
int divider_voltage(uint32_t raw, uint32_t offset) { return static_cast<int>(((raw * 330u) >> 12) * 12u + offset); }

// Float to int truncating toward zero, saturated; NaN reads as the lowest
// value so that a range check rejects it.
int saturate_int(double v) {
    if (!(v > -2147483648.0)) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<int>(v);
}

}  // namespace

INIT_COMPONENT_EXPORT(adc_lock_init);

// Supply voltage in 10 mV: divider 12:1 on PA0, calibrated before converting.
extern "C" int Read_Real_Voltage(void) {
    rt_adc_device_t dev = find_adc();
    if (!dev) {
        report_missing();
        return 1;
    }
    adc0_value = convert_once(dev, kChSupply, Calibration::before);
    return divider_voltage(adc0_value, 20);
}

extern "C" int Read_Fuse_Voltage(void) {
    rt_adc_device_t dev = find_adc();
    if (!dev) {
        report_missing();
        return 1;
    }
    adc13_value = convert_once(dev, kChFuse, Calibration::before);
    return divider_voltage(adc13_value, 8);
}

// Sense voltage against the internal reference, so that the supply of the
// converter drops out. Enabling channel 1 switches the converter on, which
// the reference channel needs as well.
extern "C" int Read_Real_Current(void) {
    rt_adc_device_t dev = find_adc();
    if (!dev) {
        LOG_E("adc sample run failed! can't find %s device!", kAdcName);
        return 1;
    }
    rt_mutex_take(&g_adc_lock, RT_WAITING_FOREVER);
    calibrate(dev);
    rt_adc_enable(dev, kChCurrent);
    adc1_value = filter_Mid(dev, kChCurrent);
    in_adc_17 = filter_Mid(dev, kChVref);
    rt_adc_disable(dev, kChCurrent);
    rt_mutex_release(&g_adc_lock);
    // Without a reference reading there is no scale: report no sense voltage
    // rather than divide by zero.
    if (in_adc_17 == 0) return 0;
    return saturate_int(static_cast<double>(adc1_value) * 1.2 / static_cast<double>(in_adc_17) * 100000.0);
}

extern "C" int Read_Light_Voltage(void) {
    rt_adc_device_t dev = find_adc();
    if (!dev) {
        report_missing();
        return 1;
    }
    adc10_rain = convert_once(dev, kChLight, Calibration::after);
    return static_cast<int>(adc10_rain);
}

extern "C" int Read_Rain_Voltage(void) {
    rt_adc_device_t dev = find_adc();
    if (!dev) {
        report_missing();
        return 1;
    }
    adc11_light = convert_once(dev, kChRain, Calibration::after);
    return static_cast<int>(adc11_light);
}

extern "C" int Read_Ntc_Voltage(void) {
    rt_adc_device_t dev = find_adc();
    if (!dev) {
        report_missing();
        return 1;
    }
    rt_mutex_take(&g_adc_lock, RT_WAITING_FOREVER);
    rt_adc_enable(dev, kChNtc);
    adc12_ntc = filter_Mid(dev, kChNtc);
    rt_adc_disable(dev, kChNtc);
    calibrate(dev);
    rt_mutex_release(&g_adc_lock);
    return static_cast<int>(adc12_ntc);
}

// Internal sensor: typical 1.43 V at 25 degC and 4.3 mV/degC. Counts far from
// the sensor's range would wrap in 16 bits; they saturate instead.
extern "C" int16_t Get_Temprate(void) {
    rt_adc_device_t dev = find_adc();
    if (!dev) {
        report_missing();
        return 1;
    }
    adc16_value = convert_once(dev, kChTemp, Calibration::before);
    float v = static_cast<float>(adc16_value) * 0.0008056640625f;
    int t = saturate_int(((1.43 - static_cast<double>(v)) / 0.0043 + 25.0) * 100.0);
    if (t > INT16_MAX) return INT16_MAX;
    if (t < INT16_MIN) return INT16_MIN;
    return static_cast<int16_t>(t);
}

extern "C" unsigned filter_Mid(rt_adc_device_t device, rt_uint32_t channel) {
    unsigned s[5];
    rt_mutex_take(&g_adc_lock, RT_WAITING_FOREVER);
    for (unsigned &v : s) {
        v = rt_adc_read(device, channel);
        rt_thread_mdelay(10);
    }
    rt_mutex_release(&g_adc_lock);
    for (int j = 4; j > 0; --j)
        for (int i = 0; i < j; ++i)
            if (s[i] > s[i + 1]) {
                unsigned t = s[i];
                s[i] = s[i + 1];
                s[i + 1] = t;
            }
    return (s[1] + s[2] + s[3]) / 3;
}

extern "C" unsigned filter_voltage(void) {
    unsigned v = static_cast<unsigned>(Read_Real_Voltage());
    for (int i = 1; i < 5 && v != 0; ++i) {
        rt_thread_mdelay(10);
        v = static_cast<unsigned>(Read_Real_Voltage());
    }
    return v;
}

// B-parameter equation, intermediates in single precision; 273.13 is the
// offset this firmware has always used.
extern "C" int TempCalculate(float Rv, int B, int BasicRx) {
    float ratio = static_cast<float>(static_cast<double>(Rv) / BasicRx);
    float l = static_cast<float>(log(static_cast<double>(ratio)));
    float q = l / static_cast<float>(B);
    float tk = static_cast<float>(1.0 / (static_cast<double>(q) + 0.003354));
    float tc = static_cast<float>(static_cast<double>(tk) - 273.13);
    return saturate_int(static_cast<double>(tc) + 0.5);
}

// Divider with the thermistor on the supply side and 10 kOhm to ground.
// A count of 0 (input shorted to ground or open thermistor) has no
// resistance to compute; counts above full scale are no reading either.
extern "C" uint8_t ntc_temperature(uint32_t count) {
    if (count == 0 || count > 4095) return 25;
    int32_t a = static_cast<int32_t>(count);
    int32_t r = 10000 * (4096 - a) / a;
    int t = TempCalculate(static_cast<float>(r), 3950, 10000);
    if (t < 0 || t > 160) return 25;
    return static_cast<uint8_t>(t);
}

namespace {
// Console commands: one conversion each, nothing printed.
int cmd_read_light(int, char **) {
    Read_Light_Voltage();
    return 0;
}
int cmd_read_rain(int, char **) {
    Read_Rain_Voltage();
    return 0;
}
}  // namespace
MSH_CMD_EXPORT_ALIAS(cmd_read_light, Read_Light_Voltage, Read_Light_Voltage);
MSH_CMD_EXPORT_ALIAS(cmd_read_rain, Read_Rain_Voltage, Read_Rain_Voltage);

extern "C" int sht30_collect(void) {
    rt_thread_t sht = rt_thread_create("sht30_collect_thread", sht30_thread_entry, RT_NULL, 1024, 21, 5);
    rt_thread_t power = rt_thread_create("Power Check thread", power_check_thread_entry, RT_NULL, 1024, 13, 5);
    if (sht) rt_thread_startup(sht);
    if (power) rt_thread_startup(power);
    return 0;
}
