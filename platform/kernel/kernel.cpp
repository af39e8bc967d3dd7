// Kernel rules: the most urgent ready thread runs, FIFO among equals, a
// pre-empted thread keeps its place at the head of its list; waits with
// time-outs; semaphores, recursive mutexes with priority inheritance, events,
// message queues whose slots carry a 4-byte link; hard and soft timers.
#include <string.h>

#include "kernel_core.h"

namespace kern {

// Decides which thread gets the processor, and keeps the queues of those that wait for an object,
// for time or for both. A blocking call goes through suspend_current, which puts the running
// thread on the object's wait list, arms its time-out and gives up the processor. The matching
// release or send, or timeout_fire_head, ends the wait through resume_thread, and thread-side
// callers then let preempt_check switch. The shared state is in k and is changed under Lock; a
// thread's one tlist node is in at most one ready, wait or defunct list at a time. init must run
// before create_system_threads, which needs the heap and the empty lists.
Core k;

namespace {

constexpr uint64_t kUnits = KPORT_UNITS_PER_TICK;

// False in an interrupt and also before a first thread runs; blocking calls test it because
// suspend_current needs a running thread to park.
inline bool in_thread() { return k.current != nullptr && k.isr_nest == 0; }

rt_timer *timer_of_timeout(rt_timeout *to) { return KERN_CONTAINER_OF(to, rt_timer, timeout); }
rt_thread *thread_of_timeout(rt_timeout *to) { return KERN_CONTAINER_OF(to, rt_thread, timeout); }

// Each due timer is unlinked under the lock but called without it, so its function may use the
// kernel API, and may even restart its own timer.
void timer_thread_entry(void *) {
    for (;;) {
        for (;;) {
            rt_timer *tm;
            {
                Lock lock;
                if (list_empty(&k.soft_due)) break;
                tm = KERN_CONTAINER_OF(k.soft_due.next, rt_timer, soft_node);
                list_remove(&tm->soft_node);
            }
            tm->timeout_func(tm->parameter);
        }
        Lock lock;
        // The lock was open between the inner loop's last look and here, so a timer may have
        // become due meanwhile. Without this second look the thread would go to sleep with work
        // queued. The lock stays held until suspend_current has marked the thread as waiting, so
        // the wake-up in timeout_fire_head cannot be missed.
        if (list_empty(&k.soft_due)) suspend_current(nullptr, false, -1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

void init(void *heap_arena, size_t heap_bytes) {
    for (auto &r : k.ready) list_init(&r);
    for (auto &o : k.objects) list_init(&o);
    list_init(&k.timeouts);
    list_init(&k.soft_due);
    list_init(&k.defunct);
    k.ready_bitmap = 0;
    k.current = k.previous = nullptr;
    k.idle = k.timer_thread = nullptr;
    k.isr_nest = 0;
    memset(k.idle_hooks, 0, sizeof k.idle_hooks);
    heap_release();
    heap_init(heap_arena, heap_bytes);
    // Advanced rather than reset: the device list has just been emptied, and a value noted before
    // a restart must not match again.
    ++k.devices_epoch;
    // Set last, because reap_defunct, timeouts_fire_due and the object visitor walk the lists once
    // this is true.
    k.initialised = true;
}

// Neither thread goes through rt_thread_startup. The idle thread is put straight into the ready
// list of the least urgent priority. The timer thread is marked as suspended on no wait list,
// since resume_thread ignores a thread in any other state and the first soft timer could not wake
// it.
void create_system_threads(void (*idle_entry)(void *)) {
    k.idle = thread_make("tidle0", idle_entry, nullptr, 1024, RT_THREAD_PRIORITY_MAX - 1, 32);
    k.idle->is_idle = 1;
    ready_insert(k.idle, false);
    k.timer_thread = thread_make("timer", timer_thread_entry, nullptr, 256, 4, 10);
    k.timer_thread->stat = RT_THREAD_SUSPEND;  // waits until a soft timer is due
}

// ---------------------------------------------------------------------------
// Ready lists and pre-emption

void ready_insert(rt_thread *t, bool at_head) {
    int p = t->current_priority;
    if (at_head)
        list_insert_after(&k.ready[p], &t->tlist);
    else
        list_insert_before(&k.ready[p], &t->tlist);
    k.ready_bitmap |= (1u << p);
    t->stat = RT_THREAD_READY;
}

// The list and the bit are found through current_priority, so it must still be the value the
// thread was inserted with; set_priority therefore removes first and changes it afterwards.
void ready_remove(rt_thread *t) {
    int p = t->current_priority;
    list_remove(&t->tlist);
    if (list_empty(&k.ready[p])) k.ready_bitmap &= ~(1u << p);
}

void preempt_check() {
    if (!k.current || k.isr_nest) return;
    // Strictly less: a ready thread of equal priority does not pre-empt and waits for a yield or
    // the end of the time slice.
    if (highest_ready_priority() < k.current->current_priority) {
        ready_insert(k.current, true);
        kport_switch_out(false);
    }
}

bool slice_used(rt_thread *t, rt_uint32_t ticks) {
    // An overrun is not carried over. With 2 ticks left and 5 used the count falls to -3, and the
    // thread then starts again with its full init_tick.
    t->remaining_tick -= static_cast<rt_int32_t>(ticks);
    if (t->remaining_tick > 0) return false;
    t->remaining_tick = static_cast<rt_int32_t>(t->init_tick);
    return true;
}

// ---------------------------------------------------------------------------
// Waits and time-outs

void timeout_arm(rt_timeout *to, rt_uint8_t kind, uint64_t at) {
    if (to->kind != kTimeoutNone) list_remove(&to->node);
    to->kind = kind;
    to->at = at;
    to->seq = next_seq();
    // Its place is behind every entry due at or before it (first come, first
    // served among equals). Searched from both ends at once: long waits land
    // near the back, the frequent short polls near the front.
    rt_list_t *head = &k.timeouts;
    rt_list_t *front = head->next, *back = head->prev;
    // With entries due at 10, 20, 20 and 30, arming at 20 fails at both ends first (30 is later,
    // 10 is not). On the second step back is the last 20, and the new entry goes behind it. The
    // front needs no test for the list head: if the last entry were due at or before the new one,
    // the first step would have ended the search, so a later entry is always met. An empty list
    // ends at once, as back is the head.
    for (;;) {
        if (back == head || KERN_CONTAINER_OF(back, rt_timeout, node)->at <= at) {
            list_insert_after(back, &to->node);
            return;
        }
        if (KERN_CONTAINER_OF(front, rt_timeout, node)->at > at) {
            list_insert_before(front, &to->node);
            return;
        }
        front = front->next;
        back = back->prev;
    }
}

void timeout_cancel(rt_timeout *to) {
    if (to->kind == kTimeoutNone) return;
    list_remove(&to->node);
    to->kind = kTimeoutNone;
}

// Called with the lock held and with a running thread, which is in no ready list, so its tlist
// node is free for the wait list. The return comes only after someone has made the thread ready
// again. A time-out of 0 ticks still suspends, with an entry that is due at once.
rt_err_t suspend_current(rt_list_t *wait_list, bool prio_order, rt_int32_t timeout_ticks) {
    rt_thread *self = k.current;
    self->stat = RT_THREAD_SUSPEND;
    // Stands until resume_thread overwrites it with the outcome of the wait.
    self->error = RT_EOK;
    if (wait_list) {
        if (prio_order) {
            // Waiters of the same or a more urgent priority are passed over, so equals stay first
            // come, first served. A thread of priority 10 arriving at waiters 5, 10, 20 goes
            // between 10 and 20.
            rt_list_t *n = wait_list->next;
            while (n != wait_list && thread_of(n)->current_priority <= self->current_priority) n = n->next;
            list_insert_before(n, &self->tlist);
        } else {
            list_insert_before(wait_list, &self->tlist);
        }
    }
    if (timeout_ticks >= 0)
        timeout_arm(&self->timeout, kTimeoutWake, kport_now() + static_cast<uint64_t>(timeout_ticks) * kUnits);
    kport_switch_out(false);
    return self->error;
}

// Leaves both the wait list and the time-out queue, so a wait ends once: a thread that timed out
// cannot be handed a semaphore later, and a woken one cannot time out. Removing tlist is harmless
// for a thread that waited on no list, as its node links to itself. It does not switch; callers in
// thread context follow with preempt_check, after all their changes to the object.
void resume_thread(rt_thread *t, rt_err_t error) {
    if (t->stat != RT_THREAD_SUSPEND) return;
    list_remove(&t->tlist);
    timeout_cancel(&t->timeout);
    t->error = error;
    ready_insert(t, false);
}

bool timeout_fire_head(uint64_t due_by) {
    void (*fn)(void *) = nullptr;
    void *parameter = nullptr;
    {
        Lock lock;
        if (list_empty(&k.timeouts)) return false;
        rt_timeout *to = KERN_CONTAINER_OF(k.timeouts.next, rt_timeout, node);
        if (to->at > due_by) return false;
        rt_uint8_t kind = to->kind;
        list_remove(&to->node);
        // Cleared together with the unlinking, so that timeout_cancel in resume_thread and
        // timeout_arm for a periodic timer do not treat the node as still queued.
        to->kind = kTimeoutNone;
        if (kind == kTimeoutWake) {
            rt_thread *t = thread_of_timeout(to);
            if (t->stat == RT_THREAD_SUSPEND) resume_thread(t, -RT_ETIMEOUT);
            return true;
        }
        rt_timer *tm = timer_of_timeout(to);
        // A period of 10 ticks that expired at tick 100 but is handled at tick 103 is armed for
        // 110, not 113. If several periods were missed, timeouts_fire_due finds the timer due
        // again and fires it once for each.
        if (tm->parent.flag & RT_TIMER_FLAG_PERIODIC) {
            // The next period counts from this expiry, so periods do not drift.
            uint64_t next = to->at + static_cast<uint64_t>(tm->init_tick ? tm->init_tick : 1) * kUnits;
            // An init_tick of 0 counts as 1. Otherwise the next expiry would equal this one, and
            // timeouts_fire_due would never come to an end.
            timeout_arm(to, kTimeoutTimer, next);
            tm->timeout_tick = static_cast<rt_tick_t>(next / kUnits);
        } else {
            // Cleared before the function is called, so a one-shot timer that restarts itself
            // there stays active.
            tm->active = 0;
        }
        if (tm->parent.flag & RT_TIMER_FLAG_SOFT_TIMER) {
            // A node linked to itself is not queued. A periodic timer that expires again before
            // the timer thread has taken it off is left in place, so the two expiries give one
            // call.
            if (list_empty(&tm->soft_node)) list_insert_before(&k.soft_due, &tm->soft_node);
            if (k.timer_thread) resume_thread(k.timer_thread, RT_EOK);
            return true;
        }
        // Copied under the lock, so that the call below does not read the timer again once the
        // lock is open.
        fn = tm->timeout_func;
        parameter = tm->parameter;
    }
    // A hard timer's function runs in interrupt context, outside the kernel's lock.
    fn(parameter);
    return true;
}

// Functions called here may arm further entries; those due by now are fired in the same pass.
void timeouts_fire_due(uint64_t now) {
    if (!k.initialised) return;
    while (timeout_fire_head(now)) {
    }
}

// ---------------------------------------------------------------------------
// Threads

rt_thread *thread_make(const char *name, void (*entry)(void *), void *parameter, rt_uint32_t stack_size,
                       rt_uint8_t priority, rt_uint32_t tick) {
    // The priority indexes k.ready and is a shift count for the bitmap, so the range is enforced
    // here, before anything is allocated.
    if (priority >= RT_THREAD_PRIORITY_MAX) return nullptr;
    // One heap block: the declared stack at its start (an overflow runs into
    // the block below, not into the control block), the control block after.
    rt_uint32_t stack_bytes = RT_ALIGN(stack_size, RT_ALIGN_SIZE);
    // Both parts are rounded up. With an alignment of 8, a declared stack of 1022 bytes takes 1024
    // and the control block starts at offset 1024. The block is freed as one through
    // control_block.
    auto *block = static_cast<uint8_t *>(rt_malloc(stack_bytes + RT_ALIGN(sizeof(rt_thread), RT_ALIGN_SIZE)));
    if (!block) return nullptr;
    auto *t = reinterpret_cast<rt_thread *>(block + stack_bytes);
    memset(t, 0, sizeof *t);
    object_add(&t->parent, RT_Object_Class_Thread, name, false);
    t->entry = entry;
    t->parameter = parameter;
    t->init_priority = t->current_priority = priority;
    t->init_tick = tick;
    t->remaining_tick = static_cast<rt_int32_t>(tick);
    t->stack_size = stack_size;
    t->stack_addr = block;
    t->control_block = block;
    t->stat = RT_THREAD_INIT;
    // Nodes linked to themselves let list_remove run on a thread that was never queued.
    list_init(&t->tlist);
    list_init(&t->timeout.node);
    kport_thread_init(t);
    return t;
}

void thread_exit_self() {
    // The mask is never restored here, as this context does not come back. The thread is still
    // using its control block, so it only joins k.defunct, and reap_defunct frees it from another
    // context.
    kport_irq_save();
    rt_thread *self = k.current;
    self->stat = RT_THREAD_CLOSE;
    timeout_cancel(&self->timeout);
    list_remove(&self->parent.list);
    list_insert_before(&k.defunct, &self->tlist);
    kport_switch_out(true);
    kport_fatal("an ended thread ran again", self);
}

void reap_defunct() {
    // Looked at without the lock first: the scheduler's loop asks at every
    // step, and a thread is seldom waiting to be reaped.
    if (!k.initialised || list_empty(&k.defunct)) return;
    for (;;) {
        rt_thread *t;
        {
            Lock lock;
            // Asked again under the lock, since the look above was made without it. One thread is
            // taken per round, so the lock is open while its memory is released.
            if (list_empty(&k.defunct)) return;
            t = thread_of(k.defunct.next);
            list_remove(&t->tlist);
        }
        // The port's context lies inside the block, so it must be released before the block is
        // freed.
        kport_thread_release(t);
        rt_free(t->control_block);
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

void run_idle_hooks() {
    // Each pointer is copied before the test, so a hook removed between the test and the call does
    // not lead to a call through null.
    for (auto hook : k.idle_hooks)
        if (hook) hook();
}

void object_add(rt_object *o, int cls, const char *name, bool is_static) {
    memset(o->name, 0, sizeof o->name);
    // A longer name is cut; the cleared last byte keeps the text terminated. A null name leaves it
    // empty.
    if (name) strncpy(o->name, name, RT_NAME_MAX - 1);
    o->type = static_cast<rt_uint8_t>(cls);
    o->is_static = is_static;
    Lock lock;
    list_insert_before(&k.objects[cls], &o->list);
    if (cls == RT_Object_Class_Device) ++k.devices_epoch;
}

}  // namespace kern

using namespace kern;

// ---------------------------------------------------------------------------
// Kernel API

extern "C" {

rt_thread_t rt_thread_create(const char *name, void (*entry)(void *), void *parameter, rt_uint32_t stack_size,
                             rt_uint8_t priority, rt_uint32_t tick) {
    kport_progress();
    return thread_make(name, entry, parameter, stack_size, priority, tick);
}

rt_err_t rt_thread_startup(rt_thread_t t) {
    kport_progress();
    Lock lock;
    // Only a thread fresh from thread_make passes, so a second start cannot link the same tlist
    // node twice.
    if (!t || t->stat != RT_THREAD_INIT) return -RT_ERROR;
    ready_insert(t, false);
    preempt_check();
    return RT_EOK;
}

rt_err_t rt_thread_delete(rt_thread_t t) {
    kport_progress();
    if (!t) return -RT_ERROR;
    // Does not return. A thread that deletes itself must switch away for good, whereas another
    // thread can simply be unlinked below.
    if (t == k.current && k.isr_nest == 0) thread_exit_self();
    Lock lock;
    // Already on the defunct list but not yet reaped; going on would link it there again.
    if (t->stat == RT_THREAD_CLOSE) return -RT_ERROR;
    if (t->stat == RT_THREAD_READY) ready_remove(t);
    if (t->stat == RT_THREAD_SUSPEND) list_remove(&t->tlist);
    timeout_cancel(&t->timeout);
    t->stat = RT_THREAD_CLOSE;
    list_remove(&t->parent.list);
    // The memory stays allocated until reap_defunct, which also releases the port's context.
    list_insert_before(&k.defunct, &t->tlist);
    return RT_EOK;
}

rt_thread_t rt_thread_self(void) { return k.current; }

rt_thread_t rt_thread_find(const char *name) {
    Lock lock;
    KERN_FOR_EACH_OBJECT(o, RT_Object_Class_Thread) {
        // The object is the thread's first member, so the cast yields the thread. Among equal
        // names the one created first wins, as object_add appends.
        if (strncmp(o->name, name, RT_NAME_MAX) == 0) return reinterpret_cast<rt_thread_t>(o);
    }
    return nullptr;
}

rt_err_t rt_thread_yield(void) {
    kport_progress();
    if (!in_thread()) return RT_EOK;
    Lock lock;
    rt_thread *self = k.current;
    self->remaining_tick = static_cast<rt_int32_t>(self->init_tick);
    // Goes behind its equals with a fresh time slice. Less urgent threads gain nothing: if no
    // equal is ready, this thread is again the first choice.
    ready_insert(self, false);
    kport_switch_out(false);
    return RT_EOK;
}

rt_err_t rt_thread_delay(rt_tick_t tick) {
    kport_progress();
    if (!in_thread()) return -RT_ERROR;
    if (tick == 0) return rt_thread_yield();
    Lock lock;
    // Running into the time-out is the normal end of a delay, so the -RT_ETIMEOUT it returns is
    // dropped.
    suspend_current(nullptr, false, static_cast<rt_int32_t>(tick));
    return RT_EOK;
}

rt_err_t rt_thread_mdelay(rt_int32_t ms) { return rt_thread_delay(rt_tick_from_millisecond(ms)); }

const char *rt_thread_name(rt_thread_t t) { return t ? t->parent.name : ""; }
rt_uint8_t rt_thread_priority(rt_thread_t t) { return t ? t->current_priority : 0; }

rt_err_t rt_thread_idle_sethook(void (*hook)(void)) {
    Lock lock;
    for (auto &h : k.idle_hooks)
        if (!h) {
            h = hook;
            return RT_EOK;
        }
    return -RT_EFULL;
}

rt_err_t rt_thread_idle_delhook(void (*hook)(void)) {
    Lock lock;
    for (auto &h : k.idle_hooks)
        if (h == hook) {
            h = nullptr;
            return RT_EOK;
        }
    return -RT_ENOSYS;
}

rt_thread_t rt_thread_preempted(void) { return k.previous; }

rt_tick_t rt_tick_get(void) { return static_cast<rt_tick_t>(kport_now() / kUnits); }
rt_tick_t rt_tick_from_millisecond(rt_int32_t ms) {
    if (ms < 0) return static_cast<rt_tick_t>(RT_WAITING_FOREVER);
    // Rounds down: at 100 ticks per second, 15 ms give 1 tick and 5 ms give 0, which
    // rt_thread_mdelay turns into a yield.
    return static_cast<rt_tick_t>(ms) * RT_TICK_PER_SECOND / 1000;
}

// ---- IPC objects ----
namespace {
void ipc_init(rt_ipc_object *ipc, int cls, const char *name, rt_uint8_t flag) {
    object_add(&ipc->parent, cls, name, true);
    ipc->parent.flag = flag;
    list_init(&ipc->suspend_thread);
}
// Every waiter wakes with an error; the object leaves the lists.
void ipc_detach(rt_ipc_object *ipc) {
    Lock lock;
    while (!list_empty(&ipc->suspend_thread)) resume_thread(thread_of(ipc->suspend_thread.next), -RT_ERROR);
    list_remove(&ipc->parent.list);
    preempt_check();
}
bool prio_waiting(const rt_ipc_object *ipc) { return ipc->parent.flag == RT_IPC_FLAG_PRIO; }
}  // namespace

// ---- semaphores ----
rt_err_t rt_sem_init(rt_sem_t sem, const char *name, rt_uint32_t value, rt_uint8_t flag) {
    ipc_init(&sem->parent, RT_Object_Class_Semaphore, name, flag);
    sem->value = static_cast<rt_uint16_t>(value);
    return RT_EOK;
}
rt_err_t rt_sem_detach(rt_sem_t sem) {
    ipc_detach(&sem->parent);
    return RT_EOK;
}
rt_sem_t rt_sem_create(const char *name, rt_uint32_t value, rt_uint8_t flag) {
    auto *s = static_cast<rt_sem_t>(rt_malloc(sizeof(rt_semaphore)));
    if (!s) return nullptr;
    rt_sem_init(s, name, value, flag);
    // rt_sem_init marks the object as static, so this has to follow it; the other create functions
    // do the same.
    s->parent.parent.is_static = 0;
    return s;
}
rt_err_t rt_sem_delete(rt_sem_t sem) {
    rt_sem_detach(sem);
    rt_free(sem);
    return RT_EOK;
}
rt_err_t rt_sem_take(rt_sem_t sem, rt_int32_t timeout) {
    kport_progress();
    Lock lock;
    if (sem->value > 0) {
        sem->value--;
        return RT_EOK;
    }
    // In an interrupt a take never blocks, whatever time-out was asked for.
    if (timeout == 0 || !in_thread()) return -RT_ETIMEOUT;
    return suspend_current(&sem->parent.suspend_thread, prio_waiting(&sem->parent), timeout);
}
rt_err_t rt_sem_trytake(rt_sem_t sem) { return rt_sem_take(sem, 0); }
rt_err_t rt_sem_release(rt_sem_t sem) {
    kport_progress();
    Lock lock;
    if (!list_empty(&sem->parent.suspend_thread)) {
        // The unit goes straight to the first waiter and value stays 0, so no other thread can
        // take it before the waiter runs. That is why rt_sem_take does not look at value again
        // after its wait.
        resume_thread(thread_of(sem->parent.suspend_thread.next), RT_EOK);
        preempt_check();
        return RT_EOK;
    }
    if (sem->value == 0xffff) return -RT_EFULL;
    sem->value++;
    return RT_EOK;
}

// ---- mutexes ----
namespace {
// A ready thread has to change lists, and joins the new one at its tail. For a running or waiting
// thread just the number changes.
void set_priority(rt_thread *t, rt_uint8_t prio) {
    if (t->current_priority == prio) return;
    if (t->stat == RT_THREAD_READY) {
        ready_remove(t);
        t->current_priority = prio;
        ready_insert(t, false);
    } else {
        t->current_priority = prio;
    }
}
}  // namespace

rt_err_t rt_mutex_init(rt_mutex_t m, const char *name, rt_uint8_t flag) {
    ipc_init(&m->parent, RT_Object_Class_Mutex, name, flag);
    m->value = 1;
    m->owner = nullptr;
    m->hold = 0;
    // 0xff marks a free mutex; while it is held, this is the priority its owner goes back to on
    // the final release.
    m->original_priority = 0xff;
    return RT_EOK;
}
rt_err_t rt_mutex_detach(rt_mutex_t m) {
    ipc_detach(&m->parent);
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
    kport_progress();
    if (!in_thread()) return -RT_ERROR;
    Lock lock;
    rt_thread *self = k.current;
    // The owner may take the mutex again without waiting, and must release it as often: hold
    // counts the nesting.
    if (m->owner == self) {
        m->hold++;
        return RT_EOK;
    }
    if (m->owner == nullptr) {
        m->owner = self;
        m->hold = 1;
        m->value = 0;
        m->original_priority = self->current_priority;
        return RT_EOK;
    }
    if (timeout == 0) return -RT_ETIMEOUT;
    // Priority inheritance: the owner runs at least as urgently as its waiter.
    if (self->current_priority < m->owner->current_priority) set_priority(m->owner, self->current_priority);
    // Waiters queue by priority whatever flag the mutex was created with. If the owner has
    // priority 10 and this thread 5, the owner runs at 5 until its last release and then returns
    // to 10.
    rt_err_t err = suspend_current(&m->parent.suspend_thread, true, timeout);
    if (err != RT_EOK) return err;
    return m->owner == self ? RT_EOK : -RT_ERROR;
}
rt_err_t rt_mutex_release(rt_mutex_t m) {
    kport_progress();
    Lock lock;
    rt_thread *self = k.current;
    if (m->owner != self) return -RT_ERROR;
    if (--m->hold > 0) return RT_EOK;
    if (self->current_priority != m->original_priority) set_priority(self, m->original_priority);
    if (!list_empty(&m->parent.suspend_thread)) {
        rt_thread *next = thread_of(m->parent.suspend_thread.next);
        // Ownership is handed over before the waiter runs, so no third thread can slip in, and the
        // waiter finds itself as owner when rt_mutex_take resumes.
        m->owner = next;
        m->hold = 1;
        m->original_priority = next->current_priority;
        resume_thread(next, RT_EOK);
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
    ipc_init(&ev->parent, RT_Object_Class_Event, name, flag);
    ev->set = 0;
    return RT_EOK;
}
rt_err_t rt_event_detach(rt_event_t ev) {
    ipc_detach(&ev->parent);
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
bool event_match(rt_uint32_t have, rt_uint32_t want, rt_uint8_t option, rt_uint32_t *got) {
    rt_uint32_t hit = have & want;
    // With 0x5 set and 0x6 wanted the hit is 0x4: enough for an OR wait, not for an AND wait,
    // which needs both bits.
    bool ok = (option & RT_EVENT_FLAG_AND) ? hit == want : hit != 0;
    if (ok && got) *got = hit;
    return ok;
}
}  // namespace
rt_err_t rt_event_send(rt_event_t ev, rt_uint32_t set) {
    kport_progress();
    if (set == 0) return -RT_ERROR;
    Lock lock;
    ev->set |= set;
    bool woke = false;
    rt_uint32_t clear = 0;  // every waiter sees the same set; clearing follows
    rt_list_t *head = &ev->parent.suspend_thread;
    for (rt_list_t *n = head->next; n != head;) {
        rt_thread *t = thread_of(n);
        // Advanced before the wake-up, because resume_thread unlinks the node and moves it to a
        // ready list.
        n = n->next;
        rt_uint32_t got = 0;
        if (event_match(ev->set, t->event_set, t->event_info, &got)) {
            // The wanted bits are replaced by those received; rt_event_recv reads them from here
            // once it runs again.
            t->event_set = got;
            if (t->event_info & RT_EVENT_FLAG_CLEAR) clear |= got;
            resume_thread(t, RT_EOK);
            woke = true;
        }
    }
    // Suppose bits 0x3 are set, one waiter wants 0x1 with clearing and another wants both with
    // AND. Both wake, and then 0x1 is cleared, leaving 0x2. Clearing inside the loop would have
    // left the second one waiting.
    ev->set &= ~clear;
    if (woke) preempt_check();
    return RT_EOK;
}
rt_err_t rt_event_recv(rt_event_t ev, rt_uint32_t set, rt_uint8_t option, rt_int32_t timeout, rt_uint32_t *recved) {
    kport_progress();
    if (set == 0) return -RT_ERROR;
    Lock lock;
    rt_uint32_t got = 0;
    if (event_match(ev->set, set, option, &got)) {
        if (option & RT_EVENT_FLAG_CLEAR) ev->set &= ~got;
        if (recved) *recved = got;
        return RT_EOK;
    }
    if (timeout == 0 || !in_thread()) return -RT_ETIMEOUT;
    k.current->event_set = set;
    k.current->event_info = option;
    rt_err_t err = suspend_current(&ev->parent.suspend_thread, prio_waiting(&ev->parent), timeout);
    if (err == RT_EOK && recved) *recved = k.current->event_set;
    return err;
}

// ---- message queues ----
namespace {
// A slot is the link to the next slot, 4 bytes, followed by the message. With 12-byte messages
// slot 2 starts at byte 32 and its message at 36.
inline uint8_t *mq_slot(rt_mq_t mq, rt_int32_t i) {
    return static_cast<uint8_t *>(mq->msg_pool) + static_cast<size_t>(i) * (mq->msg_size + 4u);
}
inline rt_int32_t mq_next(rt_mq_t mq, rt_int32_t i) {
    rt_int32_t n;
    // Copied bytewise, so the pool handed to rt_mq_init need not be aligned for a 32-bit access.
    memcpy(&n, mq_slot(mq, i), 4);
    return n;
}
inline void mq_set_next(rt_mq_t mq, rt_int32_t i, rt_int32_t n) { memcpy(mq_slot(mq, i), &n, 4); }

void mq_setup(rt_mq_t mq, rt_size_t msg_size, rt_size_t pool_size) {
    mq->msg_size = static_cast<rt_uint16_t>(RT_ALIGN(msg_size, 4));
    // Messages of 10 bytes are rounded up to 12 and take 16 with the link, so a pool of 100 bytes
    // holds 6; the last 4 bytes stay unused.
    mq->max_msgs = static_cast<rt_uint16_t>(pool_size / (mq->msg_size + 4u));
    mq->entry = 0;
    mq->msg_queue_head = mq->msg_queue_tail = -1;
    mq->msg_queue_free = -1;
    // Built from the last slot down, so the free list starts at slot 0. This writes into the pool,
    // so msg_pool must be set first.
    for (rt_int32_t i = mq->max_msgs - 1; i >= 0; --i) {
        mq_set_next(mq, i, mq->msg_queue_free);
        mq->msg_queue_free = i;
    }
}

rt_err_t mq_put(rt_mq_t mq, const void *buffer, rt_size_t size, bool urgent) {
    kport_progress();
    if (size > mq->msg_size) return -RT_ERROR;
    Lock lock;
    if (mq->msg_queue_free < 0) return -RT_EFULL;
    rt_int32_t i = mq->msg_queue_free;
    mq->msg_queue_free = mq_next(mq, i);
    memcpy(mq_slot(mq, i) + 4, buffer, size);
    // An urgent message goes to the head, so several urgent ones come out newest first. In an
    // empty queue head and tail must both point to the new slot.
    if (urgent) {
        mq_set_next(mq, i, mq->msg_queue_head);
        mq->msg_queue_head = i;
        if (mq->msg_queue_tail < 0) mq->msg_queue_tail = i;
    } else {
        mq_set_next(mq, i, -1);
        if (mq->msg_queue_tail >= 0) mq_set_next(mq, mq->msg_queue_tail, i);
        mq->msg_queue_tail = i;
        if (mq->msg_queue_head < 0) mq->msg_queue_head = i;
    }
    mq->entry++;
    if (!list_empty(&mq->parent.suspend_thread)) {
        // The waiter is only told to look again; the message stays in the queue, unlike a
        // semaphore's unit.
        resume_thread(thread_of(mq->parent.suspend_thread.next), RT_EOK);
        preempt_check();
    }
    return RT_EOK;
}
}  // namespace

rt_err_t rt_mq_init(rt_mq_t mq, const char *name, void *msgpool, rt_size_t msg_size, rt_size_t pool_size,
                    rt_uint8_t flag) {
    mq->msg_pool = msgpool;
    mq->heap_pool = 0;
    mq_setup(mq, msg_size, pool_size);
    ipc_init(&mq->parent, RT_Object_Class_MessageQueue, name, flag);
    return RT_EOK;
}
rt_err_t rt_mq_detach(rt_mq_t mq) {
    ipc_detach(&mq->parent);
    return RT_EOK;
}
rt_mq_t rt_mq_create(const char *name, rt_size_t msg_size, rt_size_t max_msgs, rt_uint8_t flag) {
    auto *mq = static_cast<rt_mq_t>(rt_malloc(sizeof(rt_messagequeue)));
    if (!mq) return nullptr;
    rt_size_t pool = (RT_ALIGN(msg_size, 4) + 4) * max_msgs;
    void *p = rt_malloc(pool);
    if (!p) {
        rt_free(mq);
        return nullptr;
    }
    rt_mq_init(mq, name, p, msg_size, pool, flag);
    mq->parent.parent.is_static = 0;
    // rt_mq_init has set this to 0 for a caller's pool; rt_mq_delete frees the pool by it.
    mq->heap_pool = 1;
    return mq;
}
rt_err_t rt_mq_delete(rt_mq_t mq) {
    rt_mq_detach(mq);
    if (mq->heap_pool) rt_free(mq->msg_pool);
    rt_free(mq);
    return RT_EOK;
}
rt_err_t rt_mq_send(rt_mq_t mq, const void *buffer, rt_size_t size) { return mq_put(mq, buffer, size, false); }
rt_err_t rt_mq_urgent(rt_mq_t mq, const void *buffer, rt_size_t size) { return mq_put(mq, buffer, size, true); }
rt_err_t rt_mq_recv(rt_mq_t mq, void *buffer, rt_size_t size, rt_int32_t timeout) {
    kport_progress();
    Lock lock;
    // The deadline is fixed once, so waking up in vain does not lengthen the total wait.
    uint64_t deadline = timeout < 0 ? UINT64_MAX : kport_now() + static_cast<uint64_t>(timeout) * kUnits;
    // A loop, because another receiver may have taken the message between the wake-up and this
    // thread's turn.
    while (mq->entry == 0) {
        if (timeout == 0 || !in_thread()) return -RT_ETIMEOUT;
        rt_int32_t left = -1;
        if (timeout > 0) {
            uint64_t now = kport_now();
            if (now >= deadline) return -RT_ETIMEOUT;
            // Rounded up so the wait does not end early: with 1000 units to a tick, 1500 units
            // left become 2 ticks. Rounding down would turn a remainder below one tick into 0.
            left = static_cast<rt_int32_t>((deadline - now + kUnits - 1) / kUnits);
        }
        rt_err_t err = suspend_current(&mq->parent.suspend_thread, prio_waiting(&mq->parent), left);
        if (err != RT_EOK) return err;
    }
    rt_int32_t i = mq->msg_queue_head;
    mq->msg_queue_head = mq_next(mq, i);
    // The last message is gone; a tail left behind would make the next mq_put link to a slot that
    // is already free.
    if (mq->msg_queue_head < 0) mq->msg_queue_tail = -1;
    mq->entry--;
    // Copies at most one slot's payload, or less if the buffer is smaller; the rest of the message
    // is then dropped with the slot.
    memcpy(buffer, mq_slot(mq, i) + 4, size > mq->msg_size ? mq->msg_size : size);
    mq_set_next(mq, i, mq->msg_queue_free);
    mq->msg_queue_free = i;
    return RT_EOK;
}

// ---- timers ----
void rt_timer_init(rt_timer_t tm, const char *name, void (*timeout)(void *), void *parameter, rt_tick_t time,
                   rt_uint8_t flag) {
    tm->timeout_func = timeout;
    tm->parameter = parameter;
    tm->init_tick = time;
    tm->timeout_tick = 0;
    tm->active = 0;
    // rt_timer_create does not clear its memory, so both nodes and kind must be valid before the
    // timer is started, stopped or detached.
    list_init(&tm->timeout.node);
    tm->timeout.kind = kTimeoutNone;
    list_init(&tm->soft_node);
    object_add(&tm->parent, RT_Object_Class_Timer, name, true);
    tm->parent.flag = flag;
}
rt_err_t rt_timer_detach(rt_timer_t tm) {
    rt_timer_stop(tm);
    Lock lock;
    // rt_timer_stop returns early for an inactive timer and leaves soft_node alone, so a one-shot
    // soft timer may still be queued for the timer thread. It must leave every list before
    // rt_timer_delete frees it.
    timeout_cancel(&tm->timeout);
    list_remove(&tm->soft_node);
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
    kport_progress();
    Lock lock;
    tm->active = 1;
    uint64_t at = kport_now() + static_cast<uint64_t>(tm->init_tick ? tm->init_tick : 1) * kUnits;
    tm->timeout_tick = static_cast<rt_tick_t>(at / kUnits);
    // Starting a running timer moves its entry, so the full time counts again from now.
    timeout_arm(&tm->timeout, kTimeoutTimer, at);
    return RT_EOK;
}
rt_err_t rt_timer_stop(rt_timer_t tm) {
    kport_progress();
    Lock lock;
    if (!tm->active) return -RT_ERROR;
    tm->active = 0;
    timeout_cancel(&tm->timeout);
    return RT_EOK;
}
rt_err_t rt_timer_control(rt_timer_t tm, int cmd, void *arg) {
    Lock lock;
    switch (cmd) {
    // Only the stored length changes. A timer already armed keeps its instant, and the new value
    // applies from its next period or start.
    case RT_TIMER_CTRL_SET_TIME: tm->init_tick = *static_cast<rt_tick_t *>(arg); break;
    case RT_TIMER_CTRL_GET_TIME: *static_cast<rt_tick_t *>(arg) = tm->init_tick; break;
    // The flag is read at expiry, so this also affects a timer that is already running: its next
    // expiry is then the last.
    case RT_TIMER_CTRL_SET_ONESHOT: tm->parent.flag &= static_cast<rt_uint8_t>(~RT_TIMER_FLAG_PERIODIC); break;
    case RT_TIMER_CTRL_SET_PERIODIC: tm->parent.flag |= RT_TIMER_FLAG_PERIODIC; break;
    default: return -RT_ERROR;
    }
    return RT_EOK;
}

rt_uint8_t rt_interrupt_get_nest(void) { return static_cast<rt_uint8_t>(k.isr_nest); }

}  // extern "C"
