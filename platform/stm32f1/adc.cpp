// ADC1 as "adc1": 12-bit right-aligned single conversions started by
// software, 55.5 cycles of sampling on every channel, the internal
// temperature sensor (16) and reference (17) switched on. Enabling a channel
// powers the converter up, disabling one powers it down; the calibration
// powers it down and up and leaves it on.
#include <string.h>

#include "board_hal.h"
#include "f1_board.h"
#include "kernel_core.h"
#include "regs.h"

namespace f1 {
namespace {

// A conversion not done within this many ticks gives what DR holds.
constexpr rt_tick_t kConvertTicks = 100;
// Polls of a calibration step before it counts as failed (a few hundred
// converter clocks at most).
constexpr uint32_t kCalPolls = 100000;

struct Adc {
    rt_adc_device dev;
    ADC_HandleTypeDef handle;
};
Adc g_adc;

// The converter needs about 1 us after power-up (and two of its clocks
// before a calibration) to settle.
void power_up(AdcRegs *a) {
    if (a->CR2 & adc::CR2_ADON) return;
    a->CR2 |= adc::CR2_ADON;
    rt_hw_us_delay(2);
}

rt_err_t adc_enabled(rt_adc_device *, rt_uint32_t channel, rt_bool_t on) {
    if (channel >= adc::kChannels) return -RT_EINVAL;
    AdcRegs *a = ADC1();
    if (on) power_up(a);
    else a->CR2 &= ~adc::CR2_ADON;
    return RT_EOK;
}

rt_err_t adc_convert(rt_adc_device *, rt_uint32_t channel, rt_uint32_t *value) {
    if (channel >= adc::kChannels || !value) return -RT_EINVAL;
    AdcRegs *a = ADC1();
    power_up(a);
    a->SQR3 = channel;  // the one conversion of the sequence
    a->SR &= ~(adc::SR_EOC | adc::SR_STRT);
    a->CR2 |= adc::CR2_SWSTART;
    rt_tick_t start = rt_tick_get();
    while (!(a->SR & adc::SR_EOC) && rt_tick_get() - start < kConvertTicks) {
    }
    *value = static_cast<uint32_t>(a->DR) & 0xfff;  // reading DR clears EOC
    return RT_EOK;
}

const rt_adc_ops kAdcOps = {adc_enabled, adc_convert};

bool wait_clear(Reg &r, uint32_t bit) {
    for (uint32_t i = 0; i < kCalPolls; ++i)
        if (!(r & bit)) return true;
    return false;
}

}  // namespace

void adc_register() {
    RCC()->APB2ENR |= rcc::APB2_ADC1;
    // Pins as the board file sets them (PC1..PC3 stay floating inputs).
    pin_function(HAL_PIN('A', 0), HAL_GPIO_ANALOG, false);
    pin_function(HAL_PIN('A', 1), HAL_GPIO_ANALOG, false);
    pin_function(HAL_PIN('C', 0), HAL_GPIO_ANALOG, false);
    AdcRegs *a = ADC1();
    a->CR1 = 0;  // independent, no scan
    a->CR2 = adc::CR2_EXTSEL_SWSTART | adc::CR2_EXTTRIG | adc::CR2_TSVREFE;
    uint32_t smp = 0;
    for (int i = 0; i < 10; ++i) smp |= adc::SMP_55_5 << (3 * i);
    a->SMPR2 = smp;                    // channels 0-9
    a->SMPR1 = smp & 0x00ffffffu;      // channels 10-17
    a->SQR1 = 0;                       // one conversion
    memset(&g_adc, 0, sizeof g_adc);
    g_adc.handle.instance = 1;
    g_adc.dev.parent.type = RT_Device_Class_Miscellaneous;
    g_adc.dev.parent.user_data = &g_adc.handle;
    g_adc.dev.ops = &kAdcOps;
    HAL_ADCEx_Calibration_Start(&g_adc.handle);
    rt_device_register(&g_adc.dev.parent, "adc1", RT_DEVICE_FLAG_RDWR);
}

}  // namespace f1

using namespace f1;

extern "C" int HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef *hadc) {
    if (!hadc || hadc->instance != 1) return 1;
    AdcRegs *a = ADC1();
    a->CR2 &= ~adc::CR2_ADON;
    power_up(a);
    a->CR2 |= adc::CR2_RSTCAL;
    if (!wait_clear(a->CR2, adc::CR2_RSTCAL)) return 1;
    a->CR2 |= adc::CR2_CAL;
    if (!wait_clear(a->CR2, adc::CR2_CAL)) return 1;
    hadc->calibrations++;
    return 0;
}
