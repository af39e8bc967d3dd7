/*
 * Turns the recorded chunks and pin edges of a run into times, counts, texts and hatch runs, and
 * moves the run on to given clock times. Spans include from and exclude to, so adjoining spans
 * count nothing twice. Chunks and edges can be read back afterwards, but hatch requests are
 * gathered only from watch_requests on, so it has to be called before the part that request_values
 * is to show.
 */
#include "cycle_fixture.h"

#include <cstring>
#include <map>

namespace cycles {

void CycleFixture::SetUp() {
    Machine::SetUp();
    ASSERT_TRUE(booted());
}

// The remainder of a negative time is negative; adding a day first turns -10 into 86390, which is
// 23:59:50.
int64_t CycleFixture::day_s(simk::Micros t) const { return ((world->true_time(t) % kDay) + kDay) % kDay; }

void CycleFixture::run_to_clock(int hh, int mm, int ss) {
    const int64_t want = hh * kHour + mm * 60 + ss;
    const int64_t now = day_s(simk::now_us());
    // Only moves forward within one day: from 10:01 to 14:01 it runs 14400 s, while an hour
    // already past fails here and nothing runs.
    ASSERT_GE(want, now) << "the clock is past " << hh << ":" << mm;
    run_for(static_cast<double>(want - now));
}

simk::Micros CycleFixture::first(int line, const std::string &text, simk::Micros from) const {
    // Each chunk is searched by itself, so a text split over two chunks is not found.
    for (const test::LineChunk &c : chunks(line))
        if (c.from_firmware && c.t0 >= from && c.bytes.find(text) != std::string::npos) return c.t0;
    return kNever;
}

int CycleFixture::count(int line, const std::string &text, simk::Micros from, simk::Micros to) const {
    int n = 0;
    for (const test::LineChunk &c : chunks(line))
        if (c.from_firmware && c.t0 >= from && c.t0 < to && c.bytes.find(text) != std::string::npos) ++n;
    return n;
}

std::vector<std::string> CycleFixture::texts(int line, const std::string &text, simk::Micros from,
                                             simk::Micros to) const {
    std::vector<std::string> out;
    for (const test::LineChunk &c : chunks(line)) {
        if (!c.from_firmware || c.t0 < from || c.t0 >= to || c.bytes.find(text) == std::string::npos) continue;
        std::string b = c.bytes;
        size_t end = b.find("\xff\xff\xff");
        if (end != std::string::npos) b.erase(end);
        out.push_back(b);
    }
    return out;
}

std::vector<simk::Micros> CycleFixture::falls(int pin, simk::Micros from, simk::Micros to) const {
    std::vector<simk::Micros> out;
    for (auto [t, lv] : edges(pin, from))
        if (lv == 0 && t < to) out.push_back(t);
    return out;
}

int CycleFixture::level_at(int pin, simk::Micros t) const {
    // A pin without an edge up to t counts as low; an edge exactly at t already counts.
    int lv = 0;
    for (auto [at, l] : edges(pin))
        if (at <= t) lv = l;
    return lv;
}

void CycleFixture::watch_requests() {
    spawn(
        "request_watch",
        [this] {
            for (;;) {
                const uint8_t up = device_status.ctr_up_motor, down = device_status.ctr_down_motor;
                // The empty list makes the first pass record the starting values, even when both
                // are 0.
                if (requests.empty() || requests.back().up != up || requests.back().down != down)
                    requests.push_back({simk::now_us(), up, down});
                // A request raised and cleared between two samples leaves no entry.
                rt_thread_mdelay(10);
            }
        },
        4);
}

std::vector<int> CycleFixture::request_values(bool up_side, simk::Micros from) const {
    std::vector<int> out;
    for (const Requests &r : requests) {
        const int v = up_side ? r.up : r.down;
        if (r.t <= from) {
            out.assign(1, v);  // the value it had at from
        } else if (out.empty() || out.back() != v) {
            // An entry may stem from the other side's change, so an unchanged value is skipped.
            out.push_back(v);
        }
    }
    return out;
}

void CycleFixture::clean() {
    shell("ctr_clear", 60);
    EXPECT_EQ(device_status.clear_status, 0) << "the cleaning pass did not complete";
}

std::vector<simk::Micros> CycleFixture::rises(int pin, simk::Micros from, simk::Micros to) const {
    std::vector<simk::Micros> out;
    for (auto [t, lv] : edges(pin, from))
        if (lv == 1 && t < to) out.push_back(t);
    return out;
}

void CycleFixture::fuse_text(const char *text) {
    // Clearing the whole field first keeps the last byte 0, so a text that is too long is cut but
    // still terminated.
    std::memset(device_status.fuse_voltage, 0, sizeof device_status.fuse_voltage);
    std::strncpy(device_status.fuse_voltage, text, sizeof device_status.fuse_voltage - 1);
}

std::vector<HatchRun> CycleFixture::runs(int a, int b, simk::Micros from) const {
    // Merge the two pins' edges into one timeline of (a, b) states.
    std::map<simk::Micros, std::pair<int, int>> changes;
    // Stored as level plus one, so 0 means this pin had no edge at that instant and keeps its
    // level.
    for (auto [t, lv] : edges(a, from)) changes[t].first = lv + 1;
    for (auto [t, lv] : edges(b, from)) changes[t].second = lv + 1;
    int la = 0, lb = 0;  // a run starts with an edge after from
    std::vector<HatchRun> out;
    HatchRun cur;
    bool driving = false;
    for (auto [t, ab] : changes) {
        if (ab.first) la = ab.first - 1;
        if (ab.second) lb = ab.second - 1;
        if (la != lb) {
            // A reversal without a brake starts the run anew, and the part before it is not
            // reported.
            if (!driving || cur.open != (la == 1)) {
                cur.start = t;
                cur.open = la == 1;
                driving = true;
            }
        } else if (la == 1 && driving) {
            // Only both pins high end a run; both low leave it going. With a high at 5 s and b
            // joining at 25 s, the result is an opening run of 20 s. A run not yet braked is left
            // out.
            cur.stop = t;
            out.push_back(cur);
            driving = false;
        }
    }
    return out;
}

}  // namespace cycles
