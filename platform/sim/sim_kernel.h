// Host port of the kernel: the internals that the simulated devices, the
// board bring-up and the world need. Not visible to the firmware.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel_core.h"

namespace simk {

using Micros = uint64_t;

// What an event does: any callable, held in place when it is small (the
// common case, so scheduling an event allocates nothing), else on the heap.
// Move-only.
class EventFn {
public:
    static constexpr size_t kInline = 64;

    EventFn() = default;
    EventFn(std::nullptr_t) {}
    template <class F, class D = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<D, EventFn> && !std::is_same_v<D, std::nullptr_t>>>
    EventFn(F &&f) {
        if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<D>) {
            new (buf_) D(std::forward<F>(f));
            ops_ = &kInPlace<D>;
        } else {
            *reinterpret_cast<D **>(buf_) = new D(std::forward<F>(f));
            ops_ = &kOnHeap<D>;
        }
    }
    EventFn(EventFn &&o) noexcept { take(o); }
    EventFn &operator=(EventFn &&o) noexcept {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    EventFn &operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    ~EventFn() { reset(); }
    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->call(buf_); }

private:
    struct Ops {
        void (*call)(void *);
        void (*move)(void *to, void *from);  // and destroys from
        void (*destroy)(void *);
    };
    template <class D>
    static constexpr Ops kInPlace = {
        [](void *p) { (*static_cast<D *>(p))(); },
        [](void *to, void *from) {
            new (to) D(std::move(*static_cast<D *>(from)));
            static_cast<D *>(from)->~D();
        },
        [](void *p) { static_cast<D *>(p)->~D(); }};
    template <class D>
    static constexpr Ops kOnHeap = {[](void *p) { (**static_cast<D **>(p))(); },
                                    [](void *to, void *from) { *static_cast<D **>(to) = *static_cast<D **>(from); },
                                    [](void *p) { delete *static_cast<D **>(p); }};
    void take(EventFn &o) {
        if (!o.ops_) return;
        o.ops_->move(buf_, o.buf_);
        ops_ = o.ops_;
        o.ops_ = nullptr;
    }
    void reset() {
        if (ops_) ops_->destroy(buf_);
        ops_ = nullptr;
    }
    alignas(std::max_align_t) unsigned char buf_[kInline];
    const Ops *ops_ = nullptr;
};

constexpr Micros kUsPerTick = 1000;

// ---- virtual time ----
Micros now_us();
// Keeps the calling thread on the processor for us microseconds (interrupts
// and more urgent threads still run). Outside thread context it returns at once.
void busy_for(Micros us);
void busy_until(Micros t);
bool in_thread();
bool in_isr();

// ---- timeline ----
// Runs fn at virtual time t in interrupt context. A persistent event survives
// processor resets (world models); others die with the boot that made them.
uint64_t schedule_at(Micros t, EventFn fn, bool persistent = false);
void cancel_event(uint64_t id);
Micros next_event_time();  // UINT64_MAX when none

// ---- lifecycle ----
void kernel_init(size_t heap_bytes);
// Abandons every thread and object of the current boot.
void kernel_shutdown();
// After a shutdown: virtual time back to 0 and every pending event dropped.
void reset_timeline();
int boot_epoch();

enum class RunResult { kLimit, kReset, kStopped };
// Runs the scheduler until virtual time reaches limit, a processor reset is
// requested, or stop() is called from a callback.
RunResult run_until(Micros limit);
void stop();
void request_reset(const char *reason);
bool reset_requested();
const std::string &reset_reason();

// Called between scheduler steps (after the events of an instant have fired);
// the simulator uses it to pace time and poll outside connections.
void set_step_hook(std::function<void(Micros next)> hook);
// A sparse hook need not see every step: a busy-wait that nothing else
// interrupts then keeps its thread on the processor without a scheduler
// step. Setting a hook makes it see every step again.
void set_step_hook_sparse(bool sparse);

// ---- introspection ----
struct ThreadInfo {
    std::string name;
    int priority;
    int stat;
    uint32_t stack_size;
    uint32_t stack_max_used;  // high-water mark of the host stack
    int32_t remaining_tick;
    long error;
};
std::vector<ThreadInfo> threads();
// "ready", "suspend", "running", "close" or "init", as ps shows them.
const char *thread_state_name(int stat);
const char *current_thread_name();
rt_thread_t idle_thread();
uint64_t context_switches();
// Wall-clock watchdog support: a counter that moves at every kernel entry and
// the name of the thread on the processor (empty in the scheduler).
extern std::atomic<uint64_t> g_progress;
extern std::atomic<const char *> g_running_name;

// Iterates the live objects of one class.
void for_each_object(int object_class, const std::function<void(rt_object *)> &fn);

// Kernel heap figures.
struct HeapInfo {
    uint32_t total, used, max_used;
};
HeapInfo heap_info();
void heap_init(void *arena, size_t bytes);
// Gives the arena back to the host (lifts the sanitizer's poison).
void heap_release();
// Used blocks with their address as on the target, size and owning thread.
void heap_for_each_block(const std::function<void(uint32_t address, uint32_t size, const char *owner)> &fn);
bool heap_check(std::string *why);

// Object list bookkeeping for objects whose memory lives elsewhere.
void object_attach(rt_object *obj, int object_class, const char *name, bool is_static);
void object_detach(rt_object *obj);

}  // namespace simk
