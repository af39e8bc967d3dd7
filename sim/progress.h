// Progress of a long run on a terminal: one line on stderr, rewritten in
// place, with the virtual time reached, how much faster than real time it
// goes and, for a run of known length, the share done and the time left.
// Nothing is written when stderr is no terminal, or when the console shares
// that terminal (its lines would break into the progress line).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sim {

class Progress {
public:
    // total_us 0: a run of unknown length. enabled: where the line may go.
    Progress(uint64_t total_us, bool enabled);
    ~Progress() { clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // At most a few times a wall second, shows where the run stands.
    void update(uint64_t now_us);
    // Takes the line off the terminal (before another message, and at the end).
    void clear();

    // The text of the line (for the tests).
    static std::string line(uint64_t now_us, uint64_t total_us, double wall_s);

private:
    uint64_t total_us_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

// The process-wide progress line, if one is shown; messages to stderr call
// clear() on it first.
Progress *active_progress();
void set_active_progress(Progress *p);

}  // namespace sim
