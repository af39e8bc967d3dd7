// The wall-clock guard names a thread that holds the processor without any
// kernel call.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "guard.h"
#include "sim_kernel.h"

namespace {

// A global name stands in for the running thread, so no simulated kernel has to run for this test.
TEST(StallGuard, NamesAThreadThatMakesNoKernelCall) {
    static const char kName[] = "spinner";
    std::mutex mu;
    std::condition_variable cv;
    std::string seen;
    std::chrono::milliseconds seen_limit{0};
    // exchange keeps the old pointer, which is put back once the guard is gone because the name is
    // global to the test program. kName is static, so the pointer stays valid throughout.
    const char *before = simk::g_running_name.exchange(kName);
    {
        sim::StallGuard guard(std::chrono::milliseconds(40), [&](const std::string &name, std::chrono::milliseconds l) {
            std::lock_guard<std::mutex> lock(mu);
            seen = name;
            seen_limit = l;
            cv.notify_all();
        });
        // Declared after guard, this lock is released first at the end of the block, so a callback
        // waiting for mu can still finish.
        std::unique_lock<std::mutex> lock(mu);
        // Bounded: the guard reports after 40 ms of no progress.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return !seen.empty(); });
    }
    simk::g_running_name.store(before);
    EXPECT_EQ(seen, "spinner");
    EXPECT_EQ(seen_limit, std::chrono::milliseconds(40));
}

TEST(StallGuard, MessageSaysWhoAndHowLong) {
    // Whole seconds print in s, while 1500 ms would lose its half second and stays in ms.
    EXPECT_EQ(sim::stall_message("tshell", std::chrono::seconds(10)),
              "sim: thread 'tshell' has not given up the processor for 10 s of wall time");
    EXPECT_EQ(sim::stall_message("x", std::chrono::milliseconds(1500)),
              "sim: thread 'x' has not given up the processor for 1500 ms of wall time");
}

}  // namespace
