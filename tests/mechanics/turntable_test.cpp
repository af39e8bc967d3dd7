// Turntable positioning and homing, the translation run and the tape advance:
// switch searches against the plant, their budgets and event messages.
#include <gtest/gtest.h>

#include <ostream>

#include "control.h"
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

}  // namespace
}  // namespace mech
