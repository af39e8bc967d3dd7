// The focus and test-motion thread on a quiet board with the slide thread,
// the DTU line and its camera: hatch runs in passes, the test photo, the
// autofocus on degenerate sharpness sources, the one-key test, coating and
// the daily DTU power cycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "actuators.h"
#include "motion.h"
#include "slide.h"
#include "device_status.h"
#include "hmi.h"
#include "machine.h"
#include "rt_clock.h"

namespace mech {
namespace {

TEST(FindMaxIndex, EarliestAmongNearEqualValues) {
    struct Case {
        std::vector<double> v;
        int best;
    } cases[] = {
        {{10.0, 10.0005, 9.9}, 0},  // does not beat the first by more than 0.001
        {{1, 2, 3}, 2},
        {{5, 5, 5, 5}, 0},
        {{1, 1.0011}, 1},
        {{1, 1.001}, 0},
        {{-3, -1, -2}, 1},
        {{0, 0, 0.002, 0.0025}, 2},
        {{7}, 0},
    };
    for (Case &c : cases) EXPECT_EQ(findMaxIndex(c.v.data(), static_cast<int>(c.v.size())), c.best);
}

class Motion : public Machine {
protected:
    bool with_dtu() const override { return true; }
    void SetUp() override {
        Machine::SetUp();
        fit({"slide", "hatch_upper", "hatch_lower", "carriage"});
        ASSERT_TRUE(call([] {
            slidelock();  // the stage at rest, all selects on
            slide_Fresh();
        }));
        spawn("Ctr motor", [] { Ctr_Mortor_entry(nullptr); }, 18);
        run_for_ms(200);
        clear_output(4);
    }
    // The Y moves as the stage made them: each move deselects X (PC9 low)
    // until the stage is locked again; its steps are low pulses on PB15
    // (towards the origin, "1:n") or PC6 (away, "0:n").
    std::vector<std::string> y_moves() const {
        std::vector<std::string> moves;
        auto x = edges(PC9, 0);
        auto towards = low_pulses(PB15, 0), away = low_pulses(PC6, 0);
        for (size_t i = 0; i + 1 < x.size(); ++i) {
            if (x[i].second != 0 || x[i + 1].second != 1) continue;
            auto in = [&](const std::vector<std::pair<simk::Micros, simk::Micros>> &p) {
                int n = 0;
                for (auto [t, w] : p) n += t >= x[i].first && t < x[i + 1].first;
                return n;
            };
            int t = in(towards), a = in(away);
            moves.push_back(t ? "1:" + std::to_string(t) : "0:" + std::to_string(a));
        }
        return moves;
    }
};

// Without any change of the sharpness both scans find index 0; the coarse
// return runs its 50 steps back, the back-off moves 10 fine steps away
// again, and each climb step is undone.
TEST_F(Motion, ConstantSharpnessEndsWhereTheFineScanBegan) {
    device_status.focus_value = 500;
    device_status.autotakepic = 1;
    ASSERT_TRUE(run_until([] { return device_status.autotakepic == 0; }, 900, 100));
    ASSERT_FALSE(warnings().empty());
    EXPECT_EQ(warnings().back(), (Warn{"500.000000", "takephoto_done", 0}));
    // Home from 3000, out to 6000, then the scans.
    std::vector<std::string> expected = {"1:3000", "0:6000"};
    for (int i = 0; i < 50; ++i) expected.push_back("0:25");
    for (int i = 0; i < 50; ++i) expected.push_back("1:25");
    for (int i = 0; i < 10; ++i) expected.push_back("1:5");
    for (int i = 0; i < 10; ++i) expected.push_back("0:5");
    for (const char *m : {"0:5", "1:5", "1:5", "0:5"}) expected.push_back(m);
    EXPECT_EQ(::testing::PrintToString(y_moves()), ::testing::PrintToString(expected));
    EXPECT_EQ(plant().axis('y'), 6000);
    bool fine_logged = false;
    for (const std::string &l : log_lines()) fine_logged |= l.find("细对焦最大索引是:0") != std::string::npos;
    EXPECT_TRUE(fine_logged);
    EXPECT_EQ(level(PB11), 0);  // the cooler output, on during the focus, off again
}

// No report at all: every sample is 0.0, the climb is skipped and the
// report carries a zero with six decimals.
TEST_F(Motion, NoSharpnessReportsSkipTheClimb) {
    device_status.focus_value = 0;
    device_status.autotakepic = 1;
    ASSERT_TRUE(run_until([] { return device_status.autotakepic == 0; }, 900, 100));
    EXPECT_EQ(warnings().back(), (Warn{"0.000000", "takephoto_done", 0}));
    EXPECT_EQ(y_moves().size(), 2u + 50 + 50 + 10 + 10);
    EXPECT_EQ(plant().axis('y'), 6000);
}

// With the camera reporting from the focus curve the stage ends near the
// peak.
TEST_F(Motion, TheCameraCurveLeadsToThePeak) {
    set(R"({"plant":{"focus_peak_y":6480,"focus_width":400,"focus_noise":5},"uart2":{"focus_stream":true}})");
    device_status.autotakepic = 1;
    ASSERT_TRUE(run_until([] { return device_status.autotakepic == 0; }, 900, 100));
    EXPECT_LE(std::abs(plant().axis('y') - 6480), 15);
    double reported = atof(warnings().back().status.c_str());
    EXPECT_GT(reported, 0.98 * 1000);
}

// Hatch runs last 200 passes; a run cut short leaves its counter part-used
// and the next run of that kind lasts only the remainder.
TEST_F(Motion, AHatchRunCutShortLeavesTheRemainder) {
    simk::Micros t0 = simk::now_us();
    device_status.ctr_up_motor = 1;
    ASSERT_TRUE(run_until([&] { return edges(PC5, t0).size() >= 1; }, 2));
    run_for(5.0);  // about 50 passes
    device_status.ctr_up_motor = 0;
    run_for(1);
    simk::Micros t1 = simk::now_us();
    device_status.ctr_up_motor = 1;
    ASSERT_TRUE(run_until([] { return device_status.ctr_up_motor == 0; }, 60));
    simk::Micros braked = 0;  // B rises when the run stops (both sides high)
    for (auto [t, lv] : edges(PC4, t1))
        if (lv == 1 && !braked) braked = t;
    double run_s = static_cast<double>(braked - t1) / 1e6;
    EXPECT_NEAR(run_s, 15.0, 0.6);
    // A fresh run: the full 200 passes.
    run_for(2);  // past the stop's second
    simk::Micros t2 = simk::now_us();
    device_status.ctr_up_motor = 1;
    ASSERT_TRUE(run_until([] { return device_status.ctr_up_motor == 0; }, 60));
    simk::Micros stopped = 0;
    for (auto [t, lv] : edges(PC4, t2))
        if (lv == 1 && !stopped) stopped = t;
    EXPECT_NEAR(static_cast<double>(stopped - t2) / 1e6, 20.0, 0.8);
}

struct PhotoCase {
    const char *name;
    uint8_t version_type;
    int photo_pass, last_pass;
};
void PrintTo(const PhotoCase &c, std::ostream *os) { *os << c.name; }
class TestPhoto : public Motion, public ::testing::WithParamInterface<PhotoCase> {};

// Counted in passes: the fill light is switched on in every pass of the
// test, so its screen switch counts them.
TEST_P(TestPhoto, PhotoAndEndOnTheirPasses) {
    const PhotoCase &c = GetParam();
    device_status.version_type = c.version_type;
    device_status.photo_ws = 1;
    ASSERT_TRUE(run_until([] { return device_status.photo_ws == 0; }, 200, 10));
    auto sc = screen();
    int passes = 0, photo_at = -1;
    size_t last = 0;
    for (size_t i = 0; i < sc.size(); ++i) {
        if (sc[i] == "sysTest.switchFill.val=1") {
            ++passes;
            last = i;
        }
    }
    for (const test::LineChunk &ch : chunks(2))
        if (ch.from_firmware && ch.bytes == "takephoto.mp3") photo_at = 0;
    EXPECT_EQ(passes, c.last_pass);
    ASSERT_EQ(photo_at, 0);
    std::vector<std::string> tail(sc.begin() + static_cast<long>(last) + 1, sc.end());
    std::vector<std::string> end = {"sysTest.switchPhoto.val=0", "sysTest.switchFill.val=0",
                                    "sysTest.switchPhoto.val=0", "sysTest.switchFill.val=0"};
    EXPECT_EQ(tail, end);
    EXPECT_EQ(level(PA15), 0);
    EXPECT_EQ(edges(PA11, 0).size(), 2u);  // one trigger pulse
    // The photo came at its pass: count the fill writes before the sound.
    int before = 0;
    simk::Micros sound = 0;
    for (const test::LineChunk &ch : chunks(2))
        if (ch.from_firmware && ch.bytes == "takephoto.mp3") sound = ch.t0;
    for (const test::LineChunk &ch : chunks(4))
        if (ch.from_firmware && ch.t0 <= sound && ch.bytes.rfind("sysTest.switchFill.val=1", 0) == 0) ++before;
    EXPECT_EQ(before, c.photo_pass);
}

INSTANTIATE_TEST_SUITE_P(Table, TestPhoto,
                         ::testing::Values(PhotoCase{"variant_7", 7, 151, 350},
                                           PhotoCase{"variant_48", 48, 601, 900}),
                         [](const auto &info) { return std::string(info.param.name); });

// The one-key test: the cooler output for 5 s, the translation run, then
// the autofocus in the next pass.
TEST_F(Motion, OneKeyTestRunsTranslationThenAutofocus) {
    device_status.focus_value = 300;
    simk::Micros t0 = simk::now_us();
    device_status.auto_test_sw = 1;
    ASSERT_TRUE(run_until([] { return device_status.auto_test_sw == 0; }, 30, 10));
    auto cold = edges(PB11, t0);
    ASSERT_GE(cold.size(), 2u);
    EXPECT_NEAR(static_cast<double>(cold[1].first - cold[0].first) / 1e6, 5.0, 0.01);
    EXPECT_EQ(device_status.autotakepic, 1);
    ASSERT_TRUE(run_until([] { return device_status.autotakepic == 0; }, 900, 100));
    auto w = warnings();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], (Warn{"translate", "done", 0}));
    EXPECT_EQ(w.back(), (Warn{"300.000000", "takephoto_done", 0}));
}

TEST_F(Motion, CoatingAndLightTestAreServed) {
    set(R"({"plant":{"light":3000}})");
    device_status.fsl_sw = 1;
    device_status.sun_test = 1;
    ASSERT_TRUE(run_until([] { return device_status.fsl_sw == 0 && device_status.sun_test == 0; }, 60, 10));
    EXPECT_EQ(device_status.sun_status, 1);
    EXPECT_FALSE(simhw::pwm_state(3, 3).enabled);
}

// At 07:19:50 the DTU loses its supply for ten seconds, once.
TEST_F(Motion, DailyDtuPowerCycleOnce) {
    ASSERT_TRUE(call([] {
        ctr_RTU_DTU(1);
        set_date(2026, 6, 2);
        set_time(7, 19, 40);
    }));
    simk::Micros t0 = simk::now_us();
    run_for(60);
    auto e = edges(PB13, t0);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].second, 0);
    EXPECT_NEAR(static_cast<double>(e[0].first - t0) / 1e6, 10.0, 0.2);
    EXPECT_NEAR(static_cast<double>(e[1].first - e[0].first) / 1e6, 10.0, 0.01);
}

}  // namespace
}  // namespace mech
