// The reset step of the work loop, alone on the plant with the motion thread
// serving its hatch requests: per flow type and variant, on under-voltage and
// with an alarm. Whatever stops it early, it leaves no fan running, and it
// closes the hatches whenever their motors have a supply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "actuators.h"
#include "motion.h"
#include "work_loop.h"
#include "cycle_fixture.h"
#include "hmi.h"

namespace cycles {
namespace {

using namespace mech;

// kNoMotorSupply: the hatch motors cannot run (nothing behind the fuse, or a
// supply below the power check's cut); kLowBattery: the battery flag alone.
enum class Ends { kShort, kNoMotorSupply, kLowBattery, kAlarm, kWhole };

struct ResetCase {
    const char *name;
    uint8_t dtype, variant;
    uint8_t bat, rain;
    const char *fuse;
    Ends ends;
    bool cleaning_due;  // clear_status set
    bool homes;         // turntable homing at the end
    double supply_v = 24;
};

std::ostream &operator<<(std::ostream &os, const ResetCase &c) { return os << c.name; }

const ResetCase kCases[] = {
    {"Variant4", 3, 4, 0, 0, "24.00", Ends::kWhole, true, false},
    {"Variant41", 3, 41, 0, 0, "24.00", Ends::kWhole, true, false},
    {"Variant1HomesTheTurntable", 3, 1, 0, 0, "24.00", Ends::kWhole, false, true},
    {"Variant5", 3, 5, 0, 0, "24.00", Ends::kWhole, false, false},
    {"Variant7Short", 3, 7, 0, 0, "24.00", Ends::kShort, false, false},
    {"Variant6Short", 3, 6, 0, 0, "24.00", Ends::kShort, false, false},
    {"FlowType7", 7, 7, 0, 0, "24.00", Ends::kShort, false, false},
    {"FlowType7Variant4", 7, 4, 0, 0, "24.00", Ends::kWhole, true, false},
    {"BatteryLow", 3, 4, 1, 0, "24.00", Ends::kLowBattery, false, false},
    {"BatteryLowVariant1", 3, 1, 1, 0, "24.00", Ends::kLowBattery, false, false},
    {"FuseZero", 3, 4, 0, 0, "0.00", Ends::kNoMotorSupply, false, false},
    {"FuseNegative", 3, 4, 0, 0, "-0.50", Ends::kNoMotorSupply, false, false},
    {"FuseNotYetMeasured", 3, 4, 0, 0, "", Ends::kNoMotorSupply, false, false},
    {"BatteryLowFuseZero", 3, 4, 1, 0, "0.00", Ends::kNoMotorSupply, false, false},
    {"SupplyBelowTheMotorCut", 3, 4, 1, 0, "24.00", Ends::kNoMotorSupply, false, false, 11.5},
    {"FuseJustAboveZero", 3, 4, 0, 0, "0.01", Ends::kWhole, true, false},
    {"Rain", 3, 4, 0, 1, "24.00", Ends::kAlarm, false, false},
};

constexpr int kLamp1 = PC9, kExhaust = PB10, kIntake = PB11, kHeater = PB12, kFill = PA15;

// A quiet board (no work loop) with the motion thread, as the reset step
// needs it for its hatch runs.
class ResetStep : public CycleFixture, public ::testing::WithParamInterface<ResetCase> {
protected:
    bool whole_firmware() const override { return false; }
    void SetUp() override {
        Machine::SetUp();
        fit({"hatch_upper", "hatch_lower", "reel"});
        spawn(
            "Ctr motor", [] { Ctr_Mortor_entry(nullptr); }, 18);
        run_for(1);
    }
};

TEST_P(ResetStep, EndsAsItsFlowTypeVariantAndAlarmsSay) {
    const ResetCase &c = GetParam();
    Device_Status_typedef &d = device_status;
    d.dtype = c.dtype;
    d.version_type = c.variant;
    d.bat_status = c.bat;
    d.rain_status = c.rain;
    d.work_done = 0;
    d.clear_status = 0;
    fuse_text(c.fuse);
    set(R"({"plant":{"supply_v":)" + std::to_string(c.supply_v) + "}}");
    const double reel0 = plant().reel_run_ms();
    // Everything the step switches is the other way before it.
    const int heater_before = c.dtype == 7 ? 0 : 1;
    const double took = blocked_s([heater_before] {
        ctr_lamp(1, 1);
        ctr_Fan_PUT(1);
        ctr_Fan_IN(1);
        ctr_Heat(heater_before);
        ctr_led(1);
        ResetInit();
    });
    ASSERT_GE(took, 0) << "the reset step did not end";
    const simk::Micros from = started;
    const std::vector<HatchRun> up = upper(from), down = lower(from);
    const std::vector<std::string> warned = texts(kConsole, "[W/control]", from);

    EXPECT_EQ(level(kFill), 0);
    // Flow type 7 first leaves the heater output on and the cooler off; in
    // every other flow the heater is off at rest.
    EXPECT_EQ(level(kHeater), c.dtype == 7 && c.ends == Ends::kShort ? 1 : 0);
    // The last-window marker belongs to the window schedule.
    EXPECT_EQ(d.work_done, 0);
    if (c.ends == Ends::kShort) {
        EXPECT_LT(took, 0.1);
        EXPECT_TRUE(up.empty());
        EXPECT_TRUE(down.empty());
        if (c.dtype == 7) {
            // Stepper off (which also puts out lamp 1 and PB10), cooler off
            // (the intake fan's output).
            EXPECT_EQ(level(kLamp1), 0);
            EXPECT_EQ(level(kExhaust), 0);
            EXPECT_EQ(level(kIntake), 0);
        } else {
            EXPECT_EQ(level(kLamp1), 1);
            EXPECT_EQ(level(kExhaust), 1);
        }
        EXPECT_TRUE(warned.empty());
        return;
    }
    EXPECT_EQ(level(kLamp1), 0);
    EXPECT_EQ(level(kExhaust), 0);
    EXPECT_EQ(level(kIntake), 0);
    EXPECT_EQ(d.clear_status, c.ends == Ends::kWhole && c.cleaning_due ? 1 : 0);
    const bool low = c.ends == Ends::kNoMotorSupply || c.ends == Ends::kLowBattery;
    if (low) {
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_TRUE(warned[0].ends_with(" 欠压!\x1b[0m\n")) << warned[0];
    }
    if (c.ends == Ends::kNoMotorSupply) {
        EXPECT_LT(took, 0.1);
        EXPECT_TRUE(up.empty());
        EXPECT_TRUE(down.empty());
        return;
    }
    // Both hatches closed; the step waits for the lower one.
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_FALSE(up[0].open);
    EXPECT_FALSE(down[0].open);
    EXPECT_GE(down[0].seconds(), 19.9);
    EXPECT_LE(down[0].seconds(), 22.5);
    EXPECT_NEAR(secs(down[0].start, up[0].start), 0, 0.01);
    EXPECT_DOUBLE_EQ(plant().hatch_open(true), 0.0);
    EXPECT_DOUBLE_EQ(plant().hatch_open(false), 0.0);
    const double hatch_s = secs(from, down[0].stop);
    EXPECT_GE(count(kConsole, "关闭下仓门....", from), static_cast<int>(9 * down[0].seconds()));
    if (c.ends != Ends::kWhole) {
        // Nothing after the hatches: no turntable homing, no closing second.
        if (c.ends == Ends::kAlarm) {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_TRUE(warned[0].ends_with(" 异常退出!!!\n\x1b[0m\n")) << warned[0];
        }
        EXPECT_DOUBLE_EQ(plant().reel_run_ms(), reel0);
        EXPECT_NEAR(took, hatch_s, 0.2);
        return;
    }
    EXPECT_TRUE(warned.empty());
    if (c.homes) {
        // The tape-reel drive turns the turntable onto switch 1 and off it.
        EXPECT_GT(plant().reel_run_ms() - reel0, 1000);
        EXPECT_NE(first(kScreen, "cangWei.rotateFlag.val=0", from + static_cast<simk::Micros>(hatch_s * 1e6)), kNever);
        EXPECT_GT(took, hatch_s + 1.0 + 1.0);
    } else {
        EXPECT_DOUBLE_EQ(plant().reel_run_ms(), reel0);
        EXPECT_NEAR(took, hatch_s + 1.0, 0.2);  // and the closing second
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetStep, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cycles
