// The STM32F1 controller board's drivers, as the board start and the
// vector table see them (and the host tests of the drivers).
#pragma once

#include <stdint.h>

#include "rt_device.h"

namespace f1 {

// The crystal of the board.
constexpr uint32_t kHseHz = 8000000;
// Internal oscillator: the clock after reset and after a crystal failure.
constexpr uint32_t kHsiHz = 8000000;

// Clock of TIM3 (APB1) or TIM8 (APB2): twice the bus clock when the bus
// is divided.
uint32_t timer_clock_hz(int timer);

// Enables a peripheral interrupt at the priority of the devices.
void irq_enable(int irq);

// Pins A..E as the pin device "pin", every port's clock on.
void pins_register();
// Peripheral pin function (board_hal.h's HAL_GPIO_* modes), at the speed given.
void pin_function(int pin, int mode, bool fast);

// The five serial ports "uart1".."uart5" at 115200 8N1 (not yet open).
void uarts_register();
// Writes straight to USART1, polled, from any context.
void console_panic_write(const char *text, size_t n);

// "adc1", "spi1", "wdt", "pwm3" and "pwm8".
void adc_register();
void spi_register();
void wdt_register();
void pwm_register();

}  // namespace f1

// Interrupt handlers of the drivers (the vector table names them).
extern "C" {
void USART1_IRQHandler(void);
void USART2_IRQHandler(void);
void USART3_IRQHandler(void);
void UART4_IRQHandler(void);
void UART5_IRQHandler(void);
void DMA1_Channel3_IRQHandler(void);
void DMA1_Channel6_IRQHandler(void);
void DMA2_Channel3_IRQHandler(void);
}
