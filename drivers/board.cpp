// Board set-up of the controller: clock tree, PWM timer base, SPI and ADC
// pins, serial-wire-only debug port, and the move of the vector table to the
// application image that the bootloader starts at 0x08032000.
#include "board_hal.h"
#include "rt_init.h"

namespace {

constexpr uint32_t kAppVectorTable = 0x08032000;

int PWM3_INIT(void) {
    // Counter clock = 72 MHz / (72 + 1); 1000 steps per period, 100 compare.
    const hal_pwm_timer_config tim3 = {72, 1000, 100, 0x0f, 0};  // channels 1 to 4
    const hal_pwm_timer_config tim8 = {72, 1000, 100, 0x06, 1};  // channels 2 and 3, break active high
    if (hal_tim_pwm_configure(3, &tim3) != 0 || hal_tim_pwm_configure(8, &tim8) != 0) Error_Handler();
    hal_gpio_init(HAL_PIN('B', 0), HAL_GPIO_AF_PP);
    hal_gpio_init(HAL_PIN('B', 1), HAL_GPIO_AF_PP);
    hal_gpio_init(HAL_PIN('C', 6), HAL_GPIO_AF_PP);
    hal_gpio_init(HAL_PIN('C', 7), HAL_GPIO_AF_PP);
    hal_gpio_init(HAL_PIN('C', 8), HAL_GPIO_AF_PP);
    return 0;
}

int SPI1_INIT(void) {
    hal_gpio_init(HAL_PIN('A', 5), HAL_GPIO_AF_PP);  // SCK
    hal_gpio_init(HAL_PIN('A', 6), HAL_GPIO_INPUT);  // MISO
    hal_gpio_init(HAL_PIN('A', 7), HAL_GPIO_AF_PP);  // MOSI
    return 0;
}

int ADC1_INIT(void) {
    hal_gpio_init(HAL_PIN('A', 0), HAL_GPIO_ANALOG);
    hal_gpio_init(HAL_PIN('A', 1), HAL_GPIO_ANALOG);
    hal_gpio_init(HAL_PIN('C', 0), HAL_GPIO_ANALOG);
    return 0;
}

int REMAP_SWJ_NOJTAG(void) {
    hal_afio_remap_swj_nojtag();
    return 0;
}

int ota_app_vtor_reconfig(void) {
    hal_scb_set_vtor(kAppVectorTable);
    return 0;
}

}  // namespace

extern "C" void SystemClock_Config(void) {
    // HSE 8 MHz x 9 = 72 MHz; APB1 36 MHz; ADC 12 MHz; 2 flash wait states.
    const hal_clock_config clocks = {8000000, 9, 1, 2, 1, 2, 6, 1, 1, 1};
    if (hal_rcc_configure(&clocks) != 0) Error_Handler();
}

INIT_BOARD_EXPORT(PWM3_INIT);
INIT_BOARD_EXPORT(SPI1_INIT);
INIT_BOARD_EXPORT(ADC1_INIT);
INIT_BOARD_EXPORT(REMAP_SWJ_NOJTAG);
INIT_BOARD_EXPORT(ota_app_vtor_reconfig);
