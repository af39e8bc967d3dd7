// The few microcontroller facilities the board file sets up directly: clock
// tree, vector table offset, debug-port remap, PWM timer base set-up and the
// converter's self-calibration. Results: 0 success, non-zero refused.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct hal_clock_config {
    uint32_t hse_hz;        // crystal
    uint32_t pll_mul;       // PLL multiplier on HSE
    uint32_t ahb_div;       // HCLK = SYSCLK / ahb_div
    uint32_t apb1_div;      // PCLK1 = HCLK / apb1_div
    uint32_t apb2_div;      // PCLK2 = HCLK / apb2_div
    uint32_t flash_latency; // wait states
    uint32_t adc_div;       // ADC clock = PCLK2 / adc_div
    uint8_t hsi_on;
    uint8_t css_on;
    uint8_t rtc_from_lse;
};
int hal_rcc_configure(const struct hal_clock_config *config);
uint32_t hal_rcc_sysclk_hz(void);
uint32_t hal_rcc_hclk_hz(void);
uint32_t hal_rcc_pclk1_hz(void);
uint32_t hal_rcc_pclk2_hz(void);

void hal_scb_set_vtor(uint32_t address);
uint32_t hal_scb_get_vtor(void);
// Serial-wire debug only: frees PA15, PB3 and PB4 for ordinary use.
void hal_afio_remap_swj_nojtag(void);

// Pin set-up for peripherals (the pin device sets up ordinary pins).
#define HAL_PIN(port, n) (((port) - 'A') * 16 + (n))
#define HAL_GPIO_INPUT 0x10
#define HAL_GPIO_ANALOG 0x11
#define HAL_GPIO_AF_PP 0x12
void hal_gpio_init(int pin, int mode);

struct hal_pwm_timer_config {
    uint32_t prescaler;
    uint32_t period;
    uint32_t compare;
    uint8_t channels;  // bit n = channel n+1
    uint8_t break_polarity_high;
};
int hal_tim_pwm_configure(int timer, const struct hal_pwm_timer_config *config);

// Converter handle; the ADC device carries it as its user data.
typedef struct {
    uint32_t instance;  // 1 = ADC1
    uint32_t calibrations;
} ADC_HandleTypeDef;
int HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef *hadc);

// Internal flash at 0x08000000: byte reads, half-word programming (bits only
// clear), erase by 2 KiB pages. 0 on success.
int hal_flash_read(uint32_t addr, void *buf, uint32_t size);
int hal_flash_program(uint32_t addr, const void *buf, uint32_t size);
int hal_flash_erase(uint32_t addr, uint32_t size);

// The board error handler: loops for ever.
void Error_Handler(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
