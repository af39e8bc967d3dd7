// Host port of the kernel: threads on their own host stacks (fibers), one
// running at a time; virtual time that jumps to the next event when nothing
// is ready; the world's events on the same timeline as the kernel's
// time-outs; busy-waits that hold the processor.
#include <sys/mman.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_kernel.h"

#include "sanitizer.h"

namespace bctx = boost::context::detail;

namespace simk {

std::atomic<uint64_t> g_progress{0};
std::atomic<const char *> g_running_name{nullptr};
Micros g_now_us = 0;

namespace {

using kern::k;

constexpr size_t kHostStack = SIM_ASAN ? (1u << 20) : (256u << 10);

// Events due at the end of a busy-wait fire on a stack of their own, reached
// by moving the stack pointer (x86-64); elsewhere, and where the sanitizer
// follows stacks, through the scheduler.
#if defined(__x86_64__) && !SIM_ASAN
#define SIM_FAST_INTERRUPTS 1
#else
#define SIM_FAST_INTERRUPTS 0
#endif
constexpr size_t kFilledStack = 64u << 10;  // high-water pattern region at the top
constexpr uint8_t kStackFill = '#';
constexpr uint32_t kTargetHeapBase = 0x20006000;

// An event of the world (or a device) at an instant; it fires in interrupt
// context in (instant, sequence) order among the kernel's own time-outs.
struct Event {
    Micros t;
    uint64_t seq;
    uint32_t slot;
    uint64_t gen;
    int epoch;  // 0 = persistent
};
// The standard heap functions keep the largest element in front, so ordering by "later" brings the
// earliest event there. Of two events at the same time, the one with the lower seq, pushed first,
// fires first.
struct EventLater {
    bool operator()(const Event &a, const Event &b) const { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
};

struct FnSlot {
    EventFn fn;
    // Kept when the slot is reused, so an old id can be told from the slot's present occupant.
    uint64_t gen = 0;
    bool live = false;
};

struct Host {
    std::vector<Event> heap;
    std::vector<FnSlot> fns;
    std::vector<uint32_t> free_fns;

    bool idle_parked = false;
    // Where the scheduler continues when a thread leaves. A context can be resumed once, so it is
    // stored anew at each entry into a thread.
    void *sched_ctx = nullptr;
    void *sched_fake_stack = nullptr;
    const void *main_stack_bottom = nullptr;
    size_t main_stack_size = 0;

    // Stacks are kept here for reuse, across boots as well, rather than unmapped.
    std::vector<std::pair<void *, size_t>> stack_pool;

    bool reset = false;
    bool stopped = false;
    std::string reset_reason;
    int epoch = 0;
    uint64_t switches = 0;
    std::function<void(Micros)> step_hook;
    bool hook_sparse = false;     // the hook need not see every step
    Micros limit = 0;             // of the running run_until
    unsigned fast_busy_run = 0;   // busy-waits in a row that kept the processor
    void *isr_stack = nullptr;    // where events due at a busy-wait's end fire
    size_t isr_stack_size = 0;
    std::vector<uint8_t> heap_arena;
};

Host H;

// ---- host stacks ----
void *stack_get(size_t *size) {
    *size = kHostStack;
    if (!H.stack_pool.empty()) {
        auto s = H.stack_pool.back();
        H.stack_pool.pop_back();
#if SIM_ASAN
        __asan_unpoison_memory_region(s.first, s.second);
#endif
        memset(static_cast<char *>(s.first) + s.second - kFilledStack, kStackFill, kFilledStack);
        return s.first;
    }
    void *p = mmap(nullptr, kHostStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "sim: cannot map a thread stack\n");
        abort();
    }
    memset(static_cast<char *>(p) + kHostStack - kFilledStack, kStackFill, kFilledStack);
    return p;
}
void stack_put(void *p, size_t size) {
#if SIM_ASAN
    __asan_unpoison_memory_region(p, size);
#endif
    H.stack_pool.emplace_back(p, size);
}

uint32_t stack_high_water(const rt_thread *t) {
    if (!t->port.host_stack) return 0;
    const uint8_t *top = static_cast<const uint8_t *>(t->port.host_stack) + t->port.host_stack_size;
    const uint8_t *p = top - kFilledStack;
    while (p < top && *p == kStackFill) ++p;
    return static_cast<uint32_t>(top - p);
}

// ---- world events ----
void push_event(Event e) {
    e.seq = kern::next_seq();
    H.heap.push_back(e);
    std::push_heap(H.heap.begin(), H.heap.end(), EventLater{});
}

// ---- context switching ----
void switch_to_thread(rt_thread *t) {
    k.previous = k.current ? k.current : k.previous;
    k.current = t;
    t->stat = RT_THREAD_RUNNING;
    ++H.switches;
    g_running_name.store(t->parent.name, std::memory_order_relaxed);
#if SIM_ASAN
    __sanitizer_start_switch_fiber(&H.sched_fake_stack, t->port.host_stack, t->port.host_stack_size);
#endif
    bctx::transfer_t back = bctx::jump_fcontext(t->port.ctx, nullptr);
#if SIM_ASAN
    __sanitizer_finish_switch_fiber(H.sched_fake_stack, nullptr, nullptr);
#endif
    g_running_name.store(nullptr, std::memory_order_relaxed);
    // back.data carries the thread that jumped back.
    rt_thread *from = static_cast<rt_thread *>(back.data);
    from->port.ctx = back.fctx;
    k.previous = from;
    k.current = nullptr;
}

// A thread back on the processor: from the scheduler's loop (data empty) or
// straight from another thread (data names it, whose context is kept; the
// scheduler stays where it was, waiting for that other thread).
void resumed(rt_thread *self, bctx::transfer_t in) {
    rt_thread *from = static_cast<rt_thread *>(in.data);
#if SIM_ASAN
    if (from)
        __sanitizer_finish_switch_fiber(self->port.asan_fake_stack, nullptr, nullptr);
    else
        __sanitizer_finish_switch_fiber(self->port.asan_fake_stack, &H.main_stack_bottom, &H.main_stack_size);
#else
    (void)self;
#endif
    if (from)
        from->port.ctx = in.fctx;
    else
        H.sched_ctx = in.fctx;
}

// The scheduler's loop, had the leaving thread gone back to it, would go
// straight on to the idle thread: nothing is due at this instant, no thread
// waits to be reaped and the idle thread (not yet parked) leads the ready
// lists. Then the thread hands the processor to the idle thread itself, one
// switch instead of two, with the scheduler's bookkeeping done here; the idle
// thread parks back to the scheduler as usual.
Micros next_live_event();
bool straight_to_idle() {
    rt_thread *idle = k.idle;
    if (!idle || H.idle_parked || H.reset || H.stopped || k.isr_nest) return false;
    if (kern::highest_ready() != idle || !kern::list_empty(&k.defunct)) return false;
    return next_live_event() > g_now_us;
}

// Resumes `to` from the thread on the processor; returns when something
// switches back to this one.
void thread_to_thread(rt_thread *self, rt_thread *to) {
    kern::ready_remove(to);
    to->port.busy_until = 0;
    k.previous = self;
    k.current = to;
    to->stat = RT_THREAD_RUNNING;
    ++H.switches;
    g_running_name.store(to->parent.name, std::memory_order_relaxed);
#if SIM_ASAN
    __sanitizer_start_switch_fiber(&self->port.asan_fake_stack, to->port.host_stack, to->port.host_stack_size);
#endif
    bctx::transfer_t in = bctx::jump_fcontext(to->port.ctx, self);
    resumed(self, in);
}

// From a thread: give the processor back to the scheduler loop.
void leave_to_scheduler(bool final_leave) {
    rt_thread *self = k.current;
    note_progress();
    if (!final_leave && self != k.idle && straight_to_idle()) {
        thread_to_thread(self, k.idle);
        return;
    }
#if SIM_ASAN
    __sanitizer_start_switch_fiber(final_leave ? nullptr : &self->port.asan_fake_stack, H.main_stack_bottom,
                                   H.main_stack_size);
#else
    (void)final_leave;
#endif
    bctx::transfer_t in = bctx::jump_fcontext(H.sched_ctx, self);
    resumed(self, in);
}

void fiber_entry(bctx::transfer_t from) {
    rt_thread *self = k.current;
    // A thread's first run, from the scheduler's loop or straight from
    // another thread (the idle thread's can be).
    rt_thread *other = static_cast<rt_thread *>(from.data);
#if SIM_ASAN
    if (other)
        __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
    else
        __sanitizer_finish_switch_fiber(nullptr, &H.main_stack_bottom, &H.main_stack_size);
#endif
    if (other)
        other->port.ctx = from.fctx;
    else
        H.sched_ctx = from.fctx;
    self->entry(self->parameter);
    kern::thread_exit_self();
}

// Fires, in interrupt context, every world event and kernel time-out due at
// or before now, in (instant, sequence) order.
void fire_due() {
    k.isr_nest++;
    for (;;) {
        uint64_t kat = 0, kseq = 0;
        bool kernel_due = kern::timeout_peek(&kat, &kseq) && kat <= g_now_us;
        bool world_due = !H.heap.empty() && H.heap.front().t <= g_now_us;
        if (!kernel_due && !world_due) break;
        if (kernel_due && (!world_due || kat < H.heap.front().t ||
                           (kat == H.heap.front().t && kseq < H.heap.front().seq))) {
            kern::timeout_fire_head();
        } else {
            std::pop_heap(H.heap.begin(), H.heap.end(), EventLater{});
            Event e = H.heap.back();
            H.heap.pop_back();
            if (e.epoch != 0 && e.epoch != H.epoch) continue;
            FnSlot &s = H.fns[e.slot];
            if (s.live && s.gen == e.gen) {
                EventFn fn = std::move(s.fn);
                s.live = false;
                s.fn = nullptr;
                H.free_fns.push_back(e.slot);
                fn();
            }
        }
        if (H.reset) break;
    }
    k.isr_nest--;
}

// The next instant something happens: a kernel time-out or a world event of
// this boot (stale ones of past boots are dropped on the way).
Micros next_live_event() {
    while (!H.heap.empty() && H.heap.front().epoch != 0 && H.heap.front().epoch != H.epoch) {
        std::pop_heap(H.heap.begin(), H.heap.end(), EventLater{});
        H.heap.pop_back();
    }
    Micros next = H.heap.empty() ? UINT64_MAX : H.heap.front().t;
    uint64_t at, seq;
    if (kern::timeout_peek(&at, &seq) && at < next) next = at;
    return next;
}

void idle_entry(void *) {
    for (;;) {
        kern::run_idle_hooks();
        // Park: the scheduler advances time while only the idle thread is ready.
        H.idle_parked = true;
        kern::ready_insert(k.current, false);
        leave_to_scheduler(false);
    }
}

// Empties a list, leaving each node linked to itself, so a later detach of
// an object of a past boot finds nothing to unlink.
void unlink_all(rt_list_t *head, void (*each)(rt_list_t *)) {
    while (!kern::list_empty(head)) {
        rt_list_t *n = head->next;
        if (each) each(n);
        kern::list_remove(n);
    }
}

void drop_stack(rt_thread *t) {
    if (t->port.host_stack) stack_put(t->port.host_stack, t->port.host_stack_size);
    t->port.host_stack = nullptr;
}
void drop_object_stack(rt_list_t *n) { drop_stack(reinterpret_cast<rt_thread *>(kern::object_of(n))); }

}  // namespace

// ---------------------------------------------------------------------------
// simk interface

Micros now_us() { return g_now_us; }
bool in_thread() { return k.current != nullptr && k.isr_nest == 0; }
bool in_isr() { return k.isr_nest > 0; }
int boot_epoch() { return H.epoch; }
uint64_t context_switches() { return H.switches; }
rt_thread_t idle_thread() { return k.idle; }
const char *current_thread_name() { return k.current ? k.current->parent.name : ""; }
void set_step_hook(std::function<void(Micros)> hook) {
    H.step_hook = std::move(hook);
    H.hook_sparse = false;
}
void set_step_hook_sparse(bool sparse) { H.hook_sparse = sparse; }

namespace {

// Every this many busy-waits in a row that kept the processor, one goes
// through the scheduler, so that a step hook still sees steps.
constexpr unsigned kFastBusyRun = 256;

// The events due at the end of a busy-wait (a transmit-done, most often),
// fired as the scheduler's loop would fire them, in interrupt context on a
// stack of their own, without a round trip through the scheduler: true when
// the thread then keeps the processor, as the loop would decide (no reset, no
// more urgent thread made ready). False (the events fired or not) sends the
// thread to the scheduler, which finds nothing more due and goes on.
#if SIM_FAST_INTERRUPTS
void fire_due_on_isr_stack() {
    // The call switches the stack pointer only: the events run in the
    // scheduler's own conditions (no thread on the processor), with every
    // register the call may change declared changed.
    void (*fn)() = fire_due;
    void *top = static_cast<char *>(H.isr_stack) + kHostStack - 64;
    asm volatile(
        "mov %%rsp, %%rbx\n\t"
        "mov %[top], %%rsp\n\t"
        "call *%[fn]\n\t"
        "mov %%rbx, %%rsp\n\t"
        :
        : [top] "r"(top), [fn] "r"(fn)
        : "rbx", "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3",
          "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15",
          "memory", "cc");
}
#endif

bool fire_in_place(rt_thread *self) {
#if SIM_FAST_INTERRUPTS
    if (!H.isr_stack) H.isr_stack = stack_get(&H.isr_stack_size);
    k.current = nullptr;
    g_running_name.store(nullptr, std::memory_order_relaxed);
    fire_due_on_isr_stack();
    k.current = self;
    g_running_name.store(self->parent.name, std::memory_order_relaxed);
    // What the scheduler's loop does next, unless it would not come back.
    if (H.reset || kern::highest_ready_priority() < self->current_priority) return false;
    kern::reap_defunct();
    return true;
#else
    (void)self;
    return false;
#endif
}

// A busy-wait that the scheduler would hand straight back to its thread:
// nothing else happens before it ends and no equal or more urgent thread
// waits for the processor. Virtual time moves here, with the time-slice
// accounting the scheduler would do; the events of the instant the wait ends
// at (a transmit-done) still fire through the scheduler, on its stack.
// False when the wait has to go through the scheduler.
bool busy_fast(rt_thread *self, Micros t) {
    if (H.step_hook && !H.hook_sparse) return false;
    if (self == k.idle || H.reset || H.stopped || t > H.limit) return false;
    if (!kern::list_empty(&k.defunct)) return false;
    if (kern::highest_ready_priority() <= self->current_priority) return false;
    if (++H.fast_busy_run >= kFastBusyRun) {
        H.fast_busy_run = 0;
        return false;
    }
    Micros next = next_live_event();
    if (t > next) return false;
    kern::slice_used(self, static_cast<rt_uint32_t>((t - g_now_us) / kUsPerTick));
    g_now_us = t;
    if (t == next && !fire_in_place(self)) {
        kern::ready_insert(self, true);
        leave_to_scheduler(false);
        return true;
    }
    note_progress();
    ++H.switches;
    k.previous = self;
    if (t == next) H.idle_parked = false;  // as when the scheduler hands the processor back
    return true;
}

}  // namespace

void busy_until(Micros t) {
    if (!in_thread() || t <= g_now_us) return;
    rt_thread *self = k.current;
    if (busy_fast(self, t)) return;
    self->port.busy_until = t;
    kern::ready_insert(self, true);
    leave_to_scheduler(false);
}
void busy_for(Micros us) { busy_until(g_now_us + us); }

uint64_t schedule_at(Micros t, EventFn fn, bool persistent) {
    uint32_t slot;
    if (!H.free_fns.empty()) {
        slot = H.free_fns.back();
        H.free_fns.pop_back();
    } else {
        slot = static_cast<uint32_t>(H.fns.size());
        H.fns.emplace_back();
    }
    FnSlot &s = H.fns[slot];
    s.fn = std::move(fn);
    s.gen++;
    s.live = true;
    Event e{};
    e.t = std::max(t, g_now_us);
    e.slot = slot;
    e.gen = s.gen;
    e.epoch = persistent ? 0 : H.epoch;
    push_event(e);
    return (static_cast<uint64_t>(slot) << 32) | (s.gen & 0xffffffffu);
}

void cancel_event(uint64_t id) {
    uint32_t slot = static_cast<uint32_t>(id >> 32);
    if (slot >= H.fns.size()) return;
    FnSlot &s = H.fns[slot];
    if (s.live && (s.gen & 0xffffffffu) == (id & 0xffffffffu)) {
        s.live = false;
        s.fn = nullptr;
        H.free_fns.push_back(slot);
    }
}

Micros next_event_time() { return next_live_event(); }

void kernel_init(size_t heap_bytes) {
    if (k.initialised) kernel_shutdown();
    H.epoch++;
    H.reset = false;
    H.stopped = false;
    H.reset_reason.clear();
    kern::heap_release();  // lifts the old arena's poison before it is reused
    H.heap_arena.assign(heap_bytes, 0);
    kern::init(H.heap_arena.data(), heap_bytes);
    kern::create_system_threads(idle_entry);
}

void kernel_shutdown() {
    if (!k.initialised) return;
    // Abandon every thread: their stacks go back to the pool without unwinding,
    // exactly as a processor reset drops them.
    for (int cls = 0; cls < RT_Object_Class_Count; ++cls)
        unlink_all(&k.objects[cls], cls == RT_Object_Class_Thread ? drop_object_stack : nullptr);
    unlink_all(&k.defunct, [](rt_list_t *n) { drop_stack(kern::thread_of(n)); });
    unlink_all(&k.timeouts, [](rt_list_t *n) { KERN_CONTAINER_OF(n, rt_timeout, node)->kind = kern::kTimeoutNone; });
    unlink_all(&k.soft_due, nullptr);
    for (auto &r : k.ready) kern::list_init(&r);
    k.ready_bitmap = 0;
    k.idle = k.timer_thread = nullptr;
    k.current = k.previous = nullptr;
    k.initialised = false;
}

void reset_timeline() {
    g_now_us = 0;
    H.heap.clear();
    H.fns.clear();
    H.free_fns.clear();
    H.step_hook = nullptr;
}

void request_reset(const char *reason) {
    if (!H.reset) {
        H.reset = true;
        H.reset_reason = reason ? reason : "";
    }
}
bool reset_requested() { return H.reset; }
const std::string &reset_reason() { return H.reset_reason; }
void stop() { H.stopped = true; }

RunResult run_until(Micros limit) {
    H.stopped = false;
    H.limit = limit;
    for (;;) {
        if (H.reset) return RunResult::kReset;
        if (H.stopped) return RunResult::kStopped;
        fire_due();
        if (H.reset) return RunResult::kReset;
        kern::reap_defunct();
        rt_thread *t = kern::highest_ready();
        if (t && t == k.idle && H.idle_parked && t->tlist.next != &k.ready[t->current_priority]) {
            // A thread of the idle thread's own priority is ready behind it:
            // the parked idle thread gives way.
            kern::list_remove(&t->tlist);
            kern::list_insert_before(&k.ready[t->current_priority], &t->tlist);
            t = kern::highest_ready();
        }
        bool idle_only = (t == nullptr) || (t == k.idle && H.idle_parked);
        bool busy = t && !idle_only && t->port.busy_until > g_now_us;
        if (t && !idle_only && !busy) {
            kern::ready_remove(t);
            t->port.busy_until = 0;
            // Once another thread has run, the idle thread runs its hooks again
            // the next time nothing else is ready.
            if (t != k.idle) H.idle_parked = false;
            switch_to_thread(t);
            continue;
        }
        // Nothing can run now: advance to the next instant something happens.
        Micros next = next_live_event();
        if (busy) next = std::min(next, t->port.busy_until);
        if (H.step_hook) H.step_hook(std::min(next, limit));
        if (H.reset || H.stopped) continue;
        if (next_live_event() < next) continue;  // the hook added an earlier event
        if (next > limit) {
            if (g_now_us < limit) g_now_us = limit;
            return RunResult::kLimit;
        }
        if (busy && k.ready_bitmap) {
            // Time slices among equals while a thread holds the processor.
            rt_uint32_t ticks = static_cast<rt_uint32_t>((next - g_now_us) / kUsPerTick);
            if (kern::slice_used(t, ticks)) {
                rt_list_t *head = &k.ready[t->current_priority];
                if (head->next != head->prev) {
                    kern::list_remove(&t->tlist);
                    kern::list_insert_before(head, &t->tlist);
                }
            }
        }
        g_now_us = next;
    }
}

const char *thread_state_name(int stat) { return kern::thread_state_name(stat); }

// Builds a list of entries in order of creation. Each one scans the thread's stack for its
// high-water mark.
std::vector<ThreadInfo> threads() {
    std::vector<ThreadInfo> out;
    for_each_object(RT_Object_Class_Thread, [&](rt_object *o) {
        auto *t = reinterpret_cast<rt_thread *>(o);
        out.push_back({t->parent.name, t->current_priority, t->stat, t->stack_size, stack_high_water(t),
                       t->remaining_tick, t->error});
    });
    return out;
}

void for_each_object(int cls, const std::function<void(rt_object *)> &fn) {
    if (cls < 0 || cls >= RT_Object_Class_Count) return;
    KERN_FOR_EACH_OBJECT(o, cls) { fn(o); }
}

void object_attach(rt_object *obj, int cls, const char *name, bool is_static) {
    kern::object_add(obj, cls, name, is_static);
}
void object_detach(rt_object *obj) {
    kern::list_remove(&obj->list);
    if (obj->type == RT_Object_Class_Device) ++k.devices_epoch;  // found devices are looked up again
}

HeapInfo heap_info() {
    HeapInfo h{};
    rt_memory_info(&h.total, &h.used, &h.max_used);
    return h;
}
void heap_init(void *arena, size_t bytes) { kern::heap_init(arena, bytes); }
void heap_release() { kern::heap_release(); }
void heap_for_each_block(const std::function<void(uint32_t, uint32_t, const char *)> &fn) {
    kern::heap_for_each_block(
        [](void *ctx, uint32_t address, uint32_t size, const char *owner) {
            (*static_cast<const std::function<void(uint32_t, uint32_t, const char *)> *>(ctx))(address, size, owner);
        },
        const_cast<void *>(static_cast<const void *>(&fn)));
}
bool heap_check(std::string *why) {
    char b[96];
    bool ok = kern::heap_check(b, sizeof b);
    if (!ok && why) *why = b;
    return ok;
}

}  // namespace simk

// ---------------------------------------------------------------------------
// What the kernel's core asks of this port

using namespace simk;

void kport_switch_out(bool final_leave) { leave_to_scheduler(final_leave); }

void kport_thread_init(rt_thread *t) {
    t->port.host_stack = stack_get(&t->port.host_stack_size);
    t->port.ctx = bctx::make_fcontext(static_cast<char *>(t->port.host_stack) + t->port.host_stack_size,
                                      t->port.host_stack_size, fiber_entry);
}

void kport_thread_release(rt_thread *t) {
    if (t->port.host_stack) stack_put(t->port.host_stack, t->port.host_stack_size);
    t->port.host_stack = nullptr;
}

rt_uint32_t kport_stack_used(const rt_thread *t) { return stack_high_water(t); }

// Events and bring-up run on the simulator's own stack.
bool kport_main_stack(rt_uint32_t *, rt_uint32_t *) { return false; }

void kport_fatal(const char *what, const void *where) {
    fprintf(stderr, "sim: %s (%p)\n", what, where);
    abort();
}

const char *kport_board_name(void) { return "the simulated board"; }

int kport_libc_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) { return vsnprintf(buf, size, fmt, ap); }

// Shown at the address the block would have in the target's RAM.
uint32_t kport_heap_address(const void *, uint32_t offset) { return kTargetHeapBase + offset; }

// ---------------------------------------------------------------------------
// Interrupts and the processor

extern "C" {

rt_base_t rt_hw_interrupt_disable(void) { return 0; }
void rt_hw_interrupt_enable(rt_base_t) {}
void rt_interrupt_enter(void) { k.isr_nest++; }
void rt_interrupt_leave(void) { k.isr_nest--; }

void rt_hw_us_delay(rt_uint32_t us) {
    note_progress();
    busy_for(us);
}

void rt_hw_cpu_reset(void) {
    request_reset("software reset");
    if (in_thread()) {
        k.current->stat = RT_THREAD_CLOSE;
        leave_to_scheduler(true);
    }
    // There is no context to abandon outside a thread.
    fprintf(stderr, "sim: rt_hw_cpu_reset called outside thread context\n");
    abort();
}

}  // extern "C"
