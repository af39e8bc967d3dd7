// What a Cortex-M3 board and the kernel's Cortex-M3 port give each other.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel_core.h"

// Bytes at the low end of every thread stack that must keep their fill
// pattern: a thread that reaches into them has overflowed its stack.
constexpr uint32_t kCm3StackGuard = 32;
constexpr uint8_t kCm3StackFill = '#';

// ---- the port, for the board ----
// Lays the kernel over the heap arena, creates the idle and timer threads and
// sets up SysTick (core clock core_hz, 1 kHz) and the exception priorities.
// Interrupts stay masked (PRIMASK) until cm3_kernel_start.
void cm3_kernel_init(void *heap, size_t heap_bytes, uint32_t core_hz);
// Runs the most urgent ready thread; the start-up stack is given back to
// interrupts (main_stack_top). Never returns.
[[noreturn]] void cm3_kernel_start(uint32_t main_stack_top);
uint32_t cm3_core_hz();
// The C library's lock (the kernel initialisation makes it).
void cm3_libc_init();
// Sets an interrupt's priority and enables it in the NVIC.
void cm3_irq_enable(int irq, uint32_t priority);

// ---- the board, for the port ----
// Writes text straight to the console line, polled, from any context (also a
// fault handler).
void cm3_board_panic_write(const char *text, size_t n);
// Called in the tick interrupt, after the kernel's time-outs.
void cm3_board_tick();
// The start-up and interrupt stack, filled with kCm3StackFill by the start-up
// below where it runs, so its high-water mark can be read.
const uint8_t *cm3_main_stack_bottom();
const uint8_t *cm3_main_stack_top();

// ---- the start-up, shared by the boards (startup_common.cpp) ----
// Fills the main stack with kCm3StackFill below what the caller uses of it.
void cm3_fill_main_stack();
// The C++ program's data copied from flash, its statics zeroed, its
// constructors run.
void cm3_start_c_runtime();
// An exception or interrupt that nothing expects: named on the console, then
// the processor resets.
extern "C" void Default_Handler(void);

// What a thread that overflowed its stack leads to. The port has printed its
// name; a board may define this to stop the thread instead of resetting: it
// returns true and the thread never runs again.
extern "C" bool cm3_stack_overflow(rt_thread_t thread) __attribute__((weak));
