// The host port of the kernel: threads are fibers on host stacks, one runs
// at a time, and time is virtual (microseconds) and jumps to the next event.
// Nothing pre-empts a thread between two kernel calls, so the kernel's lock
// costs nothing here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "sanitizer.h"

struct kport_thread {
    void *ctx;               // fiber context while off the processor
    void *host_stack;
    size_t host_stack_size;
    void *asan_fake_stack;
    uint64_t busy_until;     // holding the processor until then (virtual us)
};

namespace simk {
// Wall-clock watchdog support: moves at every kernel entry.
extern std::atomic<uint64_t> g_progress;
// One step on it. Only the simulation's own thread writes it and the guard
// only reads, so a plain store does (no locked add on every pin write).
inline void note_progress() { g_progress.store(g_progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
// Virtual time, microseconds since power-on.
extern uint64_t g_now_us;
}  // namespace simk

constexpr uint64_t KPORT_UNITS_PER_TICK = 1000;
#define KPORT_STACK_USED_TITLE "host used"

inline uint64_t kport_now() { return simk::g_now_us; }
inline rt_base_t kport_irq_save() { return 0; }
inline void kport_irq_restore(rt_base_t) {}
inline void kport_progress() { simk::note_progress(); }
inline void kport_console_lock() {}
inline void kport_console_unlock() {}

#if SIM_ASAN
#define KPORT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KPORT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KPORT_POISON(p, n) ((void)(p), (void)(n))
#define KPORT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
