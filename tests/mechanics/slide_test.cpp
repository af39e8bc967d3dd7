// The slide stage thread against the plant's X/Y/Z stage: select order and
// settling, step waveforms, returns to the origin switches with their double
// check and budgets, stop, the request protocol, and what a finished move
// tells the screen, the console and the platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "slide_stage.h"

namespace mech {
namespace {

constexpr simk::Micros kMs = 1000;
constexpr double kScreenMs = 3;  // a lamp change's screen text
double ms(simk::Micros us) { return static_cast<double>(us) / 1e3; }

struct MoveCase {
    const char *name;
    uint8_t code;
    uint8_t dir;
    uint16_t dis;
    uint8_t pulse_period;  // 0: as the thread left it
    int on, off1, off2;    // the axis' select, and the two switched off first
    int step, held;        // the pulsed line and the one held high (-1: none)
    int steps;
    simk::Micros low_us, high_us;
    char axis;
    int delta;           // per step
    const char *status;  // the event message ("" for none)
    const char *done;    // console text of the finished move
    bool sleeps;         // lower-priority threads run between the edges
};
void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

class Moves : public SlideStage, public ::testing::WithParamInterface<MoveCase> {};

// The wanted select starts off (as after the screen switched the lamp tube or
// the fan off), so that all three select changes show.
TEST_P(Moves, SelectStepLockAndReport) {
    const MoveCase &c = GetParam();
    ASSERT_TRUE(call([&] {
        if (c.on == PC9) ctr_lamp(0, 1);
        if (c.on == PB10) ctr_Collect_Fan(0);
        if (c.on == PB2) ctr_swz(0);
    }));
    int64_t start_pos = plant().axis(c.axis);
    simk::Micros from = simk::now_us();
    post(c.code, [c](Device_slide_typedef &p) {
        if (c.pulse_period) p.pulse_period = c.pulse_period;
        if (c.axis == 'x') p.xdir = c.dir, p.xdis = c.dis;
        if (c.axis == 'y') p.ydir = c.dir, p.ydis = c.dis;
        if (c.axis == 'z') p.zdir = c.dir, p.zdis = c.dis;
    });
    ASSERT_TRUE(finish(30));

    // Selection: each change settles for 300 ms (a lamp change also writes
    // to the screen, 2.3 ms).
    auto off1 = edges(c.off1, from), off2 = edges(c.off2, from), on = edges(c.on, from);
    ASSERT_EQ(off1.size(), 2u);
    ASSERT_EQ(off2.size(), 2u);
    ASSERT_EQ(on.size(), 1u);
    simk::Micros t = off1[0].first;
    EXPECT_EQ(off1[0].second, 0);
    EXPECT_LE(t - posted_at, 101 * kMs);  // the thread looks every 100 ms
    EXPECT_EQ(off2[0].second, 0);
    EXPECT_NEAR(ms(off2[0].first - t), 300, kScreenMs);
    EXPECT_EQ(on[0].second, 1);
    EXPECT_NEAR(ms(on[0].first - t), 600, kScreenMs);

    // Steps: from 900 ms after the first select change, back to back.
    auto pulses = low_pulses(c.step, from);
    ASSERT_EQ(static_cast<int>(pulses.size()), c.steps);
    simk::Micros end = on[0].first + 300 * kMs;
    if (!pulses.empty()) {
        EXPECT_NEAR(ms(pulses[0].first - t), 900, kScreenMs);
        end = pulses[0].first;
    }
    for (auto [start, width] : pulses) {
        ASSERT_EQ(start, end);
        ASSERT_EQ(width, c.low_us);
        end = start + c.low_us + c.high_us;
    }
    if (c.held >= 0) {
        EXPECT_TRUE(edges(c.held, from).empty());
        EXPECT_EQ(level(c.held), 1);
    }
    int other = c.step == PB15 ? PC6 : PB15;
    if (c.held < 0) {
        EXPECT_TRUE(low_pulses(other, from).empty());
    }
    EXPECT_EQ(plant().axis(c.axis), start_pos + c.delta * c.steps);

    // Lock: PC9, PB2, PB10, PB14, 100 ms apart, from the end of the last step;
    // the request is done 400 ms after it began (and after the console and
    // screen texts of the finished move).
    auto lock_ms = [](int pin) { return pin == PC9 ? 0 : pin == PB2 ? 100 : 200; };
    EXPECT_EQ(off1[1].second, 1);
    double tol = pulses.empty() ? 2 * kScreenMs : kScreenMs;  // end known less well
    EXPECT_NEAR(ms(off1[1].first - end), lock_ms(c.off1), tol);
    EXPECT_EQ(off2[1].second, 1);
    EXPECT_NEAR(ms(off2[1].first - end), lock_ms(c.off2), tol);
    EXPECT_TRUE(edges(PB14, from).empty());
    EXPECT_EQ(level(PB14), 1);
    EXPECT_GE(ms(done_at - end), 400);
    EXPECT_LE(ms(done_at - end), 420);

    // Whether the issuer (priority 15) ran while the stage stepped.
    if (c.steps > 0) {
        bool ran = std::any_of(polls.begin(), polls.end(),
                               [&](simk::Micros p) { return p > pulses.front().first && p < end; });
        EXPECT_EQ(ran, c.sleeps);
    }

    // The command block: that axis back at direction 1, distance 0.
    const Device_slide_typedef &p = slide_para;
    EXPECT_EQ(p.en_slide, 0);
    EXPECT_EQ(p.stop_flag, 0);
    if (c.axis == 'x') {
        EXPECT_EQ(std::make_pair(+p.xdir, +p.xdis), std::make_pair(1, 0));
    }
    if (c.axis == 'y') {
        EXPECT_EQ(std::make_pair(+p.ydir, +p.ydis), std::make_pair(1, 0));
    }
    if (c.axis == 'z') {
        EXPECT_EQ(std::make_pair(+p.zdir, +p.zdis), std::make_pair(1, 0));
    }

    run_for(1.5);
    ASSERT_FALSE(screen().empty());
    EXPECT_EQ(screen().back(), kFinishedScreen);
    EXPECT_TRUE(printed(c.done)) << c.done;
    if (c.status[0]) {
        ASSERT_EQ(warnings(), (std::vector<Warn>{{c.status, "takephoto_done", 0}}));
        // The issuer saw completion first; the message follows a second later.
        EXPECT_NEAR(static_cast<double>(warnings()[0].t - done_at) / 1e6, 1.0, 0.02);
        EXPECT_TRUE(logged(std::string(R"("status":")") + c.status + R"(","type":"takephoto_done"})"));
    } else {
        EXPECT_TRUE(warnings().empty());
    }
}

// X and Z at pulse_period p: p ms low, p ms high. Y: 500 µs each, whatever
// pulse_period says.
INSTANTIATE_TEST_SUITE_P(
    Table, Moves,
    ::testing::Values(MoveCase{"x_towards_origin", 1, 1, 100, 0, PC9, PB2, PB10, PB15, PC6, 100, 1000, 1000, 'x', -1,
                               "movx", "The slide's x movement was done ok", true},
                      MoveCase{"x_away_at_period_3", 1, 0, 20, 3, PC9, PB2, PB10, PC6, PB15, 20, 3000, 3000, 'x', 1,
                               "movx", "The slide's x movement was done ok", true},
                      MoveCase{"x_direction_2", 1, 2, 100, 1, PC9, PB2, PB10, PB15, -1, 0, 1000, 1000, 'x', 0, "movx",
                               "The slide's x movement was done ok", true},
                      MoveCase{"z_towards_origin", 2, 1, 50, 1, PB2, PC9, PB10, PB15, PC6, 50, 1000, 1000, 'z', -1,
                               "movz", "The slide's z movement was done ok\n", true},
                      MoveCase{"z_away_at_period_2", 2, 0, 30, 2, PB2, PC9, PB10, PC6, PB15, 30, 2000, 2000, 'z', 1,
                               "movz", "The slide's z movement was done ok\n", true},
                      MoveCase{"y_away", 6, 0, 200, 3, PB10, PB2, PC9, PC6, PB15, 200, 500, 500, 'y', 1, "",
                               "The slide's y movement was done ok\n", false},
                      MoveCase{"y_towards_origin", 6, 1, 100, 1, PB10, PB2, PC9, PB15, PC6, 100, 500, 500, 'y', -1, "",
                               "The slide's y movement was done ok\n", false},
                      MoveCase{"y_no_distance", 6, 1, 0, 1, PB10, PB2, PC9, PB15, PC6, 0, 500, 500, 'y', 0, "",
                               "The slide's y movement was done ok\n", false},
                      MoveCase{"y_direction_7", 6, 7, 100, 1, PB10, PB2, PC9, PB15, -1, 0, 500, 500, 'y', 0, "",
                               "The slide's y movement was done ok\n", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The log line of request 1 is a log line of the control tag; its message
// is logged as it is sent.
TEST_F(SlideStage, XMoveLogsAndTheThreadAnnouncedItself) {
    EXPECT_TRUE(printed("the thread of rt_slide start ok\n"));
    post(1, [](Device_slide_typedef &p) { p.xdis = 10; });
    ASSERT_TRUE(finish(10));
    run_for(1.5);
    EXPECT_TRUE(logged("The slide's x movement was done ok"));
    bool tagged = false;
    for (const auto &l : log_lines())
        tagged |= l.rfind("\x1b[32m[I/control] ", 0) == 0 &&
                  l.find("The slide's x movement was done ok\x1b[0m") != std::string::npos;
    EXPECT_TRUE(tagged);
}

// The X and Y selects are the lamp-1 and collection-fan outputs: a Z move
// switches both off (and tells the screen about the lamp), the lock on again.
TEST_F(SlideStage, SelectsMoveTheLampAndFanMirrors) {
    simk::Micros from = simk::now_us();
    post(2, [](Device_slide_typedef &p) {
        p.zdir = 0;
        p.zdis = 200;
    });
    ASSERT_TRUE(run_until([&] { return !low_pulses(PC6, from).empty(); }, 5));
    EXPECT_EQ(device_status.lamp_status, 0);
    EXPECT_EQ(device_status.collect_fan_status, 0);
    ASSERT_TRUE(finish(10));
    EXPECT_EQ(device_status.lamp_status, 1);
    EXPECT_EQ(device_status.collect_fan_status, 1);
    auto s = screen();
    auto off = std::find(s.begin(), s.end(), "sysTest.switchLamp.val=0");
    ASSERT_NE(off, s.end());
    auto on = std::find(off, s.end(), "sysTest.switchLamp.val=1");
    ASSERT_NE(on, s.end());
    EXPECT_NE(std::find(on, s.end(), kFinishedScreen), s.end());
}

struct HomeCase {
    const char *name;
    uint8_t code;
    const char *plant;  // changes before the request ("" none)
    bool lines_low;     // both step lines low, as after power-on
    int first_pulses;   // X (code 5) or Y (code 7)
    int z_pulses;
    int64_t x, y, z;  // where the axes end
    double seconds;   // from the first select change to completion
    const char *done;
};
void PrintTo(const HomeCase &c, std::ostream *os) { *os << c.name; }

class Homes : public SlideStage, public ::testing::WithParamInterface<HomeCase> {};

// The stage starts at x 6000, y 3000, z 4000; homing steps every 2 ms.
TEST_P(Homes, StepToTheSwitchOrToTheEndOfTheBudget) {
    const HomeCase &c = GetParam();
    if (c.lines_low) {
        ASSERT_TRUE(call([] {
            rt_pin_write(PC6, PIN_LOW);
            rt_pin_write(PB15, PIN_LOW);
        }));
    }
    if (c.plant[0]) set(std::string(R"({"plant":)") + c.plant + "}");  // after the lines' step
    simk::Micros from = simk::now_us();
    post(c.code);
    ASSERT_TRUE(finish(120));

    auto pulses = low_pulses(PB15, from);
    ASSERT_EQ(static_cast<int>(pulses.size()), c.first_pulses + c.z_pulses);
    for (size_t i = 0; i < pulses.size(); ++i) {
        ASSERT_EQ(pulses[i].second, 1000) << i;
        if (i > 0 && static_cast<int>(i) != c.first_pulses) {
            ASSERT_EQ(pulses[i].first - pulses[i - 1].first, 2000) << i;
        }
    }
    EXPECT_TRUE(low_pulses(PC6, from).empty());
    EXPECT_EQ(level(PC6), 1);
    if (c.code == 5) {
        // Z is selected (lamp 1 off) between the two returns.
        auto pc9 = edges(PC9, from);
        ASSERT_EQ(pc9.size(), 2u);
        EXPECT_EQ(pc9[0].second, 0);
        int before = static_cast<int>(
            std::count_if(pulses.begin(), pulses.end(), [&](auto &p) { return p.first < pc9[0].first; }));
        EXPECT_EQ(before, c.first_pulses);
    }
    EXPECT_EQ(plant().axis('x'), c.x);
    EXPECT_EQ(plant().axis('y'), c.y);
    EXPECT_EQ(plant().axis('z'), c.z);

    auto pb2 = edges(PB2, from);
    ASSERT_FALSE(pb2.empty());
    EXPECT_EQ(pb2[0].second, 0);
    EXPECT_NEAR(ms(done_at - pb2[0].first), c.seconds * 1e3, 30);

    const Device_slide_typedef &p = slide_para;
    EXPECT_EQ(p.en_slide, 0);
    EXPECT_EQ(std::make_pair(+p.xdir, +p.xdis), std::make_pair(1, 0));
    EXPECT_EQ(std::make_pair(+p.zdir, +p.zdis), std::make_pair(1, 0));
    run_for(1.5);
    EXPECT_TRUE(printed(c.done)) << c.done;
    EXPECT_EQ(screen().back(), kFinishedScreen);
    EXPECT_TRUE(warnings().empty());  // a budget that runs out says nothing
}

// Durations: 0.9 s select, the steps, 0.3 s double check when the switch
// closes, 0.3 s after each return, (Z: 0.9 s select again), 0.4 s lock.
INSTANTIATE_TEST_SUITE_P(
    Table, Homes,
    ::testing::Values(HomeCase{"xz_home", 5, "", false, 6000, 4000, 0, 3000, 0, 0.9 + 12 + 0.6 + 0.9 + 8 + 0.6 + 0.4,
                               "The slide's movement of back to xz_original point was done ok\n"},
                      HomeCase{"x_stuck", 5, R"({"stuck":["x"]})", false, 19500, 4000, 6000, 3000, 0,
                               0.9 + 39 + 0.3 + 0.9 + 8 + 0.6 + 0.4,
                               "The slide's movement of back to xz_original point was done ok\n"},
                      HomeCase{"x_switch_open", 5, R"({"switches":{"PB9":"open"}})", false, 19500, 4000, 0, 3000, 0,
                               0.9 + 39 + 0.3 + 0.9 + 8 + 0.6 + 0.4,
                               "The slide's movement of back to xz_original point was done ok\n"},
                      HomeCase{"z_stuck", 5, R"({"stuck":["z"]})", false, 6000, 10500, 0, 3000, 4000,
                               0.9 + 12 + 0.6 + 0.9 + 21 + 0.3 + 0.4,
                               "The slide's movement of back to xz_original point was done ok\n"},
                      HomeCase{"y_home", 7, "", false, 3000, 0, 6000, 0, 4000, 0.9 + 6 + 0.6 + 0.4,
                               "The slide's movement of back to y_original point was done ok\n"},
                      HomeCase{"y_already_home", 7, R"({"x":6000,"y":0,"z":4000})", true, 0, 0, 6000, 0, 4000,
                               0.9 + 0.3 + 0.4, "The slide's movement of back to y_original point was done ok\n"},
                      HomeCase{"y_stuck", 7, R"({"stuck":["y"]})", false, 19500, 0, 6000, 3000, 4000,
                               0.9 + 39 + 0.3 + 0.4, "The slide's movement of back to y_original point was done ok\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The X origin switch reads high at the first step: after 300 ms it is read
// again. Released meanwhile, X goes on stepping to the real origin; still
// closed, X counts as home.
TEST_F(SlideStage, OriginIsConfirmedAfter300Ms) {
    for (bool release : {true, false}) {
        SCOPED_TRACE(release ? "released" : "held");
        set(R"({"plant":{"x":6000,"z":4000,"switches":{"PB9":"closed"}}})");
        simk::Micros from = simk::now_us();
        post(5);
        ASSERT_TRUE(run_until([&] { return !low_pulses(PB15, from).empty(); }, 5));
        run_for_ms(100);
        if (release) set(R"({"plant":{"switches":{"PB9":"ok"}}})");
        ASSERT_TRUE(finish(60));
        set(R"({"plant":{"switches":{"PB9":"ok"}}})");
        auto pulses = low_pulses(PB15, from);
        ASSERT_GE(pulses.size(), 2u);
        EXPECT_NEAR(ms(pulses[1].first - pulses[0].first), release ? 302 : 2 + 300 + 300 + 900, kScreenMs);
        EXPECT_EQ(plant().axis('x'), release ? 0 : 5999);
        EXPECT_EQ(plant().axis('z'), 0);
        EXPECT_EQ(static_cast<int>(pulses.size()), (release ? 6000 : 1) + 4000);
    }
}

// Stop ends X stepping before the next step; the request finishes as usual
// and the flag is cleared.
TEST_F(SlideStage, StopFlagEndsAnXMove) {
    simk::Micros from = simk::now_us();
    post(1, [](Device_slide_typedef &p) {
        p.xdir = 1;
        p.xdis = 1000;
    });
    size_t n = 0;
    ASSERT_TRUE(run_until([&] { return (n = low_pulses(PB15, from).size()) >= 50; }, 5));
    slide_para.stop_flag = 1;
    ASSERT_TRUE(finish(10));
    auto pulses = low_pulses(PB15, from);
    EXPECT_EQ(pulses.size(), n);
    EXPECT_EQ(plant().axis('x'), 6000 - static_cast<int64_t>(n));
    auto pb2 = edges(PB2, from);
    ASSERT_EQ(pb2.size(), 2u);
    EXPECT_NEAR(ms(pb2[1].first - pulses.back().first), 2 + 100, kScreenMs);
    EXPECT_EQ(slide_para.stop_flag, 0);
    EXPECT_EQ(slide_para.xdis, 0);
    run_for(1.5);
    EXPECT_EQ(warnings(), (std::vector<Warn>{{"movx", "takephoto_done", 0}}));
}

// Y moves and returns to the origin do not look at the flag; it is cleared
// when they are done.
TEST_F(SlideStage, StopFlagLeavesYAlone) {
    struct Case {
        uint8_t code;
        int pulses;
    };
    for (Case c : {Case{6, 500}, Case{7, 3000}}) {
        SCOPED_TRACE(c.code);
        set(R"({"plant":{"y":3000}})");
        simk::Micros from = simk::now_us();
        post(c.code, [](Device_slide_typedef &p) {
            p.ydir = 1;
            p.ydis = 500;
        });
        ASSERT_TRUE(run_until([&] { return low_pulses(PB15, from).size() >= 50; }, 5));
        slide_para.stop_flag = 1;
        ASSERT_TRUE(finish(20));
        EXPECT_EQ(static_cast<int>(low_pulses(PB15, from).size()), c.pulses);
        EXPECT_EQ(plant().axis('y'), 3000 - c.pulses);
        EXPECT_EQ(slide_para.stop_flag, 0);
    }
}

// The lock from a board whose outputs are all low (the fixture's own, before
// the thread started): the selects and the enable line one after another.
TEST_F(SlideStage, LockSwitchesEverythingOnInOrder) {
    auto pc9 = edges(PC9), pb2 = edges(PB2), pb10 = edges(PB10), pb14 = edges(PB14);
    ASSERT_EQ(pc9.size(), 1u);
    ASSERT_EQ(pb2.size(), 1u);
    ASSERT_EQ(pb10.size(), 1u);
    ASSERT_EQ(pb14.size(), 1u);
    EXPECT_NEAR(ms(pb2[0].first - pc9[0].first), 100, kScreenMs);
    EXPECT_NEAR(ms(pb10[0].first - pb2[0].first), 100, 0.001);
    EXPECT_NEAR(ms(pb14[0].first - pb10[0].first), 100, 0.001);
    for (int pin : {PC9, PB2, PB10, PB14}) EXPECT_EQ(level(pin), 1) << pin;
    EXPECT_NEAR(blocked_s([] { slidelock(); }), 0.4, kScreenMs / 1e3);
}

// Codes that name no request are cleared without touching the stage; a
// stop flag set while idle is cleared too, so the next move runs whole.
TEST_F(SlideStage, OtherCodesAndIdleStopAreCleared) {
    const int stage[] = {PB14, PB15, PC6, PC9, PB10, PB2};
    for (uint8_t code : {3, 4, 9, 255}) {
        SCOPED_TRACE(code);
        simk::Micros from = simk::now_us();
        size_t shown = screen().size();
        post(code, [](Device_slide_typedef &p) { p.stop_flag = 1; });
        ASSERT_TRUE(finish(1));
        EXPECT_LE(done_at - posted_at, 101 * kMs);
        EXPECT_EQ(slide_para.stop_flag, 0);
        for (int pin : stage) EXPECT_TRUE(edges(pin, from).empty()) << pin;
        EXPECT_EQ(screen().size(), shown);
    }
    slide_para.stop_flag = 1;
    run_for_ms(150);
    EXPECT_EQ(slide_para.stop_flag, 0);
    simk::Micros from = simk::now_us();
    post(2, [](Device_slide_typedef &p) {
        p.zdir = 1;
        p.zdis = 20;
    });
    ASSERT_TRUE(finish(5));
    EXPECT_EQ(low_pulses(PB15, from).size(), 20u);
    run_for(1.5);
    EXPECT_EQ(warnings(), (std::vector<Warn>{{"movz", "takephoto_done", 0}}));
    EXPECT_FALSE(printed("movement of back"));
}

}  // namespace
}  // namespace mech
