// The STM32F1 controller board: bring-up in the instrument's order and the
// board's devices.
//   1. clock tree (the board file's SystemClock_Config), kernel tick and
//      heap, pins, serial ports, console on "uart1";
//   2. board level: the board file's initialisers (timers, SPI and ADC
//      pins, serial-wire-only debug port, vector table at 0x08032000), then
//      "adc1", "i2c1", "spi1" and "wdt";
//   3. later levels in the "main" thread: the software clock "rtc", the SPI
//      flash and its partitions, "pwm3" and "pwm8", ..., then main().
// Interrupts stay masked until the scheduler starts.
#include "soft_rtc.h"
#include <string.h>
#include <time.h>

#include "board_hal.h"
#include "cm3.h"
#include "f1_board.h"
#include "i2c_soft.h"
#include "regs.h"
#include "rt_clock.h"
#include "rt_init.h"

extern "C" {
extern uint8_t __heap_start[], __heap_end[], __main_stack_top[], __main_stack_bottom[];
int main(void) __attribute__((weak));
void SystemClock_Config(void) __attribute__((weak));
void rt_console_reset(void);
}

namespace {

// ---- the software clock "rtc" (platform/cm3/soft_rtc.cpp), at device level ----
int rtc_device_init() { return cm3_soft_rtc_init(); }

// After the board file's own initialisers (level BOARD).
int bsp_devices_init() {
    f1::adc_register();
    rt_hw_i2c_init();
    f1::spi_register();
    f1::wdt_register();
    return 0;
}

int pwm_devices_init() {
    f1::pwm_register();
    return 0;
}

void main_thread_entry(void *) {
    rt_init_run_levels(RT_INIT_LEVEL_PREV, RT_INIT_LEVEL_APP + 10);
    if (main) main();
}

}  // namespace

RT_INIT_EXPORT(bsp_devices_init, RT_INIT_LEVEL_BOARD + 1);
RT_INIT_EXPORT(rtc_device_init, RT_INIT_LEVEL_DEVICE);
RT_INIT_EXPORT(pwm_devices_init, RT_INIT_LEVEL_DEVICE + 2);

// The board's bring-up from the reset handler; never returns.
[[noreturn]] void f1_board_start() {
    if (SystemClock_Config) SystemClock_Config();
    cm3_kernel_init(__heap_start, static_cast<size_t>(__heap_end - __heap_start), hal_rcc_hclk_hz());
    f1::pins_register();
    f1::uarts_register();
    rt_console_reset();
    rt_console_set_device("uart1");
    rt_init_run_levels(RT_INIT_LEVEL_BOARD, RT_INIT_LEVEL_PREV);
    rt_thread_t t = rt_thread_create("main", main_thread_entry, nullptr, 2048, 10, 20);
    if (t) rt_thread_startup(t);
    cm3_kernel_start(reinterpret_cast<uint32_t>(__main_stack_top));
}

void f1::irq_enable(int irq) { cm3_irq_enable(irq, kCm3PrioDevice); }

void cm3_board_tick() {}
void cm3_board_panic_write(const char *text, size_t n) { f1::console_panic_write(text, n); }
const uint8_t *cm3_main_stack_bottom() { return __main_stack_bottom; }
const uint8_t *cm3_main_stack_top() { return __main_stack_top; }
const char *kport_board_name(void) { return "the STM32F1 controller board"; }

extern "C" {


// The clock security system: the crystal stopped and the core fell back to
// the internal oscillator, on which no baud rate or tick is right. Named on
// the console, then a restart, which tries the crystal again (and stops in
// the board error handler if it does not start).
void NMI_Handler(void) {
    f1::RccRegs *r = f1::RCC();
    if (r->CIR & f1::rcc::CIR_CSSF) {
        r->CIR = f1::rcc::CIR_CSSC;
        static const char kText[] = "\nclock: the crystal failed, restarting\n";
        cm3_board_panic_write(kText, sizeof kText - 1);
        rt_hw_cpu_reset();
    }
}

void Error_Handler(void) {
    // The board does not run without its clock: hold here for ever.
    static const char kText[] = "\nboard error handler: stopped\n";
    cm3_board_panic_write(kText, sizeof kText - 1);
    __asm__ volatile("cpsid i" ::: "memory");
    for (;;) __asm__ volatile("wfi");
}

}  // extern "C"
