// The kernel's rules on the Cortex-M3, run on QEMU's board in place of the
// firmware: pre-emption by an interrupt and nested interrupts, time slices,
// a mutex's priority inheritance, a queue full at its computed capacity,
// timers against SysTick, time-outs handed out in order while an interrupt
// comes in, and a thread that overflows its stack. Each case
// prints "case NAME: pass" or "case NAME: FAIL ...", then the line
// "kernel suite: P passed, F failed"; last, an undefined instruction shows
// the fault report, and the board resets.
#include <string.h>

#include "cm3.h"
#include "qemu_board.h"
#include "rt_kernel.h"

namespace {

int g_passed, g_failed;

void verdict(const char *name, bool ok, const char *detail) {
    if (ok) {
        ++g_passed;
        rt_kprintf("case %s: pass\n", name);
    } else {
        ++g_failed;
        rt_kprintf("case %s: FAIL %s\n", name, detail);
    }
}

inline volatile uint32_t &reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }

// ---- the board's CMSDK timers: interrupts at a chosen moment ----
struct CmsdkTimer {
    volatile uint32_t ctrl;  // bit 0 run, bit 3 interrupt
    volatile uint32_t value;
    volatile uint32_t reload;
    volatile uint32_t intstatus;  // write 1 to clear
};
CmsdkTimer *const kTimer0 = reinterpret_cast<CmsdkTimer *>(0x40000000);
constexpr int kTimer0Irq = 8, kTimer1Irq = 9;
constexpr uint32_t kNvicIspr = 0xE000E200;

void timer0_fire_in(uint32_t counts) {
    kTimer0->ctrl = 0;
    kTimer0->intstatus = 1;
    kTimer0->value = counts;
    kTimer0->reload = counts;
    kTimer0->ctrl = 1 | 8;
}

rt_thread_t spawn(const char *name, void (*entry)(void *), rt_uint8_t priority, rt_uint32_t stack = 1024,
                  rt_uint32_t slice = 10) {
    rt_thread_t t = rt_thread_create(name, entry, RT_NULL, stack, priority, slice);
    if (t) rt_thread_startup(t);
    return t;
}

// Waits for the next tick boundary, so that what follows starts on one.
void align_to_tick() {
    rt_tick_t t = rt_tick_get();
    while (rt_tick_get() == t) {
    }
}

// ---------------------------------------------------------------------------
// An interrupt makes a more urgent thread ready: it runs as the interrupt
// ends, in the middle of the spinning thread's loop; a less urgent one waits
// until the spinning thread blocks. A more urgent interrupt nests inside.

rt_semaphore g_urgent_sem, g_lazy_sem;
volatile uint32_t g_spins, g_spins_seen;
volatile bool g_urgent_ran, g_lazy_ran;
volatile int g_nest_outer_before, g_nest_inner, g_nest_outer_after;

void timer1_isr() {
    rt_interrupt_enter();
    g_nest_inner = rt_interrupt_get_nest();
    rt_sem_release(&g_urgent_sem);
    rt_interrupt_leave();
}

void timer0_isr() {
    rt_interrupt_enter();
    kTimer0->ctrl = 0;
    kTimer0->intstatus = 1;
    g_nest_outer_before = rt_interrupt_get_nest();
    rt_sem_release(&g_lazy_sem);
    reg(kNvicIspr) = 1u << kTimer1Irq;  // the more urgent interrupt, now
    __asm__ volatile("dsb\n isb" ::: "memory");
    g_nest_outer_after = rt_interrupt_get_nest();
    rt_interrupt_leave();
}

void urgent_entry(void *) {
    rt_sem_take(&g_urgent_sem, RT_WAITING_FOREVER);
    g_spins_seen = g_spins;
    g_urgent_ran = true;
}

void lazy_entry(void *) {
    rt_sem_take(&g_lazy_sem, RT_WAITING_FOREVER);
    g_lazy_ran = true;
}

void case_interrupt_preemption() {
    rt_sem_init(&g_urgent_sem, "urgent", 0, RT_IPC_FLAG_PRIO);
    rt_sem_init(&g_lazy_sem, "lazy", 0, RT_IPC_FLAG_PRIO);
    qemu_irq_attach(kTimer0Irq, timer0_isr, kCm3PrioDevice);
    qemu_irq_attach(kTimer1Irq, timer1_isr, 0x40);
    spawn("urgent", urgent_entry, 5);   // more urgent than this thread (10)
    spawn("lazy", lazy_entry, 20);      // less urgent
    rt_thread_mdelay(1);                // both wait on their semaphores now
    g_spins = 0;
    rt_tick_t give_up = rt_tick_get() + 200;
    timer0_fire_in(kQemuCoreHz / 1000 * 3);  // in 3 ms
    // Spin without a kernel call: only the interrupt can hand the processor over.
    while (!g_urgent_ran && rt_tick_get() < give_up) g_spins = g_spins + 1;
    bool lazy_waited = !g_lazy_ran;
    rt_thread_mdelay(2);  // this thread blocks: the less urgent one runs
    // The loop may have read its count before the switch and stored it after.
    verdict("interrupt_preemption", g_urgent_ran && g_spins_seen > 0 && g_spins - g_spins_seen <= 1 && lazy_waited,
            "(the urgent thread did not run as the interrupt ended, or the lazy one ran too soon)");
    verdict("nested_interrupts", g_nest_outer_before == 1 && g_nest_inner == 2 && g_nest_outer_after == 1 && g_lazy_ran,
            "(nesting depth not 1, 2, 1)");
}

// ---------------------------------------------------------------------------
// Two spinning threads of one priority share the processor in slices of
// their own length, counted in ticks.

constexpr rt_uint32_t kSlice = 5;
constexpr int kMaxSwitches = 24;
volatile int g_last_runner = -1;
volatile int g_switches;
volatile rt_tick_t g_switch_tick[kMaxSwitches];
volatile rt_tick_t g_spin_end;

void spinner(int me) {
    while (rt_tick_get() < g_spin_end) {
        if (g_last_runner != me) {
            g_last_runner = me;
            if (g_switches < kMaxSwitches) {
                g_switch_tick[g_switches] = rt_tick_get();
                g_switches = g_switches + 1;
            }
        }
    }
}
void spinner_a(void *) { spinner(0); }
void spinner_b(void *) { spinner(1); }

void case_time_slices() {
    align_to_tick();
    g_spin_end = rt_tick_get() + 12 * kSlice;
    spawn("slice_a", spinner_a, 15, 1024, kSlice);
    spawn("slice_b", spinner_b, 15, 1024, kSlice);
    rt_thread_mdelay(14 * kSlice);
    // Turns taken before the end (a thread caught between its last check and
    // the end may take one more at the end itself).
    int turns = 0;
    while (turns < g_switches && g_switch_tick[turns] < g_spin_end) ++turns;
    bool even = turns >= 10;
    for (int i = 1; even && i < turns; ++i) even = g_switch_tick[i] - g_switch_tick[i - 1] == kSlice;
    static char detail[160];
    int len = rt_snprintf(detail, sizeof detail, "(%d turns, at ticks", g_switches);
    for (int i = 0; i < g_switches && len < static_cast<int>(sizeof detail) - 12; ++i)
        len += rt_snprintf(detail + len, sizeof detail - len, " +%lu",
                           static_cast<unsigned long>(g_switch_tick[i] - g_switch_tick[0]));
    rt_snprintf(detail + len, sizeof detail - len, ")");
    verdict("time_slices", even, detail);
}

// ---------------------------------------------------------------------------
// The owner of a mutex runs at the priority of the most urgent thread that
// waits for it, ahead of a medium thread, and drops back when it gives it.

rt_mutex g_mutex;
rt_thread_t g_owner;
volatile bool g_waiter_blocking, g_medium_ran_while_held;
volatile int g_owner_lent = -1, g_owner_after = -1;
char g_order[8];
volatile int g_order_len;
void note(char c) {
    int n = g_order_len;
    if (n < static_cast<int>(sizeof g_order) - 1) {
        g_order[n] = c;
        g_order_len = n + 1;
    }
}

void owner_entry(void *) {
    rt_mutex_take(&g_mutex, RT_WAITING_FOREVER);
    while (!g_waiter_blocking) {
    }  // holds the mutex until the urgent thread waits for it
    g_owner_lent = rt_thread_priority(rt_thread_self());
    note('L');
    rt_mutex_release(&g_mutex);
    g_owner_after = rt_thread_priority(rt_thread_self());
}

void waiter_entry(void *) {
    g_waiter_blocking = true;
    rt_mutex_take(&g_mutex, RT_WAITING_FOREVER);
    note('H');
    rt_mutex_release(&g_mutex);
}

void medium_entry(void *) { note('M'); }

void case_priority_inheritance() {
    rt_mutex_init(&g_mutex, "pi", RT_IPC_FLAG_PRIO);
    g_owner = spawn("owner", owner_entry, 20);
    rt_thread_mdelay(2);               // the owner takes the mutex and holds it
    spawn("medium", medium_entry, 12);  // ready, less urgent than this thread
    spawn("waiter", waiter_entry, 5);   // runs at once and blocks on the mutex
    note('T');                          // this thread (10) again: the owner at 5 has gone first
    rt_thread_mdelay(5);
    bool ok = g_owner_lent == 5 && g_owner_after == 20 && strcmp(g_order, "LHTM") == 0;
    static char detail[80];
    rt_snprintf(detail, sizeof detail, "(owner at %d while held, %d after; order %s)", g_owner_lent, g_owner_after,
                g_order);
    verdict("priority_inheritance", ok, detail);
}

// ---------------------------------------------------------------------------
// A queue holds its pool over the message size rounded up to 4 plus a
// 4-byte link; one more message is refused with -3.

void case_queue_capacity() {
    struct Case {
        rt_size_t msg, pool, capacity;
    };
    static const Case cases[] = {{8, 256, 21}, {508, 512, 1}, {5, 24, 2}, {1, 8, 1}};
    static uint8_t pool[512];
    static uint8_t msg[512];
    bool ok = true;
    for (const Case &c : cases) {
        rt_messagequeue mq;
        rt_mq_init(&mq, "cap", pool, c.msg, c.pool, RT_IPC_FLAG_FIFO);
        rt_size_t sent = 0;
        while (sent < c.capacity + 1 && rt_mq_send(&mq, msg, c.msg) == RT_EOK) ++sent;
        ok = ok && sent == c.capacity && rt_mq_send(&mq, msg, c.msg) == -3 && mq.max_msgs == c.capacity;
        rt_mq_detach(&mq);
    }
    verdict("queue_capacity", ok, "(a pool held another number of messages)");
}

// ---------------------------------------------------------------------------
// Timers expire on the tick they were set for, as SysTick measures it: the
// core clock's counts between start and expiry.

constexpr uint32_t kSystCvr = 0xE000E018;
constexpr uint32_t kCountsPerTick = kQemuCoreHz / RT_TICK_PER_SECOND;
struct Stamp {
    rt_tick_t tick;
    uint32_t val;
};
constexpr uint32_t kIcsr = 0xE000ED04, kTickPending = 1u << 26;
Stamp now_stamp() {
    Stamp s;
    rt_base_t level = rt_hw_interrupt_disable();
    s.tick = rt_tick_get();
    s.val = reg(kSystCvr);
    // A reload whose interrupt is still held off belongs to the next tick.
    if ((reg(kIcsr) & kTickPending) && s.val > kCountsPerTick / 2) ++s.tick;
    rt_hw_interrupt_enable(level);
    return s;
}
uint64_t counts_between(const Stamp &a, const Stamp &b) {
    return static_cast<uint64_t>(b.tick - a.tick) * kCountsPerTick + a.val - b.val;
}

volatile Stamp g_hits[8];
volatile int g_hit_count;
void hit(void *) {
    if (g_hit_count < 8) {
        Stamp s = now_stamp();
        g_hits[g_hit_count].tick = s.tick;
        g_hits[g_hit_count].val = s.val;
        g_hit_count = g_hit_count + 1;
    }
}

void case_timer_accuracy() {
    static rt_timer one, periodic;
    static char detail[96];
    rt_timer_init(&one, "one", hit, RT_NULL, 50, RT_TIMER_FLAG_ONE_SHOT | RT_TIMER_FLAG_HARD_TIMER);
    g_hit_count = 0;
    align_to_tick();
    Stamp start = now_stamp();
    rt_timer_start(&one);
    rt_thread_mdelay(60);
    uint64_t counts = g_hit_count == 1 ? counts_between(start, Stamp{g_hits[0].tick, g_hits[0].val}) : 0;
    // Started within a tick, it expires on the 50th tick interrupt after.
    bool one_ok = g_hit_count == 1 && g_hits[0].tick == start.tick + 50 && counts > 49ull * kCountsPerTick &&
                  counts <= 50ull * kCountsPerTick + kCountsPerTick / 10;
    rt_snprintf(detail, sizeof detail, "(one-shot: %d hits, tick +%lu, %lu counts)", g_hit_count,
                static_cast<unsigned long>(g_hits[0].tick - start.tick), static_cast<unsigned long>(counts));
    verdict("timer_one_shot", one_ok, detail);

    rt_timer_init(&periodic, "periodic", hit, RT_NULL, 10, RT_TIMER_FLAG_PERIODIC | RT_TIMER_FLAG_HARD_TIMER);
    g_hit_count = 0;
    align_to_tick();
    start = now_stamp();
    rt_timer_start(&periodic);
    rt_thread_mdelay(55);
    rt_timer_stop(&periodic);
    bool periodic_ok = g_hit_count == 5;
    for (int i = 0; periodic_ok && i < 5; ++i) periodic_ok = g_hits[i].tick == start.tick + 10 * (i + 1);
    rt_snprintf(detail, sizeof detail, "(periodic: %d hits, first at tick +%lu)", g_hit_count,
                static_cast<unsigned long>(g_hits[0].tick - start.tick));
    verdict("timer_periodic", periodic_ok, detail);
    rt_timer_detach(&one);
    rt_timer_detach(&periodic);
}

// ---------------------------------------------------------------------------
// A device interrupt that comes in while the tick hands out the due
// time-outs and wakes the thread whose time-out is due (that time-out leaves
// the list): a later time-out does not fire with it. A hard timer due on the
// same tick, ahead of the thread, sets the device's timer going; its
// interrupt comes in that many counts later (5 instructions a count), at
// each moment of what the tick does next.

constexpr rt_int32_t kDueTicks = 2, kLaterTicks = 20;
constexpr uint32_t kScanCounts = 48;
rt_semaphore g_due_sem;
rt_timer g_starter;
volatile uint32_t g_after_counts;
volatile rt_tick_t g_later_due, g_later_woke;
volatile int g_in_tick;  // interrupts that came inside the tick, the first thread still waiting

void release_isr() {
    rt_interrupt_enter();
    kTimer0->ctrl = 0;
    kTimer0->intstatus = 1;
    const rt_list_t *waiting = &g_due_sem.parent.suspend_thread;
    if (rt_interrupt_get_nest() == 2 && waiting->next != waiting) g_in_tick = g_in_tick + 1;
    rt_sem_release(&g_due_sem);
    rt_interrupt_leave();
}

void start_device_timer(void *) { timer0_fire_in(g_after_counts + 1); }
void due_entry(void *) { rt_sem_take(&g_due_sem, kDueTicks); }
void later_entry(void *) {
    g_later_due = rt_tick_get() + kDueTicks + kLaterTicks;
    rt_thread_delay(kDueTicks + kLaterTicks);
    g_later_woke = rt_tick_get();
}

void case_timeout_order() {
    static char detail[96];
    qemu_irq_attach(kTimer0Irq, release_isr, kCm3PrioDevice);
    rt_timer_init(&g_starter, "starter", start_device_timer, RT_NULL, kDueTicks,
                  RT_TIMER_FLAG_ONE_SHOT | RT_TIMER_FLAG_HARD_TIMER);
    bool ok = true;
    uint32_t at = 0;
    g_in_tick = 0;
    for (; ok && at < kScanCounts; ++at) {
        rt_sem_init(&g_due_sem, "due", 0, RT_IPC_FLAG_PRIO);
        g_after_counts = at;
        g_later_woke = 0;
        align_to_tick();
        rt_timer_start(&g_starter);
        // Both more urgent than this thread: each runs up to its wait now.
        spawn("due", due_entry, 8, 512);
        spawn("later", later_entry, 9, 512);
        rt_thread_mdelay(kDueTicks + kLaterTicks + 5);
        ok = g_later_woke >= g_later_due;
        rt_sem_detach(&g_due_sem);
    }
    rt_timer_detach(&g_starter);
    if (!ok)
        rt_snprintf(detail, sizeof detail, "(an interrupt %lu counts after the tick's timer woke the later thread early)",
                    static_cast<unsigned long>(at - 1));
    else
        rt_snprintf(detail, sizeof detail, "(no interrupt came inside the tick with the first thread waiting)");
    verdict("timeout_order", ok && g_in_tick > 0, detail);
}

// ---------------------------------------------------------------------------
// A thread that runs its stack down into the guard is caught at its next
// switch, named, and stopped; nothing beyond its stack is touched.

char g_overflowed[RT_NAME_MAX];
volatile bool g_overflow_seen;
rt_thread_t g_overflower;

// A frame as large as the stack has room for, less what the switch below
// needs under it (the kernel's calls, the exception frame, the saved
// registers: about 112 bytes), so that the switch writes into the guard and
// not beyond the stack.
void overflow_entry(void *) {
    uint32_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    const uint32_t lo = reinterpret_cast<uint32_t>(g_overflower->stack_addr);
    const uint32_t keep = 112 + kCm3StackGuard / 2;
    auto *frame = static_cast<volatile uint8_t *>(__builtin_alloca(sp - lo - keep));
    for (uint32_t i = 0; i < sp - lo - keep; ++i) frame[i] = 0;
    rt_thread_mdelay(1);
}

void case_stack_overflow() {
    g_overflower = rt_thread_create("overflower", overflow_entry, RT_NULL, 768, 8, 10);
    rt_thread_startup(g_overflower);
    rt_thread_mdelay(10);
    char why[96];
    bool heap_whole = kern::heap_check(why, sizeof why);
    bool ok = g_overflow_seen && strcmp(g_overflowed, "overflower") == 0 && g_overflower->stat == RT_THREAD_CLOSE &&
              heap_whole;
    verdict("stack_overflow", ok, heap_whole ? "(not caught, or another thread named)" : why);
}

}  // namespace

// The suite stops an overflowing thread instead of resetting the board.
extern "C" bool cm3_stack_overflow(rt_thread_t thread) {
    rt_strncpy(g_overflowed, thread->parent.name, sizeof g_overflowed - 1);
    g_overflow_seen = true;
    return true;
}

int main(void) {
    rt_kprintf("kernel suite on %s\n", "QEMU's Cortex-M3 board");
    case_interrupt_preemption();
    case_time_slices();
    case_priority_inheritance();
    case_queue_capacity();
    case_timer_accuracy();
    case_timeout_order();
    case_stack_overflow();
    rt_kprintf("kernel suite: %d passed, %d failed\n", g_passed, g_failed);
    __builtin_trap();
    return 0;
}
