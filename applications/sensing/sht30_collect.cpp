// Environment sensing and power check: measurements, the SHT30 thread and the
// power-check thread.
#include "sht30_collect.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "board_hal.h"
#include "actuators.h"
#include "board_pins.h"
#include "device_status.h"
#include "rt_device.h"
#include "rt_init.h"
#include "rt_shell.h"
#include "sht3x.h"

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
constexpr rt_uint32_t kChSupply = board_pins::kAdcSupply;
constexpr rt_uint32_t kChCurrent = board_pins::kAdcCurrent;
constexpr rt_uint32_t kChLight = board_pins::kAdcLight;
constexpr rt_uint32_t kChRain = board_pins::kAdcRain;
constexpr rt_uint32_t kChNtc = board_pins::kAdcNtc;
constexpr rt_uint32_t kChFuse = board_pins::kAdcFuse;
constexpr rt_uint32_t kChTemp = board_pins::kAdcChipTemperature;
constexpr rt_uint32_t kChVref = board_pins::kAdcReference;

int adc_lock_init(void) {
    rt_mutex_init(&g_adc_lock, "adc", RT_IPC_FLAG_PRIO);
    return 0;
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

// ---- environment sensing ----

int8_t tem_value;
int8_t hum_value;
uint32_t checklightnum;
uint32_t checknightnum;

namespace {

constexpr const char kSensorBus[] = "i2c1";
constexpr rt_uint8_t kSensorAddr = 0x44;
constexpr int kBright = 500;           // light counts above this are daylight
constexpr uint32_t kSunReadings = 20;  // readings of one kind that switch day and night
constexpr int kAlarmClearAboveTpl = 4;
constexpr int kAlarmClearBelowTph = 9;

rt_thread_t tid1;
rt_thread_t tid2;

int8_t whole_part(float v) {
    if (v >= 127.0f) return INT8_MAX;
    if (v <= -128.0f) return INT8_MIN;
    return static_cast<int8_t>(static_cast<int>(v));
}

// Day or night after kSunReadings readings of one kind; the two counters
// are independent, neither clears the other.
void count_light(void) {
    if (Read_Light_Voltage() > kBright) {
        if (++checklightnum >= kSunReadings) {
            device_status.sun_status = 1;
            checklightnum = 0;
        }
    } else if (++checknightnum >= kSunReadings) {
        device_status.sun_status = 0;
        checknightnum = 0;
    }
}

// Ambient alarm with a band between raising and clearing: raised at or
// beyond a limit, cleared only well inside, kept in between.
void check_temperature(void) {
    int t = leading_integer(device_status.tempture, sizeof device_status.tempture);
    int tph = device_status.tph;
    int tpl = device_status.tpl;
    if (t >= tph || t <= tpl)
        device_status.temp_status = 1;
    else if (tpl + kAlarmClearAboveTpl < t && t < tph - kAlarmClearBelowTph)
        device_status.temp_status = 0;
}

}  // namespace

extern "C" void device_text_set(char *field, size_t size, const char *text) {
    if (!field || size == 0) return;
    rt_base_t level = rt_hw_interrupt_disable();
    size_t i = 0;
    for (; text && i + 1 < size && text[i]; ++i) field[i] = text[i];
    field[i] = '\0';
    rt_hw_interrupt_enable(level);
}

extern "C" void format_tenths(char *out, size_t size, float value) {
    // Single precision as the sensor gives it, so that 23.4 stays 23.4.
    float scaled = value * 10.0f;
    long tenths = 0;  // NaN reads as 0.0
    if (scaled >= 2147483647.0f)
        tenths = LONG_MAX;
    else if (scaled <= -2147483647.0f)
        tenths = -LONG_MAX;
    else if (scaled == scaled)
        tenths = static_cast<long>(scaled);
    if (tenths < 0)
        snprintf(out, size, "-%ld.%ld", -tenths / 10, -tenths % 10);
    else
        snprintf(out, size, "%ld.%ld", tenths / 10, tenths % 10);
}

extern "C" void format_hundredths(char *out, size_t size, int value) {
    long v = value;
    if (v < 0)
        snprintf(out, size, "-%ld.%02ld", -v / 100, -v % 100);
    else
        snprintf(out, size, "%ld.%02ld", v / 100, v % 100);
}

extern "C" int leading_integer(const char *text, size_t size) {
    char copy[32];
    size_t n = 0;
    for (; text && n < size && n + 1 < sizeof copy && text[n]; ++n) copy[n] = text[n];
    copy[n] = '\0';
    long v = strtol(copy, RT_NULL, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

extern "C" void sht30_collect_thread_entry(void *) {
    sht3x_device_t sensor = sht3x_init(kSensorBus, kSensorAddr);
    rt_thread_mdelay(150);
    for (;;) {
        if (!sensor) {
            rt_kprintf("read sht3x fail.\r\n");
            sensor = sht3x_init(kSensorBus, kSensorAddr);
            rt_thread_mdelay(150);
        } else if (sht3x_read_singleshot(sensor) != RT_EOK) {
            // Not answering or a failed checksum: the texts keep their values.
            sht3x_softreset(sensor);
        } else {
            float h = sensor->humidity;
            float t = sensor->temperature;
            hum_value = whole_part(h);
            tem_value = whole_part(t);
            if (hum_value != 0) {
                char text[sizeof device_status.humidity];
                format_tenths(text, sizeof text, h);
                device_text_set(device_status.humidity, sizeof device_status.humidity, text);
                format_tenths(text, sizeof text, t);
                device_text_set(device_status.tempture, sizeof device_status.tempture, text);
            } else {
                // Below 1 %RH is no plausible reading.
                rt_kprintf("sht3x_read_singleshot eRR:%d", hum_value);
            }
        }
        count_light();
        check_temperature();
        LOG_I("光控计数:%d-%d", static_cast<int>(checklightnum), static_cast<int>(checknightnum));
        rt_thread_mdelay(5000);
    }
}

// ---- power check and protection ----

namespace {

constexpr int kCutBelow = 1200;        // 12.00 V: heavy loads off, hatches stopped
constexpr int kBatteryOkAbove = 2099;  // 21.00 V and more: battery good, camera on
constexpr int kWet = 100;              // rain counts above this are rain
constexpr int kDryConfirmBelow = 100;  // the confirming reading must be below this
constexpr int kDryPasses = 60;
constexpr uint8_t kNtcFlowType = 7;  // thermistors on the light and rain inputs

void undervoltage_cut(void) {
    ctr_photo(0);
    ctr_led(0);
    ctr_Heat(0);
    ctr_Cold(0);
    ctr_cangmen_down(0);
    ctr_cangmen_up(0);
}

// Rain flag: set by one wet reading, cleared only after kDryPasses dry passes
// in a row and a confirming reading. A confirmation that fails lets the count
// run on past kDryPasses; only a wet pass restarts it.
void check_rain(int *rain_cnt) {
    int r = Read_Rain_Voltage();
    if (r > kWet) {
        device_status.rain_status = 1;
        for (int lamp = 1; lamp <= 3; ++lamp) ctr_lamp(0, lamp);
        *rain_cnt = 0;
        return;
    }
    if (*rain_cnt < INT_MAX) ++*rain_cnt;
    LOG_D("rain_cnt:%d-value:%d", *rain_cnt, Read_Rain_Voltage());
    if (*rain_cnt == kDryPasses && Read_Rain_Voltage() < kDryConfirmBelow) {
        device_status.rain_status = 0;
        *rain_cnt = 0;
    }
}

void set_voltage_text(char *field, size_t size, unsigned v) {
    char text[16];
    snprintf(text, sizeof text, "%u.%02u", v / 100, v % 100);
    device_text_set(field, size, text);
}

}  // namespace

extern "C" void Power_ReadCheck(void *) {
    int rain_cnt = 0;
    for (;;) {
        // Sense voltage in mV times 2.5: the load current figure.
        char text[sizeof device_status.power];
        snprintf(text, sizeof text, "%.2f", Read_Real_Current() / 100.0 * 2.5);
        device_text_set(device_status.power, sizeof device_status.power, text);

        if (Read_Real_Voltage() < kCutBelow) undervoltage_cut();
        if (Read_Real_Voltage() > kBatteryOkAbove) {
            device_status.bat_status = 0;
            ctr_photo(1);
        } else {
            device_status.bat_status = 1;
        }

        if (device_status.dtype == kNtcFlowType) {
            device_status.box_temp = ntc_temperature(static_cast<uint32_t>(Read_Rain_Voltage()));
            device_status.pre_temp = ntc_temperature(static_cast<uint32_t>(Read_Light_Voltage()));
        } else {
            device_status.heattem = ntc_temperature(static_cast<uint32_t>(Read_Ntc_Voltage()));
            check_rain(&rain_cnt);
        }

        set_voltage_text(device_status.voltage, sizeof device_status.voltage, filter_voltage());
        set_voltage_text(device_status.fuse_voltage, sizeof device_status.fuse_voltage,
                         static_cast<unsigned>(Read_Fuse_Voltage()));
        rt_thread_mdelay(10);
    }
}

extern "C" int Msh_DisplaySensor(void) {
    char voltage[sizeof device_status.voltage + 1] = {};
    char power[sizeof device_status.power + 1] = {};
    rt_memcpy(voltage, device_status.voltage, sizeof device_status.voltage);
    rt_memcpy(power, device_status.power, sizeof device_status.power);
    rt_kprintf("温度：%d\n", tem_value);
    rt_kprintf("湿度：%d\n", hum_value);
    rt_kprintf("电压：%s\n", voltage);
    rt_kprintf("电流：%s\n", power);
    return 0;
}
MSH_CMD_EXPORT(Msh_DisplaySensor, Msh_DisplaySensor);

extern "C" int sht30_collect(void) {
    tid1 = rt_thread_create("sht30_collect_thread", sht30_collect_thread_entry, RT_NULL, 1024, 21, 5);
    tid2 = rt_thread_create("Power Check thread", Power_ReadCheck, RT_NULL, 1024, 13, 5);
    if (tid1) rt_thread_startup(tid1);
    if (tid2) rt_thread_startup(tid2);
    return 0;
}
