// The cleaning brush pass and the vibration motor: phases, step guard,
// supply and current checks against the plant.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "mechanics.h"
#include "device_status.h"
#include "machine.h"

namespace mech {
namespace {

class Cleaning : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        fit({"brush"});
        device_status.clear_status = 1;  // a pass is due
        strcpy(device_status.power, "400");
    }
    int run(int limit, double *seconds) {
        int result = -1;
        *seconds = blocked_s([&] { result = ctr_clear(limit); });
        return result;
    }
    bool brush_driven() const { return simhw::pwm_state(8, 2).enabled || simhw::pwm_state(8, 3).enabled; }
    int errors_printed(const char *text) const {
        int n = 0;
        for (size_t at = output(1).find(text); at != std::string::npos; at = output(1).find(text, at + 1)) ++n;
        return n;
    }
};

// From the middle: towards switch 1 (2.7 s of travel) and a 2 s pause,
// phase 2 finds switch 1 on at once (another 2 s), across to switch 2
// (5.4 s), 2 s, and 2 s before the brush is released.
TEST_F(Cleaning, APassGoesFromSwitch1ToSwitch2) {
    double s;
    EXPECT_EQ(run(400, &s), 1);
    EXPECT_NEAR(s, 0.1 + 2.7 + 2 + 2 + 5.4 + 2 + 2, 0.15);
    EXPECT_GE(plant().brush_position(), 0.95);
    EXPECT_EQ(device_status.clear_status, 0);
    EXPECT_FALSE(brush_driven());
    auto sc = screen();
    ASSERT_GE(sc.size(), 2u);
    EXPECT_EQ(sc[sc.size() - 2], "cangWei.rotateFlag.val=0");
    EXPECT_EQ(sc.back(), "sysTest.switchClear.val=0");
    EXPECT_EQ(errors_printed("Clear Motor ERR"), 0);
}

struct RefusedCase {
    const char *name;
    int limit;
    double supply_v;
};
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }
class Refused : public Cleaning, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, WithoutMovingOrClearingTheDuePass) {
    set(R"({"plant":{"supply_v":)" + std::to_string(GetParam().supply_v) + "}}");
    double s;
    EXPECT_EQ(run(GetParam().limit, &s), 0);
    EXPECT_LT(s, 0.01);
    EXPECT_DOUBLE_EQ(plant().brush_position(), 0.5);
    EXPECT_EQ(device_status.clear_status, 1);
    EXPECT_TRUE(screen().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Refused,
                         ::testing::Values(RefusedCase{"zero_budget", 0, 24}, RefusedCase{"supply_below_12V", 400, 11.9}),
                         [](const auto &info) { return std::string(info.param.name); });

// Both switches on at the end (here: stuck) is no pass: the due pass stays
// due. Only the pauses after the switch checks run.
TEST_F(Cleaning, BothSwitchesOnAtTheEndIsNoPass) {
    set(R"({"plant":{"switches":{"PC13":"closed","PB9":"closed"}}})");
    double s;
    EXPECT_EQ(run(400, &s), 0);
    EXPECT_NEAR(s, 0.1 + 2 + 2, 0.05);
    EXPECT_EQ(device_status.clear_status, 1);
    EXPECT_EQ(errors_printed("Clear Motor Limit Not Access"), 0);
    device_status.version_type = 41;
    EXPECT_EQ(run(400, &s), 0);
    EXPECT_EQ(errors_printed("Clear Motor Limit Not Access:400"), 1);
}

// The guard ends a phase whose budget is spent or whose current is too
// high; with the supply present the pass goes on with its next phase.
struct GuardCase {
    const char *name;
    int limit;
    const char *power;
    const char *stuck;
    int errors;
    const char *error_text;
};
void PrintTo(const GuardCase &c, std::ostream *os) { *os << c.name; }
class Guard : public Cleaning, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(Guard, EndsEachPhase) {
    const GuardCase &c = GetParam();
    strcpy(device_status.power, c.power);
    if (c.stuck[0]) set(std::string(R"({"plant":{"stuck":[")") + c.stuck + R"("]}})");
    double s;
    run(c.limit, &s);
    EXPECT_EQ(errors_printed(c.error_text), c.errors);
    EXPECT_FALSE(brush_driven());
}

INSTANTIATE_TEST_SUITE_P(Table, Guard,
                         ::testing::Values(GuardCase{"brush_that_does_not_move", 20, "400", "brush", 3,
                                                     "Clear Motor ERR:400"},
                                           GuardCase{"overload", 400, "2001", "", 3, "Clear Motor ERR:2001"},
                                           GuardCase{"at_the_current_limit", 400, "2000", "", 0, "Clear Motor ERR"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A supply that fails during the pass aborts it: the brush stops, the screen
// switches are reset and the due pass is dropped.
TEST_F(Cleaning, ASupplyFailureAbortsThePass) {
    spawn("supply_drop", [this] {
        rt_thread_mdelay(8000);  // during the run to switch 2
        set(R"({"plant":{"supply_v":11}})");
    }, 14);
    double s;
    EXPECT_EQ(run(400, &s), 0);
    EXPECT_NEAR(s, 8.0, 0.1);
    EXPECT_FALSE(brush_driven());
    EXPECT_EQ(device_status.clear_status, 0);
    EXPECT_EQ(screen().back(), "sysTest.switchClear.val=0");
    EXPECT_EQ(errors_printed("Clear Motor ERR"), 1);
}

TEST_F(Cleaning, ConsoleCommand) {
    EXPECT_EQ(shell("ctr_clear 0"), "");
    EXPECT_DOUBLE_EQ(plant().brush_position(), 0.5);
    shell("ctr_clear", 30);
    EXPECT_EQ(device_status.clear_status, 0);
    EXPECT_GE(plant().brush_position(), 0.95);
}

// ---- vibration ----

class Vibration : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        fit({"vibration"});
        device_status.shake_ws = 1;
    }
    // How long PB2 was high from the start of the last call, in s.
    double high_s() {
        auto e = edges(PB2, started);
        if (e.empty() || e[0].second != 1) return 0;
        return e.size() > 1 ? static_cast<double>(e[1].first - e[0].first) / 1e6 : -1;
    }
};

struct ShakeCase {
    const char *name;
    int dtype, v, shake_ws, seconds;
    double high_s;
    bool drop;
};
void PrintTo(const ShakeCase &c, std::ostream *os) { *os << c.name; }
class ShakeCases : public Vibration, public ::testing::WithParamInterface<ShakeCase> {};

TEST_P(ShakeCases, VibratesForTheFlowTypesUnit) {
    const ShakeCase &c = GetParam();
    device_status.dtype = static_cast<uint8_t>(c.dtype);
    device_status.shake_ws = static_cast<uint8_t>(c.shake_ws);
    int result = -1;
    blocked_s([&] { result = ctr_shake(c.v, c.seconds); });
    EXPECT_EQ(result, c.v);
    // Flow type 3 logs the current at every 100 ms step: about 5 ms of
    // console time each.
    EXPECT_NEAR(high_s(), c.high_s, c.dtype == 3 ? 0.16 : 0.01);
    EXPECT_EQ(level(PB2), 0);
    auto texts = dtu_texts();
    EXPECT_EQ(!texts.empty() && texts[0] == "drop", c.drop);
    auto sc = screen();
    std::vector<std::string> expected = {"cangWei.switchShake.val=0"};
    if (c.dtype == 7) expected.push_back("sysTest.switchDrop.val=0");
    EXPECT_EQ(sc, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShakeCases,
    ::testing::Values(ShakeCase{"door_cycle_units_of_100ms", 3, 1, 1, 30, 3.0, false},
                      ShakeCase{"drip_units_of_1s", 7, 1, 1, 30, 30.0, true},
                      ShakeCase{"drip_without_duration", 7, 1, 1, 0, 0.0, false},
                      ShakeCase{"other_flow_type_no_wait", 5, 1, 1, 30, 0.0, false},
                      ShakeCase{"vibration_disabled", 3, 1, 0, 30, 0.0, false},
                      ShakeCase{"not_a_start", 3, 2, 1, 30, 0.0, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct CurrentCase {
    const char *name;
    bool dead;
    uint8_t work_status, clear_status;
    bool warned;
};
void PrintTo(const CurrentCase &c, std::ostream *os) { *os << c.name; }
class CurrentCheck : public Vibration, public ::testing::WithParamInterface<CurrentCase> {};

// A motor that draws no more than at standby is reported once, 2 s before
// the end of the vibration, inside a window without a due cleaning pass.
TEST_P(CurrentCheck, ReportsAMotorThatDrawsNothing) {
    const CurrentCase &c = GetParam();
    if (c.dead) set(R"({"plant":{"dead":["vibration"]}})");
    device_status.dtype = 3;
    device_status.work_status = c.work_status;
    device_status.clear_status = c.clear_status;
    feed_current();
    run_for_ms(300);
    blocked_s([] { ctr_shake(1, 50); });
    auto w = warnings();
    if (!c.warned) {
        EXPECT_TRUE(w.empty());
        return;
    }
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], (Warn{"电流不足", "震动电机", 0}));
    EXPECT_NEAR(static_cast<double>(w[0].t - started) / 1e6, 3.0, 0.16);
}

INSTANTIATE_TEST_SUITE_P(Table, CurrentCheck,
                         ::testing::Values(CurrentCase{"motor_without_current", true, 1, 0, true},
                                           CurrentCase{"motor_drawing", false, 1, 0, false},
                                           CurrentCase{"outside_a_window", true, 0, 0, false},
                                           CurrentCase{"cleaning_due", true, 1, 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mech
