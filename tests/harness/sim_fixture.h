// Test fixture: the firmware on the simulated board with a scripted world.
// Time is virtual; nothing here sleeps.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nor_memory.h"
#include "safety.h"
#include "sim_board.h"

namespace test {

struct LineChunk {
    bool from_firmware;
    std::string bytes;
    simk::Micros t0, t1;
};

class SimFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Boots the whole firmware, or only the kernel's components (no
    // application) when a test runs single routines.
    void boot(bool application = true);
    // Starts body in a kernel thread of the running boot.
    rt_thread_t spawn(const char *name, std::function<void()> body, int priority = 15, uint32_t stack = 2048);

    // Runs fn in a kernel thread and virtual time until it returns (or the
    // limit passes, or a reset ends the thread); true when it returned.
    bool call(std::function<void()> fn, double limit_s = 600, int priority = 15);

    void run_for(double seconds);
    void run_for_ms(uint64_t ms);
    // Runs until cond holds (checked every step_ms) or limit seconds passed;
    // returns whether it held.
    bool run_until(const std::function<bool()> &cond, double limit_s, uint64_t step_ms = 1);
    double now_s() const { return static_cast<double>(simk::now_us()) / 1e6; }

    // Bytes the peer sends to the firmware (line 1..5); with own_burst they
    // are a message of their own, with the line idle before them.
    void send(int line, const std::string &bytes, bool own_burst = false);
    // Everything the firmware sent on a line since the start (or the last clear).
    const std::string &output(int line) const { return out_[line - 1]; }
    void clear_output(int line) { out_[line - 1].clear(); }
    const std::vector<LineChunk> &chunks(int line) const { return chunks_[line - 1]; }
    // Output split at a terminator (e.g. "\xff\xff\xff" for the screen).
    std::vector<std::string> frames(int line, const std::string &terminator) const;
    // Console text split into lines (without the newline).
    std::vector<std::string> console_lines() const;
    // Console lines that are log lines (start with an escape and "[X/").
    std::vector<std::string> log_lines() const;
    // Sends a command line to the shell and runs until its prompt returns;
    // gives what the command printed.
    std::string shell(const std::string &command, double limit_s = 5);

    std::vector<simhw::PinChange> pin_changes(int pin) const;
    std::vector<std::string> resets;  // reasons, in order
    // The bytes the settings store holds under key (empty when absent),
    // read by the store in a kernel thread.
    std::string stored(const char *key);
    // The SPI NOR chip's memory, blank at the start of each test.
    simhw::NorMemory &flash() { return *flash_; }

    // The safety watch over the test (sim/safety.h), from SetUp on: every
    // violation it notes fails the test at tear-down, unless the test said
    // it means to provoke that kind.
    sim::SafetyWatch &safety() { return *safety_; }
    // The test means to provoke violations of these kinds (sim::safety::k*;
    // none given: of any kind). They need not happen.
    void expect_safety_violations(std::initializer_list<const char *> kinds = {});

private:
    std::unique_ptr<simhw::NorMemory> flash_;
    std::unique_ptr<sim::SafetyWatch> safety_;
    // The fixture's own observers: it hears every line beside whatever the
    // test adds (a world's models, a control channel, a recorder).
    simhw::ObserverId line_monitor_ = 0, reset_observer_ = 0;
    std::set<std::string> expected_kinds_;
    bool expect_any_kind_ = false;
    std::string out_[simhw::kLines];
    std::vector<LineChunk> chunks_[simhw::kLines];
};

// Runs the scheduler until virtual time t (absolute, µs).
void run_to(simk::Micros t);

}  // namespace test
