// How virtual time moves against the wall clock, and when the outside
// connections are looked at. Installed as the scheduler's step hook.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>

#include "io.h"
#include "options.h"
#include "sim_kernel.h"

namespace sim {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    using WallClock = Clock::time_point (*)();
    // Virtual pace looks at the outside at most once per this much host time
    // (outside bytes wait at most that long; what the models do between two
    // looks does not depend on when they happen).
    static constexpr Clock::duration kVirtualPoll = std::chrono::milliseconds(1);
    // ... and reads the host clock only every this many scheduler steps.
    static constexpr unsigned kStepsPerClockRead = 16;

    // stop: set (by a signal handler) when the program is to end. wall: the
    // host clock (a test's own, to count the looks).
    Pacer(Pace pace, double factor, IoHub &hub, const volatile sig_atomic_t *stop, WallClock wall = Clock::now);
    void install();
    // Lockstep: a control client moves time; run as fast as possible.
    void set_lockstep(bool on);
    // Another pace from now on (the panel's buttons); virtual time and the
    // wall clock start together again.
    void set_pace(Pace pace, double factor);
    // The outside was looked at (the hub's wait) this often.
    uint64_t polls() const { return polls_; }
    // Virtual time and the wall clock start together from here.
    void restart();
    // Makes the running scheduler return (kStopped) as soon as it can.
    void interrupt();
    // Outside bytes for a line: they start arriving at the virtual instant
    // that matches the wall clock (or now, when time does not follow it).
    void inject(int line, const uint8_t *data, size_t n);
    // The step hook: the scheduler is about to move time to next.
    void step(simk::Micros next);

private:
    bool paced() const { return pace_ != Pace::kVirtual && !lockstep_; }
    Clock::time_point wall_of(simk::Micros v) const;
    simk::Micros virtual_of(Clock::time_point w) const;
    bool should_stop() const { return *stop_ != 0; }

    Pace pace_;
    double factor_;
    IoHub &hub_;
    const volatile sig_atomic_t *stop_;
    bool lockstep_ = false;
    bool interrupted_ = false;
    uint64_t polls_ = 0;
    bool in_step_ = false;
    simk::Micros step_next_ = 0;
    WallClock wall_;
    unsigned steps_ = 0;
    Clock::time_point last_poll_;
    Clock::time_point anchor_wall_;
    simk::Micros anchor_virtual_ = 0;
};

}  // namespace sim
