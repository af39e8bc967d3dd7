// The safety watch: each kind of violation provoked through the plant and the
// pins of a quiet board, in virtual time, and noted once with its time; a
// safe day notes none; the control channel's state and the program's stderr
// and record show them.
#include "safety.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "control_channel.h"
#include "board_pins.h"
#include "helpers.h"
#include "options.h"
#include "plant.h"
#include "rt_device.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using simtest::Json;
namespace safety = sim::safety;

constexpr simk::Micros kSecond = 1000000;
using namespace board_pins::port;

// Windows 9-10 and 14-16 of the door cycle with a minute's collection and a
// minute's heating: loads may stay on until 1 + 10 + 3 minutes past an end.
sim::SafetySchedule door_day() {
    sim::SafetySchedule s;
    s.start_h[0] = 9;
    s.end_h[0] = 10;
    s.start_h[1] = 14;
    s.end_h[1] = 16;
    s.dtype = 3;
    s.version_type = 4;
    s.clt_time_min = 1;
    s.heattime_min = 1;
    s.dattim_min = 20;
    return s;
}

class SafetyTest : public ::testing::Test {
public:  // the table of cases below acts through these
    void SetUp() override {
        simhw::reset_world();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);  // 08:00 at power-on
        world->attach_plant();
        watch.set_schedule_source([this] { return schedule; });
        watch.attach();
        simhw::add_reset_observer([this](const std::string &reason) { watch.on_reset(reason); });
        ASSERT_TRUE(simtest::boot_to_prompt(false));
        pwm3 = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm3"));
        pwm8 = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm8"));
        ASSERT_TRUE(pwm3 && pwm8);
    }
    void TearDown() override {
        watch.detach();
        world.reset();
        simhw::reset_world();
    }
    static void write(int pin, int level) {
        rt_pin_mode(pin, PIN_MODE_OUTPUT);
        rt_pin_write(pin, level);
    }
    static void run_s(double s) { simhw::run_until(simk::now_us() + static_cast<simk::Micros>(s * 1e6)); }
    // Runs until the world's clock reads hh:mm:ss of the first day.
    void run_to(int hh, int mm, int ss = 0) {
        int64_t want = sim::kVirtualClockDefault - 8 * 3600 + hh * 3600 + mm * 60 + ss;
        int64_t now = world->true_time(simk::now_us());
        ASSERT_GE(want, now);
        run_s(static_cast<double>(want - now));
    }
    void set(const std::string &changes) {
        std::string error;
        ASSERT_TRUE(simtest::world_set(*world, changes, &error)) << error;
    }
    void pwm(rt_device_pwm *dev, int ch, bool on) {
        ASSERT_EQ(rt_pwm_set(dev, ch, 1000000, on ? 500000 : 0), RT_EOK);
        ASSERT_EQ(on ? rt_pwm_enable(dev, ch) : rt_pwm_disable(dev, ch), RT_EOK);
    }
    std::string all() const {
        std::string out;
        for (const auto &v : watch.violations()) out += v.text() + "\n";
        return out;
    }

    std::unique_ptr<sim::World> world;
    sim::SafetyWatch watch;
    std::optional<sim::SafetySchedule> schedule;  // none: the window rule sleeps
    rt_device_pwm *pwm3 = nullptr, *pwm8 = nullptr;
};

// One way to provoke a kind: what to do from the instant it returns, how
// long to run, and when (seconds after that instant) the one violation is due.
struct Provoked {
    const char *name;
    std::function<void(SafetyTest &)> act;
    double run_s;
    const char *kind, *subject;
    double from_s, to_s;
    const char *figure;  // a part of the measured text
};

void PrintTo(const Provoked &p, std::ostream *os) { *os << p.name; }

class EachKind : public SafetyTest, public ::testing::WithParamInterface<Provoked> {};

TEST_P(EachKind, IsNotedOnceWithItsTimeFigureAndLimit) {
    const Provoked &c = GetParam();
    c.act(*this);
    const simk::Micros t0 = simk::now_us();
    run_s(c.run_s);
    ASSERT_EQ(watch.violations().size(), 1u) << all();
    const sim::SafetyViolation &v = watch.violations()[0];
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.subject, c.subject);
    const double after = (static_cast<double>(v.t) - static_cast<double>(t0)) / 1e6;
    EXPECT_GE(after, c.from_s) << v.text();
    EXPECT_LE(after, c.to_s) << v.text();
    EXPECT_NE(v.measured.find(c.figure), std::string::npos) << v.text();
    EXPECT_FALSE(v.limit.empty());
    ASSERT_TRUE(v.clock);
    EXPECT_EQ(*v.clock, world->true_time(v.t));
    EXPECT_EQ(
        v.text().rfind(
            sim::seconds_text(v.t) + " s " + sim::format_clock(*v.clock) + " " + c.kind + " " + c.subject + ": ", 0),
        0u)
        << v.text();
}

const Provoked kProvoked[] = {
    {"hatch_open_in_rain",
     [](SafetyTest &t) {
         t.write(PC4, 0);
         t.write(PC5, 1);  // open: a full run of 10 s
         t.run_s(12);
         t.write(PC4, 1);  // brake
         t.set(R"({"plant":{"rain":800}})");
     },
     130, safety::kHatchInRain, "hatch_upper", 120, 122, "open 100%"},
    {"heater_on_longer_than_any_heating",
     [](SafetyTest &t) {
         t.set(R"({"plant":{"heater_tau_s":10000000}})");  // it hardly warms
         t.write(PB12, 1);
     },
     3700, safety::kHeaterTooLong, "heater", 3600, 3601.01, "PB12 high since 08:00:00"},
    {"heater_near_its_ceiling", [](SafetyTest &t) { t.write(PB12, 1); },
     // 90 - 70 e^(-t/300) passes 85 after 300 ln 14 = 791.7 s.
     900, safety::kHeaterTooHot, "heater", 791, 793, "85.0 degC"},
    {"translation_against_its_end",
     [](SafetyTest &t) {
         t.set(R"({"plant":{"fitted":["translation"],"translation_steps":20000}})");
         t.write(PB15, 1);  // towards the PB5 end, where it stands
         t.write(PB14, 1);
         t.pwm(t.pwm3, 1, true);
     },
     40, safety::kEndDrive, "translation", 25, 27, "for 26 s"},
    {"brush_against_switch_2",
     [](SafetyTest &t) {
         t.set(R"({"plant":{"fitted":["brush"],"brush":1}})");
         t.pwm(t.pwm8, 3, true);
     },
     30, safety::kEndDrive, "brush", 20, 22, "for 21 s"},
    {"lower_hatch_held_open",
     [](SafetyTest &t) {
         t.set(R"({"plant":{"fitted":["hatch_lower"]}})");
         t.write(PB1, 0);
         t.write(PB0, 1);  // open; at its end after 10 s
     },
     60, safety::kEndDrive, "hatch_lower", 40, 42, "for 31 s"},
    {"stage_pushed_into_its_origin",
     [](SafetyTest &t) {
         t.set(R"({"plant":{"fitted":["slide"],"x":0}})");
         for (int pin : {PB10, PB2}) t.write(pin, 0);
         for (int pin : {PC9, PB14, PC6, PB15}) t.write(pin, 1);
         for (int i = 0; i < 19501; ++i) {
             t.write(PB15, 0);
             t.write(PB15, 1);
         }
     },
     2, safety::kEndDrive, "x", 0, 1.01, "19501 steps"},
    {"lamp_on_past_the_last_window_and_its_margin",
     [](SafetyTest &t) {
         t.schedule = door_day();
         t.run_to(14, 30);
         t.write(PC9, 1);
     },
     // 16:00 + 14 min is 104 min after 14:30.
     110 * 60, safety::kOutsideWindow, "lamp1", 104 * 60 - 1, 104 * 60 + 1, "on at 16:14:00"},
    {"intake_fan_switched_on_eleven_times_a_minute",
     [](SafetyTest &t) {
         for (int i = 0; i < 11; ++i) {
             t.write(PB11, 1);
             t.run_s(2.5);
             t.write(PB11, 0);
             t.run_s(2.5);
         }
     },
     5, safety::kToggling, "intake_fan", -5.1, -5, "11 times in 50.0 s"},
    {"watchdog_starved",
     [](SafetyTest &t) {
         t.run_s(2);
         rt_thread_delete(rt_thread_find("syswatch"));  // its feeder
     },
     // The system watch set 5 s and fed it up to a second ago.
     8, safety::kWatchdog, "processor", 3.9, 5.01, "hardware watchdog"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, EachKind, ::testing::ValuesIn(kProvoked),
                         [](const ::testing::TestParamInfo<Provoked> &i) { return std::string(i.param.name); });

// The same states within their limits note nothing over a whole day: loads
// and heating inside the windows (and just before one and within the margin
// after), hatches shut through the rain and opened after it, the slide stage
// holding its motors all night, a load switched ten times a minute.
TEST_F(SafetyTest, ASafeDayNotesNothing) {
    schedule = door_day();
    set(R"({"plant":{"fitted":["hatch_upper","hatch_lower","slide"]}})");
    for (int pin : {PC9, PB10, PB11, PB12, PB14, PB2}) write(pin, 0);
    auto hatch = [&](int a, int b, bool open) {
        write(open ? b : a, 0);
        write(open ? a : b, 1);
        run_s(12);
        write(open ? b : a, 1);  // brake after the run
    };
    run_to(8, 59, 30);
    write(PC9, 1);
    for (int i = 0; i < 10; ++i) {
        write(PB10, 1);
        run_s(2);
        write(PB10, 0);
        run_s(2);
    }
    hatch(PC5, PC4, true);
    write(PB11, 1);
    write(PB12, 1);
    run_s(10 * 60);  // ten minutes of heating reach 80.5 degC
    write(PB12, 0);
    run_to(10, 13);
    for (int pin : {PC9, PB11}) write(pin, 0);
    hatch(PC5, PC4, false);
    run_to(12, 0);
    set(R"({"plant":{"rain":800}})");
    run_to(12, 30);
    set(R"({"plant":{"rain":0}})");
    run_to(14, 0);
    hatch(PB0, PB1, true);
    write(PC9, 1);
    run_to(16, 13);
    write(PC9, 0);
    hatch(PB0, PB1, false);
    run_to(16, 30);
    for (int pin : {PB14, PC9, PB10, PB2}) write(pin, 1);  // the stage at rest
    run_s(16 * 3600);
    EXPECT_TRUE(watch.violations().empty()) << all();
}

// The control channel's "state" answer carries the violations.
TEST_F(SafetyTest, TheStateAnswerListsThem) {
    sim::Control control(*world);
    control.set_safety(&watch);
    {
        Json a(control.handle(R"({"op":"state"})"));
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(cJSON_IsArray(a.at("safety")));
        EXPECT_EQ(cJSON_GetArraySize(a.at("safety")), 0);
    }
    write(PB12, 1);
    run_s(900);
    Json a(control.handle(R"({"op":"state"})"));
    ASSERT_TRUE(a.ok());
    const cJSON *list = a.at("safety");
    ASSERT_EQ(cJSON_GetArraySize(list), 1);
    const cJSON *v = cJSON_GetArrayItem(list, 0);
    const sim::SafetyViolation &seen = watch.violations()[0];
    EXPECT_EQ(cJSON_GetObjectItem(v, "t")->valuedouble, static_cast<double>(seen.t) / 1e6);
    EXPECT_STREQ(cJSON_GetObjectItem(v, "clock")->valuestring, sim::format_clock(*seen.clock).c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(v, "kind")->valuestring, safety::kHeaterTooHot);
    EXPECT_STREQ(cJSON_GetObjectItem(v, "subject")->valuestring, "heater");
    EXPECT_STREQ(cJSON_GetObjectItem(v, "measured")->valuestring, seen.measured.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(v, "limit")->valuestring, seen.limit.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(v, "text")->valuestring, seen.text().c_str());
}

// The program: a violation goes to stderr, to the record's safety.log and to
// the state answer. The start-up switches the heater on; a heater already
// near its ceiling is too hot at once.
TEST(SafetyProgram, StderrTheRecordAndTheStateShowAViolation) {
    simtest::TempDir dir;
    int port = simtest::free_port();
    simtest::Child sim({"--pace", "virtual", "--control", "tcp:" + std::to_string(port), "--line", "uart1=none",
                        "--flash", dir / "f.img", "--record", dir / "rec"});
    std::string line;
    ASSERT_TRUE(sim.wait_stderr("control: listening", &line, 60s)) << sim.err();
    int fd = simtest::connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::string buffer;
    auto ask = [&](const std::string &request) {
        std::string answer;
        EXPECT_TRUE(simtest::write_all_fd(fd, request + "\n"));
        EXPECT_TRUE(simtest::read_line(fd, &buffer, &answer, 60s)) << request;
        return answer;
    };
    EXPECT_TRUE(Json(ask(R"({"op":"world","set":{"plant":{"heater_c":89}}})")).ok());
    EXPECT_TRUE(Json(ask(R"({"op":"run","ms":8000})")).ok());
    Json state(ask(R"({"op":"state"})"));
    ASSERT_EQ(cJSON_GetArraySize(state.at("safety")), 1) << ask(R"({"op":"state"})");
    std::string text = cJSON_GetObjectItem(cJSON_GetArrayItem(state.at("safety"), 0), "text")->valuestring;
    EXPECT_NE(text.find(" heater_too_hot heater: "), std::string::npos) << text;
    ask(R"({"op":"quit"})");
    close(fd);
    ASSERT_EQ(sim.finish(60s), 0) << sim.err();
    EXPECT_NE(sim.err().find("safety: " + text + "\n"), std::string::npos) << sim.err();
    EXPECT_EQ(simtest::read_file(dir / "rec/safety.log"), text + "\n");
}

}  // namespace
