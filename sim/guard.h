// Wall-clock guard: a firmware thread that keeps the host processor without
// any kernel call (a tight loop that would hang the simulation) is named and
// the program ends, instead of hanging for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class StallGuard {
public:
    using OnStall = std::function<void(const std::string &thread, std::chrono::milliseconds limit)>;
    // Watches simk::g_progress and simk::g_running_name from a helper thread;
    // on_stall runs on that thread, once per stall.
    StallGuard(std::chrono::milliseconds limit, OnStall on_stall);
    ~StallGuard();
    StallGuard(const StallGuard &) = delete;
    StallGuard &operator=(const StallGuard &) = delete;

private:
    void watch();
    std::chrono::milliseconds limit_;
    OnStall on_stall_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::thread thread_;
};

// "sim: thread 'NAME' has not given up the processor for 10 s of wall time"
std::string stall_message(const std::string &thread, std::chrono::milliseconds limit);

}  // namespace sim
