// Turntable positioning and homing, the translation run and the tape advance:
// switch searches against the plant, their budgets and event messages.
#include <gtest/gtest.h>

#include <ostream>

#include "mechanics.h"
#include "device_status.h"
#include "easyflash.h"
#include "machine.h"

namespace mech {
namespace {

class Turntable : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        fit({"turntable"});
    }
};

struct TurnCase {
    const char *name;
    int v;
    uint8_t sta;
    const char *switches;  // plant "switches" object
    bool stuck;            // the table does not move
    double seconds;        // how long the call blocks (±0.5 s)
    double end_deg;        // where the table stops (-1: not checked)
    std::vector<Warn> warns;
};
void PrintTo(const TurnCase &c, std::ostream *os) { *os << c.name; }

class TurnCases : public Turntable, public ::testing::WithParamInterface<TurnCase> {};

// From 30 degrees at 36 degrees per second the table reaches the place where
// both switches are on (10 to 20 degrees) after 340 degrees.
TEST_P(TurnCases, SearchesMovesOnAndReports) {
    const TurnCase &c = GetParam();
    if (c.switches[0]) set(std::string(R"({"plant":{"switches":)") + c.switches + "}}");
    if (c.stuck) set(R"({"plant":{"stuck":["turntable"]}})");
    device_status.run_sta = 7;
    double s = blocked_s([&] { ctr_turn(c.v, c.sta); });
    EXPECT_NEAR(s, c.seconds, 0.3);
    if (c.end_deg >= 0) {
        EXPECT_NEAR(plant().turntable_deg(), c.end_deg, 0.4);
    }
    EXPECT_EQ(warnings(), c.warns);
    EXPECT_EQ(level(PB0), 0);
    EXPECT_EQ(level(PB1), 0);
    ASSERT_FALSE(dtu_texts().empty());
    EXPECT_EQ(dtu_texts()[0], "turn.mp3");
    ASSERT_FALSE(screen().empty());
    EXPECT_EQ(screen().back(), "cangWei.rotateFlag.val=0");
    uint8_t stored = 0;
    ASSERT_TRUE(call([&] { ef_get_env_blob("run_sta", &stored, 1, nullptr); }));
    if (c.sta) {
        EXPECT_EQ(device_status.run_sta, c.sta);
        EXPECT_EQ(stored, c.sta);
    } else {
        EXPECT_EQ(device_status.run_sta, 7);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TurnCases,
    ::testing::Values(
        // The search steps 3.6 degrees at a time, the moves off a switch 0.36.
        TurnCase{"home", 0, 0, "", false, 9.5 + 0.22, 20.2, {}},
        TurnCase{"one_position_on", 90, 0, "", false, 9.5 + 0.5, 30.2, {}},
        // Only the search; the station is stored.
        TurnCase{"search_only_with_station", 45, 3, "", false, 9.5, 12.1, {}},
        // The search spends its 100 s with switch 1 off: the second move
        // ends at once.
        TurnCase{"table_that_does_not_move", 0, 0, "", true, 100, 30, {{"未检测到限位", "转盘", 0}}},
        // Switch 1 never releases: 60 s of 10 ms steps.
        TurnCase{"switch1_stuck_closed", 0, 0, R"({"PC13":"closed"})", false, 9.45 + 60, -1,
                 {{"超时", "转盘复位", 0}}},
        TurnCase{"switch2_stuck_closed", 90, 0, R"({"PB9":"closed"})", false, 9.5 + 30, -1, {{"超时", "转盘", 0}}},
        TurnCase{"switch2_stuck_open", 0, 0, R"({"PB9":"open"})", false, 100 + 0, -1,
                 {{"未检测到限位", "转盘", 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- homing with the tape-reel drive ----

class Homing : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        fit({"reel"});
    }
    bool reel_running() const { return simhw::pwm_state(8, 2).enabled; }
};

// The reel reaches switch 1 after 19 s of run and leaves it 1 s later.
TEST_F(Homing, RunsOntoAndOffSwitch1) {
    double s = blocked_s([] { turnzp(); });
    EXPECT_NEAR(s, 20.0 + 1.0, 0.2);
    EXPECT_NEAR(plant().reel_run_ms(), 20000, 100);
    EXPECT_TRUE(warnings().empty());
    EXPECT_FALSE(reel_running());
    auto sc = screen();
    ASSERT_GE(sc.size(), 2u);
    EXPECT_EQ(sc[sc.size() - 2], "cangWei.rotateFlag.val=0");
    EXPECT_EQ(sc.back(), "sysTest.switchClear.val=0");
}

struct HomingFault {
    const char *name;
    const char *switch_level;
    const char *log;
    Warn warn;
};
void PrintTo(const HomingFault &c, std::ostream *os) { *os << c.name; }
class HomingFaults : public Homing, public ::testing::WithParamInterface<HomingFault> {};

// One budget of 600 steps of 50 ms for the whole homing: a switch that
// never changes is given up after 30 s, with one message, the drive off.
TEST_P(HomingFaults, GiveUpAfterThirtySeconds) {
    const HomingFault &c = GetParam();
    set(std::string(R"({"plant":{"switches":{"PC13":")") + c.switch_level + R"("}}})");
    double s = blocked_s([] { turnzp(); });
    EXPECT_NEAR(s, 30.0 + 1.0, 0.2);
    EXPECT_EQ(warnings(), std::vector<Warn>{c.warn});
    EXPECT_FALSE(reel_running());
    bool logged = false;
    for (const std::string &l : log_lines()) logged |= l.find(c.log) != std::string::npos && l.find("E/") != std::string::npos;
    EXPECT_TRUE(logged) << c.log;
    // The counter starts from 0 again: a second homing has its full budget.
    set(R"({"plant":{"switches":{"PC13":"ok"}}})");
    double again = blocked_s([] { turnzp(); });
    EXPECT_GT(again, 1.0);
    EXPECT_LT(again, 21.5);
    EXPECT_EQ(warnings().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HomingFaults,
    ::testing::Values(HomingFault{"switch_stuck_open", "open", "检测不到限位,电机强制停止",
                                  {"电流不足/限位超时", "转盘电机", 0}},
                      HomingFault{"switch_stuck_closed", "closed", "检测不到离开限位,电机或者限位开关异常,电机强制停止",
                                  {"检测不到离开限位,电机未启动或者限位开关故障", "转盘电机", 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- translation run (window-powered variant) ----

class Translation : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        fit({"carriage"});
    }
};

struct TranslationCase {
    const char *name;
    const char *limit;  // PB5 stuck "open", "closed", or "" (free)
    double seconds;
    std::vector<Warn> warns;
};
void PrintTo(const TranslationCase &c, std::ostream *os) { *os << c.name; }
class TranslationCases : public Translation, public ::testing::WithParamInterface<TranslationCase> {};

// The carriage reaches the limit after 2.2 s of run and passes it in 0.8 s.
// The two waits share one counter: 100 polls of 50 ms before the limit, up
// to 1000 counts in all while on it.
TEST_P(TranslationCases, RunsOverTheLimitWithinOneBudget) {
    const TranslationCase &c = GetParam();
    if (c.limit[0]) set(std::string(R"({"plant":{"switches":{"PB5":")") + c.limit + R"("}}})");
    double s = blocked_s([] { turnlimit(); });
    EXPECT_NEAR(s, c.seconds, 0.25);
    EXPECT_EQ(warnings(), c.warns);
    EXPECT_FALSE(simhw::pwm_state(3, 4).enabled);
    EXPECT_EQ(screen().back(), "cangWei.switchShake.val=0");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TranslationCases,
    ::testing::Values(
        TranslationCase{"free", "", 2.2 + 0.8 + 0.04, {{"translate", "done", 0}}},
        TranslationCase{"limit_never_reached", "open", 5.0 + 0.04, {{"translate", "limit timeout", 0}, {"translate", "done", 0}}},
        // Already on the limit: the first wait is skipped; 1000 counts of 5 ms.
        TranslationCase{"limit_never_released", "closed", 0.01 + 5.0,
                        {{"translate", "limit timeout", 0}, {"translate", "done", 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- tape advance ----

class TapeAdvance : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        fit({"reel", "hatch_upper", "vibration"});
    }
};

TEST_F(TapeAdvance, AdvancesOneSwitchPeriodUnderTheOpenHatch) {
    double s = blocked_s([] { ctr_JD_Clear(1); });
    // Hatch stop 1 s, 19 s to the switch, 1 s over it, hatch stop 1 s.
    EXPECT_NEAR(s, 22.0, 0.2);
    EXPECT_NEAR(plant().reel_run_ms(), 20000, 100);
    // Heating and vibration during the advance, all off afterwards.
    auto heat = edges(PB12, started);
    ASSERT_EQ(heat.size(), 2u);
    EXPECT_NEAR(static_cast<double>(heat[0].first - started) / 1e6, 1.0, 0.05);
    EXPECT_EQ(heat[1].second, 0);
    EXPECT_FALSE(simhw::pwm_state(3, 4).enabled);
    EXPECT_FALSE(simhw::pwm_state(8, 2).enabled);
    // The upper bridge ends braked (both sides high).
    EXPECT_EQ(level(PC5), 1);
    EXPECT_EQ(level(PC4), 1);
    EXPECT_GT(plant().hatch_open(true), 0.0);
}

TEST_F(TapeAdvance, AReelThatDoesNotTurnIsGivenUpAfterFiftySeconds) {
    set(R"({"plant":{"stuck":["reel"]}})");
    double s = blocked_s([] { ctr_JD_Clear(0); });
    EXPECT_NEAR(s, 1.0 + 50.0 + 1.0, 0.2);
    EXPECT_TRUE(edges(PB12, started).empty() || edges(PB12, started).back().second == 0);
    EXPECT_FALSE(simhw::pwm_state(8, 2).enabled);
}

// ---- swing ----

TEST_F(Machine, SwingGoesEachWayOnce) {
    double s = blocked_s([] { ctr_turnv5(); });
    EXPECT_NEAR(s, 1.2, 0.01);
    auto a = edges(PC7, started), b = edges(PC8, started);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0].second, 1);
    EXPECT_EQ(a[1].first - a[0].first, 300000u);
    EXPECT_EQ(b[0].first - a[1].first, 300000u);
    EXPECT_EQ(b[1].first - b[0].first, 300000u);
}

}  // namespace
}  // namespace mech
