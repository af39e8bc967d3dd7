// The Cortex-M3 port of the kernel: threads switch in PendSV, the tick is
// SysTick at 1 kHz, and the kernel's lock masks the interrupts it shares
// state with through BASEPRI.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct kport_thread {
    uint32_t sp;  // saved process stack pointer while off the processor
};

// Interrupt priorities (upper nibble, so the same on every part with 4 or
// more priority bits). BASEPRI at kKernelMask holds off every interrupt that
// calls into the kernel; nothing sits above it.
constexpr uint32_t kCm3KernelMask = 0x10;
constexpr uint32_t kCm3PrioDevice = 0x80;  // peripheral interrupts
constexpr uint32_t kCm3PrioTick = 0xc0;    // SysTick: devices may nest in it
constexpr uint32_t kCm3PrioSwitch = 0xf0;  // PendSV: the switch, after every interrupt

constexpr uint64_t KPORT_UNITS_PER_TICK = 1;
#define KPORT_STACK_USED_TITLE "max  used"

extern "C" volatile uint32_t cm3_tick_lo, cm3_tick_hi;

inline rt_base_t kport_irq_save() {
    uint32_t old;
    __asm__ volatile("mrs %0, basepri" : "=r"(old));
    __asm__ volatile("msr basepri_max, %0" ::"r"(kCm3KernelMask) : "memory");
    return static_cast<rt_base_t>(old);
}
inline void kport_irq_restore(rt_base_t level) {
    __asm__ volatile("msr basepri, %0" ::"r"(static_cast<uint32_t>(level)) : "memory");
}

// Ticks since the scheduler started (the tick interrupt moves it).
inline uint64_t kport_now() {
    uint32_t hi, lo;
    do {
        hi = cm3_tick_hi;
        lo = cm3_tick_lo;
    } while (hi != cm3_tick_hi);
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

inline void kport_progress() {}

// Threads pre-empt each other anywhere: the console buffer is shared under a mutex.
void kport_console_lock();
void kport_console_unlock();

#define KPORT_POISON(p, n) ((void)(p), (void)(n))
#define KPORT_UNPOISON(p, n) ((void)(p), (void)(n))
