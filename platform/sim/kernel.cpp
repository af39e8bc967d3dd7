// Simulated kernel: threads on their own host stacks, one running at a time
// (most urgent ready first, FIFO among equals), virtual time that jumps to the
// next event when nothing is ready, IPC and timers with the target's semantics.
#include <sys/mman.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "sim_kernel.h"

#include "sanitizer.h"

namespace bctx = boost::context::detail;

namespace simk {

// Goes up in many kernel calls and each time a thread gives back the processor, so a changing
// value shows that the firmware keeps reaching the kernel.
std::atomic<uint64_t> g_progress{0};
// Points at the name inside the running thread's object, and is null while the scheduler itself
// runs.
std::atomic<const char *> g_running_name{nullptr};

namespace {

// ---- intrusive list helpers ----
inline void list_init(rt_list_t *l) { l->next = l->prev = l; }
// Lists are circular with the head as a sentinel, so an empty list is a head linked to itself.
// Inserting after the head puts a node in front; inserting before the head appends it.
inline bool list_empty(const rt_list_t *l) { return l->next == l; }
inline void list_insert_after(rt_list_t *l, rt_list_t *n) {
    l->next->prev = n;
    n->next = l->next;
    l->next = n;
    n->prev = l;
}
inline void list_insert_before(rt_list_t *l, rt_list_t *n) {
    l->prev->next = n;
    n->prev = l->prev;
    l->prev = n;
    n->next = l;
}
// The node ends up linked to itself, so removing it again changes no list. resume_thread and
// rt_thread_delete rely on this for threads that sleep without being on a wait list.
inline void list_remove(rt_list_t *n) {
    n->next->prev = n->prev;
    n->prev->next = n->next;
    n->next = n->prev = n;
}
// Finds the member's offset from the member pointer and steps back by it, from the embedded node
// to the object around it.
template <class T, class M>
T *container_of(rt_list_t *node, M T::*member) {
    const T *probe = nullptr;
    auto offset = reinterpret_cast<const char *>(&(probe->*member)) - reinterpret_cast<const char *>(probe);
    return reinterpret_cast<T *>(reinterpret_cast<char *>(node) - offset);
}
inline rt_thread *thread_of(rt_list_t *node) { return container_of(node, &rt_thread::tlist); }

// Instrumented code needs larger frames, so sanitizer builds get 1 MiB instead of 256 KiB.
constexpr size_t kHostStack = SIM_ASAN ? (1u << 20) : (256u << 10);
// Also the ceiling of the reported stack use: stack_high_water looks no deeper than these 64 KiB.
constexpr size_t kFilledStack = 64u << 10;  // high-water pattern region at the top
constexpr uint8_t kStackFill = '#';

// The kind decides what Event::obj means: the thread for kWake, the timer for kTimer, and for kFn
// a slot number stored in the pointer.
enum class EvKind : uint8_t { kWake, kTimer, kFn };

// Cancelling doesn't search the heap. Each target has a generation counter that moves on when it
// is woken, stopped or restarted, and an event whose gen no longer matches is dropped when it
// comes up.
struct Event {
    Micros t;
    uint64_t seq;
    EvKind kind;
    void *obj;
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

struct Kernel {
    Micros now = 0;
    uint64_t seq = 0;
    std::vector<Event> heap;
    std::vector<FnSlot> fns;
    std::vector<uint32_t> free_fns;

    rt_list_t ready[RT_THREAD_PRIORITY_MAX];
    // Bit p is set exactly while ready[p] has a thread. Lower numbers are more urgent.
    uint32_t ready_bitmap = 0;
    rt_thread *current = nullptr;
    rt_thread *previous = nullptr;  // ran before current
    rt_thread *idle = nullptr;
    // Set once the idle thread has run its hooks and cleared when another thread runs. While it is
    // set, the scheduler lets time advance instead of running the idle thread again.
    bool idle_parked = false;
    int isr_nest = 0;
    // Where the scheduler continues when a thread leaves. A context can be resumed once, so it is
    // stored anew at each entry into a thread.
    void *sched_ctx = nullptr;
    void *sched_fake_stack = nullptr;
    const void *main_stack_bottom = nullptr;
    size_t main_stack_size = 0;

    rt_list_t objects[RT_Object_Class_Count];
    // Closed threads waiting to be freed by the scheduler, since a thread can't release the stack
    // it is running on.
    std::vector<rt_thread *> defunct;
    // Stacks are kept here for reuse, across boots as well, rather than unmapped.
    std::vector<std::pair<void *, size_t>> stack_pool;

    // Soft timers that have expired and wait for the timer thread to run their callbacks.
    std::deque<rt_timer *> soft_due;
    rt_thread *timer_thread = nullptr;

    void (*idle_hooks[RT_IDLE_HOOK_LIST_SIZE])(void) = {};

    bool reset = false;
    bool stopped = false;
    std::string reset_reason;
    int epoch = 0;
    bool initialised = false;
    uint64_t switches = 0;
    std::function<void(Micros)> step_hook;
    std::vector<uint8_t> heap_arena;
};

Kernel K;

// ---- host stacks ----
void *stack_get(size_t *size) {
    *size = kHostStack;
    if (!K.stack_pool.empty()) {
        auto s = K.stack_pool.back();
        K.stack_pool.pop_back();
#if SIM_ASAN
        // A thread abandoned in the middle of a call leaves poisoned frames behind, which would
        // cause false reports for the next user.
        __asan_unpoison_memory_region(s.first, s.second);
#endif
        // Refills just the measured region; otherwise the next thread would inherit the high-water
        // mark of the last one.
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
    K.stack_pool.emplace_back(p, size);
}

// The stack grows down, so the scan starts at the low end of the filled region and the first
// changed byte marks the deepest use. If that byte lies 3000 bytes below the top, the result is
// 3000.
uint32_t stack_high_water(const rt_thread *t) {
    const uint8_t *top = static_cast<const uint8_t *>(t->host_stack) + t->host_stack_size;
    const uint8_t *p = top - kFilledStack;
    while (p < top && *p == kStackFill) ++p;
    return static_cast<uint32_t>(top - p);
}

// ---- event heap ----
void push_event(Event e) {
    // Numbered here rather than by callers, so events for the same instant keep the order in which
    // they were pushed.
    e.seq = ++K.seq;
    K.heap.push_back(e);
    std::push_heap(K.heap.begin(), K.heap.end(), EventLater{});
}

// ---- ready queues ----
void ready_insert(rt_thread *t, bool at_head) {
    // The thread must not be on another list, as tlist is its one link for ready queues and wait
    // lists. The head position is for a thread that was interrupted and keeps its turn; the tail
    // is for one that has to queue.
    int p = t->current_priority;
    if (at_head)
        list_insert_after(&K.ready[p], &t->tlist);
    else
        list_insert_before(&K.ready[p], &t->tlist);
    K.ready_bitmap |= (1u << p);
    t->stat = RT_THREAD_READY;
}
void ready_remove(rt_thread *t) {
    // The queue is found through current_priority, so the thread must be removed before its
    // priority changes.
    int p = t->current_priority;
    list_remove(&t->tlist);
    if (list_empty(&K.ready[p])) K.ready_bitmap &= ~(1u << p);
}
rt_thread *highest_ready() {
    if (!K.ready_bitmap) return nullptr;
    // The lowest set bit is the most urgent level: with bits 4 and 7 set this gives 4. The builtin
    // is undefined for zero, hence the test above.
    int p = __builtin_ctz(K.ready_bitmap);
    return thread_of(K.ready[p].next);
}
// With nothing ready the result lies past the last level, so it compares as less urgent than any
// thread.
int highest_ready_priority() { return K.ready_bitmap ? __builtin_ctz(K.ready_bitmap) : RT_THREAD_PRIORITY_MAX; }

// ---- context switching ----
void fiber_entry(bctx::transfer_t from);

// Runs on the scheduler's stack and returns when the thread jumps back. The caller must have taken
// the thread off its ready queue first.
void switch_to_thread(rt_thread *t) {
    K.previous = K.current ? K.current : K.previous;
    K.current = t;
    t->stat = RT_THREAD_RUNNING;
    t->last_run_us = K.now;
    t->run_count++;
    ++K.switches;
    g_running_name.store(t->parent.name, std::memory_order_relaxed);
#if SIM_ASAN
    __sanitizer_start_switch_fiber(&K.sched_fake_stack, t->host_stack, t->host_stack_size);
#endif
    // The first jump into a thread starts in fiber_entry; later ones continue behind the jump in
    // leave_to_scheduler.
    bctx::transfer_t back = bctx::jump_fcontext(t->ctx, nullptr);
#if SIM_ASAN
    __sanitizer_finish_switch_fiber(K.sched_fake_stack, nullptr, nullptr);
#endif
    g_running_name.store(nullptr, std::memory_order_relaxed);
    // back.data carries the thread that jumped back (it may be a different
    // object than t only if t was abandoned, which cannot happen here).
    rt_thread *from = static_cast<rt_thread *>(back.data);
    // The old context was used up by the jump, so the one handed back has to be saved for the next
    // switch.
    from->ctx = back.fctx;
    K.previous = from;
    K.current = nullptr;
}

// From a thread: give the processor back to the scheduler. The thread's state
// says whether it is still ready (pre-empted, yielded, busy) or waiting.
void leave_to_scheduler(bool final_leave) {
    // The caller must already have set the state and put the thread on a ready queue, a wait list
    // or the defunct list; nothing here does it.
    rt_thread *self = K.current;
    ++g_progress;
#if SIM_ASAN
    // A null save slot tells the sanitizer that this stack won't be resumed, so it can drop the
    // bookkeeping for it.
    __sanitizer_start_switch_fiber(final_leave ? nullptr : &self->asan_fake_stack, K.main_stack_bottom,
                                   K.main_stack_size);
#else
    (void)final_leave;
#endif
    // The thread passes itself along, which is how switch_to_thread learns whose context to save.
    bctx::transfer_t in = bctx::jump_fcontext(K.sched_ctx, self);
#if SIM_ASAN
    __sanitizer_finish_switch_fiber(self->asan_fake_stack, &K.main_stack_bottom, &K.main_stack_size);
#endif
    K.sched_ctx = in.fctx;
}

void thread_exit_self();

// First code on a new stack. It takes over the scheduler's context from the jump and then runs the
// thread's entry.
void fiber_entry(bctx::transfer_t from) {
    K.sched_ctx = from.fctx;
#if SIM_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &K.main_stack_bottom, &K.main_stack_size);
#endif
    rt_thread *self = K.current;
    self->entry(self->parameter);
    // A fiber function has nowhere to return to, so an entry that returns ends its thread here.
    thread_exit_self();
}

void object_list_add(rt_object *o, int cls, const char *name, bool is_static) {
    memset(o->name, 0, sizeof o->name);
    // The field was zeroed first and one byte is held back, so a name that is too long is cut but
    // still terminated.
    if (name) strncpy(o->name, name, RT_NAME_MAX - 1);
    o->type = static_cast<rt_uint8_t>(cls);
    o->is_static = is_static;
    // Appended at the tail, so listings and searches see objects in order of creation.
    list_insert_before(&K.objects[cls], &o->list);
}

// Reschedule after the caller made another thread ready: a more urgent one
// takes the processor at once (the caller keeps its place at the head).
void preempt_check() {
    // In interrupt context nothing switches; run_until picks the most urgent thread once the due
    // events have fired.
    if (!K.current || K.isr_nest) return;
    // The comparison is strict, so waking a thread of equal priority doesn't take the processor
    // from the caller.
    if (highest_ready_priority() < K.current->current_priority) {
        ready_insert(K.current, true);
        leave_to_scheduler(false);
    }
}

// Suspend the running thread on a wait list (or none) with a time-out in ticks
// (negative: forever). Returns the thread's error after it runs again.
rt_err_t suspend_current(rt_list_t *wait_list, bool prio_order, rt_int32_t timeout_ticks) {
    rt_thread *self = K.current;
    self->stat = RT_THREAD_SUSPEND;
    self->error = RT_EOK;
    if (wait_list) {
        if (prio_order) {
            // Goes in before the first less urgent waiter, behind its equals: with waiters of
            // priority 5, 10 and 10, a new 8 lands after the 5 and a new 10 at the end.
            rt_list_t *n = wait_list->next;
            while (n != wait_list && thread_of(n)->current_priority <= self->current_priority) n = n->next;
            list_insert_before(n, &self->tlist);
        } else {
            list_insert_before(wait_list, &self->tlist);
        }
    }
    if (timeout_ticks >= 0) {
        Event e{};
        e.t = K.now + static_cast<Micros>(timeout_ticks) * kUsPerTick;
        e.kind = EvKind::kWake;
        e.obj = self;
        // Takes a fresh generation, which ties the time-out to this one wait. A time-out left from
        // an earlier wait no longer matches.
        e.gen = ++self->wake_gen;
        e.epoch = K.epoch;
        push_event(e);
    } else {
        // Moves on even without a time-out, so that an older wake event can't end this wait.
        ++self->wake_gen;
    }
    leave_to_scheduler(false);
    return self->error;
}

// Make a waiting thread ready (from an IPC object or a time-out).
void resume_thread(rt_thread *t, rt_err_t error) {
    // A thread that is already ready is left alone, so waking it twice doesn't queue it twice.
    if (t->stat != RT_THREAD_SUSPEND) return;
    list_remove(&t->tlist);
    // Makes the pending time-out stale, since the wait has ended.
    ++t->wake_gen;
    t->error = error;
    // This just queues the thread. A caller in thread context follows up with preempt_check to let
    // a more urgent one run.
    ready_insert(t, false);
}

void fire_event(const Event &e) {
    switch (e.kind) {
    case EvKind::kWake: {
        auto *t = static_cast<rt_thread *>(e.obj);
        // Both tests are needed: the thread must still be suspended, and in the same wait that set
        // this time-out.
        if (t->wake_gen == e.gen && t->stat == RT_THREAD_SUSPEND) resume_thread(t, -RT_ETIMEOUT);
        break;
    }
    case EvKind::kTimer: {
        auto *tm = static_cast<rt_timer *>(e.obj);
        if (tm->generation != e.gen || !tm->active) break;
        if (tm->parent.flag & RT_TIMER_FLAG_PERIODIC) {
            Event n = e;
            // Counted from the due time and not from now, so lateness doesn't add up: with a
            // period of 10 ticks, an expiry due at tick 100 but handled at 103 is followed by one
            // at 110. A period of zero counts as one tick.
            n.t = e.t + static_cast<Micros>(tm->init_tick ? tm->init_tick : 1) * kUsPerTick;
            // Queued before the callback runs, so a callback that stops or restarts its timer
            // makes this event stale through the generation.
            push_event(n);
            tm->timeout_tick = static_cast<rt_tick_t>(n.t / kUsPerTick);
        } else {
            tm->active = 0;
        }
        if (tm->parent.flag & RT_TIMER_FLAG_SOFT_TIMER) {
            K.soft_due.push_back(tm);
            // If the timer thread is still working this does nothing, because it empties the whole
            // queue before it sleeps again.
            if (K.timer_thread) resume_thread(K.timer_thread, RT_EOK);
        } else {
            tm->timeout_func(tm->parameter);
        }
        break;
    }
    case EvKind::kFn: {
        uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e.obj));
        FnSlot &s = K.fns[slot];
        if (!s.live || s.gen != e.gen) break;
        // The function is moved out and its slot released before the call, because it may schedule
        // another event. That can reuse this slot or make the vector grow, after which the
        // reference s would dangle.
        EventFn fn = std::move(s.fn);
        s.live = false;
        s.fn = nullptr;
        K.free_fns.push_back(slot);
        fn();
        break;
    }
    }
}

// Fires every event due at or before now, in interrupt context.
void fire_due() {
    // Raising the nesting count makes callbacks count as interrupt code: calls that would block
    // return an error, and preempt_check does nothing.
    K.isr_nest++;
    while (!K.heap.empty() && K.heap.front().t <= K.now) {
        std::pop_heap(K.heap.begin(), K.heap.end(), EventLater{});
        // Copied and removed before firing, as the handler may push new events and reorder the
        // heap.
        Event e = K.heap.back();
        K.heap.pop_back();
        // Events of an earlier boot are dropped unless they were marked persistent with epoch 0.
        if (e.epoch != 0 && e.epoch != K.epoch) continue;
        fire_event(e);
        // After a reset request no further event of this boot is to fire; what is left stays in
        // the heap.
        if (K.reset) break;
    }
    K.isr_nest--;
}

// Drop stale events of past boots at the top of the heap so the next event
// time is a real one.
Micros next_live_event() {
    while (!K.heap.empty()) {
        const Event &e = K.heap.front();
        // The epoch has to be tested before obj is followed, because a thread of an earlier boot
        // lay in a heap that has since been replaced.
        bool stale = (e.epoch != 0 && e.epoch != K.epoch);
        if (!stale && e.kind == EvKind::kWake) {
            auto *t = static_cast<rt_thread *>(e.obj);
            stale = t->wake_gen != e.gen || t->stat != RT_THREAD_SUSPEND;
        }
        if (!stale) return e.t;
        std::pop_heap(K.heap.begin(), K.heap.end(), EventLater{});
        K.heap.pop_back();
    }
    // Stands for "no event" and compares later than any time limit.
    return UINT64_MAX;
}

// Drops the pending events of an object whose memory goes away (a deleted
// thread or timer), so nothing reads it afterwards.
void purge_events(const void *obj) {
    // For function events obj holds a slot number, not an address, so they must not take part in
    // the comparison.
    auto dead = [obj](const Event &e) { return e.kind != EvKind::kFn && e.obj == obj; };
    auto end = std::remove_if(K.heap.begin(), K.heap.end(), dead);
    if (end == K.heap.end()) return;
    K.heap.erase(end, K.heap.end());
    // Erasing from the middle breaks the heap order, so it is built again.
    std::make_heap(K.heap.begin(), K.heap.end(), EventLater{});
}

void free_thread(rt_thread *t) {
    purge_events(t);
    if (t->host_stack) stack_put(t->host_stack, t->host_stack_size);
    // Cleared before the free below, since the thread object itself lies in the block that is
    // released.
    t->host_stack = nullptr;
    rt_free(t->control_block);
}

void reap_defunct() {
    for (rt_thread *t : K.defunct) free_thread(t);
    K.defunct.clear();
}

// Ends the running thread. It leaves the object list at once, but its stack and control block stay
// until reap_defunct runs on the scheduler's stack.
void thread_exit_self() {
    rt_thread *self = K.current;
    self->stat = RT_THREAD_CLOSE;
    list_remove(&self->parent.list);
    K.defunct.push_back(self);
    leave_to_scheduler(true);
    abort();  // never resumed
}

void idle_entry(void *) {
    for (;;) {
        for (auto hook : K.idle_hooks)
            if (hook) hook();
        // Park: the scheduler advances time while only the idle thread is ready.
        K.idle_parked = true;
        // Unlike a waiting thread, the parked idle thread stays in its ready queue; run_until
        // recognises it by idle_parked.
        ready_insert(K.current, false);
        leave_to_scheduler(false);
    }
}

void timer_thread_entry(void *) {
    for (;;) {
        while (!K.soft_due.empty()) {
            rt_timer *tm = K.soft_due.front();
            // Taken off the queue before the callback, so the callback can restart or detach its
            // own timer.
            K.soft_due.pop_front();
            tm->timeout_func(tm->parameter);
        }
        // Sleeps on no list and without a time-out, until fire_event queues another soft timer and
        // resumes it.
        suspend_current(nullptr, false, -1);
    }
}

rt_thread *make_thread(const char *name, void (*entry)(void *), void *parameter, rt_uint32_t stack_size,
                       rt_uint8_t priority, rt_uint32_t tick) {
    if (priority >= RT_THREAD_PRIORITY_MAX) return nullptr;
    // The control block and the declared stack are charged to the kernel heap
    // as on the target; the code runs on a larger host stack.
    void *block = rt_malloc(RT_ALIGN(sizeof(rt_thread), RT_ALIGN_SIZE) + stack_size);
    if (!block) return nullptr;
    auto *t = static_cast<rt_thread *>(block);
    // Zeroing sets the counters, wake generation, busy time and error, which are not assigned
    // below.
    memset(t, 0, sizeof *t);
    object_list_add(&t->parent, RT_Object_Class_Thread, name, false);
    t->entry = entry;
    t->parameter = parameter;
    t->init_priority = t->current_priority = priority;
    t->init_tick = tick;
    t->remaining_tick = static_cast<rt_int32_t>(tick);
    t->stack_size = stack_size;
    t->control_block = block;
    t->stat = RT_THREAD_INIT;
    t->boot = K.epoch;
    // Self-linked from the start, so it can be removed from a list before it was ever on one.
    list_init(&t->tlist);
    t->host_stack = stack_get(&t->host_stack_size);
    // Takes the upper end of the memory because the stack grows down. Nothing runs yet; the first
    // switch enters fiber_entry.
    t->ctx = bctx::make_fcontext(static_cast<char *>(t->host_stack) + t->host_stack_size, t->host_stack_size,
                                 fiber_entry);
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// simk interface

Micros now_us() { return K.now; }
// True just for ordinary thread code. Blocking calls test it, since neither the scheduler nor a
// callback can be suspended.
bool in_thread() { return K.current != nullptr && K.isr_nest == 0; }
bool in_isr() { return K.isr_nest > 0; }
int boot_epoch() { return K.epoch; }
uint64_t context_switches() { return K.switches; }
rt_thread_t idle_thread() { return K.idle; }
// Empty outside a thread, which the heap records as the owner "-".
const char *current_thread_name() { return K.current ? K.current->parent.name : ""; }
void set_step_hook(std::function<void(Micros)> hook) { K.step_hook = std::move(hook); }

// Models computing time: the thread goes back to the head of its queue with an end time, and
// run_until advances the clock while more urgent threads can still cut in. The end is absolute, so
// time spent pre-empted isn't added. Outside a thread, or for a time already past, it returns at
// once.
void busy_until(Micros t) {
    if (!in_thread() || t <= K.now) return;
    rt_thread *self = K.current;
    self->busy_until = t;
    ready_insert(self, true);
    leave_to_scheduler(false);
}
void busy_for(Micros us) { busy_until(K.now + us); }

// Queues a function to run in interrupt context and returns an id for cancel_event. A time in the
// past is moved up to now, and a persistent event survives a reboot of the kernel.
uint64_t schedule_at(Micros t, EventFn fn, bool persistent) {
    uint32_t slot;
    if (!K.free_fns.empty()) {
        slot = K.free_fns.back();
        K.free_fns.pop_back();
    } else {
        slot = static_cast<uint32_t>(K.fns.size());
        K.fns.emplace_back();
    }
    FnSlot &s = K.fns[slot];
    s.fn = std::move(fn);
    // The first use of a slot gets generation 1, and each reuse a new one, so ids of earlier uses
    // stop matching.
    s.gen++;
    s.live = true;
    Event e{};
    e.t = std::max(t, K.now);
    e.kind = EvKind::kFn;
    e.obj = reinterpret_cast<void *>(static_cast<uintptr_t>(slot));
    e.gen = s.gen;
    e.epoch = persistent ? 0 : K.epoch;
    push_event(e);
    // Slot in the upper half, generation in the lower: slot 2 with generation 5 gives
    // 0x0000000200000005.
    return (static_cast<uint64_t>(slot) << 32) | (s.gen & 0xffffffffu);
}

void cancel_event(uint64_t id) {
    uint32_t slot = static_cast<uint32_t>(id >> 32);
    if (slot >= K.fns.size()) return;
    FnSlot &s = K.fns[slot];
    // An id whose function has already run, or whose slot now serves another event, fails this
    // test and cancels nothing. The heap entry stays behind and is ignored when its time comes.
    if (s.live && (s.gen & 0xffffffffu) == (id & 0xffffffffu)) {
        s.live = false;
        s.fn = nullptr;
        K.free_fns.push_back(slot);
    }
}

Micros next_event_time() { return next_live_event(); }

// Boots the kernel, shutting down a previous boot first. The clock isn't touched, so virtual time
// runs on across a reset.
void kernel_init(size_t heap_bytes) {
    if (K.initialised) kernel_shutdown();
    // Turns all non-persistent events still in the heap into stale ones.
    K.epoch++;
    for (auto &r : K.ready) list_init(&r);
    for (auto &o : K.objects) list_init(&o);
    K.ready_bitmap = 0;
    K.current = K.previous = nullptr;
    K.isr_nest = 0;
    K.reset = false;
    K.stopped = false;
    K.reset_reason.clear();
    K.soft_due.clear();
    memset(K.idle_hooks, 0, sizeof K.idle_hooks);
    // Has to come before the arena is refilled: the old buffer is partly poisoned, and assign
    // writes into it.
    heap_release();
    K.heap_arena.assign(heap_bytes, 0);
    heap_init(K.heap_arena.data(), heap_bytes);
    K.initialised = true;

    // Needs the heap and the object lists set up above, since the thread is allocated from one and
    // entered in the other.
    K.idle = make_thread("tidle0", idle_entry, nullptr, 1024, RT_THREAD_PRIORITY_MAX - 1, 32);
    K.idle->is_idle = 1;
    ready_insert(K.idle, false);
    K.timer_thread = make_thread("timer", timer_thread_entry, nullptr, 256, 4, 10);
    // It is suspended without ever having run. The first soft timer resumes it, and its entry then
    // finds the timer already queued.
    K.timer_thread->stat = RT_THREAD_SUSPEND;  // waits until a soft timer is due
}

void kernel_shutdown() {
    if (!K.initialised) return;
    // Abandon every thread: their stacks go back to the pool without unwinding,
    // exactly as a processor reset drops them.
    for (int cls = 0; cls < RT_Object_Class_Count; ++cls) {
        rt_list_t *head = &K.objects[cls];
        while (!list_empty(head)) {
            rt_list_t *n = head->next;
            // Static objects are unlinked too, so none keeps a link into the lists of the boot
            // that ends.
            list_remove(n);
            if (cls == RT_Object_Class_Thread) {
                rt_object *o = container_of(n, &rt_object::list);
                auto *t = reinterpret_cast<rt_thread *>(o);
                if (t->host_stack) stack_put(t->host_stack, t->host_stack_size);
                // Control blocks aren't freed one by one; the next boot replaces the whole heap
                // arena.
                t->host_stack = nullptr;
            }
        }
    }
    // Closed threads have left the object list, so the loop above doesn't reach their stacks.
    for (rt_thread *t : K.defunct)
        if (t->host_stack) stack_put(t->host_stack, t->host_stack_size);
    K.defunct.clear();
    K.idle = K.timer_thread = nullptr;
    K.current = K.previous = nullptr;
    K.ready_bitmap = 0;
    K.soft_due.clear();
    K.initialised = false;
}

// Starts virtual time anew and drops even the persistent events. Slot generations start over as
// well, so ids handed out earlier must not be used after this.
void reset_timeline() {
    K.now = 0;
    K.heap.clear();
    K.fns.clear();
    K.free_fns.clear();
    K.step_hook = nullptr;
}

void request_reset(const char *reason) {
    // The first reason is kept, and later requests don't overwrite it. The flag takes effect when
    // control gets back to run_until, and kernel_init clears it.
    if (!K.reset) {
        K.reset = true;
        K.reset_reason = reason ? reason : "";
    }
}
bool reset_requested() { return K.reset; }
const std::string &reset_reason() { return K.reset_reason; }
void stop() { K.stopped = true; }

// The scheduler loop. Each round fires due events, frees closed threads and runs the most urgent
// ready thread; when none can run, the clock jumps to the next event. It returns on a reset, on a
// stop, or when the next event lies beyond the limit.
RunResult run_until(Micros limit) {
    K.stopped = false;
    for (;;) {
        if (K.reset) return RunResult::kReset;
        if (K.stopped) return RunResult::kStopped;
        fire_due();
        if (K.reset) return RunResult::kReset;
        // Done on the scheduler's own stack, where none of the stacks being released is in use.
        reap_defunct();
        rt_thread *t = highest_ready();
        // The last part of the test asks whether another thread is queued behind the idle thread
        // at the same level.
        if (t && t == K.idle && K.idle_parked && t->tlist.next != &K.ready[t->current_priority]) {
            // A thread of the idle thread's own priority is ready behind it:
            // the parked idle thread gives way (its time slice is over).
            list_remove(&t->tlist);
            list_insert_before(&K.ready[t->current_priority], &t->tlist);
            t = highest_ready();
        }
        bool idle_only = (t == nullptr) || (t == K.idle && K.idle_parked);
        // A busy thread counts as holding the processor although it sits in its ready queue, and
        // is resumed when its time is up.
        bool busy = t && !idle_only && t->busy_until > K.now;
        if (t && !idle_only && !busy) {
            // A running thread is on no ready queue; it enters one again when it yields, is
            // pre-empted or reports itself busy.
            ready_remove(t);
            t->busy_until = 0;
            // Once another thread has run, the idle thread runs its hooks again
            // the next time nothing else is ready.
            if (t != K.idle) K.idle_parked = false;
            switch_to_thread(t);
            continue;
        }
        // Nothing can run now: advance to the next instant something happens.
        Micros next = next_live_event();
        // The end of the busy period isn't in the event heap, so it is taken into account here.
        if (busy) next = std::min(next, t->busy_until);
        // Called before time moves, with the instant about to be reached. It may add events, stop
        // the run or ask for a reset, which is why all three are checked afterwards.
        if (K.step_hook) K.step_hook(std::min(next, limit));
        if (K.reset || K.stopped) continue;
        if (next_live_event() < next) continue;  // the hook added an earlier event
        if (next > limit) {
            // Ends exactly at the limit, so the next call continues from there; the later event
            // stays queued.
            if (K.now < limit) K.now = limit;
            return RunResult::kLimit;
        }
        if (busy && K.ready_bitmap) {
            // Time slices among equals while a thread holds the processor.
            Micros elapsed = next - K.now;
            // Whole ticks are charged. A thread with 5 left that stays busy for 5 ticks reaches 0,
            // gets a full slice again and moves behind its equals.
            t->remaining_tick -= static_cast<rt_int32_t>(elapsed / kUsPerTick);
            if (t->remaining_tick <= 0) {
                t->remaining_tick = static_cast<rt_int32_t>(t->init_tick);
                rt_list_t *head = &K.ready[t->current_priority];
                // First and last node differ only when at least two threads are queued at this
                // level; a single one has nobody to give way to.
                if (head->next != head->prev) {
                    list_remove(&t->tlist);
                    list_insert_before(head, &t->tlist);
                }
            }
        }
        K.now = next;
    }
}

const char *thread_state_name(int stat) {
    switch (stat) {
    case RT_THREAD_READY: return "ready";
    case RT_THREAD_SUSPEND: return "suspend";
    case RT_THREAD_RUNNING: return "running";
    case RT_THREAD_CLOSE: return "close";
    default: return "init";
    }
}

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
    if (!K.initialised || cls < 0 || cls >= RT_Object_Class_Count) return;
    // The step to the next node happens after the call, so the callback must not detach the object
    // it is given: that node would then point to itself and the walk wouldn't end.
    for (rt_list_t *n = K.objects[cls].next; n != &K.objects[cls]; n = n->next) fn(container_of(n, &rt_object::list));
}

void object_attach(rt_object *obj, int cls, const char *name, bool is_static) {
    object_list_add(obj, cls, name, is_static);
}
void object_detach(rt_object *obj) { list_remove(&obj->list); }

}  // namespace simk

using namespace simk;

// ---------------------------------------------------------------------------
// Kernel API

extern "C" {

rt_thread_t rt_thread_create(const char *name, void (*entry)(void *), void *parameter, rt_uint32_t stack_size,
                             rt_uint8_t priority, rt_uint32_t tick) {
    ++g_progress;
    return make_thread(name, entry, parameter, stack_size, priority, tick);
}

rt_err_t rt_thread_startup(rt_thread_t t) {
    ++g_progress;
    // Works once per thread: after the first start the state is no longer RT_THREAD_INIT.
    if (!t || t->stat != RT_THREAD_INIT) return -RT_ERROR;
    ready_insert(t, false);
    // A new thread that is more urgent than the caller runs before this function returns.
    preempt_check();
    return RT_EOK;
}

rt_err_t rt_thread_delete(rt_thread_t t) {
    ++g_progress;
    if (!t) return -RT_ERROR;
    // For the running thread this doesn't return.
    if (t == K.current) thread_exit_self();
    // The ready queue needs its own removal so the bitmap stays right; a wait list just needs the
    // unlinking below.
    if (t->stat == RT_THREAD_READY) ready_remove(t);
    if (t->stat == RT_THREAD_SUSPEND) list_remove(&t->tlist);
    ++t->wake_gen;
    t->stat = RT_THREAD_CLOSE;
    list_remove(&t->parent.list);
    // Memory and stack are released by the scheduler on its next round.
    K.defunct.push_back(t);
    return RT_EOK;
}

rt_thread_t rt_thread_self(void) { return K.current; }

rt_thread_t rt_thread_find(const char *name) {
    rt_thread_t found = nullptr;
    for_each_object(RT_Object_Class_Thread, [&](rt_object *o) {
        if (!found && strncmp(o->name, name, RT_NAME_MAX) == 0) found = reinterpret_cast<rt_thread_t>(o);
    });
    return found;
}

rt_err_t rt_thread_yield(void) {
    ++g_progress;
    if (!in_thread()) return RT_EOK;
    rt_thread *self = K.current;
    self->remaining_tick = static_cast<rt_int32_t>(self->init_tick);
    // Queues behind equals with a fresh time slice. If there are none and nothing more urgent is
    // ready, the same thread is picked again.
    ready_insert(self, false);
    leave_to_scheduler(false);
    return RT_EOK;
}

rt_err_t rt_thread_delay(rt_tick_t tick) {
    ++g_progress;
    if (!in_thread()) return -RT_ERROR;
    // A delay of zero lets equals run without any time having to pass.
    if (tick == 0) return rt_thread_yield();
    suspend_current(nullptr, false, static_cast<rt_int32_t>(tick));
    return RT_EOK;
}

rt_err_t rt_thread_mdelay(rt_int32_t ms) { return rt_thread_delay(rt_tick_from_millisecond(ms)); }

const char *rt_thread_name(rt_thread_t t) { return t ? t->parent.name : ""; }
rt_uint8_t rt_thread_priority(rt_thread_t t) { return t ? t->current_priority : 0; }

rt_err_t rt_thread_idle_sethook(void (*hook)(void)) {
    for (auto &h : K.idle_hooks)
        if (!h) {
            h = hook;
            return RT_EOK;
        }
    return -RT_EFULL;
}

rt_err_t rt_thread_idle_delhook(void (*hook)(void)) {
    for (auto &h : K.idle_hooks)
        if (h == hook) {
            // An emptied slot is skipped by the idle loop and can be taken by the next hook.
            h = nullptr;
            return RT_EOK;
        }
    return -RT_ENOSYS;
}

rt_thread_t rt_thread_preempted(void) { return K.previous; }

rt_tick_t rt_tick_get(void) { return static_cast<rt_tick_t>(K.now / kUsPerTick); }
rt_tick_t rt_tick_from_millisecond(rt_int32_t ms) {
    if (ms < 0) return static_cast<rt_tick_t>(RT_WAITING_FOREVER);
    // Multiplies before dividing and rounds down: at 100 ticks per second, 15 ms become 1 tick.
    return static_cast<rt_tick_t>(ms) * RT_TICK_PER_SECOND / 1000;
}

// ---- semaphores ----
rt_err_t rt_sem_init(rt_sem_t sem, const char *name, rt_uint32_t value, rt_uint8_t flag) {
    object_list_add(&sem->parent.parent, RT_Object_Class_Semaphore, name, true);
    sem->parent.parent.flag = flag;
    list_init(&sem->parent.suspend_thread);
    sem->value = static_cast<rt_uint16_t>(value);
    return RT_EOK;
}
rt_err_t rt_sem_detach(rt_sem_t sem) {
    // Waiters return with -RT_ERROR and don't touch the object again, so rt_sem_delete can free it
    // afterwards even if they run first.
    while (!list_empty(&sem->parent.suspend_thread))
        resume_thread(thread_of(sem->parent.suspend_thread.next), -RT_ERROR);
    list_remove(&sem->parent.parent.list);
    preempt_check();
    return RT_EOK;
}
rt_sem_t rt_sem_create(const char *name, rt_uint32_t value, rt_uint8_t flag) {
    auto *s = static_cast<rt_sem_t>(rt_malloc(sizeof(rt_semaphore)));
    if (!s) return nullptr;
    rt_sem_init(s, name, value, flag);
    // The init function marks its object as static, so this must come after it.
    s->parent.parent.is_static = 0;
    return s;
}
rt_err_t rt_sem_delete(rt_sem_t sem) {
    rt_sem_detach(sem);
    rt_free(sem);
    return RT_EOK;
}
rt_err_t rt_sem_take(rt_sem_t sem, rt_int32_t timeout) {
    ++g_progress;
    if (sem->value > 0) {
        sem->value--;
        return RT_EOK;
    }
    // Code outside a thread can't sleep, so any time-out is treated as zero there.
    if (timeout == 0 || !in_thread()) return -RT_ETIMEOUT;
    return suspend_current(&sem->parent.suspend_thread, sem->parent.parent.flag == RT_IPC_FLAG_PRIO, timeout);
}
rt_err_t rt_sem_trytake(rt_sem_t sem) { return rt_sem_take(sem, 0); }
rt_err_t rt_sem_release(rt_sem_t sem) {
    ++g_progress;
    if (!list_empty(&sem->parent.suspend_thread)) {
        // The unit goes straight to the first waiter without raising the count, so no other thread
        // can take it before the waiter runs.
        resume_thread(thread_of(sem->parent.suspend_thread.next), RT_EOK);
        preempt_check();
        return RT_EOK;
    }
    // The count is kept in 16 bits; one more would wrap it to zero.
    if (sem->value == 0xffff) return -RT_EFULL;
    sem->value++;
    return RT_EOK;
}

// ---- mutexes ----
namespace {
void set_priority(rt_thread *t, rt_uint8_t prio) {
    if (t->current_priority == prio) return;
    if (t->stat == RT_THREAD_READY) {
        // Removed under the old priority and queued under the new one, because the priority
        // selects the queue. A running or suspended thread isn't in a ready queue, so changing the
        // field is enough.
        ready_remove(t);
        t->current_priority = prio;
        ready_insert(t, false);
    } else {
        t->current_priority = prio;
    }
}
}  // namespace

rt_err_t rt_mutex_init(rt_mutex_t m, const char *name, rt_uint8_t flag) {
    object_list_add(&m->parent.parent, RT_Object_Class_Mutex, name, true);
    m->parent.parent.flag = flag;
    list_init(&m->parent.suspend_thread);
    m->value = 1;
    m->owner = nullptr;
    m->hold = 0;
    // Stands for "no priority saved" while the mutex is free.
    m->original_priority = 0xff;
    return RT_EOK;
}
rt_err_t rt_mutex_detach(rt_mutex_t m) {
    while (!list_empty(&m->parent.suspend_thread))
        resume_thread(thread_of(m->parent.suspend_thread.next), -RT_ERROR);
    list_remove(&m->parent.parent.list);
    preempt_check();
    return RT_EOK;
}
rt_mutex_t rt_mutex_create(const char *name, rt_uint8_t flag) {
    auto *m = static_cast<rt_mutex_t>(rt_malloc(sizeof(rt_mutex)));
    if (!m) return nullptr;
    rt_mutex_init(m, name, flag);
    m->parent.parent.is_static = 0;
    return m;
}
rt_err_t rt_mutex_delete(rt_mutex_t m) {
    rt_mutex_detach(m);
    rt_free(m);
    return RT_EOK;
}
rt_err_t rt_mutex_take(rt_mutex_t m, rt_int32_t timeout) {
    ++g_progress;
    rt_thread *self = K.current;
    if (!in_thread()) return -RT_ERROR;
    if (m->owner == self) {
        // The owner may take the mutex again; it must then release it as many times.
        m->hold++;
        return RT_EOK;
    }
    if (m->owner == nullptr) {
        m->owner = self;
        m->hold = 1;
        m->value = 0;
        // Remembered so the last release can undo any priority the owner inherits meanwhile.
        m->original_priority = self->current_priority;
        return RT_EOK;
    }
    if (timeout == 0) return -RT_ETIMEOUT;
    // Priority inheritance: the owner runs at least as urgently as its waiter.
    if (self->current_priority < m->owner->current_priority) set_priority(m->owner, self->current_priority);
    rt_err_t err = suspend_current(&m->parent.suspend_thread, true, timeout);
    if (err != RT_EOK) return err;
    // On success rt_mutex_release has already made this thread the owner, so nothing is left to
    // take.
    return m->owner == self ? RT_EOK : -RT_ERROR;
}
rt_err_t rt_mutex_release(rt_mutex_t m) {
    ++g_progress;
    rt_thread *self = K.current;
    if (m->owner != self) return -RT_ERROR;
    // Inner releases just count down; the priority and the owner change with the outermost one.
    if (--m->hold > 0) return RT_EOK;
    if (self->current_priority != m->original_priority) set_priority(self, m->original_priority);
    if (!list_empty(&m->parent.suspend_thread)) {
        rt_thread *next = thread_of(m->parent.suspend_thread.next);
        // Ownership passes before the waiter runs, so another thread can't slip in and take the
        // mutex in between.
        m->owner = next;
        m->hold = 1;
        m->original_priority = next->current_priority;
        resume_thread(next, RT_EOK);
        // The caller may just have dropped to its own priority, so the new owner can be more
        // urgent and run at once.
        preempt_check();
    } else {
        m->owner = nullptr;
        m->value = 1;
        m->original_priority = 0xff;
    }
    return RT_EOK;
}

// ---- events ----
rt_err_t rt_event_init(rt_event_t ev, const char *name, rt_uint8_t flag) {
    object_list_add(&ev->parent.parent, RT_Object_Class_Event, name, true);
    ev->parent.parent.flag = flag;
    list_init(&ev->parent.suspend_thread);
    ev->set = 0;
    return RT_EOK;
}
rt_err_t rt_event_detach(rt_event_t ev) {
    while (!list_empty(&ev->parent.suspend_thread))
        resume_thread(thread_of(ev->parent.suspend_thread.next), -RT_ERROR);
    list_remove(&ev->parent.parent.list);
    preempt_check();
    return RT_EOK;
}
rt_event_t rt_event_create(const char *name, rt_uint8_t flag) {
    auto *e = static_cast<rt_event_t>(rt_malloc(sizeof(rt_event)));
    if (!e) return nullptr;
    rt_event_init(e, name, flag);
    e->parent.parent.is_static = 0;
    return e;
}
rt_err_t rt_event_delete(rt_event_t ev) {
    rt_event_detach(ev);
    rt_free(ev);
    return RT_EOK;
}
namespace {
// With flags 0b0110 present and 0b0011 wanted, the "or" mode succeeds with 0b0010 and the "and"
// mode fails because bit 0 is missing. The result is written just on success.
bool event_match(rt_uint32_t have, rt_uint32_t want, rt_uint8_t option, rt_uint32_t *got) {
    rt_uint32_t hit = have & want;
    bool ok = (option & RT_EVENT_FLAG_AND) ? hit == want : hit != 0;
    if (ok && got) *got = hit;
    return ok;
}
}  // namespace
rt_err_t rt_event_send(rt_event_t ev, rt_uint32_t set) {
    ++g_progress;
    if (set == 0) return -RT_ERROR;
    ev->set |= set;
    bool woke = false;
    rt_uint32_t clear = 0;  // every waiter sees the same set; clearing follows
    rt_list_t *head = &ev->parent.suspend_thread;
    for (rt_list_t *n = head->next; n != head;) {
        rt_thread *t = thread_of(n);
        // Advanced first, because resuming the thread unlinks its node.
        n = n->next;
        rt_uint32_t got = 0;
        if (event_match(ev->set, t->event_set, t->event_info, &got)) {
            // Until now the field held the wanted flags; from here it carries the received ones to
            // rt_event_recv, which reads them when the thread runs again.
            t->event_set = got;
            if (t->event_info & RT_EVENT_FLAG_CLEAR) clear |= got;
            resume_thread(t, RT_EOK);
            woke = true;
        }
    }
    ev->set &= ~clear;
    if (woke) preempt_check();
    return RT_EOK;
}
rt_err_t rt_event_recv(rt_event_t ev, rt_uint32_t set, rt_uint8_t option, rt_int32_t timeout, rt_uint32_t *recved) {
    ++g_progress;
    if (set == 0) return -RT_ERROR;
    rt_uint32_t got = 0;
    if (event_match(ev->set, set, option, &got)) {
        // Clears the flags that were matched and leaves the others for later receivers.
        if (option & RT_EVENT_FLAG_CLEAR) ev->set &= ~got;
        if (recved) *recved = got;
        return RT_EOK;
    }
    if (timeout == 0 || !in_thread()) return -RT_ETIMEOUT;
    // Stored in the thread so that rt_event_send can test each waiter without running it.
    K.current->event_set = set;
    K.current->event_info = option;
    rt_err_t err = suspend_current(&ev->parent.suspend_thread, ev->parent.parent.flag == RT_IPC_FLAG_PRIO, timeout);
    if (err == RT_EOK && recved) *recved = K.current->event_set;
    return err;
}

// ---- message queues ----
namespace {
// A slot is a 4-byte index of the next slot followed by the message. For 8-byte messages slots are
// 12 bytes apart, so slot 3 starts at byte 36.
inline uint8_t *mq_slot(rt_mq_t mq, rt_int32_t i) {
    return static_cast<uint8_t *>(mq->msg_pool) + static_cast<size_t>(i) * (mq->msg_size + 4u);
}
inline rt_int32_t mq_next(rt_mq_t mq, rt_int32_t i) {
    rt_int32_t n;
    // Copied bytewise, so the caller's pool needs no particular alignment.
    memcpy(&n, mq_slot(mq, i), 4);
    return n;
}
inline void mq_set_next(rt_mq_t mq, rt_int32_t i, rt_int32_t n) { memcpy(mq_slot(mq, i), &n, 4); }

void mq_setup(rt_mq_t mq, rt_size_t msg_size, rt_size_t pool_size) {
    mq->msg_size = static_cast<rt_uint16_t>(RT_ALIGN(msg_size, 4));
    // Messages of 6 bytes round up to 8, so a pool of 64 bytes holds 64 / 12 = 5 of them.
    mq->max_msgs = static_cast<rt_uint16_t>(pool_size / (mq->msg_size + 4u));
    mq->entry = 0;
    mq->msg_queue_head = mq->msg_queue_tail = -1;
    mq->msg_queue_free = -1;
    // Each slot is pushed on the front of the free list, so going downwards leaves slot 0 to be
    // used first.
    for (rt_int32_t i = mq->max_msgs - 1; i >= 0; --i) {
        mq_set_next(mq, i, mq->msg_queue_free);
        mq->msg_queue_free = i;
    }
    list_init(&mq->parent.suspend_thread);
}

rt_err_t mq_put(rt_mq_t mq, const void *buffer, rt_size_t size, bool urgent) {
    ++g_progress;
    if (size > mq->msg_size) return -RT_ERROR;
    // Senders don't wait: a full queue is reported at once.
    if (mq->msg_queue_free < 0) return -RT_EFULL;
    rt_int32_t i = mq->msg_queue_free;
    mq->msg_queue_free = mq_next(mq, i);
    memcpy(mq_slot(mq, i) + 4, buffer, size);
    if (urgent) {
        // An urgent message goes in front of all others, so several urgent ones come out in
        // reverse order.
        mq_set_next(mq, i, mq->msg_queue_head);
        mq->msg_queue_head = i;
        if (mq->msg_queue_tail < 0) mq->msg_queue_tail = i;
    } else {
        mq_set_next(mq, i, -1);
        // The old last message must be linked to the new one before the tail index moves on.
        if (mq->msg_queue_tail >= 0) mq_set_next(mq, mq->msg_queue_tail, i);
        mq->msg_queue_tail = i;
        if (mq->msg_queue_head < 0) mq->msg_queue_head = i;
    }
    mq->entry++;
    if (!list_empty(&mq->parent.suspend_thread)) {
        // The waiter is woken but not handed the message; it looks at the queue again when it
        // runs.
        resume_thread(thread_of(mq->parent.suspend_thread.next), RT_EOK);
        preempt_check();
    }
    return RT_EOK;
}
}  // namespace

rt_err_t rt_mq_init(rt_mq_t mq, const char *name, void *msgpool, rt_size_t msg_size, rt_size_t pool_size,
                    rt_uint8_t flag) {
    object_list_add(&mq->parent.parent, RT_Object_Class_MessageQueue, name, true);
    mq->parent.parent.flag = flag;
    mq->msg_pool = msgpool;
    mq->heap_pool = 0;
    mq_setup(mq, msg_size, pool_size);
    return RT_EOK;
}
rt_err_t rt_mq_detach(rt_mq_t mq) {
    while (!list_empty(&mq->parent.suspend_thread))
        resume_thread(thread_of(mq->parent.suspend_thread.next), -RT_ERROR);
    list_remove(&mq->parent.parent.list);
    preempt_check();
    return RT_EOK;
}
rt_mq_t rt_mq_create(const char *name, rt_size_t msg_size, rt_size_t max_msgs, rt_uint8_t flag) {
    auto *mq = static_cast<rt_mq_t>(rt_malloc(sizeof(rt_messagequeue)));
    if (!mq) return nullptr;
    // Sized the way mq_setup divides it, so the queue gets exactly max_msgs slots.
    rt_size_t pool = (RT_ALIGN(msg_size, 4) + 4) * max_msgs;
    void *p = rt_malloc(pool);
    if (!p) {
        rt_free(mq);
        return nullptr;
    }
    rt_mq_init(mq, name, p, msg_size, pool, flag);
    mq->parent.parent.is_static = 0;
    // Must follow rt_mq_init, which marks the pool as belonging to the caller. The mark makes
    // rt_mq_delete free the pool.
    mq->heap_pool = 1;
    return mq;
}
rt_err_t rt_mq_delete(rt_mq_t mq) {
    rt_mq_detach(mq);
    // The pool goes first, because its address is read from the queue object.
    if (mq->heap_pool) rt_free(mq->msg_pool);
    rt_free(mq);
    return RT_EOK;
}
rt_err_t rt_mq_send(rt_mq_t mq, const void *buffer, rt_size_t size) { return mq_put(mq, buffer, size, false); }
rt_err_t rt_mq_urgent(rt_mq_t mq, const void *buffer, rt_size_t size) { return mq_put(mq, buffer, size, true); }
rt_err_t rt_mq_recv(rt_mq_t mq, void *buffer, rt_size_t size, rt_int32_t timeout) {
    ++g_progress;
    // An absolute deadline, since the loop can wait several times when another thread takes the
    // message first; the waits together then keep to the time-out.
    Micros deadline = timeout < 0 ? UINT64_MAX : K.now + static_cast<Micros>(timeout) * kUsPerTick;
    while (mq->entry == 0) {
        if (timeout == 0 || !in_thread()) return -RT_ETIMEOUT;
        rt_int32_t left = -1;
        if (timeout > 0) {
            if (K.now >= deadline) return -RT_ETIMEOUT;
            // Rounded up to whole ticks, so a remainder shorter than a tick still gives a wait and
            // doesn't become zero.
            left = static_cast<rt_int32_t>((deadline - K.now + kUsPerTick - 1) / kUsPerTick);
        }
        rt_err_t err = suspend_current(&mq->parent.suspend_thread, mq->parent.parent.flag == RT_IPC_FLAG_PRIO, left);
        if (err != RT_EOK) return err;
    }
    rt_int32_t i = mq->msg_queue_head;
    mq->msg_queue_head = mq_next(mq, i);
    // An empty queue needs both ends at -1, or the next mq_put would link its message behind a
    // slot that is already free.
    if (mq->msg_queue_head < 0) mq->msg_queue_tail = -1;
    mq->entry--;
    // Copies at most one message, even into a larger buffer; a smaller buffer gets the beginning.
    memcpy(buffer, mq_slot(mq, i) + 4, size > mq->msg_size ? mq->msg_size : size);
    mq_set_next(mq, i, mq->msg_queue_free);
    mq->msg_queue_free = i;
    return RT_EOK;
}

// ---- timers ----
void rt_timer_init(rt_timer_t tm, const char *name, void (*timeout)(void *), void *parameter, rt_tick_t time,
                   rt_uint8_t flag) {
    object_list_add(&tm->parent, RT_Object_Class_Timer, name, true);
    tm->parent.flag = flag;
    tm->timeout_func = timeout;
    tm->parameter = parameter;
    tm->init_tick = time;
    tm->timeout_tick = 0;
    tm->generation = 0;
    tm->active = 0;
}
rt_err_t rt_timer_detach(rt_timer_t tm) {
    rt_timer_stop(tm);
    // A timer can be referred to by queued events, by soft_due and by the object list. All three
    // must let go before its memory is freed.
    purge_events(tm);
    for (auto it = K.soft_due.begin(); it != K.soft_due.end();) it = (*it == tm) ? K.soft_due.erase(it) : it + 1;
    list_remove(&tm->parent.list);
    return RT_EOK;
}
rt_timer_t rt_timer_create(const char *name, void (*timeout)(void *), void *parameter, rt_tick_t time,
                           rt_uint8_t flag) {
    auto *tm = static_cast<rt_timer_t>(rt_malloc(sizeof(rt_timer)));
    if (!tm) return nullptr;
    rt_timer_init(tm, name, timeout, parameter, time, flag);
    tm->parent.is_static = 0;
    return tm;
}
rt_err_t rt_timer_delete(rt_timer_t tm) {
    rt_timer_detach(tm);
    rt_free(tm);
    return RT_EOK;
}
rt_err_t rt_timer_start(rt_timer_t tm) {
    ++g_progress;
    // Starting a running timer again restarts it: the event already queued carries the old
    // generation and is ignored.
    tm->generation++;
    tm->active = 1;
    Event e{};
    e.t = K.now + static_cast<Micros>(tm->init_tick ? tm->init_tick : 1) * kUsPerTick;
    e.kind = EvKind::kTimer;
    e.obj = tm;
    e.gen = tm->generation;
    e.epoch = K.epoch;
    tm->timeout_tick = static_cast<rt_tick_t>(e.t / kUsPerTick);
    push_event(e);
    return RT_EOK;
}
rt_err_t rt_timer_stop(rt_timer_t tm) {
    ++g_progress;
    // A one-shot timer that has expired is no longer active, so stopping it reports an error.
    if (!tm->active) return -RT_ERROR;
    tm->generation++;
    tm->active = 0;
    return RT_EOK;
}
rt_err_t rt_timer_control(rt_timer_t tm, int cmd, void *arg) {
    switch (cmd) {
    // Changes the stored value alone. An expiry already queued keeps its time, and the new one is
    // used at the next start or periodic repeat.
    case RT_TIMER_CTRL_SET_TIME: tm->init_tick = *static_cast<rt_tick_t *>(arg); break;
    case RT_TIMER_CTRL_GET_TIME: *static_cast<rt_tick_t *>(arg) = tm->init_tick; break;
    case RT_TIMER_CTRL_SET_ONESHOT: tm->parent.flag &= static_cast<rt_uint8_t>(~RT_TIMER_FLAG_PERIODIC); break;
    case RT_TIMER_CTRL_SET_PERIODIC: tm->parent.flag |= RT_TIMER_FLAG_PERIODIC; break;
    default: return -RT_ERROR;
    }
    return RT_EOK;
}

// ---- interrupts and the processor ----
rt_base_t rt_hw_interrupt_disable(void) { return 0; }
// There is nothing to mask: events fire from run_until alone, and threads switch only inside
// kernel calls, so the code between the two calls isn't interrupted.
void rt_hw_interrupt_enable(rt_base_t) {}
// Shares the counter with fire_due, so code between enter and leave is treated like a timer
// callback.
void rt_interrupt_enter(void) { K.isr_nest++; }
void rt_interrupt_leave(void) { K.isr_nest--; }
rt_uint8_t rt_interrupt_get_nest(void) { return static_cast<rt_uint8_t>(K.isr_nest); }

void rt_hw_us_delay(rt_uint32_t us) {
    ++g_progress;
    // Passes virtual time, not host time; outside a thread it returns without any delay.
    busy_for(us);
}

void rt_hw_cpu_reset(void) {
    request_reset("software reset");
    if (in_thread()) {
        // The thread is queued nowhere, so it doesn't run again. It stays on the object list,
        // where kernel_shutdown finds its stack.
        K.current->stat = RT_THREAD_CLOSE;
        // run_until sees the reset flag as soon as it has control and returns kReset, so execution
        // doesn't come back here.
        leave_to_scheduler(true);
    }
    // There is no context to abandon outside a thread.
    fprintf(stderr, "sim: rt_hw_cpu_reset called outside thread context\n");
    abort();
}

}  // extern "C"
