// The whole firmware on the plant for the collection cycles: the first boot on
// a fresh store (flow type 3, variant 4: the door cycle), with the sensing
// threads publishing what the plant and the SHT30 give, and helpers that read
// the lines against the world's clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device_status.h"
#include "machine.h"

namespace cycles {

using mech::Machine;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr int kConsole = 1, kDtu = 2, kScreen = 4;
constexpr simk::Micros kNever = UINT64_MAX;

// One timed run of a hatch bridge as the pins show it: the drive (a or b
// high alone) and the brake that ends it (both high).
struct HatchRun {
    simk::Micros start = 0, stop = 0;
    bool open = false;
    double seconds() const { return static_cast<double>(stop - start) / 1e6; }
};

class CycleFixture : public Machine {
protected:
    bool whole_firmware() const override { return true; }
    // Boots and runs until the start-up's first report; the reset step of the
    // work loop follows about 2.5 s later.
    void SetUp() override;

    // Seconds since midnight of the world's clock at virtual time t.
    int64_t day_s(simk::Micros t) const;
    // Runs until the world's clock reads hh:mm:ss of the boot's day.
    void run_to_clock(int hh, int mm, int ss = 0);
    // Virtual time of the first chunk on a line at or after from that
    // contains text; kNever when there is none.
    simk::Micros first(int line, const std::string &text, simk::Micros from = 0) const;
    // Chunks on a line in [from, to) that contain text.
    int count(int line, const std::string &text, simk::Micros from = 0, simk::Micros to = kNever) const;
    // The chunks on a line in [from, to) that contain text, as sent (the
    // screen's terminator removed).
    std::vector<std::string> texts(int line, const std::string &text, simk::Micros from = 0,
                                   simk::Micros to = kNever) const;
    // Rising edges of an output pin in [from, to).
    std::vector<simk::Micros> rises(int pin, simk::Micros from = 0, simk::Micros to = kNever) const;

    // Falling edges of an output pin in [from, to).
    std::vector<simk::Micros> falls(int pin, simk::Micros from = 0, simk::Micros to = kNever) const;
    // The level an output pin was driven to at virtual time t.
    int level_at(int pin, simk::Micros t) const;
    static double secs(simk::Micros a, simk::Micros b) {
        return (static_cast<double>(b) - static_cast<double>(a)) / 1e6;
    }
    // Cleans from the console as the operator does (the brush is fitted).
    void clean();

    // The fuse-side voltage text as the power check would show it.
    static void fuse_text(const char *text);

    // The hatch requests as the work loop raises them and the motion thread
    // clears them: every change of (ctr_up_motor, ctr_down_motor), sampled
    // every 10 ms from the call on.
    struct Requests {
        simk::Micros t;
        uint8_t up, down;
    };
    std::vector<Requests> requests;
    void watch_requests();
    // The values one of them took, in order: the one it had at from, then
    // every change.
    std::vector<int> request_values(bool up_side, simk::Micros from = 0) const;

    // The timed runs of a hatch bridge (pins a, b) from t on.
    std::vector<HatchRun> runs(int a, int b, simk::Micros from = 0) const;
    std::vector<HatchRun> upper(simk::Micros from) const { return runs(mech::PC5, mech::PC4, from); }
    std::vector<HatchRun> lower(simk::Micros from) const { return runs(mech::PB0, mech::PB1, from); }
};

}  // namespace cycles
