// The kernel's Cortex-M3 port: PendSV switches threads (after every other
// interrupt, so a switch never splits an interrupt's work), SysTick counts
// 1 ms ticks, BASEPRI masks the kernel's interrupts while it changes its
// lists, interrupts nest by priority and the last one out reschedules. New
// threads start from a built exception frame; the idle thread sleeps in WFI.
// Every switch checks the outgoing thread's stack guard; a fault prints its
// frame on the console.
#include <string.h>

#include "cm3.h"

namespace {

using kern::k;

// ---- core registers ----
inline volatile uint32_t &reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }
constexpr uint32_t kIcsr = 0xE000ED04, kAircr = 0xE000ED0C, kShpr2 = 0xE000ED1C, kShpr3 = 0xE000ED20;
constexpr uint32_t kCfsr = 0xE000ED28, kHfsr = 0xE000ED2C, kMmfar = 0xE000ED34, kBfar = 0xE000ED38;
constexpr uint32_t kSystCsr = 0xE000E010, kSystRvr = 0xE000E014, kSystCvr = 0xE000E018;
constexpr uint32_t kNvicIser = 0xE000E100, kNvicIpr = 0xE000E400;
constexpr uint32_t kPendSvSet = 1u << 28;

uint32_t g_core_hz;
bool g_started;
bool g_slice_over;  // the running thread's slice ran out in this tick
rt_mutex g_console_lock;

// ---- text for the fault paths: no formatting library, no kernel calls ----
void panic_text(const char *s) { cm3_board_panic_write(s, strlen(s)); }
void panic_hex(uint32_t v) {
    char b[11] = "0x";
    for (int i = 0; i < 8; ++i) b[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xf];
    b[10] = '\0';
    panic_text(b);
}
void panic_dec(uint32_t v) {
    char b[11];
    int i = 10;
    b[i] = '\0';
    do {
        b[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    panic_text(b + i);
}

[[noreturn]] void reset_now() {
    __asm__ volatile("dsb" ::: "memory");
    reg(kAircr) = 0x05FA0004;  // SYSRESETREQ
    __asm__ volatile("dsb" ::: "memory");
    for (;;) {
    }
}

}  // namespace

// The pending switch, as PendSV reads it. from_sp is null for the first
// switch; a second decision before PendSV ran only moves `to`.
struct Cm3Switch {
    uint32_t *from_sp;
    uint32_t *to_sp;
    uint32_t pending;
    rt_thread *from;
    rt_thread *to;
};
static_assert(kCm3KernelMask == 0x10, "PendSV_Handler masks with this value");
extern "C" {
Cm3Switch cm3_switch;
volatile uint32_t cm3_tick_lo, cm3_tick_hi;
void cm3_switch_check();
}

namespace {

void request_switch(rt_thread *from, rt_thread *to) {
    if (!cm3_switch.pending) {
        cm3_switch.from_sp = from ? &from->port.sp : nullptr;
        cm3_switch.from = from;
        cm3_switch.pending = 1;
    }
    cm3_switch.to_sp = &to->port.sp;
    cm3_switch.to = to;
    reg(kIcsr) = kPendSvSet;
}

// Takes the most urgent ready thread onto the processor in place of `from`
// (which the caller has queued or suspended). Returns false when that is
// `from` itself. Kernel lock held.
bool choose_next(rt_thread *from) {
    rt_thread *to = kern::highest_ready();
    kern::ready_remove(to);
    to->stat = RT_THREAD_RUNNING;
    if (to == from) return false;
    k.previous = from;
    k.current = to;
    request_switch(from, to);
    return true;
}

// After the last nested interrupt: a thread it made ready that is more
// urgent than the interrupted one (or, with its slice over, as urgent) runs.
void isr_reschedule() {
    rt_thread *cur = k.current;
    if (!g_started || !cur) return;
    bool rotate = g_slice_over;
    g_slice_over = false;
    int urgent = kern::highest_ready_priority();
    if (urgent < cur->current_priority)
        kern::ready_insert(cur, true);
    else if (rotate && urgent == cur->current_priority)
        kern::ready_insert(cur, false);
    else
        return;
    choose_next(cur);
}

void thread_start(rt_thread *t) {
    t->entry(t->parameter);
    kern::thread_exit_self();
}

void thread_returned() {
    kport_fatal("a thread's start frame returned", nullptr);
}

void idle_entry(void *) {
    for (;;) {
        kern::reap_defunct();
        kern::run_idle_hooks();
        bool equals_ready;
        {
            kern::Lock lock;
            equals_ready = !kern::list_empty(&k.ready[RT_THREAD_PRIORITY_MAX - 1]);
        }
        // The idle thread gives way to threads of its own priority; otherwise
        // the processor sleeps until the next interrupt.
        if (equals_ready)
            rt_thread_yield();
        else
            __asm__ volatile("wfi");
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// What the kernel's core asks of this port

void kport_switch_out(bool) {
    rt_thread *from = k.current;
    if (!choose_next(from)) return;
    // Open the mask so PendSV runs now; this thread continues here when it is
    // switched back in, and takes its lock again.
    uint32_t held;
    __asm__ volatile("mrs %0, basepri" : "=r"(held));
    __asm__ volatile("msr basepri, %0\n isb" ::"r"(0u) : "memory");
    __asm__ volatile("msr basepri, %0" ::"r"(held) : "memory");
}

void kport_thread_init(rt_thread *t) {
    auto *lo = static_cast<uint8_t *>(t->stack_addr);
    uint32_t size = RT_ALIGN(t->stack_size, RT_ALIGN_SIZE);
    memset(lo, kCm3StackFill, size);
    auto *sp = reinterpret_cast<uint32_t *>(lo + size);
    // The frame an exception return pops: xPSR (Thumb), PC, LR, r12, r3..r0.
    *--sp = 0x01000000u;
    *--sp = reinterpret_cast<uint32_t>(&thread_start) & ~1u;
    *--sp = reinterpret_cast<uint32_t>(&thread_returned);
    for (int i = 0; i < 4; ++i) *--sp = 0;  // r12, r3, r2, r1
    *--sp = reinterpret_cast<uint32_t>(t);  // r0: the thread
    for (int i = 0; i < 8; ++i) *--sp = 0;  // r11..r4, restored by PendSV
    t->port.sp = reinterpret_cast<uint32_t>(sp);
}

void kport_thread_release(rt_thread *) {}

bool kport_main_stack(rt_uint32_t *size, rt_uint32_t *used) {
    const uint8_t *lo = cm3_main_stack_bottom(), *hi = cm3_main_stack_top();
    const uint8_t *p = lo;
    while (p < hi && *p == kCm3StackFill) ++p;
    *size = static_cast<rt_uint32_t>(hi - lo);
    *used = static_cast<rt_uint32_t>(hi - p);
    return true;
}

rt_uint32_t kport_stack_used(const rt_thread *t) {
    const auto *lo = static_cast<const uint8_t *>(t->stack_addr);
    uint32_t size = RT_ALIGN(t->stack_size, RT_ALIGN_SIZE);
    uint32_t untouched = 0;
    while (untouched < size && lo[untouched] == kCm3StackFill) ++untouched;
    return size - untouched;
}

void kport_fatal(const char *what, const void *where) {
    __asm__ volatile("cpsid i" ::: "memory");
    panic_text("\nkernel: ");
    panic_text(what);
    panic_text(" (");
    panic_hex(reinterpret_cast<uint32_t>(where));
    panic_text(")\n");
    reset_now();
}

uint32_t kport_heap_address(const void *base, uint32_t offset) { return reinterpret_cast<uint32_t>(base) + offset; }

void kport_console_lock() {
    if (g_started && k.current && k.isr_nest == 0) rt_mutex_take(&g_console_lock, RT_WAITING_FOREVER);
}
void kport_console_unlock() {
    if (g_started && k.current && k.isr_nest == 0) rt_mutex_release(&g_console_lock);
}

// ---------------------------------------------------------------------------
// Board interface

void cm3_kernel_init(void *heap, size_t heap_bytes, uint32_t core_hz) {
    __asm__ volatile("cpsid i" ::: "memory");
    g_core_hz = core_hz;
    g_started = false;
    cm3_tick_lo = 0;
    cm3_tick_hi = 0;
    memset(&cm3_switch, 0, sizeof cm3_switch);
    kern::init(heap, heap_bytes);
    kern::create_system_threads(idle_entry);
    rt_mutex_init(&g_console_lock, "kprintf", RT_IPC_FLAG_PRIO);
    cm3_libc_init();
    // PendSV lowest, SysTick just above it; SVCall unused.
    reg(kShpr3) = (kCm3PrioTick << 24) | (kCm3PrioSwitch << 16);
    reg(kShpr2) = 0;
    reg(kSystRvr) = core_hz / RT_TICK_PER_SECOND - 1;
    reg(kSystCvr) = 0;
    reg(kSystCsr) = 0x7;  // processor clock, interrupt, enable
}

uint32_t cm3_core_hz() { return g_core_hz; }

void cm3_irq_enable(int irq, uint32_t priority) {
    reinterpret_cast<volatile uint8_t *>(kNvicIpr)[irq] = static_cast<uint8_t>(priority);
    reg(kNvicIser + 4 * (static_cast<uint32_t>(irq) / 32)) = 1u << (irq % 32);
}

extern "C" [[noreturn]] void cm3_start_first(uint32_t main_stack_top);

void cm3_kernel_start(uint32_t main_stack_top) {
    rt_thread *first = kern::highest_ready();
    kern::ready_remove(first);
    first->stat = RT_THREAD_RUNNING;
    k.current = first;
    request_switch(nullptr, first);
    g_started = true;
    cm3_start_first(main_stack_top);
}

// ---------------------------------------------------------------------------
// Exceptions

extern "C" {

// Back on the start-up stack from its top, interrupts open: the pending
// PendSV takes the first thread.
__attribute__((naked, noreturn)) void cm3_start_first(uint32_t) {
    __asm__ volatile(
        "msr msp, r0\n"
        "movs r1, #0\n"
        "msr basepri, r1\n"
        "cpsie i\n"
        "isb\n"
        "1: b 1b\n");
}

__attribute__((naked)) void PendSV_Handler(void) {
    __asm__ volatile(
        "mov r0, #0x10\n"        // the kernel's mask (kCm3KernelMask)
        "msr basepri, r0\n"
        "movw r1, #:lower16:cm3_switch\n"
        "movt r1, #:upper16:cm3_switch\n"
        "ldr r0, [r1, #8]\n"      // pending
        "cbz r0, 2f\n"
        "movs r0, #0\n"
        "str r0, [r1, #8]\n"
        "ldr r0, [r1, #0]\n"      // from_sp
        "cbz r0, 1f\n"
        "mrs r2, psp\n"
        "stmdb r2!, {r4-r11}\n"
        "str r2, [r0]\n"
        "push {r1, lr}\n"
        "bl cm3_switch_check\n"   // may stop the outgoing thread and choose another
        "pop {r1, lr}\n"
        "1:\n"
        "ldr r0, [r1, #4]\n"      // to_sp
        "ldr r2, [r0]\n"
        "ldmia r2!, {r4-r11}\n"
        "msr psp, r2\n"
        "2:\n"
        "movs r0, #0\n"
        "msr basepri, r0\n"
        "orr lr, lr, #4\n"        // return to thread mode on the process stack
        "bx lr\n");
}

// The outgoing thread's stack, checked on every switch: its saved stack
// pointer inside the stack above the guard, and the guard's pattern whole.
void cm3_switch_check() {
    rt_thread *t = cm3_switch.from;
    if (!t || !t->stack_addr) return;
    const auto *lo = static_cast<const uint8_t *>(t->stack_addr);
    bool whole = t->port.sp >= reinterpret_cast<uint32_t>(lo) + kCm3StackGuard;
    for (uint32_t i = 0; whole && i < kCm3StackGuard; ++i) whole = lo[i] == kCm3StackFill;
    if (whole) return;
    panic_text("\nthread '");
    panic_text(t->parent.name);
    panic_text("' overflowed its stack of ");
    panic_dec(t->stack_size);
    panic_text(" bytes\n");
    if (!cm3_stack_overflow || !cm3_stack_overflow(t)) reset_now();
    // Stopped for good: off every list but the object list, where ps shows it.
    if (t->stat == RT_THREAD_READY) kern::ready_remove(t);
    else if (t->stat == RT_THREAD_SUSPEND) kern::list_remove(&t->tlist);
    kern::timeout_cancel(&t->timeout);
    t->stat = RT_THREAD_CLOSE;
    if (cm3_switch.to == t) {
        rt_thread *to = kern::highest_ready();
        kern::ready_remove(to);
        to->stat = RT_THREAD_RUNNING;
        k.current = to;
        cm3_switch.to = to;
        cm3_switch.to_sp = &to->port.sp;
    }
}

void SysTick_Handler(void) {
    rt_interrupt_enter();
    {
        kern::Lock lock;
        uint32_t lo = cm3_tick_lo + 1;
        cm3_tick_lo = lo;
        if (lo == 0) cm3_tick_hi = cm3_tick_hi + 1;
    }
    kern::timeouts_fire_due(kport_now());
    {
        kern::Lock lock;
        if (g_started && k.current && kern::slice_used(k.current, 1)) g_slice_over = true;
    }
    cm3_board_tick();
    rt_interrupt_leave();
}

// The frame the fault pushed, the fault status registers and the thread.
void cm3_fault_report(const uint32_t *frame, uint32_t exc_return) {
    static const char *const names[] = {"r0  ", "r1  ", "r2  ", "r3  ", "r12 ", "lr  ", "pc  ", "xpsr"};
    panic_text("\nhard fault");
    if (k.current && (exc_return & 4)) {
        panic_text(" in thread '");
        panic_text(k.current->parent.name);
        panic_text("'");
    } else {
        panic_text(" in an interrupt or the start-up");
    }
    panic_text("\n");
    for (int i = 0; i < 8; ++i) {
        panic_text("  ");
        panic_text(names[i]);
        panic_text(" ");
        panic_hex(frame[i]);
        panic_text(i % 4 == 3 ? "\n" : "");
    }
    panic_text("  cfsr ");
    panic_hex(reg(kCfsr));
    panic_text("  hfsr ");
    panic_hex(reg(kHfsr));
    panic_text("  mmfar ");
    panic_hex(reg(kMmfar));
    panic_text("  bfar ");
    panic_hex(reg(kBfar));
    panic_text("\n");
    reset_now();
}

__attribute__((naked)) void HardFault_Handler(void) {
    __asm__ volatile(
        "cpsid i\n"
        "tst lr, #4\n"
        "ite eq\n"
        "mrseq r0, msp\n"
        "mrsne r0, psp\n"
        "mov r1, lr\n"
        "b cm3_fault_report\n");
}

// ---- interrupts and the processor ----
rt_base_t rt_hw_interrupt_disable(void) { return kport_irq_save(); }
void rt_hw_interrupt_enable(rt_base_t level) { kport_irq_restore(level); }

void rt_interrupt_enter(void) {
    kern::Lock lock;
    k.isr_nest++;
}

void rt_interrupt_leave(void) {
    kern::Lock lock;
    if (--k.isr_nest == 0) isr_reschedule();
}

void rt_hw_us_delay(rt_uint32_t us) {
    // Counts SysTick down-counts, across its reloads.
    uint32_t reload = reg(kSystRvr) + 1;
    uint64_t need = static_cast<uint64_t>(us) * (g_core_hz / 1000000u);
    uint64_t got = 0;
    uint32_t last = reg(kSystCvr);
    while (got < need) {
        uint32_t now = reg(kSystCvr);
        got += last >= now ? last - now : last + reload - now;
        last = now;
    }
}

void rt_hw_cpu_reset(void) { reset_now(); }

}  // extern "C"
