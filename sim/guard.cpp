/*
 * Detects a thread that holds the processor without kernel progress, by sampling two kernel
 * globals from a helper thread. Each change of the counter, or a null name, restarts the clock;
 * once limit passes without either, on_stall runs. Destruction sets quit_, wakes the wait and
 * joins, so it waits for a running callback.
 */
#include "guard.h"

#include <cstring>

#include "sim_kernel.h"

namespace sim {

StallGuard::StallGuard(std::chrono::milliseconds limit, OnStall on_stall)
    : limit_(limit), on_stall_(std::move(on_stall)), thread_([this] { watch(); }) {}

StallGuard::~StallGuard() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void StallGuard::watch() {
    using Clock = std::chrono::steady_clock;
    // A limit of 40 ms gives an 11 ms tick, 10 s gives 100 ms; the added 1 ms keeps the tick above
    // zero for limits under 4 ms.
    const auto tick = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(100),
                                                          limit_ / 4 + std::chrono::milliseconds(1));
    uint64_t last = simk::g_progress.load();
    Clock::time_point since = Clock::now();
    bool reported = false;
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, tick, [this] { return quit_; })) {
        uint64_t progress = simk::g_progress.load();
        const char *name = simk::g_running_name.load();
        if (progress != last || name == nullptr) {
            // Moving, or the scheduler itself holds the processor (it may
            // wait for the wall clock or for outside input).
            last = progress;
            since = Clock::now();
            reported = false;
            continue;
        }
        if (reported || Clock::now() - since < limit_) continue;
        reported = true;
        // The thread is stuck on the processor, so its name stays put.
        std::string copy(name, strnlen(name, RT_NAME_MAX));
        // Unlocked so the callback does not hold the mutex the destructor needs; a quit_ set
        // meanwhile is seen by the predicate before the next sleep.
        lock.unlock();
        on_stall_(copy, limit_);
        lock.lock();
    }
}

std::string stall_message(const std::string &thread, std::chrono::milliseconds limit) {
    auto ms = limit.count();
    std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "sim: thread '" + thread + "' has not given up the processor for " + amount + " of wall time";
}

}  // namespace sim
