// The kernel's core: the rules every port shares (scheduling, waits and
// time-outs, IPC, timers, the heap, object lists), in plain C++ that builds
// for the host and for the Cortex-M3 alike. A port supplies the execution
// contexts, the clock and the interrupt masking through "kport.h" (one per
// port, found on the include path) and the functions declared at the end.
//
// Internal to the platform: the firmware sees only rt_kernel.h.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "rt_kernel.h"

#include "kport.h"

struct rt_thread {
    struct rt_object parent;
    void (*entry)(void *);
    void *parameter;
    rt_uint8_t init_priority;
    rt_uint8_t current_priority;
    rt_uint8_t stat;
    rt_uint8_t is_idle;
    rt_uint32_t init_tick;
    rt_int32_t remaining_tick;
    rt_list_t tlist;  // ready list, the wait list of an IPC object, or the defunct list
    rt_err_t error;   // outcome of the last wait
    rt_uint32_t stack_size;  // as declared by the creator
    void *stack_addr;        // lowest address of the declared stack (inside the heap block)
    void *control_block;     // heap block: declared stack, then this control block

    // event wait
    rt_uint32_t event_set;
    rt_uint8_t event_info;

    struct rt_timeout timeout;  // time-out of the current wait
    struct kport_thread port;   // execution context of the port
};

namespace kern {

// ---- intrusive lists ----
inline void list_init(rt_list_t *l) { l->next = l->prev = l; }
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
inline void list_remove(rt_list_t *n) {
    n->next->prev = n->prev;
    n->prev->next = n->next;
    n->next = n->prev = n;
}
#define KERN_CONTAINER_OF(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))
inline rt_thread *thread_of(rt_list_t *node) { return KERN_CONTAINER_OF(node, rt_thread, tlist); }
inline rt_object *object_of(rt_list_t *node) { return KERN_CONTAINER_OF(node, rt_object, list); }

// Interrupt mask held for the scope (a no-op on a port with one context at a time).
struct Lock {
    rt_base_t level;
    Lock() : level(kport_irq_save()) {}
    ~Lock() { kport_irq_restore(level); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Kind of a pending time-out (rt_timeout::kind).
enum : rt_uint8_t { kTimeoutNone = 0, kTimeoutWake = 1, kTimeoutTimer = 2 };

// ---- the kernel's state, for the ports ----
struct Core {
    rt_list_t ready[RT_THREAD_PRIORITY_MAX];
    uint32_t ready_bitmap;
    rt_thread *current;   // on the processor (not in a ready list)
    rt_thread *previous;  // had the processor before current
    rt_thread *idle;
    rt_thread *timer_thread;
    int isr_nest;
    rt_list_t objects[RT_Object_Class_Count];
    rt_list_t timeouts;  // pending waits and timers, by (at, seq)
    rt_list_t soft_due;  // soft timers waiting for the timer thread
    rt_list_t defunct;   // ended threads whose memory is still to be freed
    uint64_t seq;        // orders events of the same instant by their arming
    void (*idle_hooks[RT_IDLE_HOOK_LIST_SIZE])(void);
    bool initialised;
    uint32_t devices_epoch;  // moves on at every change of the device list
};
extern Core k;

// ---- lifecycle ----
// Empties every list and lays the heap over the arena; no threads yet.
void init(void *heap_arena, size_t heap_bytes);
// Creates the idle thread (port entry) and the soft-timer thread.
void create_system_threads(void (*idle_entry)(void *));

// ---- ready lists ----
void ready_insert(rt_thread *t, bool at_head);
void ready_remove(rt_thread *t);
inline rt_thread *highest_ready() {
    if (!k.ready_bitmap) return nullptr;
    return thread_of(k.ready[__builtin_ctz(k.ready_bitmap)].next);
}
inline int highest_ready_priority() {
    return k.ready_bitmap ? __builtin_ctz(k.ready_bitmap) : RT_THREAD_PRIORITY_MAX;
}
// A more urgent thread is ready than the one on the processor.
inline bool preemption_due() { return k.current && highest_ready_priority() < k.current->current_priority; }
// After making threads ready from thread context: a more urgent one takes the
// processor at once (the caller keeps its place at the head of its list).
void preempt_check();
// The running thread used `ticks` of its time slice: true when the slice is
// over (it is given a new one and goes behind its equals, if any are ready).
bool slice_used(rt_thread *t, rt_uint32_t ticks);

// ---- waits ----
// Suspends the running thread on a wait list (or none) for at most
// timeout_ticks (negative: for ever); returns the error it was resumed with.
rt_err_t suspend_current(rt_list_t *wait_list, bool prio_order, rt_int32_t timeout_ticks);
// Makes a waiting thread ready with the outcome of its wait.
void resume_thread(rt_thread *t, rt_err_t error);

// ---- time-outs ----
inline uint64_t next_seq() { return ++k.seq; }
// Arms an entry at an instant in port time units (re-arming moves it).
void timeout_arm(rt_timeout *to, rt_uint8_t kind, uint64_t at);
void timeout_cancel(rt_timeout *to);
// The earliest pending entry: its instant and sequence; false when none.
inline bool timeout_peek(uint64_t *at, uint64_t *seq) {
    if (!k.initialised || list_empty(&k.timeouts)) return false;
    const rt_timeout *to = KERN_CONTAINER_OF(k.timeouts.next, rt_timeout, node);
    *at = to->at;
    *seq = to->seq;
    return true;
}
// Takes the earliest entry off if it is due by due_by and acts on it: a
// waiting thread times out, a timer calls its function (a soft timer wakes
// the timer thread); false when none is due. Interrupt context, called
// without the kernel's lock held. The look at the head and its removal are
// one step under the lock: the tick hands out time-outs with interrupts
// open, and one that came in between could wake the thread whose time-out
// is first and leave a later entry in front, handed out before its time.
bool timeout_fire_head(uint64_t due_by = UINT64_MAX);
// Fires every entry due at or before now, in order.
void timeouts_fire_due(uint64_t now);

// ---- threads ----
rt_thread *thread_make(const char *name, void (*entry)(void *), void *parameter, rt_uint32_t stack_size,
                       rt_uint8_t priority, rt_uint32_t tick);
// The running thread ends (its entry returned, or it deleted itself).
[[noreturn]] void thread_exit_self();
// "ready", "suspend", "running", "close" or "init", as ps shows them.
const char *thread_state_name(int stat);
// Frees the memory of ended threads.
void reap_defunct();
void run_idle_hooks();

// ---- objects ----
void object_add(rt_object *o, int object_class, const char *name, bool is_static);
// Visits the live objects of a class (none before the kernel starts).
#define KERN_FOR_EACH_OBJECT(var, cls)                                                              \
    if (kern::k.initialised)                                                                        \
        for (rt_list_t *var##_n = kern::k.objects[cls].next; var##_n != &kern::k.objects[cls];     \
             var##_n = var##_n->next)                                                                \
            if (rt_object *var = kern::object_of(var##_n); var)

// ---- text ----
// vsnprintf's text and result, for every format; the integer, character and
// string conversions are done here with little stack, any other format goes
// to the C library.
int vformat(char *buf, size_t size, const char *fmt, va_list ap);

// ---- heap ----
void heap_init(void *arena, size_t bytes);
void heap_release();
// Visits every used block: address as the instrument's RAM shows it, size, owner.
void heap_for_each_block(void (*fn)(void *ctx, uint32_t address, uint32_t size, const char *owner), void *ctx);
// True when every block header is sound; otherwise why (into why, size n).
bool heap_check(char *why, size_t n);

}  // namespace kern

// ---- what a port provides ----
// The running thread gives up the processor: it is already in a ready list
// (pre-empted, yielded) or waiting. Returns when it runs again. final_leave:
// it has ended and never runs again.
void kport_switch_out(bool final_leave);
// Prepares the execution context of a new thread (entry runs on first switch).
void kport_thread_init(rt_thread *t);
// Releases the context of a thread whose memory is being freed.
void kport_thread_release(rt_thread *t);
// High-water mark of the stack the thread runs on, in bytes.
rt_uint32_t kport_stack_used(const rt_thread *t);
// The stack of the start-up and the interrupts: its size and high-water
// mark; false where the port has none of its own.
bool kport_main_stack(rt_uint32_t *size, rt_uint32_t *used);
// A fault that must stop the system (heap damage, misuse).
[[noreturn]] void kport_fatal(const char *what, const void *where);
// Board text for the version command.
const char *kport_board_name(void);
// Address of a heap offset as the instrument's RAM shows it.
uint32_t kport_heap_address(const void *base, uint32_t offset);
// The C library's vsnprintf, for the formats the kernel leaves to it.
int kport_libc_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
