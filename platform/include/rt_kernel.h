// Kernel services: threads, IPC, software timers, heap, formatted output.
//
// One tick is 1 ms. Priority 0 is the most urgent of 32 levels. Functions that
// block say so; only the non-blocking ones (rt_mq_send, rt_sem_release,
// rt_event_send, rt_timer_*) may be called from an interrupt callback.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t rt_int8_t;
typedef int16_t rt_int16_t;
typedef int32_t rt_int32_t;
typedef uint8_t rt_uint8_t;
typedef uint16_t rt_uint16_t;
typedef uint32_t rt_uint32_t;
typedef uint64_t rt_uint64_t;
typedef long rt_base_t;
typedef unsigned long rt_ubase_t;
typedef rt_base_t rt_err_t;
typedef rt_uint32_t rt_tick_t;
typedef rt_ubase_t rt_size_t;
typedef rt_base_t rt_off_t;
typedef int rt_bool_t;

#define RT_TRUE 1
#define RT_FALSE 0
#define RT_NULL 0

#define RT_EOK 0
#define RT_ERROR 1
#define RT_ETIMEOUT 2
#define RT_EFULL 3
#define RT_EEMPTY 4
#define RT_ENOMEM 5
#define RT_ENOSYS 6
#define RT_EBUSY 7
#define RT_EIO 8
#define RT_EINTR 9
#define RT_EINVAL 10

#define RT_TICK_PER_SECOND 1000
#define RT_THREAD_PRIORITY_MAX 32
#define RT_NAME_MAX 32
#define RT_ALIGN_SIZE 8

#define RT_WAITING_FOREVER (-1)
#define RT_WAITING_NO 0

#define RT_IPC_FLAG_FIFO 0x00
#define RT_IPC_FLAG_PRIO 0x01

#define RT_EVENT_FLAG_AND 0x01
#define RT_EVENT_FLAG_OR 0x02
#define RT_EVENT_FLAG_CLEAR 0x04

#define RT_TIMER_FLAG_ONE_SHOT 0x0
#define RT_TIMER_FLAG_PERIODIC 0x2
#define RT_TIMER_FLAG_HARD_TIMER 0x0
#define RT_TIMER_FLAG_SOFT_TIMER 0x4

#define RT_TIMER_CTRL_SET_TIME 0x0
#define RT_TIMER_CTRL_GET_TIME 0x1
#define RT_TIMER_CTRL_SET_ONESHOT 0x2
#define RT_TIMER_CTRL_SET_PERIODIC 0x3

#define RT_ALIGN(size, align) (((size) + (align)-1) & ~((align)-1))

// Doubly linked list node used by the kernel's own bookkeeping.
typedef struct rt_list_node {
    struct rt_list_node *next;
    struct rt_list_node *prev;
} rt_list_t;

enum rt_object_class_type {
    RT_Object_Class_Null = 0,
    RT_Object_Class_Thread,
    RT_Object_Class_Semaphore,
    RT_Object_Class_Mutex,
    RT_Object_Class_Event,
    RT_Object_Class_MessageQueue,
    RT_Object_Class_Timer,
    RT_Object_Class_Device,
    RT_Object_Class_Count
};

// Every kernel object begins with this header; the kernel keeps one list of
// live objects per class for the list_* commands.
struct rt_object {
    char name[RT_NAME_MAX];
    rt_uint8_t type;
    rt_uint8_t flag;
    rt_uint8_t is_static;
    rt_list_t list;
};
typedef struct rt_object *rt_object_t;

// Thread states as ps shows them.
#define RT_THREAD_INIT 0x00
#define RT_THREAD_READY 0x01
#define RT_THREAD_SUSPEND 0x02
#define RT_THREAD_RUNNING 0x03
#define RT_THREAD_CLOSE 0x04

struct rt_thread;
typedef struct rt_thread *rt_thread_t;

// IPC objects are plain structures so that the firmware can place them in
// static storage (rt_*_init) or get them from the heap (rt_*_create).
struct rt_ipc_object {
    struct rt_object parent;
    rt_list_t suspend_thread;  // threads waiting on the object
};

struct rt_semaphore {
    struct rt_ipc_object parent;
    rt_uint16_t value;
};
typedef struct rt_semaphore *rt_sem_t;

struct rt_mutex {
    struct rt_ipc_object parent;
    rt_uint16_t value;
    rt_uint8_t original_priority;
    rt_uint8_t hold;
    struct rt_thread *owner;
};
typedef struct rt_mutex *rt_mutex_t;

struct rt_event {
    struct rt_ipc_object parent;
    rt_uint32_t set;
};
typedef struct rt_event *rt_event_t;

struct rt_messagequeue {
    struct rt_ipc_object parent;
    void *msg_pool;
    rt_uint16_t msg_size;  // payload bytes of one slot (message size rounded up to 4)
    rt_uint16_t max_msgs;  // capacity
    rt_uint16_t entry;     // messages waiting
    // Slots are linked by 4-byte indices kept in the pool itself, as on the
    // target, so a pool holds exactly as many messages there and here.
    rt_int32_t msg_queue_head;
    rt_int32_t msg_queue_tail;
    rt_int32_t msg_queue_free;
    rt_uint8_t heap_pool;  // pool allocated by rt_mq_create
};
typedef struct rt_messagequeue *rt_mq_t;

// A pending time-out in the kernel's list, ordered by instant and then by
// the order of arming (kernel bookkeeping; the instant is in the port's units).
struct rt_timeout {
    rt_list_t node;
    rt_uint64_t at;
    rt_uint64_t seq;
    rt_uint8_t kind;
};

struct rt_timer {
    struct rt_object parent;
    void (*timeout_func)(void *parameter);
    void *parameter;
    rt_tick_t init_tick;
    rt_tick_t timeout_tick;
    struct rt_timeout timeout;  // the next expiry while active
    rt_list_t soft_node;        // a due soft timer waits here for the timer thread
    rt_uint8_t active;
};
typedef struct rt_timer *rt_timer_t;

// ---- threads ----
// Creates a thread in the init state; stack and control block come from the
// kernel heap. Returns RT_NULL when the heap cannot hold them.
rt_thread_t rt_thread_create(const char *name, void (*entry)(void *parameter), void *parameter,
                             rt_uint32_t stack_size, rt_uint8_t priority, rt_uint32_t tick);
rt_err_t rt_thread_startup(rt_thread_t thread);
rt_err_t rt_thread_delete(rt_thread_t thread);
rt_thread_t rt_thread_self(void);
rt_thread_t rt_thread_find(const char *name);
rt_err_t rt_thread_yield(void);
rt_err_t rt_thread_delay(rt_tick_t tick);  // blocks
rt_err_t rt_thread_mdelay(rt_int32_t ms);  // blocks
const char *rt_thread_name(rt_thread_t thread);
rt_uint8_t rt_thread_priority(rt_thread_t thread);
// The idle thread calls its hooks (up to four) each time it runs.
rt_err_t rt_thread_idle_sethook(void (*hook)(void));
rt_err_t rt_thread_idle_delhook(void (*hook)(void));
// The thread that had the processor before the caller was scheduled in (the
// one a high-priority supervisor pre-empted), or RT_NULL.
rt_thread_t rt_thread_preempted(void);
#define RT_IDLE_HOOK_LIST_SIZE 4

rt_tick_t rt_tick_get(void);
rt_tick_t rt_tick_from_millisecond(rt_int32_t ms);

// ---- semaphores ----
rt_err_t rt_sem_init(rt_sem_t sem, const char *name, rt_uint32_t value, rt_uint8_t flag);
rt_err_t rt_sem_detach(rt_sem_t sem);
rt_sem_t rt_sem_create(const char *name, rt_uint32_t value, rt_uint8_t flag);
rt_err_t rt_sem_delete(rt_sem_t sem);
rt_err_t rt_sem_take(rt_sem_t sem, rt_int32_t timeout);  // blocks unless timeout 0
rt_err_t rt_sem_trytake(rt_sem_t sem);
rt_err_t rt_sem_release(rt_sem_t sem);

// ---- mutexes (recursive, with priority inheritance) ----
rt_err_t rt_mutex_init(rt_mutex_t mutex, const char *name, rt_uint8_t flag);
rt_err_t rt_mutex_detach(rt_mutex_t mutex);
rt_mutex_t rt_mutex_create(const char *name, rt_uint8_t flag);
rt_err_t rt_mutex_delete(rt_mutex_t mutex);
rt_err_t rt_mutex_take(rt_mutex_t mutex, rt_int32_t timeout);  // blocks
rt_err_t rt_mutex_release(rt_mutex_t mutex);

// ---- events ----
rt_err_t rt_event_init(rt_event_t event, const char *name, rt_uint8_t flag);
rt_err_t rt_event_detach(rt_event_t event);
rt_event_t rt_event_create(const char *name, rt_uint8_t flag);
rt_err_t rt_event_delete(rt_event_t event);
rt_err_t rt_event_send(rt_event_t event, rt_uint32_t set);
rt_err_t rt_event_recv(rt_event_t event, rt_uint32_t set, rt_uint8_t option, rt_int32_t timeout,
                       rt_uint32_t *recved);  // blocks

// ---- message queues ----
// Each message occupies its size rounded up to 4 plus a 4-byte link in the
// pool, so the capacity is pool_size / (RT_ALIGN(msg_size, 4) + 4).
rt_err_t rt_mq_init(rt_mq_t mq, const char *name, void *msgpool, rt_size_t msg_size, rt_size_t pool_size,
                    rt_uint8_t flag);
rt_err_t rt_mq_detach(rt_mq_t mq);
rt_mq_t rt_mq_create(const char *name, rt_size_t msg_size, rt_size_t max_msgs, rt_uint8_t flag);
rt_err_t rt_mq_delete(rt_mq_t mq);
// Never blocks: -RT_EFULL when the pool is full, -RT_ERROR when size is too big.
rt_err_t rt_mq_send(rt_mq_t mq, const void *buffer, rt_size_t size);
rt_err_t rt_mq_urgent(rt_mq_t mq, const void *buffer, rt_size_t size);
// Blocks up to timeout ticks: RT_EOK, or -RT_ETIMEOUT.
rt_err_t rt_mq_recv(rt_mq_t mq, void *buffer, rt_size_t size, rt_int32_t timeout);

// ---- timers ----
void rt_timer_init(rt_timer_t timer, const char *name, void (*timeout)(void *parameter), void *parameter,
                   rt_tick_t time, rt_uint8_t flag);
rt_err_t rt_timer_detach(rt_timer_t timer);
rt_timer_t rt_timer_create(const char *name, void (*timeout)(void *parameter), void *parameter, rt_tick_t time,
                           rt_uint8_t flag);
rt_err_t rt_timer_delete(rt_timer_t timer);
rt_err_t rt_timer_start(rt_timer_t timer);
rt_err_t rt_timer_stop(rt_timer_t timer);
rt_err_t rt_timer_control(rt_timer_t timer, int cmd, void *arg);

// ---- heap ----
void *rt_malloc(rt_size_t size);
void *rt_calloc(rt_size_t count, rt_size_t size);
void *rt_realloc(void *ptr, rt_size_t size);
void rt_free(void *ptr);
void rt_memory_info(rt_uint32_t *total, rt_uint32_t *used, rt_uint32_t *max_used);
void list_mem(void);
void memtrace(void);

// ---- interrupts and the processor ----
rt_base_t rt_hw_interrupt_disable(void);
void rt_hw_interrupt_enable(rt_base_t level);
void rt_interrupt_enter(void);
void rt_interrupt_leave(void);
rt_uint8_t rt_interrupt_get_nest(void);
// Busy-waits: the caller keeps the processor for us microseconds.
void rt_hw_us_delay(rt_uint32_t us);
// Resets the processor; never returns.
void rt_hw_cpu_reset(void) __attribute__((noreturn));

// ---- formatted output and string helpers ----
// rt_vsnprintf returns the length the whole text would have, even when cut.
int rt_vsnprintf(char *buf, rt_size_t size, const char *fmt, va_list args);
int rt_snprintf(char *buf, rt_size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int rt_sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes to the console device; texts longer than the console buffer are cut.
void rt_kprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void rt_kputs(const char *str);
void *rt_memset(void *s, int c, rt_ubase_t count);
void *rt_memcpy(void *dst, const void *src, rt_ubase_t count);
char *rt_strncpy(char *dst, const char *src, rt_ubase_t n);
rt_size_t rt_strlen(const char *s);
rt_int32_t rt_strcmp(const char *a, const char *b);
rt_int32_t rt_strncmp(const char *a, const char *b, rt_ubase_t n);

#define RT_CONSOLEBUF_SIZE 512

// Kernel version shown by the version command.
#define RT_VERSION 4L
#define RT_SUBVERSION 1L
#define RT_REVISION 0L

#ifdef __cplusplus
}
#endif
