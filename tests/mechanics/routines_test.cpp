// The heating thermostat, the hardware initialisation, the light-sensor test
// and the photo sequence, in virtual time against the plant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "work_routines.h"
#include "device_status.h"
#include "machine.h"

namespace mech {
namespace {

// Seconds between two virtual times in µs: 16500000 seen from 500000 gives 16.0.
double at_s(simk::Micros t, simk::Micros from) { return static_cast<double>(t - from) / 1e6; }

// ---- thermostat ----

class Thermostat : public Machine {
protected:
    // The temperature starts 20 degrees below the set point and stays there unless a test starts
    // the feed thread. Run state 7 is a marker: a test can tell from it whether calorstat() wrote
    // a state of its own.
    void SetUp() override {
        Machine::SetUp();
        fit({});
        device_status.heatvalue = 40;
        device_status.heattem = 20;
        device_status.timeSwitch = 1;
        device_status.run_sta = 7;
    }
    // Lamp 1 starts on, so that switching it off shows up as a change of level.
    void preset_lamp_on() {
        ASSERT_TRUE(call([] {
            rt_pin_mode(PC9, PIN_MODE_OUTPUT);
            rt_pin_write(PC9, PIN_HIGH);
        }));
    }
    // The elapsed-seconds figures of the "heating" console lines.
    std::vector<int> heating_counts() const {
        std::vector<int> n;
        const std::string key = "=======正在加热======:";
        const std::string &out = output(1);
        // atoi stops at the first character that is no digit, so text after the figure on the same
        // line does no harm.
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
            n.push_back(atoi(out.c_str() + at + key.size()));
        return n;
    }
};

// No feed thread runs here, so the heater never gets a reason to pause. Exactly two edges mean one
// unbroken heating spell, and the counts 0 to 9 are one console line for each of the ten seconds.
TEST_F(Thermostat, BelowTheSetPointTheHeaterStaysOnForTheWholeTime) {
    double s = blocked_s([] { calorstat(10); });
    EXPECT_NEAR(s, 10.0, 0.1);
    auto e = edges(PB12, started);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].second, 1);
    EXPECT_NEAR(at_s(e[1].first, started), 10.0, 0.1);
    EXPECT_EQ(device_status.run_sta, 7);
    EXPECT_EQ(heating_counts(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(screen().back(), "workSta.g0.txt=\"正在加热!!!:9-10\"");
    EXPECT_EQ(device_status.heat_time_min, 1);
}

TEST_F(Thermostat, ZeroTimeSwitchesOnAndOffAtOnce) {
    EXPECT_LT(blocked_s([] { calorstat(0); }), 0.001);
    auto e = edges(PB12, started);
    ASSERT_EQ(e.size(), 2u);
    // Equal times show that no virtual time passes between on and off; both edges are still
    // recorded.
    EXPECT_EQ(e[0].first, e[1].first);
    EXPECT_EQ(level(PB12), 0);
}

// The heater NTC (plant: 20 degC ambient, 90 degC ceiling, 300 s) reads 41
// degC, above the set point, about 104 s into the heating: a minute's pause
// that counts as heating time, then the temperature is held between 35 and
// 40 degC.
TEST_F(Thermostat, FirstOvershootPausesThenHoldsTheBand) {
    feed_heater_temperature();
    // Gives the feed thread time to replace the preset 20 with a measured value before the heating
    // starts.
    run_for(1);
    double s = blocked_s([] { calorstat(600); }, 900);
    auto n = heating_counts();
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back(), 599);
    int jumps = 0;
    for (size_t i = 1; i < n.size(); ++i) {
        // The pause adds its 60 s to the ordinary step of one: a count of 104 is followed by 165.
        // All other steps must be exactly 1.
        if (n[i] - n[i - 1] == 61) {
            ++jumps;
            EXPECT_NEAR(n[i - 1], 104, 2);
        } else {
            EXPECT_EQ(n[i] - n[i - 1], 1) << i;
        }
    }
    // Later overshoots while holding the band must not pause again.
    EXPECT_EQ(jumps, 1);
    EXPECT_NEAR(s, 600, 6);  // plus the console and screen time
    // The countdown of the pause on the screen, 59 down to 0.
    auto sc = screen();
    auto first = std::find(sc.begin(), sc.end(), "workSta.g0.txt=\"正在恒温加热!!!:59\"");
    ASSERT_NE(first, sc.end());
    // Checks sixty screen commands in a row, so anything sent between two countdown steps fails
    // the test.
    for (int left = 59; left >= 0; --left, ++first) {
        ASSERT_NE(first, sc.end());
        EXPECT_EQ(*first, "workSta.g0.txt=\"正在恒温加热!!!:" + std::to_string(left) + "\"");
    }
    // Off at the overshoot for at least the minute, then on and off again
    // within the band; holding reports run state 10.
    auto e = edges(PB12, started);
    // The first edge is on and edges alternate, so five or more with an off at the end means at
    // least six: three heating spells or more.
    ASSERT_GE(e.size(), 5u);
    EXPECT_NEAR(at_s(e[1].first, started), 104, 2);
    EXPECT_GE(at_s(e[2].first, e[1].first), 60.0);
    EXPECT_EQ(e.back().second, 0);
    EXPECT_EQ(device_status.run_sta, 10);
    // The plant's own temperature gets 2 degrees of margin on either side of the 35 to 40 band.
    EXPECT_GT(plant().heater_c(), 33.0);
    EXPECT_LT(plant().heater_c(), 42.0);
}

// One set of alarm flags and what calorstat(5) must do with it. seconds is the time the call
// blocks; an empty printed means that no console text is checked.
struct AbortCase {
    const char *name;
    uint8_t bat, temp, rain, time_switch, sun;
    double seconds;
    const char *printed;
};
// Lets GoogleTest name the case in its messages instead of dumping the struct's bytes.
void PrintTo(const AbortCase &c, std::ostream *os) { *os << c.name; }
class ThermostatAborts : public Thermostat, public ::testing::WithParamInterface<AbortCase> {};

// The flags are set before the call and stay as they are, so each row shows a lasting alarm, not
// one that comes up during the heating.
TEST_P(ThermostatAborts, EndsOrSlowsAsTheAlarmsSay) {
    const AbortCase &c = GetParam();
    Device_Status_typedef &d = device_status;
    d.bat_status = c.bat;
    d.temp_status = c.temp;
    d.rain_status = c.rain;
    d.timeSwitch = c.time_switch;
    d.sun_status = c.sun;
    preset_lamp_on();
    double s = blocked_s([] { calorstat(5); });
    EXPECT_NEAR(s, c.seconds, 0.1);
    EXPECT_EQ(level(PB12), 0);
    if (c.printed[0]) {
        EXPECT_NE(output(1).find(c.printed), std::string::npos);
    }
    EXPECT_EQ(level(PC9), c.bat ? 0 : 1);  // lamp 1 off on a battery abort only
}

// With calorstat(5), an alarm that adds a second to each of the five steps gives 5 * 2 = 10 s. A
// low battery ends the heating after the first second. The two daylight rows differ only in
// time_switch: with 0 the call returns at once, with 1 daylight is ignored and the full 5 s run.
INSTANTIATE_TEST_SUITE_P(
    Table, ThermostatAborts,
    ::testing::Values(
        AbortCase{"battery_low", 1, 0, 0, 1, 0, 1.0,
                  "============================触发异常退出加热=========================="},
        AbortCase{"temperature_alarm_adds_a_second", 0, 1, 0, 1, 0, 10.0, ""},
        AbortCase{"rain_adds_a_second", 0, 0, 1, 1, 0, 10.0, ""},
        AbortCase{"daylight_in_light_mode", 0, 0, 0, 0, 1, 0.0, "异常退出!!!\n"},
        AbortCase{"daylight_in_timed_mode", 0, 0, 0, 1, 1, 5.0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- hardware initialisation ----

struct InitCase {
    const char *name;
    int boot;
    uint8_t version_type, autotakepic;
    // False when HardWare_Check() must return without touching a pin.
    bool runs;
};
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }
class HardwareInit : public Machine, public ::testing::WithParamInterface<InitCase> {};

TEST_P(HardwareInit, PutsTheActuatorsIdle) {
    const InitCase &c = GetParam();
    device_status.version_type = c.version_type;
    device_status.autotakepic = c.autotakepic;
    // These outputs are driven high first, so a low level afterwards comes from HardWare_Check()
    // and not from the state after reset.
    ASSERT_TRUE(call([] {
        for (int pin : {PC9, PB2, PA15, PA12}) {
            rt_pin_mode(pin, PIN_MODE_OUTPUT);
            rt_pin_write(pin, PIN_HIGH);
        }
    }));
    double s = blocked_s([&] { HardWare_Check(c.boot); });
    if (!c.runs) {
        EXPECT_LT(s, 0.001);
        EXPECT_TRUE(edges(PB4, started).empty());
        // A full initialisation leaves PB12 high, so a low level here shows that it was skipped.
        EXPECT_EQ(level(PB12), 0);
        return;
    }
    EXPECT_NEAR(s, 1.2, 0.05);
    auto e = edges(PB4, started);  // the buzzer sounds while PB4 is high
    ASSERT_EQ(e.size(), 2u);
    // Compared exactly, since virtual time has no jitter: 200 ms of buzzer within the 1.2 s the
    // call takes.
    EXPECT_EQ(e[1].first - e[0].first, 200000u);
    EXPECT_EQ(level(PC5), 1);  // upper bridge braked
    EXPECT_EQ(level(PC4), 1);
    EXPECT_EQ(level(PC9), c.autotakepic == 1 ? 1 : 0);
    EXPECT_EQ(level(PB2), 0);
    EXPECT_EQ(level(PB12), 1);
    EXPECT_EQ(level(PA15), 0);
    EXPECT_EQ(level(PA12), 0);
}

// Only boot value 0 on a variant other than 6 initialises; variant 6 is tried with both boot
// values, so that neither can start it.
INSTANTIATE_TEST_SUITE_P(Table, HardwareInit,
                         ::testing::Values(InitCase{"at_start_up", 0, 4, 0, true},
                                           InitCase{"focus_running_keeps_lamp_1", 0, 4, 1, true},
                                           InitCase{"not_at_start_up", 1, 4, 0, false},
                                           InitCase{"variant_6_at_start_up", 0, 6, 0, false},
                                           InitCase{"variant_6_otherwise", 1, 6, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// "HardWare_Check [boot]": 0 (the default) initialises as at start-up;
// 1 and a word that is no number do nothing.
TEST_F(Machine, HardwareCheckConsoleCommand) {
    // Variant 6 would skip the initialisation whatever the argument, and the test would prove
    // nothing.
    device_status.version_type = 4;
    for (const char *cmd : {"HardWare_Check 1", "HardWare_Check x"}) {
        // Only blocked_s() sets started, so a shell command needs its own start time for edges().
        simk::Micros t = simk::now_us();
        shell(cmd);
        EXPECT_TRUE(edges(PB4, t).empty()) << cmd;
    }
    simk::Micros t = simk::now_us();
    shell("HardWare_Check", 5);
    auto e = edges(PB4, t);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].first - e[0].first, 200000u);
    EXPECT_EQ(level(PB12), 1);
}

// ---- light-sensor test ----

struct SunCase {
    const char *name;
    int light;
    uint8_t sun_before, sun_after;
    double seconds;
    bool lamp_off;
};
void PrintTo(const SunCase &c, std::ostream *os) { *os << c.name; }
class LightTest : public Machine, public ::testing::WithParamInterface<SunCase> {};

TEST_P(LightTest, SetsTheDaylightFlagFromTwoReadings) {
    const SunCase &c = GetParam();
    set(R"({"plant":{"light":)" + std::to_string(c.light) + "}}");
    device_status.sun_status = c.sun_before;
    // The request flag and the work status are preset to 1 to show that SunTest() clears both,
    // whichever way the readings come out.
    device_status.sun_test = 1;
    device_status.work_status = 1;
    ASSERT_TRUE(call([] {
        rt_pin_mode(PC9, PIN_MODE_OUTPUT);
        rt_pin_write(PC9, PIN_HIGH);
    }));
    double s = blocked_s([] { SunTest(); });
    EXPECT_NEAR(s, c.seconds, 0.05);
    EXPECT_EQ(device_status.sun_status, c.sun_after);
    EXPECT_EQ(level(PC9), c.lamp_off ? 0 : 1);
    EXPECT_EQ(device_status.sun_test, 0);
    EXPECT_EQ(device_status.work_status, 0);
    EXPECT_EQ(screen().back(), "sysTest.switchSun.val=0");
}

// The limit lies between 500 and 501: 501 raises the flag and switches lamp 1 off after 7 s, while
// 500 leaves the lamp on and ends after 6 s with the flag still 1. Clearing the flag at night
// takes much longer, 36 s.
INSTANTIATE_TEST_SUITE_P(Table, LightTest,
                         ::testing::Values(SunCase{"daylight", 3000, 0, 1, 7.0, true},
                                           SunCase{"night", 100, 1, 0, 36.0, false},
                                           SunCase{"exactly_the_threshold", 500, 1, 1, 6.0, false},
                                           SunCase{"just_above", 501, 0, 1, 7.0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- photo sequence ----

struct PhotoCase {
    const char *name;
    uint8_t version_type, dtype;
    double fill_on_s, trigger_s, pulse_s, fill_off_s;
    bool buzzer;
};
void PrintTo(const PhotoCase &c, std::ostream *os) { *os << c.name; }
class Photo : public Machine, public ::testing::WithParamInterface<PhotoCase> {};

TEST_P(Photo, SequenceTimingPerVariant) {
    const PhotoCase &c = GetParam();
    device_status.version_type = c.version_type;
    device_status.dtype = c.dtype;
    // The slowest row blocks for 107 s, so the limit of 200 leaves room.
    double s = blocked_s([] { HK_TakePhoto(); }, 200);
    EXPECT_NEAR(s, c.fill_off_s, 0.05);
    // Stops the test before the first text is read from an empty list.
    ASSERT_FALSE(dtu_texts().empty());
    EXPECT_EQ(dtu_texts()[0], "takephoto.mp3");
    // The photo request a second after the sound.
    bool request = false;
    for (const test::LineChunk &ch : chunks(2))
        if (ch.from_firmware && ch.bytes == R"({"cmd":"takephoto"})") {
            request = true;
            EXPECT_NEAR(at_s(ch.t0, started), 1.0, 0.01);
        }
    EXPECT_TRUE(request);
    auto fill = edges(PA15, started);
    // One on and one off: the fill light must not flicker or be switched again during the
    // sequence.
    ASSERT_EQ(fill.size(), 2u);
    EXPECT_NEAR(at_s(fill[0].first, started), c.fill_on_s, 0.02);
    EXPECT_NEAR(at_s(fill[1].first, started), c.fill_off_s, 0.05);
    auto trig = edges(PA11, started);
    // A pulse without length still gives two edges, both at the same virtual time, so this holds
    // for the other flow types too.
    ASSERT_EQ(trig.size(), 2u);
    EXPECT_NEAR(at_s(trig[0].first, started), c.trigger_s, 0.02);
    EXPECT_NEAR(at_s(trig[1].first, trig[0].first), c.pulse_s, 0.001);
    EXPECT_EQ(level(PA11), 0);
    EXPECT_EQ(level(PB14), 1);
    // In the table the buzzer sounds with flow type 3 and stays silent with 5 and 7.
    EXPECT_EQ(!edges(PB4, started).empty(), c.buzzer);
}

// Outside variant 6 the fill light goes off 45 s after the pulse ends: 16 + 1 + 45 = 62, for
// variant 48 61 + 1 + 45 = 107, and with no pulse length 16 + 0 + 45 = 61. Variant 6 turns the
// order round: the pulse runs from 1 to 2 s, and the light comes on as it ends and stays on for 19
// s.
INSTANTIATE_TEST_SUITE_P(
    Table, Photo,
    ::testing::Values(PhotoCase{"door_cycle", 4, 3, 1.0, 16.0, 1.0, 62.0, true},
                      PhotoCase{"variant_48_waits_a_minute", 48, 3, 1.0, 61.0, 1.0, 107.0, true},
                      PhotoCase{"variant_6_fills_after_the_pulse", 6, 3, 2.0, 1.0, 1.0, 21.0, true},
                      PhotoCase{"window_powered_plain_pulse", 4, 7, 1.0, 16.0, 1.0, 62.0, false},
                      // Other flow types: the pulse has no length at all.
                      PhotoCase{"other_flow_type", 4, 5, 1.0, 16.0, 0.0, 61.0, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mech
