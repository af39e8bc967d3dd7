// QEMU's Cortex-M3 board (mps2-an385) as this firmware uses it: five CMSDK
// UARTs as "uart1".."uart5", SysTick, the CMSDK watchdog as "wdt", and RAM.
// Converters, PWM timers, the SPI bus and the I2C bus are not fitted.
#pragma once

#include <stdint.h>

// The board's core clock (the FPGA image's fixed 25 MHz).
constexpr uint32_t kQemuCoreHz = 25000000;

// Brings the board and the kernel up and starts the scheduler; the "main"
// thread then runs the later initialisation levels and main().
[[noreturn]] void qemu_board_start();

// Attaches a handler to one of the board's interrupts (0..31) and enables it.
void qemu_irq_attach(int irq, void (*handler)(void), uint32_t priority);

// The five UARTs as devices (console output works from here on).
void qemu_uarts_register();
// Receive-line idle detection, once per tick.
void qemu_uarts_tick();
