// A slide move recorded as a value change dump, as a developer would record
// one to look at in a waveform viewer: the file is well formed and shows the
// waveform the board really drove.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "recorder.h"
#include "slide_stage.h"

namespace mech {
namespace {

// The dump read back: which identifier names which pin, and each pin's
// changes after the initial values.
struct Trace {
    std::string timescale;
    std::map<std::string, std::string> pin_ids;                                // "PB15" -> id
    std::map<std::string, std::vector<std::pair<simk::Micros, int>>> changes;  // by id
    bool defined = false, dumped = false;
    int stamps = 0;
    size_t bytes = 0;  // of the dump's text
};

// Fails the test on anything out of place.
Trace read_trace(const std::string &path) {
    Trace tr;
    std::string text;
    EXPECT_TRUE(sim::read_gzip_file(path, &text)) << path;
    tr.bytes = text.size();
    std::istringstream in(text);
    std::vector<std::string> scopes;
    bool in_dumpvars = false, have_t = false;
    simk::Micros t = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string w;
        words >> w;
        if (!tr.defined) {
            if (w == "$timescale") {
                std::string n, unit;
                words >> n >> unit;
                tr.timescale = n + " " + unit;
            } else if (w == "$scope") {
                std::string kind, name;
                words >> kind >> name;
                scopes.push_back(name);
            } else if (w == "$upscope") {
                EXPECT_FALSE(scopes.empty());
                if (!scopes.empty()) scopes.pop_back();
            } else if (w == "$var") {
                std::string type, width, id, name, end;
                words >> type >> width >> id >> name >> end;
                EXPECT_EQ(end, "$end") << line;
                if (!scopes.empty() && scopes.back() == "pins") {
                    EXPECT_EQ(type + " " + width, "wire 1") << line;
                    tr.pin_ids[name] = id;
                }
            } else if (w == "$enddefinitions") {
                EXPECT_TRUE(scopes.empty());
                tr.defined = true;
            } else {
                EXPECT_TRUE(w == "$version") << line;
            }
            continue;
        }
        if (w == "$dumpvars") {
            in_dumpvars = tr.dumped = true;
            continue;
        }
        if (w == "$end") {
            in_dumpvars = false;
            continue;
        }
        if (w[0] == '#') {
            simk::Micros nt = std::stoull(w.substr(1));
            EXPECT_TRUE(!have_t || nt > t) << "time goes back: " << nt << " after " << t;
            t = nt;
            have_t = true;
            ++tr.stamps;
            continue;
        }
        EXPECT_TRUE(have_t) << "a value before any time: " << line;
        if (w[0] == 'b') continue;  // the channels' numbers
        EXPECT_TRUE(w[0] == '0' || w[0] == '1') << line;
        if (!in_dumpvars) tr.changes[w.substr(1)].emplace_back(t, w[0] - '0');
    }
    return tr;
}

class SlideTrace : public SlideStage {
protected:
    void SetUp() override {
        SlideStage::SetUp();
        char pattern[] = "/tmp/slide_traceXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        SlideStage::TearDown();
    }
    std::string dir;
};

// Request 1, X 100 steps towards the origin at pulse_period 1, with the lamp
// tube switched off beforehand so that every select change shows.
TEST_F(SlideTrace, RecordedXMoveShowsTheStepsAndSelects) {
    ASSERT_TRUE(call([] { ctr_lamp(0, 1); }));
    std::string error;
    auto rec = sim::Recorder::open(dir, &error);
    ASSERT_TRUE(rec) << error;
    simk::Micros from = simk::now_us();
    post(1, [](Device_slide_typedef &p) {
        p.xdir = 1;
        p.xdis = 100;
    });
    ASSERT_TRUE(finish(10));
    rec.reset();

    Trace tr = read_trace(dir + "/pins.vcd.gz");
    EXPECT_LT(tr.bytes, 32u * 1024);
    ASSERT_TRUE(tr.defined);
    EXPECT_TRUE(tr.dumped);
    EXPECT_EQ(tr.timescale, "1 us");
    EXPECT_GT(tr.stamps, 200);

    // The dump has what the board drove, change for change.
    const std::pair<const char *, int> pins[] = {{"PB15", PB15}, {"PC6", PC6}, {"PC9", PC9},
                                                 {"PB10", PB10}, {"PB2", PB2}, {"PB14", PB14}};
    for (auto [name, pin] : pins) {
        ASSERT_TRUE(tr.pin_ids.count(name)) << name;
        EXPECT_EQ(tr.changes[tr.pin_ids[name]], edges(pin, from)) << name;
    }

    // 100 low pulses of 1 ms with 1 ms high between on PB15.
    const auto &step = tr.changes[tr.pin_ids["PB15"]];
    ASSERT_EQ(step.size(), 200u);
    for (size_t i = 0; i < step.size(); ++i) {
        EXPECT_EQ(step[i].second, i % 2 == 0 ? 0 : 1) << i;
        if (i > 0) {
            EXPECT_EQ(step[i].first - step[i - 1].first, 1000u) << i;
        }
    }
    EXPECT_TRUE(tr.changes[tr.pin_ids["PC6"]].empty());
    EXPECT_TRUE(tr.changes[tr.pin_ids["PB14"]].empty());

    // Selects: Z and Y off, X on, 300 ms apart; Z and Y on again after the
    // steps, 100 ms apart.
    const auto &z = tr.changes[tr.pin_ids["PB2"]], &y = tr.changes[tr.pin_ids["PB10"]],
               &x = tr.changes[tr.pin_ids["PC9"]];
    ASSERT_EQ(z.size(), 2u);
    ASSERT_EQ(y.size(), 2u);
    ASSERT_EQ(x.size(), 1u);
    auto gap_ms = [](simk::Micros a, simk::Micros b) { return static_cast<double>(b - a) / 1e3; };
    EXPECT_NEAR(gap_ms(z[0].first, y[0].first), 300, 3);
    EXPECT_NEAR(gap_ms(y[0].first, x[0].first), 300, 3);
    EXPECT_NEAR(gap_ms(x[0].first, step.front().first), 300, 3);
    EXPECT_NEAR(gap_ms(step.back().first + 1000, z[1].first), 100, 3);  // after the last high half
    EXPECT_NEAR(gap_ms(z[1].first, y[1].first), 100, 3);
    EXPECT_EQ(z[0].second, 0);
    EXPECT_EQ(y[0].second, 0);
    EXPECT_EQ(x[0].second, 1);
}

}  // namespace
}  // namespace mech
