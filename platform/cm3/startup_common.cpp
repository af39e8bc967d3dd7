// The part of the start-up that both Cortex-M3 boards share.
#include <stdint.h>
#include <string.h>

#include "cm3.h"

extern "C" {
extern uint32_t __main_stack_bottom[];
extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

void Default_Handler(void) {
    uint32_t ipsr;
    __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
    char text[] = "\nunexpected exception 00\n";
    // The two zeros sit before the newline and the terminator. Exception 37 prints as 37; of a
    // three-digit number only the last two digits show.
    text[sizeof text - 4] = static_cast<char>('0' + (ipsr / 10) % 10);
    text[sizeof text - 3] = static_cast<char>('0' + ipsr % 10);
    cm3_board_panic_write(text, sizeof text - 1);
    rt_hw_cpu_reset();
}
}

void cm3_fill_main_stack() {
    uint32_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    // Stops 64 bytes below the stack pointer to spare the stack in use here. The volatile pointer
    // keeps these as plain byte stores, not a memset call with a frame of its own.
    for (auto *p = reinterpret_cast<volatile uint8_t *>(__main_stack_bottom); reinterpret_cast<uint32_t>(p) < sp - 64; ++p)
        *p = kCm3StackFill;
}

void cm3_start_c_runtime() {
    // Data and zeroed statics must be in place before the constructors run: these may read them,
    // and clearing afterwards would wipe what they built.
    memcpy(__data_start, __data_load,
           static_cast<size_t>(reinterpret_cast<char *>(__data_end) - reinterpret_cast<char *>(__data_start)));
    memset(__bss_start, 0, static_cast<size_t>(reinterpret_cast<char *>(__bss_end) - reinterpret_cast<char *>(__bss_start)));
    for (void (**f)(void) = __init_array_start; f < __init_array_end; ++f) (*f)();
}
