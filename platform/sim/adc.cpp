// The converter "adc1": 12-bit counts per channel, from the values the world
// sets or a live source of its own; every conversion kept with its instant.
#include <algorithm>
#include <cstring>

#include "board_hal.h"
#include "rt_device.h"
#include "sim_devices.h"

using simk::Micros;

namespace simhw {
namespace {

// Models the converter as one static device whose registration the boot code repeats. A conversion
// starts from the count set for the channel, lets an installed source overwrite it, limits it to
// 12 bits, then stores it with its instant and notifies the observers. A processor reset clears
// just the enable flags; a new world also clears the counts, source, history and calibration
// count. The operations recover the whole struct from the device pointer, so dev must stay its
// first member.
struct Adc {
    rt_adc_device dev;
    ADC_HandleTypeDef handle;
    bool enabled[18];
};
Adc g_adc;
uint32_t g_adc_values[18];
std::function<bool(int, uint32_t *)> g_adc_source;

rt_err_t adc_enabled_op(rt_adc_device *d, rt_uint32_t channel, rt_bool_t on) {
    if (channel > 17) return -RT_EINVAL;
    reinterpret_cast<Adc *>(d)->enabled[channel] = on != 0;
    return RT_EOK;
}

std::deque<AdcConversion> g_adc_history;

rt_err_t adc_convert_op(rt_adc_device *, rt_uint32_t channel, rt_uint32_t *value) {
    if (channel > 17) return -RT_EINVAL;
    uint32_t v = g_adc_values[channel];
    // The source gets v preloaded with the set count, so a channel it leaves untouched still
    // converts to that count.
    if (g_adc_source) g_adc_source(static_cast<int>(channel), &v);
    *value = std::min<uint32_t>(v, 4095);
    Micros t = simk::now_us();
    g_adc_history.push_back({t, static_cast<uint8_t>(channel), static_cast<uint16_t>(*value)});
    while (g_adc_history.size() > pin_history_cap()) g_adc_history.pop_front();
    // Notified after the history is updated, so an observer that reads it finds this conversion
    // last, unless the cap is 0.
    observers().adc.notify(static_cast<int>(channel), *value, t);
    return RT_EOK;
}

const rt_adc_ops kAdcOps = {adc_enabled_op, adc_convert_op};

// Independent watchdog: 40 kHz LSI, prescaler 256, 12-bit reload.
void adc_processor_reset() { memset(g_adc.enabled, 0, sizeof g_adc.enabled); }

void adc_new_world() {
    memset(g_adc.enabled, 0, sizeof g_adc.enabled);
    g_adc.handle.calibrations = 0;
    memset(g_adc_values, 0, sizeof g_adc_values);
    g_adc_source = nullptr;
    g_adc_history.clear();
}

}  // namespace

const DeviceModel kAdcModel = {"adc", adc_processor_reset, nullptr, adc_new_world};

// The count is stored unclipped: after adc_set(3, 5000), adc_get(3) returns 5000 while a
// conversion yields 4095.
void adc_set(int channel, uint32_t count) {
    if (channel >= 0 && channel < 18) g_adc_values[channel] = count;
}
uint32_t adc_get(int channel) { return channel >= 0 && channel < 18 ? g_adc_values[channel] : 0; }
void adc_set_source(std::function<bool(int, uint32_t *)> s) { g_adc_source = std::move(s); }
uint32_t adc_calibrations() { return g_adc.handle.calibrations; }
const std::deque<AdcConversion> &adc_history() { return g_adc_history; }

void register_adc_device() {
    // Clears dev alone, so the calibration count in handle carries over from boot to boot.
    memset(&g_adc.dev, 0, sizeof g_adc.dev);
    g_adc.handle.instance = 1;
    g_adc.dev.parent.type = RT_Device_Class_Miscellaneous;
    g_adc.dev.parent.user_data = &g_adc.handle;
    g_adc.dev.ops = &kAdcOps;
    rt_device_register(&g_adc.dev.parent, "adc1", RT_DEVICE_FLAG_RDWR);
}

}  // namespace simhw

extern "C" int HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef *hadc) {
    if (!hadc) return 1;
    hadc->calibrations++;
    simk::busy_for(10);  // calibration takes a few converter cycles
    return 0;
}
