// Screen events through uart4: the test page's switches and motions, the
// settings strings, the clock, the platform switch, factory resets, variant
// selection, the service events, the matching order and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "beep.h"
#include "build_settings.h"
#include "easyflash.h"
#include "hmi.h"
#include "panel.h"
#include "rt_clock.h"
#include "rt_shell.h"

namespace panel {
namespace {

using mech::PA15;
using mech::PB10;
using mech::PB11;
using mech::PB12;
using mech::PB2;
using mech::PC4;
using mech::PC9;

// Matches whole elements, not parts of them, so "save" is not found in a longer text that contains
// it.
bool contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// ---- test page: switches that drive one output ----

struct SwitchCase {
    const char *event;
    int pin;
    // The level the switch must leave on the pin; the test starts the pin at the opposite one.
    int level;
    // A pointer to member lets a table row name the device_status field that has to follow the
    // output.
    uint8_t Device_Status_typedef::*mirror;  // nullptr: none
    int mirror_value;
    char level_of_log;  // 0: a plain print
    const char *message;
};
// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// SwitchCase. A failure then names the event instead of dumping the bytes of the struct. The other
// tables below have one each for the same reason.
void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.event; }

class Switches : public Panel, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switches, DriveTheirOutputAndSayWhat) {
    const SwitchCase &c = GetParam();
    trap(7, 7);
    // Every output starts in the state the switch does not set.
    ASSERT_TRUE(call([&] { rt_pin_mode(c.pin, PIN_MODE_OUTPUT), rt_pin_write(c.pin, !c.level); }));
    // The mirror starts at the opposite value as well, 0 for an expected 1 and 1 for an expected
    // 0, so a switch that forgets its field is noticed.
    if (c.mirror) device_status.*c.mirror = static_cast<uint8_t>(!c.mirror_value);
    event(c.event);
    EXPECT_EQ(level(c.pin), c.level);
    if (c.mirror) {
        EXPECT_EQ(device_status.*c.mirror, c.mirror_value);
    }
    expect_said(c.level_of_log, c.message);
}

using D = Device_Status_typedef;
// Some switches share a pin and differ in the rest. switchLed and switchFill both drive PA15, one
// with a log line and the other with a plain print. switchFAN_PU uses PB10 like switchCollect, and
// switchFAN_IN uses PB11 like switchCold, but neither has a field to follow it. switchLamp and
// switchSun both raise PC9 and set different test fields.
INSTANTIATE_TEST_SUITE_P(
    TestPage, Switches,
    ::testing::Values(SwitchCase{"putTest.switchLed=1", PA15, 1, nullptr, 0, 'I', "打开补光!!"},
                      SwitchCase{"putTest.switchLed=0", PA15, 0, nullptr, 0, 'I', "关闭补光!!!"},
                      SwitchCase{"putTest.switchHeat=1", PB12, 1, &D::heat_status, 1, 'I', "Open Heat!"},
                      SwitchCase{"putTest.switchHeat=0", PB12, 0, &D::heat_status, 0, 'I', "Close Heat!"},
                      SwitchCase{"putTest.switchCold=1", PB11, 1, &D::cold_status, 1, 'I', "Open Cold!"},
                      SwitchCase{"putTest.switchCold=0", PB11, 0, &D::cold_status, 0, 'I', "Close Cold!"},
                      SwitchCase{"putTest.switchCollect=1", PB10, 1, &D::collect_fan_status, 1, 'I', "采集风机已打开!"},
                      SwitchCase{"putTest.switchCollect=0", PB10, 0, &D::collect_fan_status, 0, 'I', "采集风机已关闭!"},
                      SwitchCase{"putTest.switchCool=1", PC4, 1, &D::cool_fan_status, 1, 'I', "散热风机已打开!"},
                      SwitchCase{"putTest.switchCool=0", PC4, 0, &D::cool_fan_status, 0, 'I', "散热风机已关闭!"},
                      SwitchCase{"putTest.switchFill=1", PA15, 1, nullptr, 0, 0, "\n打开补光!!!\n"},
                      SwitchCase{"putTest.switchFill=0", PA15, 0, nullptr, 0, 0, "\n关闭补光!!!\n"},
                      SwitchCase{"putTest.switchLamp=1", PC9, 1, &D::test_flag, 1, 0, "Open Lamp!\n"},
                      SwitchCase{"putTest.switchLamp=0", PC9, 0, &D::test_flag, 0, 0, "Close Lamp1!\n"},
                      SwitchCase{"putTest.switchFAN_PU=1", PB10, 1, nullptr, 0, 0, ""},
                      SwitchCase{"putTest.switchFAN_PU=0", PB10, 0, nullptr, 0, 0, ""},
                      SwitchCase{"putTest.switchFAN_IN=1", PB11, 1, nullptr, 0, 0, ""},
                      SwitchCase{"putTest.switchFAN_IN=0", PB11, 0, nullptr, 0, 0, ""},
                      SwitchCase{"putTest.switchSun=1", PC9, 1, &D::sun_test, 1, 0, "光控测试!!!"}));

TEST_F(Panel, SwitchFeedbackReachesTheScreen) {
    device_status.version_type = 7;
    event("putTest.switchLamp=1");
    event("putTest.switchLed=0");
    // The list is compared whole, so the order counts. Turning the lamp on answers with one
    // command, while switchLed=0 resets two widgets, switchPhoto and switchFill.
    EXPECT_EQ(screen(), (std::vector<std::string>{"sysTest.switchLamp.val=1", "sysTest.switchPhoto.val=0",
                                                  "sysTest.switchFill.val=0"}));
}

// ---- test page: requests for the focus and test-motion thread ----

struct RequestCase {
    const char *event;
    uint8_t dtype, version_type;
    uint8_t Device_Status_typedef::*flag;
    // The two values differ where the event should act and are equal where it must leave the flag
    // alone, as with the 1 and 1 of switchFsl=0.
    uint8_t before, after;
    char level_of_log;
    const char *message;
    // Simulated seconds given to the event: 0.3 where the flag is set at once, 1.5 for the hatch
    // moves, whose request comes after a stop of one second.
    double run_s;
};
void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.event << " v" << int(c.version_type); }

class Requests : public Panel, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, RaiseTheirFlag) {
    const RequestCase &c = GetParam();
    trap(c.dtype, c.version_type);
    device_status.*c.flag = c.before;
    event(c.event, c.run_s);
    EXPECT_EQ(device_status.*c.flag, c.after);
    expect_said(c.level_of_log, c.message);
}

// In the hatch flags 1 asks for opening and 2 for closing. switchPhoto and switchPic raise the
// same flag. "clear" prints its message in all three rows but raises clear_status for version
// types 4 and 41 and not for 7, so the message alone does not tell whether a request was made.
INSTANTIATE_TEST_SUITE_P(
    TestPage, Requests,
    ::testing::Values(RequestCase{"putTest.switchPhoto=1", 7, 7, &D::photo_ws, 0, 1, 0, "", 0.3},
                      RequestCase{"putTest.switchPic=1", 7, 7, &D::photo_ws, 0, 1, 0, "", 0.3},
                      RequestCase{"putTest.switchAutopic=1", 7, 7, &D::autotakepic, 0, 1, 0, "开始对焦拍照!\n", 0.3},
                      RequestCase{"putTest.switchAutopic=0", 7, 7, &D::autotakepic, 1, 0, 0, "", 0.3},
                      RequestCase{"putTest.switchFsl=1", 7, 7, &D::fsl_sw, 0, 1, 0, "粘附测试开!\n", 0.3},
                      // The pumps stop; a coating run keeps its request.
                      RequestCase{"putTest.switchFsl=0", 7, 7, &D::fsl_sw, 1, 1, 0, "粘附测试关!\n", 0.3},
                      RequestCase{"putTest.switchAutotest=1", 7, 7, &D::auto_test_sw, 0, 1, 'I', "开始一键测试!!!",
                                  0.3},
                      RequestCase{"clear", 3, 4, &D::clear_status, 0, 1, 0, "\n清扫!\n", 0.3},
                      RequestCase{"clear", 3, 41, &D::clear_status, 0, 1, 0, "\n清扫!\n", 0.3},
                      RequestCase{"clear", 7, 7, &D::clear_status, 0, 0, 0, "\n清扫!\n", 0.3},
                      // Hatch runs: the hatch is stopped (1 s) and then asked to move.
                      RequestCase{"putTest.switchUp=1", 3, 4, &D::ctr_up_motor, 0, 1, 0, "Open UP!\n", 1.5},
                      RequestCase{"putTest.switchUp=0", 3, 4, &D::ctr_up_motor, 0, 2, 0, "CLOSE UP!\n", 1.5},
                      RequestCase{"putTest.switchDown=1", 3, 4, &D::ctr_down_motor, 0, 1, 0, "Open down!\n", 1.5},
                      RequestCase{"putTest.switchDown=0", 3, 4, &D::ctr_down_motor, 0, 2, 0, "CLOSE down!\n", 1.5}));

// The cleaning switch of the variants that clean by a motion rather than by
// a request: the tape-reel homing (1) and the tape advance with heating and
// vibration (6).
TEST_F(Panel, ClearRunsTheTapeMotionsOfTheirVariants) {
    trap(3, 1);
    // Sent without a fixed run time, because the motion has to be caught while it is going on.
    send(4, "clear");
    EXPECT_TRUE(run_until([] { return simhw::pwm_state(8, 2).enabled; }, 3));  // the reel turns
    // Forty seconds give the homing time to end by itself; the reel must then stand still without
    // any stop event.
    run_for(40);
    EXPECT_FALSE(simhw::pwm_state(8, 2).enabled);
    // The motion was started directly, so no cleaning request may be left in the flag.
    EXPECT_EQ(device_status.clear_status, 0);

    trap(3, 6);
    send(4, "clear");
    // The heater output and the vibration motor must be on at the same moment; two separate waits
    // would also accept one after the other.
    EXPECT_TRUE(run_until([] { return level(PB12) == 1 && simhw::pwm_state(3, 4).enabled; }, 3));
    EXPECT_EQ(device_status.clear_status, 0);
}

// The board has the second pump's channel (the first pump's channel 2 is no
// channel of this board's timer).
TEST_F(Panel, FslOffStopsTheCoatingPump) {
    // The pump is started by hand and seen running first, so the last check cannot pass on a
    // channel that was never on.
    ASSERT_TRUE(call([] { pwm_on(3, 50000); }));
    ASSERT_TRUE(simhw::pwm_state(3, 3).enabled);
    event("putTest.switchFsl=0");
    EXPECT_FALSE(simhw::pwm_state(3, 3).enabled);
}

TEST_F(Panel, HatchRequestIsRaisedOnlyAfterTheStop) {
    trap(3, 4);
    device_status.ctr_up_motor = 2;  // a close run still asked for
    send(4, "putTest.switchUp=1");
    // Half a second falls inside the stop of one second, and 1.5 s lies after it. A flag of 1 at
    // the first check would mean that the hatch was asked to move while it was still being braked.
    run_for(0.5);
    EXPECT_EQ(device_status.ctr_up_motor, 0);  // the stop cleared it and brakes
    run_for(1);
    EXPECT_EQ(device_status.ctr_up_motor, 1);
}

// ---- test page: motions ----

class Turntable : public Panel {
protected:
    // The base set-up has to run first, since the turntable is an addition to what it prepares.
    void SetUp() override {
        Panel::SetUp();
        fit({"turntable"});
    }
};

TEST_F(Turntable, TurnInitHomesAndTurnMovesOnePositionOn) {
    event("turn_init", 15);
    EXPECT_TRUE(logged('I', "转仓复位!"));
    // Home and the next position are 10 degrees apart, 20.2 and 30.2, so the tolerance of 0.4
    // cannot confuse the two.
    EXPECT_NEAR(plant().turntable_deg(), 20.2, 0.4);  // home: just off switch 1
    // "turn" is contained in "turn_init", so the longer event has to be recognised first. That
    // this log line is missing shows that the plain turn did not run for it.
    EXPECT_FALSE(logged('I', "转仓!"));
    event("turn", 15);
    EXPECT_TRUE(logged('I', "转仓!"));
    EXPECT_NEAR(plant().turntable_deg(), 30.2, 0.4);  // one position on: off switch 2
}

struct ShakeCase {
    const char *event;
    uint8_t dtype, version_type;
    bool pwm_motor;  // the vibration motor on pwm3 channel 4, else the PB2 output
    const char *message;
};
void PrintTo(const ShakeCase &c, std::ostream *os) { *os << c.event << " v" << int(c.version_type); }

class Shakes : public Panel, public ::testing::WithParamInterface<ShakeCase> {};

TEST_P(Shakes, RunForTheVibrationTime) {
    const ShakeCase &c = GetParam();
    trap(c.dtype, c.version_type);
    device_status.shake_ws = 1;
    // With two seconds set, the motor must be on after 1 s and off after 2.5 s, without an event
    // to stop it.
    device_status.shake_sec = 2;
    send(4, c.event);
    run_for(1);
    if (c.pwm_motor)
        EXPECT_TRUE(simhw::pwm_state(3, 4).enabled);
    else
        EXPECT_EQ(level(PB2), 1);
    run_for(1.5);
    if (c.pwm_motor)
        EXPECT_FALSE(simhw::pwm_state(3, 4).enabled);
    else
        EXPECT_EQ(level(PB2), 0);
    EXPECT_TRUE(logged('I', c.message)) << output(1);
    // The run ends by itself, so the firmware has to put the switch on the screen back to 0.
    EXPECT_TRUE(contains(screen(), "cangWei.switchShake.val=0"));
}

// The same switch moves a different motor per variant: the PB2 output on 7/7, pwm3 channel 4 on
// 3/6. switchDrop=1 uses the same timed vibration on 7/7 and differs in its log text.
INSTANTIATE_TEST_SUITE_P(TestPage, Shakes,
                         ::testing::Values(ShakeCase{"putTest.switchShake=1", 7, 7, false, "震动!"},
                                           ShakeCase{"putTest.switchShake=1", 3, 6, true, "震动!"},
                                           ShakeCase{"putTest.switchDrop=1", 7, 7, false, "开始滴液!"}));

TEST_F(Panel, DropOffStopsTheVibrationAtOnce) {
    device_status.dtype = 7;
    device_status.shake_ws = 1;
    // The output is raised by hand, with no timed run behind it, so it can only be the event that
    // brings it down.
    ASSERT_TRUE(call([] { rt_pin_mode(PB2, PIN_MODE_OUTPUT), rt_pin_write(PB2, 1); }));
    event("putTest.switchDrop=0");
    EXPECT_EQ(level(PB2), 0);
    EXPECT_TRUE(logged('I', "停止滴液!"));
    EXPECT_TRUE(dtu_texts().empty());  // no "drop" without a duration
}

// On the window-powered trap the up and down switches drive the stepper with
// the lamp on; the stepper runs until its limit or its 500 steps of 50 ms.
TEST_F(Panel, UpAndDownDriveTheStepperOnTheWindowTrap) {
    trap(7, 7);
    // A full run is 500 steps of 50 ms, which makes 25 s, so the wait for the closing log line
    // allows 30.
    send(4, "putTest.switchUp=1");
    // Up logs when the run is over.
    ASSERT_TRUE(run_until([&] { return logged('I', "开始步进上行!"); }, 30));
    EXPECT_EQ(level(mech::PB14), 0);
    auto enable = edges(mech::PB14);
    ASSERT_FALSE(enable.empty());
    // The enable pin is low again by now, which would also be true if nothing had moved. A first
    // edge that rises proves that the stepper was switched on in between.
    EXPECT_EQ(enable.front().second, 1);
    EXPECT_EQ(level(mech::PB15), 0);  // direction up
    EXPECT_EQ(screen().at(0), "sysTest.switchLamp.val=1");
    event("putTest.switchUp=0");
    EXPECT_TRUE(logged('I', "停止步进上行!"));
    EXPECT_EQ(level(PC9), 0);

    // Down logs before the run.
    simk::Micros t = simk::now_us();
    send(4, "putTest.switchDown=1");
    run_for(0.05);
    EXPECT_TRUE(logged('I', "开始步进下行!"));
    ASSERT_TRUE(run_until([] { return level(mech::PB14) == 0; }, 30));
    // The start time limits the list to edges since the down event; without it the edges of the up
    // run could be taken for the new direction.
    auto down = edges(mech::PB15, t);
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.front().second, 1);  // direction down
    event("putTest.switchDown=0");
    EXPECT_TRUE(printed("停止步进下行!\n"));
    // The hatch flags stay 0, since on this trap the switches drive the stepper themselves. On 3/4
    // the same events raise them.
    EXPECT_EQ(device_status.ctr_up_motor, 0);
    EXPECT_EQ(device_status.ctr_down_motor, 0);
}

TEST_F(Panel, ButtonGoesToTheDtu) {
    event("button");
    EXPECT_EQ(dtu_texts(), (std::vector<std::string>{"button"}));
    EXPECT_TRUE(logged('D', "button!"));
}

// ---- work-time settings ----

TEST_F(Panel, ClockSetOnTheWindowTrapStoresEachGoodFieldAndRejectsTheRest) {
    device_status.dtype = 7;
    device_status.cul_time = 3;
    // A snapshot of the stored bytes, to show below that a rejected field is not written to the
    // store either.
    auto cul = store_of({"cul_time"});
    // Two characters per field: 08, 17, 09, 00, 00 and nothing for the sixth. Zero is a good value
    // for the fourth and fifth field, but cul_time refuses it, so the empty sixth field leaves the
    // 3 in place and logs an error.
    event("saveClockSet=0817090000");
    EXPECT_EQ(device_status.collecting_sh1, 8);
    EXPECT_EQ(device_status.collecting_eh1, 17);
    EXPECT_EQ(device_status.collecting_sh2, 9);
    EXPECT_EQ(device_status.collecting_eh2, 0);
    EXPECT_EQ(device_status.shake_sec, 0);
    EXPECT_EQ(device_status.cul_time, 3);
    EXPECT_TRUE(logged('E', "Set cul_time Failed!"));
    EXPECT_TRUE(logged('I', "参数已保存:8-17-9-0-0-3"));
    EXPECT_EQ(stored_value<uint8_t>("collecting_sh1"), 8);
    EXPECT_EQ(stored_value<uint8_t>("collecting_eh1"), 17);
    EXPECT_EQ(stored_value<uint8_t>("collecting_sh2"), 9);
    EXPECT_EQ(stored_value<uint8_t>("collecting_eh2"), 0);
    // shake_sec is stored as two bytes, unlike the hours above, which are read back as single
    // bytes.
    EXPECT_EQ(stored("shake_sec", 8).size(), 2u);
    EXPECT_EQ(store_of({"cul_time"}), cul);
    // The save confirmation: the tone on the screen, "save" to the DTU.
    EXPECT_EQ(screen(), (std::vector<std::string>{"play 1,4,0"}));
    EXPECT_EQ(dtu_texts(), (std::vector<std::string>{"save"}));
}

struct WindowCase {
    const char *text;
    // Expected values after the event. The test starts the six fields at 1 to 6 in this order, so
    // a field that was kept shows its own number.
    int sh1, eh1, sh2, eh2, shake, cul;  // expected
    // The complete list of errors for the row, because the test compares their number as well.
    std::vector<const char *> errors;
};
void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.text; }

class WindowFields : public Panel, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowFields, OutOfRangeOrMissingFieldsKeepTheirValue) {
    const WindowCase &c = GetParam();
    device_status.dtype = 7;
    device_status.collecting_sh1 = 1, device_status.collecting_eh1 = 2;
    device_status.collecting_sh2 = 3, device_status.collecting_eh2 = 4;
    device_status.shake_sec = 5, device_status.cul_time = 6;
    event(c.text);
    EXPECT_EQ(device_status.collecting_sh1, c.sh1);
    EXPECT_EQ(device_status.collecting_eh1, c.eh1);
    EXPECT_EQ(device_status.collecting_sh2, c.sh2);
    EXPECT_EQ(device_status.collecting_eh2, c.eh2);
    EXPECT_EQ(device_status.shake_sec, c.shake);
    EXPECT_EQ(device_status.cul_time, c.cul);
    for (const char *e : c.errors) EXPECT_TRUE(logged('E', e)) << e;
    size_t errors = 0;
    // Counts the log lines that open with the red colour code and the error tag, so an error that
    // the row does not name fails the test too.
    for (const std::string &l : log_lines()) errors += l.rfind("\x1b[31m[E/", 0) == 0;
    EXPECT_EQ(errors, c.errors.size());
}

// The first string splits into 24, 24, 25, -1, -1 and 24: five fields are refused and keep their
// value, while cul_time accepts 24. In the second, 23 00 23 00 23 01 fill the six fields and the
// thirteenth digit is ignored. "ab7x" gives 0 for "ab" and 7 for "7x".
INSTANTIATE_TEST_SUITE_P(
    Strings, WindowFields,
    ::testing::Values(WindowCase{"saveClockSet=242425-1-124",
                                 1,
                                 2,
                                 3,
                                 4,
                                 5,
                                 24,
                                 {"Set collecting_sh1 Failed!", "Set collecting_eh1 Failed!",
                                  "Set collecting_sh2 Failed!", "Set collecting_eh2 Failed!", "Set shake_sec Failed!"}},
                      WindowCase{"saveClockSet=2300230023011", 23, 0, 23, 0, 23, 1, {}},
                      // Non-digits read as 0 up to the first of them; a field past the end is empty.
                      WindowCase{"saveClockSet=ab7x", 0, 7, 0, 0, 0, 6, {"Set cul_time Failed!"}},
                      WindowCase{"saveClockSet=", 0, 0, 0, 0, 0, 6, {"Set cul_time Failed!"}}));

TEST_F(Panel, ClockSetWithOneFieldStoresTheEmptyOnesAsZero) {
    trap(3, 1);
    // None of these is 0, so the zeros checked below have to come from the empty fields.
    device_status.startBar = 20, device_status.stopBar = 5, device_status.timeSwitch = 1;
    // With "0" here the record goes out as a warning; with "1", as in the next test, it is stored
    // but not sent.
    put_text(device_status.net, "0");
    put_text(device_status.stamp, "2026-06-01 08:00:00");
    // "30" fills sunBar alone. The other three fields lie past the end of the text, read as 0 and
    // are stored like that, which overwrites the old working hours and the mode.
    send(4, "saveClockSet=30");
    run_for(1);
    EXPECT_TRUE(logged('I', "时间设置!"));
    EXPECT_EQ(device_status.sunBar, 30);
    EXPECT_EQ(device_status.startBar, 0);
    EXPECT_EQ(device_status.stopBar, 0);
    EXPECT_EQ(device_status.timeSwitch, 0);
    // The store is compared as raw bytes: \x1e is 30, and a zero byte needs the counted string
    // constructor, since a literal would end at it.
    EXPECT_EQ(store_of({"sunBar", "startBar", "stopBar", "timeSwitch"}),
              (std::vector<std::string>{"\x1e", std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0')}));
    // The time at the end is the text of the stamp field set above, and the zeros are the values
    // just taken from the empty fields.
    const std::string record = "屏幕操作:修改工作时间：开始-0,结束-0,模式-0(0-光控,1-时控)操作时间:2026-06-01 08:00:00";
    EXPECT_STREQ(device_status.json_w_clock, record.c_str());
    // The entry in the store has a fixed size of 128 bytes, whatever the length of the text.
    EXPECT_EQ(stored("json_w_clock", 128).size(), 128u);
    EXPECT_EQ(warnings(), (std::vector<mech::Warn>{{record, "修改工作时间", 0}}));
    // The tone follows 2 s after the record.
    EXPECT_TRUE(screen().empty());
    // One second has passed since the event, so this wait ends at 2.5 s, behind the pause before
    // the tone.
    run_for(1.5);
    EXPECT_EQ(screen(), (std::vector<std::string>{"play 1,4,0"}));
    EXPECT_TRUE(printed("工作时间参数已保存:模式-0,光控时间-30,时控开始时间-0,时控结束时间-0\n"));
}

TEST_F(Panel, ClockSetRecordStaysHomeWhileTheNetworkIsDown) {
    trap(3, 4);
    put_text(device_status.net, "1");
    // The fields are 09, 20, 01 and 01. A start hour later than the stop hour is accepted, here a
    // window from 20 to 1.
    event("saveClockSet=09200101", 2.5);
    EXPECT_EQ(device_status.sunBar, 9);
    EXPECT_EQ(device_status.startBar, 20);
    EXPECT_EQ(device_status.stopBar, 1);
    EXPECT_EQ(device_status.timeSwitch, 1);
    EXPECT_TRUE(warnings().empty());
    // The record is in the store although nothing was sent; its first ten bytes are enough to
    // recognise it.
    EXPECT_EQ(stored("json_w_clock", 128).substr(0, 10), std::string(device_status.json_w_clock).substr(0, 10));
    EXPECT_EQ(dtu_texts(), (std::vector<std::string>{"save"}));
}

struct OtherClockCase {
    const char *text;
    uint8_t version_type;
    // Expected values after the event. The test starts these fields at 9, 20, 5, 0, 1 and 20 in
    // this order, so those numbers mean that a field was kept.
    int sunBar, startBar, stopBar, timeSwitch, shake_sec, dattim;
    std::vector<std::string> errors;
};
void PrintTo(const OtherClockCase &c, std::ostream *os) { *os << c.text << " v" << int(c.version_type); }

class OtherClockFields : public Panel, public ::testing::WithParamInterface<OtherClockCase> {};

TEST_P(OtherClockFields, AreCheckedOneByOne) {
    const OtherClockCase &c = GetParam();
    trap(3, c.version_type);
    device_status.sunBar = 9, device_status.startBar = 20, device_status.stopBar = 5, device_status.timeSwitch = 0;
    device_status.shake_sec = 1, device_status.dattim = 20;
    put_text(device_status.net, "1");
    event(c.text, 2.5);
    EXPECT_EQ(device_status.sunBar, c.sunBar);
    EXPECT_EQ(device_status.startBar, c.startBar);
    EXPECT_EQ(device_status.stopBar, c.stopBar);
    EXPECT_EQ(device_status.timeSwitch, c.timeSwitch);
    EXPECT_EQ(device_status.shake_sec, c.shake_sec);
    EXPECT_EQ(device_status.dattim, c.dattim);
    // Looks for each error of the row but, unlike the test of the window fields, does not count
    // them, so a further error would go unnoticed here.
    for (const std::string &e : c.errors) EXPECT_TRUE(logged('E', e)) << e << "\n" << output(1);
}

// "60242402" is 60, 24, 24 and 2, each beyond its range. In "x1-1-1-1" the "x1" reads as 0, which
// sunBar refuses, and the -1 fields are refused as well. On version type 6 "05081745" gives
// shake_sec 5 and the hours 8 to 17, and the 45 becomes dattim with timeSwitch 1. With 00 at the
// end the mode is 0 and dattim keeps its 20.
INSTANTIATE_TEST_SUITE_P(
    Strings, OtherClockFields,
    ::testing::Values(OtherClockCase{"saveClockSet=60242402",
                                     4,
                                     9,
                                     20,
                                     5,
                                     0,
                                     1,
                                     20,
                                     {"参数设置异常(光控时长):60!!!", "参数设置异常(开始):24!!!",
                                      "参数设置异常(结束):24!!!", "参数设置异常(模式):2!!!"}},
                      OtherClockCase{"saveClockSet=x1-1-1-1",
                                     4,
                                     9,
                                     20,
                                     5,
                                     0,
                                     1,
                                     20,
                                     {"参数设置异常(光控时长):0!!!", "参数设置异常(开始):-1!!!",
                                      "参数设置异常(结束):-1!!!", "参数设置异常(模式):-1!!!"}},
                      // The photo trap: the first field is the vibration time, a mode
                      // beyond 1 is the upload interval in time-controlled mode.
                      OtherClockCase{"saveClockSet=05081745", 6, 9, 8, 17, 1, 5, 45, {}},
                      OtherClockCase{"saveClockSet=05081700", 6, 9, 8, 17, 0, 5, 20, {}},
                      // A negative interval is none.
                      OtherClockCase{"saveClockSet=050817-5", 6, 9, 8, 17, 0, 5, 20, {"参数设置异常(模式):-5!!!"}}));

// ---- system settings ----

TEST_F(Panel, SystemSetOnTheWindowTrap) {
    device_status.dtype = 7;
    // The fields are 01, 05, 30, 05 and 10, in the order cold_sw, vol, heatvalue, dattim and thsp.
    // heatvalue is stored under the key "jheat".
    event("saveSystemSet=0105300510");
    EXPECT_EQ(device_status.cold_sw, 1);
    EXPECT_EQ(device_status.vol, 5);
    EXPECT_EQ(device_status.heatvalue, 30);
    EXPECT_EQ(device_status.dattim, 5);
    EXPECT_EQ(device_status.thsp, 10);
    EXPECT_EQ(stored_value<uint8_t>("cold_sw"), 1);
    EXPECT_EQ(stored_value<uint8_t>("jheat"), 30);
    // dattim and thsp are read back as 16-bit values, cold_sw and jheat as single bytes; reading
    // with the wrong width would not give the stored number.
    EXPECT_EQ(stored_value<uint16_t>("dattim"), 5);
    EXPECT_EQ(stored_value<uint16_t>("thsp"), 10);
    EXPECT_TRUE(logged('I', "系统设置!"));
    EXPECT_TRUE(logged('I', "系统设置,孢子仪!"));
    EXPECT_TRUE(logged('I', "制冷开关:1"));
    EXPECT_TRUE(logged('I', "系统设置已保存:\n自动熄屏-10\n音量-5\n培养温度-30\n数据上传间隔-5"));
    EXPECT_EQ(screen(), (std::vector<std::string>{"play 1,4,0"}));
}

TEST_F(Panel, SystemSetOnTheWindowTrapRejectsEachBadField) {
    device_status.dtype = 7;
    device_status.cold_sw = 0, device_status.vol = 3, device_status.heatvalue = 25;
    device_status.dattim = 20, device_status.thsp = 300;
    auto before = store_of({"cold_sw", "jheat", "dattim", "thsp"});
    // 02, 08, 09, 61 and 31 all miss the range of their field, so five errors are due and neither
    // the memory nor the store may change. Each field is refused on its own, which is why all five
    // messages are looked for.
    event("saveSystemSet=0208096131");
    EXPECT_EQ(device_status.cold_sw, 0);
    EXPECT_EQ(device_status.vol, 3);
    EXPECT_EQ(device_status.heatvalue, 25);
    EXPECT_EQ(device_status.dattim, 20);
    EXPECT_EQ(device_status.thsp, 300);
    for (const char *e : {"制冷开关参数设置错误！", "音量参数设置错误！", "培养温度参数设置失败！",
                          "数据上传间隔参数设置失败！", "数据息屏间隔参数设置失败！"})
        EXPECT_TRUE(logged('E', e)) << e;
    EXPECT_EQ(store_of({"cold_sw", "jheat", "dattim", "thsp"}), before);
}

TEST_F(Panel, SystemSetWithoutFieldsChangesNothing) {
    device_status.dtype = 7;
    device_status.cold_sw = 1;
    // Without an '=' there are no fields to read. The general heading is logged but not the one of
    // the window trap, and neither a tone nor "save" confirms anything.
    event("saveSystemSet");
    EXPECT_TRUE(logged('I', "系统设置!"));
    EXPECT_FALSE(logged('I', "系统设置,孢子仪!"));
    EXPECT_EQ(device_status.cold_sw, 1);
    EXPECT_TRUE(screen().empty());
    EXPECT_TRUE(dtu_texts().empty());
}

TEST_F(Panel, SystemSetOnOtherTrapsCarriesTheVolumeToTheDtu) {
    device_status.dtype = 3;
    device_status.thsp = 300;
    auto thsp = store_of({"thsp"});
    // The fields have different widths on these traps: the text splits into 10, 15, 080, 005 and
    // 0600, where the window trap reads pairs of digits.
    send(4, "saveSystemSet=10150800050600");
    // Half a second ends before the confirmation, so the line to the DTU holds the volume message
    // alone and can be compared byte by byte.
    run_for(0.5);
    EXPECT_EQ(device_status.clt_time, 10);
    EXPECT_EQ(device_status.heattime, 15);
    EXPECT_EQ(device_status.heatvalue, 80);
    EXPECT_EQ(device_status.vol, 5);
    EXPECT_EQ(device_status.thsp, 600);
    EXPECT_EQ(stored_value<uint8_t>("stime"), 10);
    EXPECT_EQ(stored_value<uint8_t>("jtime"), 15);
    EXPECT_EQ(stored_value<uint8_t>("jheat"), 80);
    // On these traps the screen-off time changes in memory while the stored value stays as it was;
    // on the window trap it is stored.
    EXPECT_EQ(store_of({"thsp"}), thsp);
    EXPECT_TRUE(printed("加热时间:15\n"));
    // The volume follows the seven characters of "volume=" as four raw bytes, lowest first, which
    // makes 11 in total. The explicit length is needed to keep the zero bytes in the comparison.
    EXPECT_EQ(dtu_line(), std::string("volume=\x05\x00\x00\x00", 11));
    run_for(1);
    EXPECT_EQ(screen(), (std::vector<std::string>{"play 1,4,0"}));
    EXPECT_TRUE(printed("系统设置已保存:收集时间-10,加热时间-15,加热温度-80,音量-5,自动关屏-600\n"));
}

TEST_F(Panel, SystemSetOnOtherTrapsLeavesBadFieldsAlone) {
    device_status.dtype = 3;
    device_status.clt_time = 10, device_status.heattime = 10, device_status.heatvalue = 100;
    device_status.vol = 7, device_status.thsp = 300;
    // Splits into 31, 00, 131 and 008, which are all refused, and leaves nothing for thsp, which
    // keeps 300. The confirmation is sent all the same, but no volume message goes before it.
    event("saveSystemSet=3100131008", 1.5);
    EXPECT_EQ(device_status.clt_time, 10);
    EXPECT_EQ(device_status.heattime, 10);
    EXPECT_EQ(device_status.heatvalue, 100);
    EXPECT_EQ(device_status.vol, 7);
    EXPECT_EQ(device_status.thsp, 300);
    EXPECT_TRUE(printed("参数设置失败!!!\n"));
    EXPECT_EQ(dtu_texts(), (std::vector<std::string>{"save"}));  // no volume
}

// ---- clock, upload interval, vibration time ----

struct RtcCase {
    const char *text;
    const char *expected;  // the clock afterwards, as the console's date shows it
};
void PrintTo(const RtcCase &c, std::ostream *os) { *os << c.text; }

class Rtc : public Panel, public ::testing::WithParamInterface<RtcCase> {};

TEST_P(Rtc, SetsOneFieldAndKeepsTheOthers) {
    set_clock(2026, 6, 1, 8, 30, 5);
    // The short run keeps the clock within the second set above, so the seconds can be compared
    // exactly.
    event(GetParam().text, 0.2);
    time_t now = 0;
    ASSERT_TRUE(call([&] { rt_device_control(rt_device_find("rtc"), RT_DEVICE_CTRL_RTC_GET_TIME, &now); }));
    struct tm t;
    // gmtime_r takes the value as it stands; a conversion to local time would shift the hours by
    // the time zone of the host.
    gmtime_r(&now, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    EXPECT_STREQ(buf, GetParam().expected);
    EXPECT_TRUE(screen().empty());
}

// An empty value reads as 0 and is in range, so "rtc_m=" turns 08:30:05 into 08:00:05. A value out
// of range leaves the whole clock alone, the date included, instead of carrying over into the next
// unit.
INSTANTIATE_TEST_SUITE_P(
    Clock, Rtc,
    ::testing::Values(RtcCase{"rtc_m=45", "2026-06-01 08:45:05"}, RtcCase{"rtc_h=17", "2026-06-01 17:30:05"},
                      RtcCase{"rtc_h=00", "2026-06-01 00:30:05"}, RtcCase{"rtc_s=59", "2026-06-01 08:30:59"},
                      RtcCase{"rtc_h=25", "2026-06-01 08:30:05"},
                      // 24 would be midnight of the next day.
                      RtcCase{"rtc_h=24", "2026-06-01 08:30:05"}, RtcCase{"rtc_m=60", "2026-06-01 08:30:05"},
                      RtcCase{"rtc_s=-1", "2026-06-01 08:30:05"}, RtcCase{"rtc_m=", "2026-06-01 08:00:05"}));

TEST_F(Panel, UploadIntervalIsStoredWhenInRange) {
    device_status.dattim = 20;
    auto dattim = store_of({"dattim"});
    // 0 is refused: the old interval is printed again and the store keeps its bytes.
    event("saveUploadSet=0");
    EXPECT_EQ(device_status.dattim, 20);
    EXPECT_TRUE(printed("上传间隔设置!\n设置失败!!!\n数据上传设置:20\n"));
    EXPECT_EQ(store_of({"dattim"}), dattim);
    // Empties the recorded output, so the checks that follow see the second event alone.
    clear_all();
    event("saveUploadSet=99");
    EXPECT_EQ(device_status.dattim, 99);
    EXPECT_EQ(stored_value<uint16_t>("dattim"), 99);
    EXPECT_TRUE(printed("数据上传设置:99\n"));
    EXPECT_EQ(screen(), (std::vector<std::string>{"play 1,4,0"}));
}

TEST_F(Panel, VibrationTimeIsTenfoldAndNotStored) {
    device_status.shake_sec = 1;
    auto shake = store_of({"shake_sec"});
    // 07 gives 70. The 11 sent further down would give 110, which is refused, so 70 stays.
    event("setshake_sec=07");
    EXPECT_EQ(device_status.shake_sec, 70);
    EXPECT_EQ(store_of({"shake_sec"}), shake);
    EXPECT_TRUE(logged('I', "震动时间设置!"));
    EXPECT_TRUE(logged('D', "震动时间设置:70"));
    event("setshake_sec=11");
    EXPECT_EQ(device_status.shake_sec, 70);
    EXPECT_TRUE(logged('E', "设置失败!!!"));
}

// ---- platform switch ----

TEST_F(Panel, SwitchToTheFourConditionsPlatformTellsTheDtuAndRecordsIt) {
    // The time in the record comes from this clock, whereas the switch to the big-data platform in
    // the next test takes it from the stamp field.
    set_clock(2026, 6, 1, 9, 15, 0);
    // With this project name the switch sends the platform message to the DTU; the next test uses
    // another name and expects none.
    put_text(device_status.project, "DTU_LQN_4G");
    put_text(device_status.net, "0");
    put_text(device_status.mqttcfg1, PLATFORM_ADDR_BIGDATA);
    // Filled to the last byte without a terminator, so a record written without its own end would
    // show the old bytes behind it.
    std::memset(device_status.json_w_platform, 'x', sizeof device_status.json_w_platform);
    send(4, std::string("uploadSet=") + PLATFORM_ADDR_SIQING);
    run_for(1.5);
    EXPECT_STREQ(device_status.mqttcfg1, PLATFORM_ADDR_SIQING);
    // The entry in the store has a fixed size of 64 bytes, and the address is compared up to its
    // terminator.
    std::string platform = stored("platform", 64);
    ASSERT_EQ(platform.size(), 64u);
    EXPECT_STREQ(platform.c_str(), PLATFORM_ADDR_SIQING);
    ASSERT_FALSE(chunks(2).empty());
    EXPECT_EQ(chunks(2)[0].bytes, std::string(R"({"cmd":"platform","ext":{"type":")") + PLATFORM_ADDR_SIQING + "\"}}");
    const std::string record =
        std::string("屏幕操作:切换平台：") + PLATFORM_ADDR_SIQING + ",操作时间:2026-06-01 09:15:00";
    EXPECT_STREQ(device_status.json_w_platform, record.c_str());
    EXPECT_EQ(warnings(), (std::vector<mech::Warn>{{record, "切换平台", 0}}));
    EXPECT_STREQ(stored("json_w_platform", 128).c_str(), record.c_str());
    // At 1.5 s the tone is still to come. It must not be heard before the record is out, and the
    // next second brings it.
    EXPECT_TRUE(screen().empty());
    run_for(1);
    EXPECT_EQ(screen(), (std::vector<std::string>{"play 1,4,0"}));
}

TEST_F(Panel, SwitchToTheBigDataPlatformIsStampedWithTheReportTime) {
    put_text(device_status.project, "OTHER");
    put_text(device_status.net, "1");
    put_text(device_status.stamp, "2026-05-31 23:59:00");
    put_text(device_status.mqttcfg1, PLATFORM_ADDR_SIQING);
    // The bare address is enough; the "uploadSet=" in front of it in the test above is not needed
    // for the match.
    event(PLATFORM_ADDR_BIGDATA, 2.5);
    EXPECT_STREQ(device_status.mqttcfg1, PLATFORM_ADDR_BIGDATA);
    EXPECT_EQ(std::string(device_status.json_w_platform),
              std::string("屏幕操作:切换平台：") + PLATFORM_ADDR_BIGDATA + ",操作时间:2026-05-31 23:59:00");
    // No platform message without the DTU that takes it, no record sent
    // while the network is down.
    EXPECT_EQ(dtu_texts(), (std::vector<std::string>{"save"}));
    EXPECT_TRUE(warnings().empty());
}

// ---- factory resets ----

struct ResetCase {
    const char *event;
    const char *supply;
    // Factory value that depends on the supply named by the event: 4 on battery, 8 on mains.
    int sunBar;
};
void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.event; }

class Resets : public Panel, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(Resets, RestoreFactoryValuesAndRecordIt) {
    const ResetCase &c = GetParam();
    set_clock(2026, 6, 2, 10, 0, 0);
    device_status.dtype = 3;
    // Values other than the factory ones, so that the reset has something to restore: 12 has to
    // become 300, and 1 has to become 4 or 8.
    device_status.thsp = 12;
    device_status.sunBar = 1;
    put_text(device_status.net, "0");
    event(c.event, 2.5);
    EXPECT_EQ(device_status.thsp, 300);
    EXPECT_EQ(device_status.sunBar, c.sunBar);
    EXPECT_EQ(stored_value<uint16_t>("thsp"), 300);
    const std::string record = std::string("屏幕操作:系统重置：") + c.supply + ",操作时间:2026-06-02 10:00:00";
    EXPECT_STREQ(device_status.json_w_reset, record.c_str());
    EXPECT_STREQ(stored("json_w_reset", 128).c_str(), record.c_str());
    EXPECT_EQ(warnings(), (std::vector<mech::Warn>{{record, "系统重置", 0}}));
    // The reset's own sound; no save confirmation.
    EXPECT_FALSE(contains(dtu_texts(), "save"));
    EXPECT_FALSE(contains(screen(), "play 1,4,0"));
}

INSTANTIATE_TEST_SUITE_P(Factory, Resets,
                         ::testing::Values(ResetCase{"resetdcDefault", "电池供电", 4},
                                           ResetCase{"resetDefault", "交流供电", 8}));

// ---- product variant ----

struct VariantCase {
    const char *event;
    uint8_t dtype, version_type;  // before
    uint8_t new_dtype, new_version_type;
    const char *driver;  // afterwards
    bool stored;         // the variant was stored (and the tone played)
    // Messages expected ahead of the confirmation; the test itself appends "save" for the rows
    // that store the variant.
    std::vector<std::string> to_dtu;
};
void PrintTo(const VariantCase &c, std::ostream *os) {
    *os << c.event << " from " << int(c.dtype) << "/" << int(c.version_type);
}

class Variants : public Panel, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(Variants, SelectExactlyTheirOwnNumber) {
    const VariantCase &c = GetParam();
    trap(c.dtype, c.version_type);
    // A start text for the version, which a row that selects nothing must leave in place.
    put_text(device_status.driver, "2.4");
    auto before = store_of({"version_type", "dtype"});
    event(c.event);
    EXPECT_EQ(device_status.dtype, c.new_dtype);
    EXPECT_EQ(device_status.version_type, c.new_version_type);
    EXPECT_STREQ(device_status.driver, c.driver);
    std::vector<std::string> texts = c.to_dtu;
    if (c.stored) texts.push_back("save");
    EXPECT_EQ(dtu_texts(), texts);
    if (c.stored) {
        EXPECT_EQ(stored_value<uint8_t>("version_type"), c.new_version_type);
        EXPECT_EQ(screen(), (std::vector<std::string>{"play 1,4,0"}));
    } else {
        // An event that selects nothing must not touch the store, not even where the flow type has
        // changed in memory.
        EXPECT_EQ(store_of({"version_type", "dtype"}), before);
    }
}

// Some names begin with another one: "SwversionV4" starts V41 and V48, and "SwversionV1" starts
// V11, so each has to be recognised as its own. Type 48 is announced to the DTU as "SwversionV41",
// and type 11 gets the version text of type 1. V30 keeps the flow type it finds. V7 selects 7/7
// when it comes from 3/4 but changes nothing from 7/4, where the flow type is already 7.
INSTANTIATE_TEST_SUITE_P(
    Selection, Variants,
    ::testing::Values(VariantCase{"SwversionV11", 7, 7, 3, 11, "1.41.1(ZP)", true, {}},
                      VariantCase{"SwversionV1", 7, 7, 3, 1, "1.41.1(ZP)", true, {}},
                      VariantCase{"SwversionV1", 7, 1, 7, 1, "2.4", false, {}},
                      // The flow type changes in memory even when the variant is already set.
                      VariantCase{"SwversionV11", 7, 11, 3, 11, "2.4", false, {}},
                      VariantCase{"SwversionV41", 7, 7, 3, 41, "1.49.41(HK)", true, {"SwversionV41"}},
                      VariantCase{"SwversionV48", 7, 7, 3, 48, "1.48.48(HK)", true, {"SwversionV41"}},
                      VariantCase{"SwversionV4", 7, 7, 3, 4, "1.46.4(2000W)", true, {"SwversionV4"}},
                      VariantCase{"SwversionV5", 7, 7, 3, 5, "1.2.5(HK)", true, {}},
                      VariantCase{"SwversionV6", 7, 7, 3, 6, "1.13.6(HK)", true, {}},
                      VariantCase{"SwversionV30", 7, 7, 7, 30, "1.0(robot)", true, {}},
                      VariantCase{"SwversionV30", 3, 30, 3, 30, "2.4", false, {}},
                      VariantCase{"SwversionV7", 3, 4, 7, 7, "2.4", true, {"SwversionV7"}},
                      VariantCase{"SwversionV7", 7, 4, 7, 4, "2.4", false, {}}));

TEST_F(Panel, VariantStoresTheFlowTypeWithIt) {
    trap(7, 7);
    event("SwversionV48");
    EXPECT_EQ(stored_value<uint8_t>("dtype"), 3);
    // Takes effect because the event before it made the flow type 3; from flow type 7 it would
    // change nothing, as the table above shows. The order of the events in this test therefore
    // matters.
    event("SwversionV7");
    EXPECT_EQ(stored_value<uint8_t>("dtype"), 7);
    EXPECT_EQ(stored_value<uint8_t>("version_type"), 7);
    EXPECT_TRUE(logged('D', "设置版本类型:7"));
    event("SwversionV30");
    // V30 brings no flow type of its own, so the 7 selected before stays in the store.
    EXPECT_EQ(stored_value<uint8_t>("dtype"), 7);
    EXPECT_EQ(stored_value<uint8_t>("version_type"), 30);
}

// ---- system and service events ----

TEST_F(Panel, ServiceEventsAnswerOnTheirLine) {
    put_text(device_status.power, "123");
    event("getSim");
    event("DisplayPower");
    EXPECT_EQ(dtu_texts(), (std::vector<std::string>{"getsiminfo"}));
    EXPECT_EQ(screen(), (std::vector<std::string>{"sysTest.sysTest_power.txt=\"123\""}));
    clear_all();
    event("uploaddata");
    ASSERT_FALSE(chunks(2).empty());
    // rfind from position 0 can match at the start only, which makes this a prefix test. The last
    // chunk is taken, and the rest of the report is left to the report tests.
    EXPECT_EQ(chunks(2).back().bytes.rfind("{\"cmd\":\"data\"", 0), 0u) << chunks(2).back().bytes;
}

TEST_F(Panel, CheckUpdateShowsTheClockAndWarnsWhenItWasNeverSet) {
    // The clock as every reset starts it.
    event("checkupdate");
    std::string shown = screen().at(0);
    ASSERT_EQ(screen().size(), 3u);
    // The seconds are left open, as the clock has been running since the start.
    EXPECT_EQ(shown.rfind("hardcheck.tip_rtc.txt=\"2018-01-01 00:00:", 0), 0u) << shown;
    // Cuts the time out of the command: the part up to and including the opening quote has 23
    // characters, and a time such as 2018-01-01 00:00:00 has 19.
    std::string when = shown.substr(23, 19);
    EXPECT_EQ(screen()[1], "hardcheck.p0.pic=70");
    EXPECT_EQ(screen()[2], "hardcheck.tip_rtc.txt=" + when);
    EXPECT_TRUE(printed("时间未设置:" + when + "\n"));

    clear_all();
    set_clock(2026, 6, 1, 12, 0, 0);
    event("checkupdate");
    // Once the clock is set there are two commands instead of three, and the console warning is
    // gone as well.
    EXPECT_EQ(screen(),
              (std::vector<std::string>{"hardcheck.tip_rtc.txt=\"2026-06-01 12:00:00\"", "hardcheck.p0.pic=70"}));
    EXPECT_FALSE(printed("时间未设置"));
}

TEST_F(Panel, DebugEventsMoveTheConsoleOntoTheScreenLineAndBack) {
    event("DebugEnable");
    EXPECT_STREQ(finsh_get_device(), "uart4");
    ASSERT_TRUE(call([] { Debug_log_OFF(); }));  // the screen's events now reach the shell
    EXPECT_STREQ(finsh_get_device(), "uart1");
    // Sent when the console is already back on uart1: it must change nothing and must not take the
    // line away from the screen thread.
    event("DebugDisable");
    EXPECT_STREQ(finsh_get_device(), "uart1");
    event("getSim");  // the screen thread hears the screen again
    EXPECT_EQ(dtu_texts(), (std::vector<std::string>{"getsiminfo"}));
}

struct RestartCase {
    const char *event;
    const char *key;  // stored 1 before the reset; nullptr: none
    // Seconds from the end of the event on the line to the reset; the test allows a difference of
    // 0.1 s.
    double reset_after_s;
    std::vector<std::string> to_dtu;
};
void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.event; }

class Restarts : public Panel, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restarts, EndInAProcessorReset) {
    const RestartCase &c = GetParam();
    send(4, c.event);
    // Stops at the first reset. If none comes within 5 s, the count below fails the test.
    run_until([&] { return !resets.empty(); }, 5);
    ASSERT_EQ(resets.size(), 1u);
    simk::Micros sent = 0;
    // Ends with the last chunk that the test, not the firmware, put on uart4. Its end is the
    // moment from which the delay is measured.
    for (const test::LineChunk &k : chunks(4))
        if (!k.from_firmware) sent = k.t1;
    EXPECT_NEAR(now_s() - static_cast<double>(sent) / 1e6, c.reset_after_s, 0.1);
    EXPECT_EQ(dtu_texts(), c.to_dtu);
    run_for(1);
    // Runs the start-up of the store again, so the flags are read the way the next boot would find
    // them. A raised flag is a single byte 1, one left alone is still the text "0".
    ASSERT_TRUE(call([] { easyflash_init(); }));
    // The factory set holds both as the text "0".
    for (const char *key : {"stop_in_bootloader", "update_flag"})
        EXPECT_EQ(stored(key, 8), c.key && std::string(key) == c.key ? std::string(1, '\1') : "0") << key;
}

// hmi_update alone tells the DTU first, and its reset comes two seconds later. A plain reboot
// raises neither flag.
INSTANTIATE_TEST_SUITE_P(Service, Restarts,
                         ::testing::Values(RestartCase{"bootloader", "stop_in_bootloader", 0, {}},
                                           RestartCase{"reboot", nullptr, 0, {}},
                                           RestartCase{"hmi_update", "update_flag", 2, {"hmi_update"}}));

// ---- matching order ----

struct OrderCase {
    const char *text;
    std::vector<std::string> to_dtu;    // what the DTU gets
    // The screen's output is cut to the length of this list before the comparison, so an empty
    // list says nothing about the screen.
    std::vector<std::string> commands;  // first screen commands (prefix)
};
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.text; }

class Order : public Panel, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(Order, FirstLiteralInTheListDecides) {
    const OrderCase &c = GetParam();
    trap(7, 7);
    // Values that come back in the expected commands: timeSwitch 1, sunBar 9 and, below, the power
    // of 77.
    device_status.timeSwitch = 1, device_status.sunBar = 9, device_status.startBar = 20, device_status.stopBar = 5;
    put_text(device_status.power, "77");
    event(c.text);
    EXPECT_EQ(dtu_texts(), c.to_dtu);
    std::vector<std::string> got = screen();
    if (got.size() > c.commands.size()) got.resize(c.commands.size());
    EXPECT_EQ(got, c.commands);
}

// The order of the firmware's list counts, not the position in the text: "DisplayPower getSim" is
// answered as getSim although that stands second, and "button getSim" as button. A literal is
// found in the middle of other characters too, and upper and lower case are told apart.
INSTANTIATE_TEST_SUITE_P(
    Matching, Order,
    ::testing::Values(OrderCase{"getClockData button", {}, {"clockSet.timeSwitch.val=1", "clockSet.sunBar.val=9"}},
                      OrderCase{"button getSim", {"button"}, {}}, OrderCase{"DisplayPower getSim", {"getsiminfo"}, {}},
                      OrderCase{"xxDisplayPowerxx", {}, {"sysTest.sysTest_power.txt=\"77\""}},
                      OrderCase{"SwversionV48", {"SwversionV41", "save"}, {"play 1,4,0"}},
                      OrderCase{"SwversionV41 SwversionV4", {"SwversionV41", "save"}, {"play 1,4,0"}},
                      // Terminator bytes around an event do not disturb it.
                      OrderCase{"getSim\xff\xff\xff", {"getsiminfo"}, {}}, OrderCase{"GETSIM getsim", {}, {}},
                      OrderCase{"", {}, {}}));

TEST_F(Panel, FullDataWinsOverButton) {
    trap(7, 7);
    event("getFullData button", 1);
    EXPECT_FALSE(contains(dtu_texts(), "button"));
    // A lower bound is enough to tell the full data from a short answer; the commands themselves
    // are not compared here.
    EXPECT_GT(screen().size(), 40u);
}

// ---- bad input ----

TEST_F(Panel, EventLongerThanTheBufferIsCutAndTheRestComesNext) {
    device_status.dtype = 7;
    device_status.collecting_sh1 = 1, device_status.collecting_eh1 = 2;
    // 150 bytes: the settings string ends with "08" and "1" after its '='.
    std::string text = std::string(134, '.') + "saveClockSet=081" + "7090012" + std::string(300, 'z');
    // The first 134 + 16 = 150 bytes make one event, so its settings end at "081": collecting_sh1
    // becomes 8 and collecting_eh1 becomes 1, where the whole text would have given 17. The
    // remaining fields are empty and read as 0, which cul_time refuses.
    event(text, 1);
    EXPECT_EQ(device_status.collecting_sh1, 8);
    EXPECT_EQ(device_status.collecting_eh1, 1);
    EXPECT_EQ(device_status.collecting_sh2, 0);
    EXPECT_TRUE(logged('E', "Set cul_time Failed!"));
    // The rest was read as more events, holding nothing to act on.
    EXPECT_EQ(dtu_texts(), (std::vector<std::string>{"save"}));
}

TEST_F(Panel, ByteStormOnTheScreenLineIsSurvived) {
    trap(7, 7);
    // A fixed seed sends the same bytes in every run, so a failure can be repeated. It must not be
    // 0, a state this generator would never leave.
    uint32_t x = 2463534242u;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x;
    };
    // Fragments of real events between random bytes, in bursts of every size.
    const char *fragments[] = {"saveClockSet=", "saveSystemSet=", "rtc_h=",     "setshake_sec=", "=",
                               "\xff\xff\xff",  "getClockData",   "SwversionV", "putTest.switch"};
    for (int burst = 0; burst < 400; ++burst) {
        std::string bytes;
        // Bursts aim at up to 599 bytes, far more than the 150 that one event takes, and a
        // fragment at the end can push them slightly further. A length of 0 is possible too.
        size_t n = next() % 600;
        while (bytes.size() < n) {
            // About one step in eight adds a piece of a real event, so that the code behind the
            // matching is reached as well, which random bytes alone would hardly manage.
            if (next() % 8 == 0)
                bytes += fragments[next() % (sizeof fragments / sizeof *fragments)];
            else
                bytes.push_back(static_cast<char>(next() & 0xff));
        }
        send(4, bytes);
        // Pauses of 0 to 19 ms let a burst arrive while the screen thread may still be busy with
        // an earlier one.
        run_for_ms(next() % 20);
    }
    EXPECT_TRUE(resets.empty());
    // Whatever the storm set off runs out; then the screen is answered again.
    run_for(60);
    clear_all();
    send(4, "getClockData");
    EXPECT_TRUE(run_until([&] { return screen().size() >= 4; }, 60));
    ASSERT_FALSE(screen().empty());
    // Checks the name in the first command but not its value, because the storm may have changed
    // the settings.
    EXPECT_EQ(screen()[0].rfind("clockSet.timeSwitch.val=", 0), 0u);
}

}  // namespace
}  // namespace panel
