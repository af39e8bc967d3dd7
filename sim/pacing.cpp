/*
 * Holds virtual time to the host clock and decides when outside connections are polled. The
 * scheduler calls step before it moves time: at a paced setting step waits in the hub until the
 * wall instant of the next event, otherwise it returns quickly and polls only now and then.
 * restart pairs one wall instant with one virtual instant, and wall_of and virtual_of measure from
 * that pair, so a change of pace has to renew it.
 */
#include "pacing.h"

#include <algorithm>
#include <vector>

#include "sim_board.h"

namespace sim {

Pacer::Pacer(Pace pace, double factor, IoHub &hub, const volatile sig_atomic_t *stop, WallClock wall)
    : pace_(pace), factor_(pace == Pace::kScaled ? factor : 1.0), hub_(hub), stop_(stop), wall_(wall) {
    restart();
}

void Pacer::install() {
    simk::set_step_hook([this](simk::Micros next) { step(next); });
    simk::set_step_hook_sparse(!paced());
}

void Pacer::set_lockstep(bool on) {
    if (lockstep_ && !on) restart();
    lockstep_ = on;
    simk::set_step_hook_sparse(!paced());
}

// Without a new anchor pair the new factor would apply to time already passed: 10 s after a
// realtime start, a switch to x10 would make virtual_of jump to 100 s.
void Pacer::set_pace(Pace pace, double factor) {
    pace_ = pace;
    factor_ = pace == Pace::kScaled ? factor : 1.0;
    restart();
    simk::set_step_hook_sparse(!paced());
}

void Pacer::restart() {
    anchor_wall_ = wall_();
    anchor_virtual_ = simk::now_us();
    last_poll_ = anchor_wall_;
}

void Pacer::interrupt() {
    interrupted_ = true;
    simk::stop();
}

Pacer::Clock::time_point Pacer::wall_of(simk::Micros v) const {
    double us = v > anchor_virtual_ ? static_cast<double>(v - anchor_virtual_) / factor_ : 0.0;
    // Beyond a day ahead the exact instant does not matter: the wait is redone.
    us = std::min(us, 86400e6);
    return anchor_wall_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(us));
}

simk::Micros Pacer::virtual_of(Clock::time_point w) const {
    if (w <= anchor_wall_) return anchor_virtual_;
    double us = std::chrono::duration<double, std::micro>(w - anchor_wall_).count() * factor_;
    return anchor_virtual_ + static_cast<simk::Micros>(us);
}

void Pacer::inject(int line, const uint8_t *data, size_t n) {
    if (in_step_ && paced()) {
        simk::Micros now = simk::now_us();
        // Inside a paced wait the virtual clock still stands at the last event, so the arrival is
        // computed from the wall clock. The clamp keeps it from lying in the past or beyond the
        // step under way.
        simk::Micros at = std::clamp(virtual_of(wall_()), now, step_next_);
        if (at > now) {
            // The bytes are on the wire whatever the processor does meanwhile.
            std::vector<uint8_t> bytes(data, data + n);
            simk::schedule_at(
                at, [line, bytes] { simhw::line_send(line, bytes.data(), bytes.size()); }, true);
            return;
        }
    }
    simhw::line_send(line, data, n);
}

void Pacer::step(simk::Micros next) {
    interrupted_ = false;
    if (should_stop()) return simk::stop();
    if (!paced()) {
        // Tens of millions of steps a virtual day: no system call unless
        // enough host time has passed.
        if (++steps_ < kStepsPerClockRead) return;
        steps_ = 0;
        Clock::time_point w = wall_();
        if (w - last_poll_ < kVirtualPoll) return;
        last_poll_ = w;
        timespec zero{0, 0};
        ++polls_;
        hub_.wait(&zero);
        if (should_stop()) simk::stop();
        return;
    }
    in_step_ = true;
    step_next_ = next;
    const Clock::time_point target = wall_of(next);
    for (;;) {
        Clock::duration left = std::max(target - wall_(), Clock::duration::zero());
        // Waiting a second at most makes the loop look at the stop flag again even when nothing
        // arrives.
        left = std::min<Clock::duration>(left, std::chrono::seconds(1));
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ++polls_;
        hub_.wait(&ts);
        if (should_stop()) {
            simk::stop();
            break;
        }
        // Outside bytes brought an earlier event, or a control client came.
        if (interrupted_ || simk::next_event_time() < next) break;
        if (wall_() >= target) break;
    }
    in_step_ = false;
}

}  // namespace sim
