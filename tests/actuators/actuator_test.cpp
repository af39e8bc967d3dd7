// Actuator primitives: pins and levels, state mirrors, screen commands and
// results of the switching primitives, lamps and fill light; the hatch bridge
// sequences; PWM periods and pulses; blocking durations in virtual time; the
// console commands of the lamps.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "beep.h"
#include "actuators.h"
#include "board_pins.h"
#include "device_status.h"
#include "rt_device.h"
#include "sim_fixture.h"

namespace {

// Runs the actuator functions on the simulated board and compares pin latches, pin modes,
// device_status fields, PWM events and screen text with expected values. A common fixture boots
// the board, then starts recording PWM events and drops earlier screen output, so each test body
// begins with empty records. Table-driven suites share one pattern: put pins and mirrors into a
// known state, run the function through call() or blocked_ms(), then compare. Timing is virtual,
// so exact equality is usual. blocked_ms() stores its starting instant in a fixture member, which
// tests read afterwards as time zero.
const std::string kTerm = "\xff\xff\xff";

using namespace board_pins::port;

using Mirror = uint8_t Device_Status_typedef::*;

// One PWM callback, with the channel state copied as it was at that moment. Keeping the sequence
// lets a test check when a channel was set, enabled and disabled, which the final state alone
// can't show. Times are virtual microseconds.
struct PwmEvent {
    int timer, channel;
    simhw::PwmChannel state;
    simk::Micros t;
};

class Actuators : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
        // Registered after boot, so PWM activity during boot does not reach pwm_events and tests
        // can index the events of a channel from 0.
        simhw::add_pwm_monitor([this](int timer, int channel, const simhw::PwmChannel &s, simk::Micros t) {
            pwm_events.push_back({timer, channel, s, t});
        });
        // Screen checks compare the complete list of commands, so whatever boot sent to output 4
        // has to go first.
        clear_output(4);
    }

    // Sets output latches as an earlier command would have left them.
    void preset(std::initializer_list<std::pair<int, int>> levels) {
        // The mode is set before the level so that the pin ends up as a driven output. These
        // writes enter the pin history too, which is why later checks filter by time. A failing
        // ASSERT here leaves preset() but not the test that called it.
        ASSERT_TRUE(call([&] {
            for (auto [pin, level] : levels) {
                rt_pin_mode(pin, PIN_MODE_OUTPUT);
                rt_pin_write(pin, level);
            }
        }));
    }
    static int level(int pin) { return simhw::pin_state(pin).out; }
    static int mode(int pin) { return simhw::pin_state(pin).mode; }
    std::vector<std::string> screen() const { return frames(4, kTerm); }

    // Runs fn and gives the virtual milliseconds it blocked its thread.
    double blocked_ms(std::function<void()> fn, double limit_s = 600) {
        simk::Micros t1 = 0;
        // EXPECT is used because ASSERT macros return without a value and don't compile in a
        // function that returns double. Both instants are taken inside the callback, so time spent
        // by call() around it is not counted.
        EXPECT_TRUE(call(
            [&] {
                // Kept in the fixture rather than in a local, because tests compare event times
                // with it after the call. The next blocked_ms() overwrites it.
                start = simk::now_us();
                fn();
                t1 = simk::now_us();
            },
            limit_s));
        // Dividing as double keeps fractions of a millisecond: 1500 microseconds give 1.5.
        return static_cast<double>(t1 - start) / 1000.0;
    }
    // Output changes of the given pins from t on, in the order they happened.
    static std::vector<std::pair<int, int>> changes_since(simk::Micros t, std::vector<int> pins) {
        // The bound c.t >= t includes the starting instant itself, since code that doesn't wait
        // takes no virtual time and its writes carry exactly that time. Entries that are not
        // output changes are skipped. Changes of different pins stay in one common sequence, so a
        // test can check which side of a bridge moved first.
        std::vector<std::pair<int, int>> seq;
        for (const auto &c : simhw::pin_history())
            if (c.output && c.t >= t && std::find(pins.begin(), pins.end(), c.pin) != pins.end())
                seq.emplace_back(c.pin, c.level);
        return seq;
    }
    // Keeps the order of arrival, so index 0 is the first event of that channel and back() the
    // latest, whatever other channels did in between.
    std::vector<PwmEvent> pwm_on_channel(int timer, int channel) const {
        std::vector<PwmEvent> v;
        for (const auto &e : pwm_events)
            if (e.timer == timer && e.channel == channel) v.push_back(e);
        return v;
    }

    std::vector<PwmEvent> pwm_events;
    simk::Micros start = 0;  // virtual instant at which the last blocked_ms call began
};

// ---- switching primitives ----

constexpr int kNoResult = INT_MIN;

// One row of the switching table. A null mirror means no status field is checked, and kNoResult
// means the return value is not checked. Pins named in before but not in after are set up without
// being checked: RouterOn presets PB10 but verifies PA8.
struct SwitchCase {
    const char *name;
    int (*fn)(int);
    int s;
    int version_type;
    std::vector<std::pair<int, int>> before;  // latches before the call
    std::vector<std::pair<int, int>> after;   // latches after it
    Mirror mirror;
    int mirror_value;
    int result;
};
// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages instead of the raw bytes of the struct. The same holds for the other PrintTo
// functions below.
void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

int heat(int s) { return ctr_Heat(s); }
int cold(int s) { return ctr_Cold(s); }
// ctr_photo, ctr_router and ctr_RTU_DTU are wrapped to return kNoResult, so that they fit the same
// int(*)(int) pointer as the functions with a result.
int photo(int s) {
    ctr_photo(s);
    return kNoResult;
}
int fan_put(int s) { return ctr_Fan_PUT(s); }
int fan_in(int s) { return ctr_Fan_IN(s); }
int collect_fan(int s) { return ctr_Collect_Fan(s); }
int cool_fan(int s) { return ctr_Cool_Fan(s); }
int camera_power(int s) { return ctr_Camera_Power(s); }
int suction(int s) { return ctr_Motor_xifu(s); }
// The argument is narrowed to eight bits here. The table passes 0, 1 and 7, which all fit, so the
// result can be compared with s directly.
int z_select(int s) { return ctr_swz(static_cast<uint8_t>(s)); }
int router(int s) {
    ctr_router(s);
    return kNoResult;
}
int dtu_power(int s) {
    ctr_RTU_DTU(s);
    return kNoResult;
}

class SwitchPrimitive : public Actuators, public ::testing::WithParamInterface<SwitchCase> {};

// Each row goes through the same steps: select the board variant, spoil the mirror, set the
// latches, call the function, then check pins, mirror and result. The variant must be set before
// the call, because ctr_router acts on PB10 as well when version_type is 6.
TEST_P(SwitchPrimitive, DrivesItsPinsAndMirrorAndReturns) {
    const SwitchCase &c = GetParam();
    device_status.version_type = static_cast<uint8_t>(c.version_type);
    // 0xEE is 238, a value no row expects, so a function that fails to write its mirror is noticed
    // even where the expected value is 0.
    if (c.mirror) device_status.*c.mirror = 0xEE;
    std::vector<std::pair<int, int>> before(c.before.begin(), c.before.end());
    ASSERT_TRUE(call([&] {
        for (auto [pin, lv] : before) {
            rt_pin_mode(pin, PIN_MODE_INPUT);  // the primitive must set the mode itself
            rt_pin_write(pin, lv);
        }
    }));
    int result = 0;
    ASSERT_TRUE(call([&] { result = c.fn(c.s); }));
    for (auto [pin, lv] : c.after) {
        // Output mode is required even in rows where the level must stay. CollectFanFiveKeepsHigh
        // passes 5 and expects PB10 unchanged but switched from input to output, so the mode is
        // set before or regardless of the test for 0 and 1.
        EXPECT_EQ(mode(pin), PIN_MODE_OUTPUT) << simhw::pin_name(pin);
        EXPECT_EQ(level(pin), lv) << simhw::pin_name(pin);
    }
    if (c.mirror) {
        EXPECT_EQ(device_status.*c.mirror, c.mirror_value);
    }
    if (c.result != kNoResult) {
        EXPECT_EQ(result, c.result);
    }
    // None of these functions may send a screen command; that is left to the lamp, fill light and
    // vibration functions tested further down.
    EXPECT_TRUE(screen().empty());
}

// Values other than 0 and 1 separate three behaviours. ctr_Heat(2) drives PB12 high and stores 2;
// ctr_Fan_PUT(2) counts as off and drives PB10 low; ctr_Collect_Fan(5) stores and returns 5 but
// leaves PB10 at its old level, which is why that case is run from high and from low. The final
// lambda turns each name into a test name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SwitchPrimitive,
    ::testing::Values(
        // level = s, with the mirror and s returned
        SwitchCase{"HeatOn", heat, 1, 0, {{PB12, 0}}, {{PB12, 1}}, &Device_Status_typedef::heat_status, 1, 1},
        SwitchCase{"HeatOff", heat, 0, 0, {{PB12, 1}}, {{PB12, 0}}, &Device_Status_typedef::heat_status, 0, 0},
        SwitchCase{"HeatTwo", heat, 2, 0, {{PB12, 0}}, {{PB12, 1}}, &Device_Status_typedef::heat_status, 2, 2},
        SwitchCase{"ColdOn", cold, 1, 0, {{PB11, 0}}, {{PB11, 1}}, &Device_Status_typedef::cold_status, 1, 1},
        SwitchCase{"ColdOff", cold, 0, 0, {{PB11, 1}}, {{PB11, 0}}, &Device_Status_typedef::cold_status, 0, 0},
        SwitchCase{"ColdThree", cold, 3, 0, {{PB11, 0}}, {{PB11, 1}}, &Device_Status_typedef::cold_status, 3, 3},
        SwitchCase{"PhotoOn", photo, 1, 0, {{PA12, 0}}, {{PA12, 1}}, nullptr, 0, kNoResult},
        SwitchCase{"PhotoOff", photo, 0, 0, {{PA12, 1}}, {{PA12, 0}}, nullptr, 0, kNoResult},
        SwitchCase{"PhotoTwo", photo, 2, 0, {{PA12, 0}}, {{PA12, 1}}, nullptr, 0, kNoResult},
        // on when 1, returning 0
        SwitchCase{"FanPutOn", fan_put, 1, 0, {{PB10, 0}}, {{PB10, 1}}, nullptr, 0, 0},
        SwitchCase{"FanPutOff", fan_put, 0, 0, {{PB10, 1}}, {{PB10, 0}}, nullptr, 0, 0},
        SwitchCase{"FanPutTwoIsOff", fan_put, 2, 0, {{PB10, 1}}, {{PB10, 0}}, nullptr, 0, 0},
        SwitchCase{"FanInOn", fan_in, 1, 0, {{PB11, 0}}, {{PB11, 1}}, nullptr, 0, 0},
        SwitchCase{"FanInTwoIsOff", fan_in, 2, 0, {{PB11, 1}}, {{PB11, 0}}, nullptr, 0, 0},
        SwitchCase{"CameraOn", camera_power, 1, 0, {{PC9, 0}}, {{PC9, 1}}, nullptr, 0, 0},
        SwitchCase{"CameraMinusOneIsOff", camera_power, -1, 0, {{PC9, 1}}, {{PC9, 0}}, nullptr, 0, 0},
        SwitchCase{"SuctionOn", suction, 1, 0, {{PB2, 0}}, {{PB2, 1}}, nullptr, 0, 0},
        SwitchCase{"SuctionOff", suction, 0, 0, {{PB2, 1}}, {{PB2, 0}}, nullptr, 0, 0},
        SwitchCase{"RouterOn", router, 1, 0, {{PA8, 0}, {PB10, 0}}, {{PA8, 1}}, nullptr, 0, kNoResult},
        SwitchCase{"RouterTwoIsOff", router, 2, 0, {{PA8, 1}}, {{PA8, 0}}, nullptr, 0, kNoResult},
        SwitchCase{
            "RouterOnVariant6", router, 1, 6, {{PA8, 0}, {PB10, 0}}, {{PA8, 1}, {PB10, 1}}, nullptr, 0, kNoResult},
        SwitchCase{
            "RouterOffVariant6", router, 0, 6, {{PA8, 1}, {PB10, 1}}, {{PA8, 0}, {PB10, 0}}, nullptr, 0, kNoResult},
        SwitchCase{"DtuOn", dtu_power, 1, 0, {{PB13, 0}}, {{PB13, 1}}, nullptr, 0, kNoResult},
        SwitchCase{"DtuOff", dtu_power, 0, 0, {{PB13, 1}}, {{PB13, 0}}, nullptr, 0, kNoResult},
        SwitchCase{"DtuFiveIsOff", dtu_power, 5, 0, {{PB13, 1}}, {{PB13, 0}}, nullptr, 0, kNoResult},
        // 0/1 only: the mirror takes any value, the pin only 0 and 1
        SwitchCase{"CollectFanOn",
                   collect_fan,
                   1,
                   0,
                   {{PB10, 0}},
                   {{PB10, 1}},
                   &Device_Status_typedef::collect_fan_status,
                   1,
                   1},
        SwitchCase{"CollectFanOff",
                   collect_fan,
                   0,
                   0,
                   {{PB10, 1}},
                   {{PB10, 0}},
                   &Device_Status_typedef::collect_fan_status,
                   0,
                   0},
        SwitchCase{"CollectFanFiveKeepsHigh",
                   collect_fan,
                   5,
                   0,
                   {{PB10, 1}},
                   {{PB10, 1}},
                   &Device_Status_typedef::collect_fan_status,
                   5,
                   5},
        SwitchCase{"CollectFanFiveKeepsLow",
                   collect_fan,
                   5,
                   0,
                   {{PB10, 0}},
                   {{PB10, 0}},
                   &Device_Status_typedef::collect_fan_status,
                   5,
                   5},
        SwitchCase{"CoolFanOn",
                   cool_fan,
                   1,
                   0,
                   {{PC4, 0}, {PC5, 1}},
                   {{PC4, 1}, {PC5, 0}},
                   &Device_Status_typedef::cool_fan_status,
                   1,
                   1},
        SwitchCase{"CoolFanOff",
                   cool_fan,
                   0,
                   0,
                   {{PC4, 1}, {PC5, 1}},
                   {{PC4, 0}, {PC5, 0}},
                   &Device_Status_typedef::cool_fan_status,
                   0,
                   0},
        SwitchCase{"CoolFanTwoKeepsBoth",
                   cool_fan,
                   2,
                   0,
                   {{PC4, 1}, {PC5, 1}},
                   {{PC4, 1}, {PC5, 1}},
                   &Device_Status_typedef::cool_fan_status,
                   2,
                   2},
        SwitchCase{"ZSelectOn", z_select, 1, 0, {{PB2, 0}}, {{PB2, 1}}, nullptr, 0, 1},
        SwitchCase{"ZSelectOff", z_select, 0, 0, {{PB2, 1}}, {{PB2, 0}}, nullptr, 0, 0},
        SwitchCase{"ZSelectSevenKeeps", z_select, 7, 0, {{PB2, 1}}, {{PB2, 1}}, nullptr, 0, 7}),
    [](const auto &info) { return std::string(info.param.name); });

// Starts with PB10 high and sends off, so a write to PB10 would show as a drop to 0. With
// version_type 6 the same command does lower PB10, as the RouterOffVariant6 row expects; 7 stands
// for the other variants.
TEST_F(Actuators, VariantSixRouterLeavesPb10AloneOnOtherVariants) {
    preset({{PB10, 1}});
    device_status.version_type = 7;
    ASSERT_TRUE(call([] { ctr_router(0); }));
    EXPECT_EQ(level(PB10), 1);
}

struct DtuLogCase {
    int s;
    bool logged;
    int level;
};
class DtuPowerLog : public Actuators, public ::testing::WithParamInterface<DtuLogCase> {};

// Values other than 1, here 0, 2 and -1, switch PB13 low and write one warning. Counting the
// matches, instead of searching for one, also catches a message that is logged twice.
TEST_P(DtuPowerLog, AnythingButOnLogsThePowerReset) {
    ASSERT_TRUE(call([&] { ctr_RTU_DTU(GetParam().s); }));
    int found = 0;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test for
    // the yellow colour escape, the warning level and the control tag.
    for (const auto &l : log_lines())
        if (l.rfind("\x1b[33m[W/control] ", 0) == 0 && l.find("RTU电源复位!!!") != std::string::npos) ++found;
    EXPECT_EQ(found, GetParam().logged ? 1 : 0);
    EXPECT_EQ(level(PB13), GetParam().level);
}
INSTANTIATE_TEST_SUITE_P(Values, DtuPowerLog,
                         ::testing::Values(DtuLogCase{1, false, 1}, DtuLogCase{0, true, 0}, DtuLogCase{2, true, 0},
                                           DtuLogCase{-1, true, 0}));

// After off, 60 virtual seconds pass without the supply returning by itself. Whoever resets the
// unit therefore has to send the on command too.
TEST_F(Actuators, DtuStaysOffAfterAResetUntilSwitchedOn) {
    ASSERT_TRUE(call([] { ctr_RTU_DTU(1); }));
    ASSERT_TRUE(call([] { ctr_RTU_DTU(0); }));
    run_for(60);
    EXPECT_EQ(level(PB13), 0);
    ASSERT_TRUE(call([] { ctr_RTU_DTU(1); }));
    EXPECT_EQ(level(PB13), 1);
}

// ---- lamps ----

struct LampCase {
    const char *name;
    int status, lamp;
    std::vector<std::pair<int, int>> after;  // latches of PC9, PB10, PB11 that must hold
    int lamp_status, lamp1_status, lamp2_status;
    int result;
};
void PrintTo(const LampCase &c, std::ostream *os) { *os << c.name; }
class Lamp : public Actuators, public ::testing::WithParamInterface<LampCase> {};

// Only the addressed lamp may move, yet all three pins must become outputs. The result and the
// screen text both follow lamp_status, whichever lamp was addressed: switching lamp 2 off while
// lamp_status is 1 lowers PB10, clears lamp1_status, returns 1 and sends "val=1".
TEST_P(Lamp, DrivesTheLampUpdatesItsMirrorAndTellsTheScreen) {
    const LampCase &c = GetParam();
    // On commands start from all dark, off commands from all lit.
    int start = c.status == 1 ? 0 : 1;
    preset({{PC9, start}, {PB10, start}, {PB11, start}});
    // For on commands the mirrors start at 9, which no command writes, so an untouched mirror
    // stays recognisable. For the rest they start at 1, matching the lit lamps.
    device_status.lamp_status = device_status.lamp1_status = device_status.lamp2_status =
        static_cast<uint8_t>(c.status == 1 ? 9 : 1);
    // preset() left the pins as outputs; putting them back to input shows that ctr_lamp sets the
    // mode itself.
    ASSERT_TRUE(call([] {
        for (int pin : {PC9, PB10, PB11}) rt_pin_mode(pin, PIN_MODE_INPUT);
    }));
    int result = -1;
    ASSERT_TRUE(call([&] { result = ctr_lamp(c.status, c.lamp); }));
    for (int pin : {PC9, PB10, PB11}) EXPECT_EQ(mode(pin), PIN_MODE_OUTPUT) << simhw::pin_name(pin);
    for (int pin : {PC9, PB10, PB11}) {
        // A pin that the row doesn't list has to keep its preset level. With OffLamp3, PC9 and
        // PB10 stay at 1 and PB11 goes to 0.
        int expected = start;
        for (auto [p, lv] : c.after)
            if (p == pin) expected = lv;
        EXPECT_EQ(level(pin), expected) << simhw::pin_name(pin);
    }
    EXPECT_EQ(device_status.lamp_status, c.lamp_status);
    EXPECT_EQ(device_status.lamp1_status, c.lamp1_status);
    EXPECT_EQ(device_status.lamp2_status, c.lamp2_status);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(screen(), std::vector<std::string>{"sysTest.switchLamp.val=" + std::to_string(c.lamp_status)});
}
// On commands write lamp_status for lamps 1 to 3 and even for the unknown lamp 4, which moves no
// pin. Other status values write the field of the addressed lamp: lamp 1 uses lamp_status, lamp 2
// lamp1_status and lamp 3 lamp2_status. Status 5 switches the pin low like 0 but is stored as 5.
INSTANTIATE_TEST_SUITE_P(Table, Lamp,
                         ::testing::Values(LampCase{"OnLamp1", 1, 1, {{PC9, 1}}, 1, 9, 9, 1},
                                           LampCase{"OnLamp2ReportsLamp1", 1, 2, {{PB10, 1}}, 1, 9, 9, 1},
                                           LampCase{"OnLamp3", 1, 3, {{PB11, 1}}, 1, 9, 9, 1},
                                           LampCase{"OnUnknownLampOnlyMarks", 1, 4, {}, 1, 9, 9, 1},
                                           LampCase{"OffLamp1", 0, 1, {{PC9, 0}}, 0, 1, 1, 0},
                                           LampCase{"OffLamp2KeepsLampStatus", 0, 2, {{PB10, 0}}, 1, 0, 1, 1},
                                           LampCase{"OffLamp3", 0, 3, {{PB11, 0}}, 1, 1, 0, 1},
                                           LampCase{"FiveOnLamp2StoresFive", 5, 2, {{PB10, 0}}, 1, 5, 1, 1},
                                           LampCase{"FiveOnLamp1StoresFive", 5, 1, {{PC9, 0}}, 5, 1, 1, 5},
                                           LampCase{"OffLampZeroDrivesNothing", 0, 0, {}, 1, 1, 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- fill light ----

struct FillCase {
    const char *name;
    int s, version_type;
    int pa15, pb11;  // -1: must keep the preset
    std::vector<std::string> screen;
    int result;
};
void PrintTo(const FillCase &c, std::ostream *os) { *os << c.name; }
class FillLight : public Actuators, public ::testing::WithParamInterface<FillCase> {};

// The latches start opposite to the command, low for on and high for anything else, so a missing
// write is visible. Where the row holds -1, the expected level is that start level.
TEST_P(FillLight, SwitchesAndTellsTheScreen) {
    const FillCase &c = GetParam();
    device_status.version_type = static_cast<uint8_t>(c.version_type);
    int start = c.s == 1 ? 0 : 1;
    preset({{PA15, start}, {PB11, start}});
    int result = -1;
    ASSERT_TRUE(call([&] { result = ctr_led(c.s); }));
    EXPECT_EQ(level(PA15), c.pa15 < 0 ? start : c.pa15);
    EXPECT_EQ(level(PB11), c.pb11 < 0 ? start : c.pb11);
    EXPECT_EQ(screen(), c.screen);
    EXPECT_EQ(result, c.result);
}
// On sends one screen command, off sends two, and the vector comparison fixes their order:
// switchPhoto before switchFill. PB11 follows PA15 just in the rows with version_type 6. Values 2
// and -1 leave pins and screen alone and are handed back as the result.
INSTANTIATE_TEST_SUITE_P(
    Table, FillLight,
    ::testing::Values(FillCase{"On", 1, 0, 1, -1, {"sysTest.switchFill.val=1"}, 1},
                      FillCase{"Off", 0, 0, 0, -1, {"sysTest.switchPhoto.val=0", "sysTest.switchFill.val=0"}, 0},
                      FillCase{"OnVariant6", 1, 6, 1, 1, {"sysTest.switchFill.val=1"}, 1},
                      FillCase{"OffVariant6", 0, 6, 0, 0, {"sysTest.switchPhoto.val=0", "sysTest.switchFill.val=0"}, 0},
                      FillCase{"TwoDoesNothing", 2, 0, -1, -1, {}, 2},
                      FillCase{"MinusOneDoesNothing", -1, 6, -1, -1, {}, -1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- hatch bridges ----

struct HatchCase {
    const char *name;
    bool upper;
    int v;
    int a0, b0;                             // bridge before the call
    std::vector<std::pair<char, int>> seq;  // output changes, 'A' or 'B'
    int position_before, position_after;
    bool request_cleared;
    double blocked_ms;
};
void PrintTo(const HatchCase &c, std::ostream *os) { *os << c.name; }
class HatchBridge : public Actuators, public ::testing::WithParamInterface<HatchCase> {};

// One body serves both hatches. Side A is PC5 for the upper and PB0 for the lower hatch, side B is
// PC4 or PB1. The row's 'A' and 'B' steps are translated into those pins before the comparison.
TEST_P(HatchBridge, SequenceMirrorRequestAndDuration) {
    const HatchCase &c = GetParam();
    int a = c.upper ? PC5 : PB0, b = c.upper ? PC4 : PB1;
    preset({{a, c.a0}, {b, c.b0}});
    // References into device_status, so the checks after the call read the live fields and not
    // copies from before it.
    uint8_t &position = c.upper ? device_status.up_status : device_status.down_status;
    uint8_t &request = c.upper ? device_status.ctr_up_motor : device_status.ctr_down_motor;
    uint8_t &other_request = c.upper ? device_status.ctr_down_motor : device_status.ctr_up_motor;
    position = static_cast<uint8_t>(c.position_before);
    // The two requests get different nonzero values. A brake has to clear its own hatch's request,
    // and the 2 shows that the other hatch's request was not touched.
    request = 1;
    other_request = 2;
    int result = -1;
    double ms = blocked_ms([&] { result = c.upper ? ctr_cangmen_up(c.v) : ctr_cangmen_down(c.v); });
    // Has to follow blocked_ms(), which sets start. Writes made by preset() can share this instant
    // only if no virtual time passed; changes_since() selects by time alone.
    simk::Micros t0 = start;
    std::vector<std::pair<int, int>> expected;
    for (auto [side, lv] : c.seq) expected.emplace_back(side == 'A' ? a : b, lv);
    EXPECT_EQ(changes_since(t0, {a, b}), expected);
    for (const auto &ch : simhw::pin_history())
        if (ch.t >= t0 && (ch.pin == a || ch.pin == b)) {
            // For the brake this proves that both sides are driven before the one second wait and
            // that nothing changes during or after it.
            EXPECT_EQ(ch.t, t0) << "all writes at the call's start";
        }
    EXPECT_EQ(position, c.position_after);
    EXPECT_EQ(result, c.position_after);
    EXPECT_EQ(request, c.request_cleared ? 0 : 1);
    EXPECT_EQ(other_request, 2);
    EXPECT_DOUBLE_EQ(ms, c.blocked_ms);
    EXPECT_EQ(mode(a), PIN_MODE_OUTPUT);
    EXPECT_EQ(mode(b), PIN_MODE_OUTPUT);
}
// Command 0 brakes by driving both sides high, 2 opens with A high, 3 closes with B high.
// Direction commands lower the sides first. UpOpenFromBrake starts at A=1, B=1 and records A low,
// B low, A high; from closed, A is already low, so that write leaves no entry and the record is B
// low, A high. The position becomes 1 on open and 0 on close and is kept by the brake. Commands 1
// and 4 change nothing and return the current position.
INSTANTIATE_TEST_SUITE_P(
    Table, HatchBridge,
    ::testing::Values(HatchCase{"UpBrakeFromOpen", true, 0, 1, 0, {{'B', 1}}, 1, 1, true, 1000},
                      HatchCase{"UpBrakeFromIdle", true, 0, 0, 0, {{'A', 1}, {'B', 1}}, 0, 0, true, 1000},
                      HatchCase{"UpOpenFromBrake", true, 2, 1, 1, {{'A', 0}, {'B', 0}, {'A', 1}}, 0, 1, false, 0},
                      HatchCase{"UpCloseFromBrake", true, 3, 1, 1, {{'A', 0}, {'B', 0}, {'B', 1}}, 1, 0, false, 0},
                      HatchCase{"UpCloseFromOpen", true, 3, 1, 0, {{'A', 0}, {'B', 1}}, 1, 0, false, 0},
                      HatchCase{"UpOpenFromClose", true, 2, 0, 1, {{'B', 0}, {'A', 1}}, 0, 1, false, 0},
                      HatchCase{"UpOneChangesNothing", true, 1, 1, 0, {}, 1, 1, false, 0},
                      HatchCase{"UpFourChangesNothing", true, 4, 0, 1, {}, 0, 0, false, 0},
                      HatchCase{"DownBrakeFromClose", false, 0, 0, 1, {{'A', 1}}, 0, 0, true, 1000},
                      HatchCase{"DownOpenFromBrake", false, 2, 1, 1, {{'A', 0}, {'B', 0}, {'A', 1}}, 0, 1, false, 0},
                      HatchCase{"DownCloseFromOpen", false, 3, 1, 0, {{'A', 0}, {'B', 1}}, 1, 0, false, 0},
                      HatchCase{"DownOneChangesNothing", false, 1, 0, 1, {}, 0, 0, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Replays the recorded output changes one at a time while tracking both sides. A moment with both
// high would be seen even if it lasted no virtual time, which a look at the final levels would
// miss.
TEST_F(Actuators, HatchNeverDrivesBothSidesHighOutsideTheBrake) {
    // Open, close, open again: between directions both sides are low.
    ASSERT_TRUE(call([] {
        ctr_cangmen_up(2);
        ctr_cangmen_up(3);
        ctr_cangmen_up(2);
    }));
    int a = 0, b = 0;
    for (const auto &c : simhw::pin_history()) {
        if (!c.output) continue;
        if (c.pin == PC5) a = c.level;
        if (c.pin == PC4) b = c.level;
        EXPECT_FALSE(a && b);
    }
    EXPECT_EQ(level(PC5), 1);
    EXPECT_EQ(level(PC4), 0);
}

TEST_F(Actuators, TimedHatchRunIsDirectionThenBrake) {
    // A run as the motion thread does it: open, 8 s, brake and 1 s settle.
    device_status.ctr_up_motor = 1;
    simk::Micros t0 = simk::now_us();
    ASSERT_TRUE(call([] {
        ctr_cangmen_up(2);
        rt_thread_mdelay(8000);
        ctr_cangmen_up(0);
    }));
    // PC4 is low while the hatch opens, and the brake raises it. Its last change therefore marks
    // the start of the brake, at exactly 8 s, and the settling second brings the whole run to at
    // least 9 s.
    auto pc4 = pin_changes(PC4);
    ASSERT_FALSE(pc4.empty());
    EXPECT_EQ(pc4.back().t - t0, 8000000u);
    EXPECT_EQ(pc4.back().level, 1);
    EXPECT_GE(simk::now_us() - t0, 9000000u);
    EXPECT_EQ(device_status.ctr_up_motor, 0);
    EXPECT_EQ(device_status.up_status, 1);
}

// ---- buzzer ----

struct BeepCase {
    int ms;
    double high_ms;
};
class Buzzer : public Actuators, public ::testing::WithParamInterface<BeepCase> {};

// The function blocks its caller for the whole tone and leaves PB4 low. A duration of 0 or -5
// returns without waiting; for those rows the number of pin changes is left open.
TEST_P(Buzzer, HighForTheGivenTime) {
    double ms = blocked_ms([&] { Beep_Tip(GetParam().ms); });
    simk::Micros t0 = start;
    EXPECT_DOUBLE_EQ(ms, GetParam().high_ms);
    EXPECT_EQ(level(PB4), 0);
    auto ch = pin_changes(PB4);
    if (GetParam().high_ms > 0) {
        ASSERT_EQ(ch.size(), 2u);
        EXPECT_EQ(ch[0].level, 1);
        EXPECT_EQ(ch[0].t, t0);
        EXPECT_EQ(ch[1].level, 0);
        // The expected length is converted from milliseconds to microseconds, so 100 ms must give
        // edges 100000 apart.
        EXPECT_EQ(ch[1].t - ch[0].t, static_cast<simk::Micros>(GetParam().high_ms * 1000));
    }
}
INSTANTIATE_TEST_SUITE_P(Times, Buzzer,
                         ::testing::Values(BeepCase{100, 100}, BeepCase{200, 200}, BeepCase{1000, 1000}, BeepCase{0, 0},
                                           BeepCase{-5, 0}));

// ---- PWM ----

TEST_F(Actuators, PwmDevicesAreFound) {
    // Starts at -2, which differs from both the success value 0 and the failure value -1, so a
    // callback that never ran can't pass.
    int r3 = -2, r8 = -2;
    ASSERT_TRUE(call([&] {
        r3 = beep_init();
        r8 = pwm8_init();
    }));
    EXPECT_EQ(r3, 0);
    EXPECT_EQ(r8, 0);
    EXPECT_EQ(output(1).find("not found"), std::string::npos);
}

TEST_F(Actuators, MissingPwmDevicesArePrintedAndLeaveTheCallersRunning) {
    rt_device_t d3 = rt_device_find("pwm3");
    rt_device_t d8 = rt_device_find("pwm8");
    ASSERT_TRUE(d3 && d8);
    // Changing the first letter of the registered name makes a lookup by "pwm3" or "pwm8" fail
    // without unregistering the device.
    d3->parent.name[0] = 'x';
    d8->parent.name[0] = 'x';
    int r3 = 0, r8 = 0;
    double ms = blocked_ms([&] {
        r3 = beep_init();
        r8 = pwm8_init();
        Motor_shake(1, 2);
        Motor_Juandai(1);
        ctr_Petroleum_jelly(1);
        beep_set(1000000, 500000);
    });
    // The names are restored before the first check of the results, so a failing check can't leave
    // the devices renamed.
    d3->parent.name[0] = 'p';
    d8->parent.name[0] = 'p';
    EXPECT_EQ(r3, -1);
    EXPECT_EQ(r8, -1);
    EXPECT_NE(output(1).find("pwm device pwm3 not found!\n"), std::string::npos);
    EXPECT_NE(output(1).find("pwm device pwm8 not found!\n"), std::string::npos);
    EXPECT_TRUE(pwm_events.empty());
    // The waits are kept: 2 s of vibration, 1 + 1 + 1 s of coating, and the
    // transmit time of the vibration's screen command.
    EXPECT_GE(ms, 5000);
    // 2000 ms of vibration plus 3000 ms of coating give the lower bound of 5000; the 10 ms above
    // it leave room for the screen command.
    EXPECT_LT(ms, 5010);
    EXPECT_EQ(device_status.fsl_sw, 0);
}

// fn is a std::function taking no arguments because the functions under test have different
// parameters; each lambda fixes them. Period and pulse are in nanoseconds, so 200000 and 100000
// mean 5 kHz at half duty.
struct PwmCase {
    const char *name;
    std::function<int()> fn;
    int timer, channel;
    uint32_t period, pulse;
    bool enabled;
    int result;
    std::vector<std::string> screen;
};
void PrintTo(const PwmCase &c, std::ostream *os) { *os << c.name; }
class PwmPrimitive : public Actuators, public ::testing::WithParamInterface<PwmCase> {};

TEST_P(PwmPrimitive, SetsPeriodPulseAndEnable) {
    const PwmCase &c = GetParam();
    // Start from a running channel so that each case shows what it changes.
    ASSERT_TRUE(call([&] {
        // The cast relies on RT-Thread placing the generic device as the first member of
        // rt_device_pwm.
        auto *dev = reinterpret_cast<rt_device_pwm *>(rt_device_find(c.timer == 3 ? "pwm3" : "pwm8"));
        // No function in the table sets 400000 and 100000. Finding them afterwards means that the
        // call left the timing alone, and the enabled channel makes a stop visible.
        rt_pwm_set(dev, c.channel, 400000, 100000);
        rt_pwm_enable(dev, c.channel);
    }));
    int result = -1;
    double ms = blocked_ms([&] { result = c.fn(); });
    simhw::PwmChannel s = simhw::pwm_state(c.timer, c.channel);
    EXPECT_EQ(s.period_ns, c.period);
    EXPECT_EQ(s.pulse_ns, c.pulse);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(screen(), c.screen);
    EXPECT_LT(ms, 5.0);  // nothing but the screen command's transmit time
}
INSTANTIATE_TEST_SUITE_P(
    Table, PwmPrimitive,
    ::testing::Values(PwmCase{"TapeReelOn",
                              [] {
                                  Motor_Juandai(1);
                                  return 0;
                              },
                              8,
                              2,
                              200000,
                              100000,
                              true,
                              0,
                              {}},
                      PwmCase{"TapeReelOff",
                              [] {
                                  Motor_Juandai(0);
                                  return 0;
                              },
                              8,
                              2,
                              200000,
                              100000,
                              false,
                              0,
                              {}},
                      PwmCase{"TapeReelTwoIsOff",
                              [] {
                                  // 2 counts as off here, and as in the other motor rows an off
                                  // command still writes its own period and pulse before the
                                  // channel ends up disabled.
                                  Motor_Juandai(2);
                                  return 0;
                              },
                              8,
                              2,
                              200000,
                              100000,
                              false,
                              0,
                              {}},
                      PwmCase{"BrushROn",
                              [] {
                                  // Shares timer 8 channel 2 with the tape reel and differs in
                                  // pulse: 150000 of 200000 is 75 percent instead of 50. The later
                                  // command sets the channel for both.
                                  Motor_Qingsao_R_PWM(1);
                                  return 0;
                              },
                              8,
                              2,
                              200000,
                              150000,
                              true,
                              0,
                              {}},
                      PwmCase{"BrushROff",
                              [] {
                                  Motor_Qingsao_R_PWM(0);
                                  return 0;
                              },
                              8,
                              2,
                              200000,
                              150000,
                              false,
                              0,
                              {}},
                      PwmCase{"BrushLOn",
                              [] {
                                  Motor_Qingsao_L_PWM(1);
                                  return 0;
                              },
                              8,
                              3,
                              200000,
                              150000,
                              true,
                              0,
                              {}},
                      PwmCase{"BrushLOff",
                              [] {
                                  Motor_Qingsao_L_PWM(0);
                                  return 0;
                              },
                              8,
                              3,
                              200000,
                              150000,
                              false,
                              0,
                              {}},
                      PwmCase{"ShakeOnWithoutDuration",
                              [] {
                                  // A duration of 0 means no time limit: the call returns with the
                                  // channel running and sends nothing to the screen.
                                  Motor_shake(1, 0);
                                  return 0;
                              },
                              3,
                              4,
                              200000,
                              100000,
                              true,
                              0,
                              {}},
                      PwmCase{"ShakeOff",
                              [] {
                                  Motor_shake(0, 0);
                                  return 0;
                              },
                              3,
                              4,
                              200000,
                              100000,
                              false,
                              0,
                              {"cangWei.switchShake.val=0"}},
                      PwmCase{"ShakeTwoIsOff",
                              [] {
                                  Motor_shake(2, 9);
                                  return 0;
                              },
                              3,
                              4,
                              200000,
                              100000,
                              false,
                              0,
                              {"cangWei.switchShake.val=0"}},
                      PwmCase{"ShakeNegativeDurationStops",
                              [] {
                                  // A negative duration is not the same as 0. It is treated as a
                                  // timed run with nothing to wait for, so the channel is off
                                  // again on return and the screen is told.
                                  Motor_shake(1, -3);
                                  return 0;
                              },
                              3,
                              4,
                              200000,
                              100000,
                              false,
                              0,
                              {"cangWei.switchShake.val=0"}},
                      PwmCase{"PumpOn", [] { return pwm_on(3, 50000); }, 3, 3, 50000, 25000, true, 0, {}},
                      PwmCase{"PumpOffWithPeriod", [] { return pwm_off(3, 50000); }, 3, 3, 50000, 0, false, 0, {}},
                      PwmCase{"PumpOffWithoutPeriod", [] { return pwm_off(3, 0); }, 3, 3, 400000, 100000, false, 0, {}},
                      PwmCase{"StepsOn",
                              [] {
                                  beep_set(1000000, 500000);
                                  return 0;
                              },
                              3,
                              1,
                              1000000,
                              500000,
                              true,
                              0,
                              {}},
                      PwmCase{"StepsStopAtZeroPeriod",
                              [] {
                                  // A period of 0 disables the channel without writing new timing,
                                  // so the 400000 and 100000 from the setup remain.
                                  beep_set(0, 0);
                                  return 0;
                              },
                              3,
                              1,
                              400000,
                              100000,
                              false,
                              0,
                              {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Event 0 sets the timing, event 1 enables the channel and the last one disables it, exactly 30 s
// after the start. The call itself may take up to 5 ms longer, because the screen command is sent
// within it.
TEST_F(Actuators, ShakeWithDurationRunsThenStopsAndTellsTheScreen) {
    double ms = blocked_ms([] { Motor_shake(1, 30); });
    simk::Micros t0 = start;
    auto ev = pwm_on_channel(3, 4);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_TRUE(ev[1].state.enabled);
    EXPECT_EQ(ev[1].t, t0);
    EXPECT_FALSE(ev.back().state.enabled);
    EXPECT_EQ(ev.back().t - t0, 30000000u);
    EXPECT_GE(ms, 30000);
    EXPECT_LT(ms, 30005);
    EXPECT_EQ(screen(), std::vector<std::string>{"cangWei.switchShake.val=0"});
}

TEST_F(Actuators, ShakeWithoutDurationRunsUntilStopped) {
    ASSERT_TRUE(call([] { Motor_shake(1, 0); }));
    // One virtual hour without a stop. The screen stays silent because the off message belongs to
    // stopping.
    run_for(3600);
    EXPECT_TRUE(simhw::pwm_state(3, 4).enabled);
    EXPECT_TRUE(screen().empty());
    ASSERT_TRUE(call([] { Motor_shake(0, 0); }));
    EXPECT_FALSE(simhw::pwm_state(3, 4).enabled);
}

TEST_F(Actuators, LongShakeDurationKeepsItsLength) {
    // 2500 s: longer than one delay slice.
    simk::Micros t0 = simk::now_us();
    bool done = false;
    // A separate thread is needed because the test has to look at the channel while the call is
    // still blocked. The two waits bracket the end: 2499.9 s is just before it and 2500.1 s just
    // after.
    spawn("shake", [&] {
        Motor_shake(1, 2500);
        done = true;
    });
    run_for(2499.9);
    EXPECT_FALSE(done);
    EXPECT_TRUE(simhw::pwm_state(3, 4).enabled);
    run_for(0.2);
    ASSERT_TRUE(done);
    auto ev = pwm_on_channel(3, 4);
    ASSERT_FALSE(ev.empty());
    EXPECT_FALSE(ev.back().state.enabled);
    // 2500000000 microseconds no longer fit a signed 32-bit integer, hence the unsigned long long
    // literal.
    EXPECT_EQ(ev.back().t - t0, 2500000000ull);
}

// ---- stepper drive ----

struct StepperCase {
    const char *name;
    int dir, time_out;
    int pb5, pb8;  // switch levels the world drives
    double run_ms;
};
void PrintTo(const StepperCase &c, std::ostream *os) { *os << c.name; }
class StepperDrive : public Actuators, public ::testing::WithParamInterface<StepperCase> {};

// Direction 0 ends on a low PB8 and direction 1 on a low PB5; a low level on the other switch is
// ignored, as the two full-budget rows show. Without a switch the run lasts time_out times 50 ms:
// 500 gives 25000 ms and 10 gives 500 ms.
TEST_P(StepperDrive, RunsUntilItsSwitchOrTimeout) {
    const StepperCase &c = GetParam();
    simhw::pin_drive(PB5, c.pb5);
    simhw::pin_drive(PB8, c.pb8);
    preset({{PC9, 1}});
    // The lamp is lit in both the latch and the mirror, so that switching it off, which the end of
    // this test expects, can be told from doing nothing.
    device_status.lamp_status = 1;
    blocked_ms([&] { ctr_Motor_Driver(1, c.dir, 1000000, c.time_out); }, 60);
    simk::Micros t0 = start;
    EXPECT_EQ(mode(PB5), PIN_MODE_INPUT);
    EXPECT_EQ(mode(PB8), PIN_MODE_INPUT);
    // Enable high for the run, direction as asked.
    auto en = pin_changes(PB14);
    // Two changes are required even for a run of 0 ms, as with a closed switch or a budget of 0:
    // the enable pin goes high and low again within one instant.
    ASSERT_EQ(en.size(), 2u);
    EXPECT_EQ(en[0].level, 1);
    EXPECT_EQ(en[0].t, t0);
    EXPECT_EQ(en[1].level, 0);
    EXPECT_EQ(en[1].t - t0, static_cast<simk::Micros>(c.run_ms * 1000));
    EXPECT_EQ(level(PB15), c.dir ? 1 : 0);
    // Step pulses of the period, stopped at the end.
    auto steps = pwm_on_channel(3, 1);
    // Event 0 carries the new timing, event 1 the enable and the last event the stop. The stop is
    // compared with >= because it may come later than the drop of the enable pin.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0].state.period_ns, 1000000u);
    EXPECT_EQ(steps[0].state.pulse_ns, 500000u);
    EXPECT_TRUE(steps[1].state.enabled);
    EXPECT_EQ(steps[1].t, t0);
    EXPECT_FALSE(steps.back().state.enabled);
    EXPECT_GE(steps.back().t - t0, static_cast<simk::Micros>(c.run_ms * 1000));
    EXPECT_FALSE(simhw::pwm_state(3, 1).enabled);
    // Lamp 1 off, as no focus sequence runs.
    EXPECT_EQ(level(PC9), 0);
    EXPECT_EQ(device_status.lamp_status, 0);
    EXPECT_EQ(screen(), std::vector<std::string>{"sysTest.switchLamp.val=0"});
}
// Zero and negative budgets give no waiting at all. Direction 2 drives PB15 high like 1 but does
// not wait, although its budget is 500.
INSTANTIATE_TEST_SUITE_P(Table, StepperDrive,
                         ::testing::Values(StepperCase{"UpRunsTheFullBudget", 0, 500, 0, 1, 25000},
                                           StepperCase{"DownRunsTheFullBudget", 1, 500, 1, 0, 25000},
                                           StepperCase{"ShortBudget", 1, 10, 1, 1, 500},
                                           StepperCase{"UpAtItsSwitch", 0, 500, 1, 0, 0},
                                           StepperCase{"DownAtItsSwitch", 1, 500, 0, 1, 0},
                                           StepperCase{"ZeroBudget", 0, 0, 1, 1, 0},
                                           StepperCase{"NegativeBudget", 1, -4, 1, 1, 0},
                                           StepperCase{"OtherDirectionDoesNotWait", 2, 500, 1, 1, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Actuators, StepperStopsAtThePollAfterTheSwitchCloses) {
    simhw::pin_drive(PB5, 1);
    simk::Micros t0 = simk::now_us();
    bool done = false;
    spawn("stepper", [&] {
        ctr_Motor_Driver(1, 1, 1000000, 500);
        done = true;
    });
    // 3010 ms lies between two polls. The switch closes there, the poll at 3050 ms (61 times 50)
    // is the first to see it, and the enable pin drops at that time.
    run_for_ms(3010);
    EXPECT_TRUE(simhw::pwm_state(3, 1).enabled);
    simhw::pin_drive(PB5, 0);
    ASSERT_TRUE(run_until([&] { return done; }, 1));
    auto en = pin_changes(PB14);
    ASSERT_FALSE(en.empty());
    EXPECT_EQ(en.back().level, 0);
    EXPECT_EQ(en.back().t - t0, 3050000u);
}

// With 0 as first argument the call is a stop: PB10, PB14 and PB15 go low and the step channel is
// disabled. All of them are set active beforehand so that each change can be seen.
TEST_F(Actuators, StepperStopCommandDropsPb10AndStopsThePulses) {
    ASSERT_TRUE(call([] { beep_set(1000000, 500000); }));
    preset({{PB10, 1}, {PB14, 1}, {PB15, 1}});
    // A nonzero autotakepic keeps PC9 lit and suppresses the lamp's screen command. That is also
    // why the duration below can be exactly 0, with no transmit time.
    device_status.autotakepic = 1;  // focus running: the lamp stays as it is
    preset({{PC9, 1}});
    double ms = blocked_ms([] { ctr_Motor_Driver(0, 0, 0, 0); });
    EXPECT_EQ(level(PB10), 0);
    EXPECT_EQ(mode(PB10), PIN_MODE_OUTPUT);
    EXPECT_EQ(level(PB14), 0);
    EXPECT_EQ(level(PB15), 0);
    EXPECT_FALSE(simhw::pwm_state(3, 1).enabled);
    EXPECT_EQ(level(PC9), 1);
    EXPECT_TRUE(screen().empty());
    EXPECT_DOUBLE_EQ(ms, 0);
}

// ---- coating ----

struct CoatingCase {
    int seconds;
    double total_ms;
};
class Coating : public Actuators, public ::testing::WithParamInterface<CoatingCase> {};

// The call runs pump 1 for s seconds, waits one second, then runs pump 2 for s seconds, so it
// blocks for 2 s + 1 seconds: 10 gives 21000 ms. It clears fsl_sw, which the test sets to 1 first.
TEST_P(Coating, PumpOneThenPauseThenPumpTwo) {
    int s = GetParam().seconds;
    device_status.fsl_sw = 1;
    double ms = blocked_ms([&] { ctr_Petroleum_jelly(s); });
    simk::Micros t0 = start;
    EXPECT_DOUBLE_EQ(ms, GetParam().total_ms);
    EXPECT_EQ(device_status.fsl_sw, 0);
    // Pump 2 on channel 3: half-pulse 20 kHz from (s + 1) s to (2 s + 1) s.
    // ("pwm3" offers no channel 2 on this board, so pump 1 shows no output.)
    auto ev = pwm_on_channel(3, 3);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].state.period_ns, 50000u);
    EXPECT_EQ(ev[0].state.pulse_ns, 25000u);
    EXPECT_TRUE(ev[1].state.enabled);
    // Zero and negative durations shorten the pump runs to nothing but keep the pause. Pump 2 is
    // then enabled and disabled at the same instant, 1 s after the start, and still leaves three
    // events.
    EXPECT_EQ(ev[1].t - t0, static_cast<simk::Micros>(s > 0 ? s + 1 : 1) * 1000000u);
    EXPECT_FALSE(ev[2].state.enabled);
    EXPECT_EQ(ev[2].t - t0, static_cast<simk::Micros>(GetParam().total_ms * 1000));
    EXPECT_FALSE(simhw::pwm_state(3, 3).enabled);
}
INSTANTIATE_TEST_SUITE_P(Durations, Coating,
                         ::testing::Values(CoatingCase{10, 21000}, CoatingCase{1, 3000}, CoatingCase{0, 1000},
                                           CoatingCase{-2, 1000}));

// ---- console commands ----

struct ShellCase {
    const char *line;
    std::vector<std::pair<int, int>> after;
    std::vector<std::string> screen;
};
void PrintTo(const ShellCase &c, std::ostream *os) { *os << c.line; }
class LampCommand : public Actuators, public ::testing::WithParamInterface<ShellCase> {};

// PB10 starts high so that "ctr_lamp 0 2" has something to switch off; the other pins start low
// for the on commands. lamp_status starts at 0 because that command reports it unchanged as
// "val=0".
TEST_P(LampCommand, ArgumentsMapOntoTheOperation) {
    preset({{PA15, 0}, {PC9, 0}, {PB10, 1}, {PB11, 0}});
    device_status.lamp_status = 0;
    shell(GetParam().line);
    for (auto [pin, lv] : GetParam().after) EXPECT_EQ(level(pin), lv) << simhw::pin_name(pin);
    EXPECT_EQ(screen(), GetParam().screen);
}
// A missing lamp number selects lamp 1. A missing or non-numeric argument, a fill light value of 2
// and a number too large for an int are refused: the pins keep their preset and the screen list
// stays empty.
INSTANTIATE_TEST_SUITE_P(
    Lines, LampCommand,
    ::testing::Values(ShellCase{"ctr_led 1", {{PA15, 1}}, {"sysTest.switchFill.val=1"}},
                      ShellCase{"ctr_led 0", {{PA15, 0}}, {"sysTest.switchPhoto.val=0", "sysTest.switchFill.val=0"}},
                      ShellCase{"ctr_led", {{PA15, 0}}, {}}, ShellCase{"ctr_led on", {{PA15, 0}}, {}},
                      ShellCase{"ctr_led 2", {{PA15, 0}}, {}},
                      ShellCase{"ctr_lamp 1", {{PC9, 1}, {PB10, 1}, {PB11, 0}}, {"sysTest.switchLamp.val=1"}},
                      ShellCase{"ctr_lamp 1 3", {{PC9, 0}, {PB11, 1}}, {"sysTest.switchLamp.val=1"}},
                      ShellCase{"ctr_lamp 0 2", {{PB10, 0}}, {"sysTest.switchLamp.val=0"}},
                      ShellCase{"ctr_lamp", {{PC9, 0}, {PB10, 1}}, {}},
                      ShellCase{"ctr_lamp 1 x", {{PC9, 0}, {PB11, 0}}, {}},
                      ShellCase{"ctr_lamp 99999999999", {{PC9, 0}}, {}}));

TEST_F(Actuators, LampCommandsAreListedWithTheirDescriptions) {
    std::string help = shell("help");
    auto entry = [](std::string name, const char *desc) {
        // Pads the name with spaces to 16 characters, matching the column of the help list:
        // "ctr_led" gets nine spaces before the dash.
        name.resize(16, ' ');
        return name + " - " + desc + "\n";
    };
    EXPECT_NE(help.find(entry("ctr_led", "sample:ctr_led <1|0>")), std::string::npos) << help;
    EXPECT_NE(help.find(entry("ctr_lamp", "ctr_lamp<1|0>")), std::string::npos) << help;
}

}  // namespace

namespace {

// ---- several threads ----

TEST_F(Actuators, BlockingPrimitivesBlockOnlyTheirCaller) {
    // While one thread brakes a hatch (1 s) and another coats (3 s), a third
    // switches the heater; each write happens at once.
    bool braked = false, coated = false;
    // Both threads begin blocking at about the same time, so the checks fall at known points: at
    // 500 ms both still wait, at 1100 ms the brake's second is over, and at 3100 ms the 3 s
    // coating is finished as well.
    spawn(
        "hatch",
        [&] {
            ctr_cangmen_down(0);
            braked = true;
        },
        18);
    spawn(
        "coat",
        [&] {
            ctr_Petroleum_jelly(1);
            coated = true;
        },
        18);
    run_for_ms(500);
    // Runs while the other two are waiting. If one of them held the processor or a common lock
    // during its delay, this write would come late.
    ASSERT_TRUE(call([] { ctr_Heat(1); }));
    EXPECT_EQ(level(PB12), 1);
    EXPECT_FALSE(braked);
    EXPECT_FALSE(coated);
    run_for_ms(600);
    EXPECT_TRUE(braked);
    EXPECT_FALSE(coated);
    run_for(2);
    EXPECT_TRUE(coated);
}

TEST_F(Actuators, LastWriteOnASharedPinWins) {
    // PB10 is the collection fan, lamp 2 and the exhaust fan.
    ASSERT_TRUE(call([] { ctr_Collect_Fan(1); }));
    ASSERT_TRUE(call([] { ctr_Fan_PUT(0); }));
    EXPECT_EQ(level(PB10), 0);
    // Switching PB10 through the exhaust fan does not update the collection fan's mirror. The
    // field records the last ctr_Collect_Fan command and can't be read as the present level of the
    // pin.
    EXPECT_EQ(device_status.collect_fan_status, 1);  // the mirror is the fan's own
    ASSERT_TRUE(call([] { ctr_lamp(1, 2); }));
    EXPECT_EQ(level(PB10), 1);
}

}  // namespace
