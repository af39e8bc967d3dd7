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
    // Virtual pace looks at the outside at most once per this much virtual time.
    static constexpr simk::Micros kVirtualPollUs = 10000;

    // stop: set (by a signal handler) when the program is to end.
    Pacer(Pace pace, double factor, IoHub &hub, const volatile sig_atomic_t *stop);
    void install();
    // Lockstep: a control client moves time; run as fast as possible.
    void set_lockstep(bool on);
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
    using Clock = std::chrono::steady_clock;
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
    bool in_step_ = false;
    simk::Micros step_next_ = 0;
    simk::Micros last_poll_ = 0;
    Clock::time_point anchor_wall_;
    simk::Micros anchor_virtual_ = 0;
};

}  // namespace sim
