// The photo-only cycle (variant 6) and the window-powered cycle's standby, its
// ordinary window ends and its giving way to "poweroff" or another flow type,
// on the whole firmware with the plant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cycle_fixture.h"

namespace cycles {
namespace {

using namespace mech;

constexpr int kSuction = PB2, kCamera = PC9, kFill = PA15, kFill2 = PB11, kTrigger = PA11, kHeater = PB12,
              kRouter = PA8;

// One stretch of time a PWM channel was enabled.
struct PwmSpan {
    simk::Micros on = 0, off = 0;
    double seconds() const { return (static_cast<double>(off) - static_cast<double>(on)) / 1e6; }
};

class PhotoCycle : public CycleFixture {
protected:
    void SetUp() override {
        CycleFixture::SetUp();
        Device_Status_typedef &d = device_status;
        d.version_type = 6;  // before the reset step of the start
        d.dattim = 1;
        d.shake_sec = 5;
        fit({"hatch_upper", "hatch_lower", "reel", "vibration"});
        pwm_tap_ = simhw::add_pwm_monitor([this](int timer, int channel, const simhw::PwmChannel &s, simk::Micros t) {
            std::vector<PwmSpan> &spans = timer == 8 && channel == 2   ? reel_
                                          : timer == 3 && channel == 4 ? shake_
                                                                       : other_;
            if (s.enabled && (spans.empty() || spans.back().off != 0)) spans.push_back({t, 0});
            if (!s.enabled && !spans.empty() && spans.back().off == 0) spans.back().off = t;
        });
    }
    void TearDown() override {
        simhw::remove_observer(pwm_tap_);
        CycleFixture::TearDown();
    }
    std::vector<PwmSpan> reel_, shake_, other_;  // tape reel (pwm8 ch2), vibration (pwm3 ch4)

private:
    simhw::ObserverId pwm_tap_ = 0;
};

TEST_F(PhotoCycle, SuctionAndCameraThenTapeRunPhotoTapeRunWithVibrationAndTheVibrationMotor) {
    Device_Status_typedef &d = device_status;
    const simk::Micros booted_at = simk::now_us();
    run_for(30);
    // The short reset step of the start: no hatch moves, nothing marked.
    EXPECT_TRUE(upper(booted_at).empty());
    EXPECT_TRUE(lower(booted_at).empty());
    EXPECT_EQ(d.clear_status, 0);
    EXPECT_EQ(d.work_done, 0);
    EXPECT_GT(count(kConsole, "不在工作时间,未工作!!!", booted_at), 20);

    run_to_clock(9, 6);
    std::vector<simk::Micros> suction = rises(kSuction, booted_at), camera = rises(kCamera, booted_at);
    ASSERT_GE(suction.size(), 2u);
    ASSERT_GE(camera.size(), 2u);
    const simk::Micros start = suction[0];
    EXPECT_NEAR(static_cast<double>(day_s(start)), 9 * kHour, 1.5);
    EXPECT_NEAR(secs(start, camera[0]), 0, 0.01);

    // dattim minutes of suction, one line a second.
    std::vector<std::string> waiting = texts(kConsole, "收集中,等待开始拍照:", start, suction[1]);
    ASSERT_EQ(waiting.size(), 60u);
    EXPECT_TRUE(waiting.front().ends_with(" 收集中,等待开始拍照:59\x1b[0m\n")) << waiting.front();
    EXPECT_TRUE(waiting.back().ends_with(" 收集中,等待开始拍照:0\x1b[0m\n")) << waiting.back();
    const simk::Micros counted = first(kConsole, "收集中,等待开始拍照:0", start);
    EXPECT_NEAR(secs(start, counted), 60.0, 0.5);

    // Tape run without vibration, then the photo.
    const simk::Micros cue = first(kDtu, "takephoto.mp3", start);
    ASSERT_NE(cue, kNever);
    ASSERT_GE(reel_.size(), 2u);
    EXPECT_GT(reel_[0].on, counted);
    EXPECT_LT(reel_[0].off, cue);
    EXPECT_GT(reel_[0].seconds(), 1.0);
    for (const PwmSpan &s : shake_)
        EXPECT_FALSE(s.on < reel_[0].off && s.off > reel_[0].on) << "vibration with the first run";
    // Variant 6: no fill light before the trigger; after it, both fill outputs for 19 s.
    const simk::Micros trig = rises(kTrigger, cue)[0];
    EXPECT_NEAR(secs(cue, trig), 1.0, 0.05);
    EXPECT_TRUE(rises(kFill, cue, trig).empty());
    ASSERT_FALSE(rises(kFill, trig).empty());
    const simk::Micros lit = rises(kFill, trig)[0];
    EXPECT_NEAR(secs(trig, lit), 1.0, 0.01);  // after the 1 s trigger pulse
    EXPECT_NEAR(secs(lit, falls(kFill, lit)[0]), 19.0, 0.05);
    EXPECT_EQ(level_at(kFill2, lit + 1000), 1);
    // Suction and camera off, then the tape run with heating and vibration.
    const simk::Micros dark = falls(kFill, lit)[0];
    ASSERT_FALSE(falls(kSuction, start).empty());
    EXPECT_NEAR(secs(dark, falls(kSuction, start)[0]), 0, 0.01);
    EXPECT_NEAR(secs(dark, falls(kCamera, start)[0]), 0, 0.01);
    EXPECT_GT(reel_[1].on, dark);
    ASSERT_GE(shake_.size(), 2u);
    EXPECT_LE(shake_[0].on, reel_[1].on);
    EXPECT_NEAR(secs(reel_[1].off, shake_[0].off), 0, 0.01);  // stopped together
    EXPECT_EQ(level_at(kHeater, reel_[1].on + 1000), 1);
    // The vibration motor for shake_sec seconds; then the next repetition.
    EXPECT_GT(shake_[1].on, shake_[0].off);
    EXPECT_NEAR(shake_[1].seconds(), 5.0, 0.01);
    EXPECT_NEAR(secs(shake_[1].off, suction[1]), 0, 0.01);
    EXPECT_EQ(count(kConsole, "不在工作时间,未工作!!!", start, suction[1]), 0);
}

TEST_F(PhotoCycle, TheWindowEndEndsTheCycleAfterItsRepetition) {
    run_to_clock(9, 59);
    const simk::Micros late = rises(kSuction, 0).back();
    run_to_clock(10, 5);
    // The repetition running at 10:00 ends; none starts after it.
    EXPECT_EQ(rises(kSuction, late + 1).size(), 0u);
    const simk::Micros last_off = shake_.back().off;
    EXPECT_GT(day_s(last_off), 10 * kHour);
    const simk::Micros stop = first(kConsole, "不在工作时间,未工作!!!", late);
    EXPECT_NEAR(secs(last_off, stop), 0, 0.01);
    EXPECT_EQ(level(kCamera), 0);
    EXPECT_EQ(level(kSuction), 0);
}

// The window-powered cycle after the platform set the variant up and the
// board restarted; windows 9-10 and 14-16 as stored at the first boot.
class WindowPowered : public CycleFixture {
protected:
    void SetUp() override {
        CycleFixture::SetUp();
        ASSERT_TRUE(window_powered_boot());
        ASSERT_EQ(device_status.dtype, 7);
        ASSERT_EQ(device_status.collecting_sh1, 9);
        ASSERT_EQ(device_status.collecting_sh2, 14);
        booted_at = simk::now_us();
    }
    simk::Micros booted_at = 0;
};

TEST_F(WindowPowered, InStandbyItSaysSoEverySecondAndNeverPowersTheRouter) {
    device_status.ds = 0;
    run_to_clock(9, 10);
    const simk::Micros nine = booted_at + static_cast<simk::Micros>((9 * kHour - day_s(booted_at)) * 1000000);
    const int lines = count(kConsole, "==================!!!设备已待机!!!===================", nine);
    // Once a second, plus the time the line takes.
    EXPECT_GE(lines, 590);
    EXPECT_LE(lines, 601);
    EXPECT_EQ(device_status.work_status, 1);
    EXPECT_TRUE(rises(kRouter, booted_at).empty());
    EXPECT_EQ(count(kConsole, "等待设备进入工作", booted_at + 2000000), 0);
}

TEST_F(WindowPowered, AWindowThatIsNotTheDaysLastEndsWithTheRouterOffAndNothingElse) {
    run_to_clock(10, 5);
    std::vector<simk::Micros> on = rises(kRouter, booted_at), off = falls(kRouter, booted_at);
    ASSERT_EQ(on.size(), 1u);
    ASSERT_FALSE(off.empty());
    // Within the work loop's second and the work-status thread's second.
    EXPECT_NEAR(static_cast<double>(day_s(on[0])), 9 * kHour + 1, 1.5);
    EXPECT_NEAR(static_cast<double>(day_s(off.back())), 10 * kHour + 1, 1.5);
    EXPECT_EQ(level(kRouter), 0);
    // No end of day: no translation run, no slide homing, no autofocus.
    for (const Warn &w : warnings()) EXPECT_EQ(w.type, "device_stm32") << w.status << "/" << w.type;
    EXPECT_EQ(device_status.autotakepic, 0);
    EXPECT_EQ(device_status.work_done, 0);
    EXPECT_EQ(slide_para.en_slide, 0);
    EXPECT_EQ(plant().axis('x'), 6000);  // where the plant put it
    // Waiting for the next window again, once a second.
    const simk::Micros ten = off.back();
    const int waiting = count(kConsole, "等待设备进入工作", ten);
    EXPECT_GE(waiting, 295);
    EXPECT_LE(waiting, 301);
}

// "poweroff" (ds 0) or another flow type, while the cycle waits for a window
// or runs one: it gives way within its second, and no end of day follows.
struct LeaveCase {
    const char *name;
    int hh, mm;     // when
    bool poweroff;  // else flow type 3
    int until_h;    // run on to until_h:05, past the window's end
};
void PrintTo(const LeaveCase &c, std::ostream *os) { *os << c.name; }

const LeaveCase kLeaves[] = {
    {"PoweroffWhileWaiting", 8, 58, true, 10},
    {"PoweroffInTheFirstWindow", 9, 30, true, 10},
    {"PoweroffInTheLastWindow", 15, 30, true, 16},
    {"FlowType3WhileWaiting", 8, 58, false, 10},
    {"FlowType3InTheLastWindow", 15, 30, false, 16},
};

class WindowPoweredLeft : public WindowPowered, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(WindowPoweredLeft, GivesWayWithinItsSecond) {
    const LeaveCase &c = GetParam();
    run_to_clock(c.hh, c.mm);
    const bool in_window = c.hh >= 9;
    ASSERT_EQ(level(kRouter), in_window ? 1 : 0);
    const simk::Micros change = simk::now_us();
    if (c.poweroff)
        device_status.ds = 0;
    else
        device_status.dtype = 3;
    run_to_clock(c.until_h, 5);

    // The router goes off within the second and stays off.
    if (in_window) {
        ASSERT_FALSE(falls(kRouter, change).empty());
        EXPECT_LE(secs(change, falls(kRouter, change)[0]), 1.05);
    }
    EXPECT_TRUE(rises(kRouter, change).empty());
    EXPECT_EQ(level(kRouter), 0);
    // The door cycle starts from its own rest: the output the window-powered
    // cycle keeps on is its heater, off within the same second.
    if (!c.poweroff) {
        ASSERT_EQ(level_at(kHeater, change), 1);
        ASSERT_FALSE(falls(kHeater, change).empty());
        const simk::Micros off = falls(kHeater, change)[0];
        EXPECT_LE(secs(change, off), 1.05);
        // From the change on that output counts as a heater, on and at its
        // ceiling, and the safety watch says so until it goes off; nothing
        // of the kind after that.
        expect_safety_violations({sim::safety::kHeaterTooHot, sim::safety::kOutsideWindow});
        for (const sim::SafetyViolation &v : safety().violations()) {
            EXPECT_EQ(v.subject, "heater") << v.text();
            EXPECT_GE(v.t, change) << v.text();
            EXPECT_LE(v.t, off) << v.text();
        }
    }
    // What runs instead: the door cycle in the same pass of the work loop, or
    // the standby line in the next one, a second later.
    const char *next = c.poweroff ? "==================!!!设备已待机!!!===================" : "工作状态:";
    const simk::Micros took_over = first(kConsole, next, change);
    ASSERT_NE(took_over, kNever);
    EXPECT_LE(secs(change, took_over), c.poweroff ? 2.1 : 1.1);
    EXPECT_EQ(count(kConsole, "等待设备进入工作", took_over), 0);
    // No end of day: no translation run, no slide homing, no autofocus.
    for (const Warn &w : warnings()) EXPECT_EQ(w.type, "device_stm32") << w.status << "/" << w.type;
    EXPECT_EQ(device_status.autotakepic, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, WindowPoweredLeft, ::testing::ValuesIn(kLeaves),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cycles
