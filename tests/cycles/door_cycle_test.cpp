// The door and heating cycle of the first boot (flow type 3, variant 4) on
// the plant: the cleaning that is due after the reset step, whole collections
// inside window 1 (9-10) with their hatch runs, heating and photo, the end of
// work of the first and of the day's last window (14-16), the aborts on rain,
// temperature, battery and daylight, a collection started just before a
// window ends, and the swing variant.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "cycle_fixture.h"

namespace cycles {
namespace {

using namespace mech;

constexpr int kLamp1 = PC9, kExhaust = PB10, kIntake = PB11, kHeater = PB12, kVibration = PB2, kFill = PA15,
              kTrigger = PA11;
constexpr const char *kCollecting = "正在收集.....剩余时间:";

// A hatch run of 200 motion-thread passes: 20 s, somewhat more while the
// console is busy with the waiting lines.
void expect_hatch_run(const HatchRun &r, bool open, const char *what) {
    EXPECT_EQ(r.open, open) << what;
    EXPECT_GE(r.seconds(), 19.9) << what;
    EXPECT_LE(r.seconds(), 22.5) << what;
}

// The waiting lines of the work loop while a run goes on: one every 100 ms
// (plus the time the line takes), to the end of the run.
void expect_wait_lines(int n, const HatchRun &r, const char *what) {
    EXPECT_GE(n, static_cast<int>(9 * r.seconds())) << what;
    EXPECT_LE(n, static_cast<int>(10 * r.seconds()) + 2) << what;
}

// One second of the collection counter, with the time its console and
// screen texts take.
constexpr double kCountSecond = 1.0, kCountSlack = 0.015;

class DoorCycle : public CycleFixture {
protected:
    void SetUp() override {
        CycleFixture::SetUp();
        fit({"hatch_upper", "hatch_lower", "brush", "vibration"});
        Device_Status_typedef &d = device_status;
        ASSERT_EQ(d.dtype, 3);
        ASSERT_EQ(d.version_type, 4);
        d.clt_time = 2;
        d.heattime = 1;
        d.timeSwitch = 1;  // timed mode: daylight does not stop the collection
    }
    // At hh:mm, cleans and gives the instant the collection then lit lamp 1.
    simk::Micros start_at(int hh, int mm) {
        run_to_clock(hh, mm);
        return clean_and_start();
    }
    // Cleans and gives the instant the collection then lit lamp 1.
    simk::Micros clean_and_start() {
        simk::Micros t = simk::now_us();
        clean();
        run_until([&] { return first(kConsole, "打开灯管!!!", t) != kNever; }, 5, 10);
        simk::Micros lamp = first(kConsole, "打开灯管!!!", t);
        EXPECT_NE(lamp, kNever) << "no collection after the cleaning";
        return lamp;
    }
    // Everything the end of work switches off is off, and the trap is shut.
    void expect_at_rest() {
        EXPECT_DOUBLE_EQ(plant().hatch_open(true), 0.0);
        EXPECT_DOUBLE_EQ(plant().hatch_open(false), 0.0);
        for (int pin : {kLamp1, kExhaust, kIntake, kHeater, kFill}) EXPECT_EQ(level(pin), 0) << "pin " << pin;
    }
    // Starts a collection at hour:01 and sets the flag 20 s into its counting;
    // checks the abort within that second (no more counting, lamp 1 and the
    // intake fan off, the texts) and gives the instant of its print.
    // The cause is a change of the world (rain on the sensor, heat, a low
    // supply, daylight); the sensing threads raise the flag, and the abort
    // follows within a second of that.
    // Rain switches the lamps off itself (lamps 2 and 3 are the exhaust and
    // intake fans' outputs), in the same instant the cycle sees it.
    simk::Micros abort_collection(int hour, const std::string &world_change, const uint8_t &flag,
                                  bool lamps_by_rain = false) {
        const simk::Micros lamp = start_at(hour, 1);
        if (lamp == kNever) return kNever;
        run_for(20);
        set(world_change);
        // Daylight takes twenty readings of the light 5 s apart.
        EXPECT_TRUE(run_until([&] { return flag == 1; }, 150, 1)) << world_change;
        const simk::Micros cause = simk::now_us();
        run_for(40);
        const simk::Micros out = first(kConsole, "异常退出!!!\n", cause);
        EXPECT_NE(out, kNever);
        if (out == kNever) return kNever;
        EXPECT_LE(secs(cause, out), 1.05);
        EXPECT_EQ(count(kConsole, kCollecting, out, out + 900000), 0);
        EXPECT_EQ(count(kConsole, "关闭上仓门!!!", lamp), 0);
        EXPECT_NE(first(kScreen, "workSta.g0.txt=\"异常退出\"", cause), kNever);
        if (!lamps_by_rain) {
            EXPECT_EQ(level_at(kLamp1, out - 100000), 1);
        }
        EXPECT_EQ(level_at(kLamp1, out + 1000), 0);
        if (!lamps_by_rain) {
            EXPECT_EQ(level_at(kIntake, out - 100000), 1);
        }
        EXPECT_EQ(level_at(kIntake, out + 1000), 0);
        return out;
    }
};

TEST_F(DoorCycle, TheDueCleaningHoldsTheFirstCollectionUntilItHasRun) {
    // The reset step of the start closes both hatches, then marks the
    // cleaning due.
    simk::Micros booted_at = simk::now_us();
    run_for(30);
    EXPECT_EQ(device_status.clear_status, 1);
    ASSERT_EQ(upper(booted_at).size(), 1u);
    ASSERT_EQ(lower(booted_at).size(), 1u);
    EXPECT_FALSE(upper(booted_at)[0].open);
    EXPECT_FALSE(lower(booted_at)[0].open);
    booted_at = simk::now_us();
    run_to_clock(9, 20);
    EXPECT_EQ(device_status.work_status, 1);
    EXPECT_EQ(count(kConsole, "打开灯管", booted_at), 0);
    EXPECT_EQ(count(kDtu, "workstart.mp3", booted_at), 0);
    EXPECT_TRUE(upper(booted_at).empty());
    EXPECT_TRUE(rises(kLamp1, booted_at).empty());

    simk::Micros cleaned = simk::now_us();
    simk::Micros lamp = clean_and_start();
    ASSERT_NE(lamp, kNever);
    EXPECT_LE(secs(cleaned, lamp), 20.0);  // the pass, then the next second of the work loop
}

// heat_sw: 1 counts the heating time, 0 runs the thermostat.
class DoorCollection : public DoorCycle, public ::testing::WithParamInterface<int> {};

TEST_P(DoorCollection, AWholeCollectionThenASecondOneThenTheEndOfWork) {
    Device_Status_typedef &d = device_status;
    d.heat_sw = static_cast<uint8_t>(GetParam());
    watch_requests();
    const simk::Micros lamp = start_at(9, 1);
    ASSERT_NE(lamp, kNever);
    run_to_clock(9, 12);
    const simk::Micros end1 = simk::now_us();

    // First collection since boot: exhaust fan and the start cue, lamp 1.
    ASSERT_FALSE(rises(kExhaust, lamp - 100000).empty());
    EXPECT_NEAR(secs(lamp, rises(kExhaust, lamp - 100000)[0]), 0, 0.05);
    EXPECT_NEAR(secs(lamp, first(kDtu, "workstart.mp3", lamp - 100000)), 0, 0.05);
    EXPECT_EQ(count(kDtu, "workstart.mp3", 0, end1), 1);
    ASSERT_FALSE(rises(kLamp1, lamp - 100000).empty());
    EXPECT_NEAR(secs(lamp, rises(kLamp1, lamp - 100000)[0]), 0, 0.05);

    // The upper hatch is asked open 5 s later and runs its 200 passes.
    const simk::Micros up_print = first(kConsole, "打开上仓门!!!\n", lamp);
    EXPECT_NEAR(secs(lamp, up_print), 5.0, 0.05);
    std::vector<HatchRun> up = upper(lamp);
    ASSERT_GE(up.size(), 3u);
    EXPECT_NEAR(secs(up_print, up[0].start), 0, 0.2);
    expect_hatch_run(up[0], true, "upper open");

    // The collection counter: clt_time minutes, one console and one screen
    // text a second, from 119 s left down to 1.
    std::vector<std::string> printed = texts(kConsole, kCollecting, lamp, end1);
    std::vector<std::string> shown = texts(kScreen, kCollecting, lamp, end1);
    ASSERT_EQ(printed.size(), 119u);
    ASSERT_EQ(shown.size(), 119u);
    for (int i = 0; i < 119; ++i) {
        const std::string left = "2分-" + std::to_string(119 - i) + "秒";
        EXPECT_EQ(printed[i], std::string(kCollecting) + left + "\n");
        EXPECT_EQ(shown[i], "workSta.g0.txt=\"" + std::string(kCollecting) + left + "\"");
    }
    // Intake fan through the counting; the exhaust fan goes off at 90 s left.
    ASSERT_FALSE(rises(kIntake, lamp).empty());
    EXPECT_NEAR(secs(up_print, rises(kIntake, lamp)[0]), 0, 0.05);
    ASSERT_FALSE(falls(kExhaust, lamp).empty());
    EXPECT_NEAR(secs(up_print, falls(kExhaust, lamp)[0]), 30.0 * kCountSecond, 30 * kCountSlack);

    // Upper hatch closed, waited for with a line every 100 ms.
    const simk::Micros close_print = first(kConsole, "关闭上仓门!!!\n", lamp);
    EXPECT_GE(secs(up_print, close_print), 119.0);
    EXPECT_LE(secs(up_print, close_print), 119.0 * (kCountSecond + kCountSlack));
    EXPECT_NE(first(kScreen, "workSta.g0.txt=\"关闭上仓门!\"", close_print - 1000), kNever);
    ASSERT_FALSE(falls(kIntake, up_print).empty());
    EXPECT_NEAR(secs(close_print, falls(kIntake, up_print)[0]), 0, 0.05);
    EXPECT_NEAR(secs(close_print, up[1].start), 0, 0.2);
    expect_hatch_run(up[1], false, "upper close");
    expect_wait_lines(count(kConsole, "等待上仓门关闭!!!", close_print, up[1].stop + 200000), up[1], "upper close");

    // Heating, one minute from the end of the upper run (the stop clears the
    // request).
    const simk::Micros heat_from = up[1].stop;
    std::vector<HatchRun> down = lower(lamp);
    ASSERT_GE(down.size(), 2u);
    EXPECT_GE(secs(heat_from, down[0].start), 60.0);
    EXPECT_LE(secs(heat_from, down[0].start), 60.0 * (kCountSecond + kCountSlack) + 0.3);
    if (GetParam() == 1) {
        EXPECT_EQ(count(kConsole, "正在加热状态!!!", heat_from, down[0].start), 60);
        EXPECT_TRUE(rises(kHeater, heat_from, down[0].start).empty());  // counting only
    } else {
        std::vector<std::string> heat = texts(kConsole, "=======正在加热======:", heat_from, down[0].start);
        ASSERT_EQ(heat.size(), 60u);
        EXPECT_EQ(heat.front(), "=======正在加热======:0-60\n");
        EXPECT_EQ(heat.back(), "=======正在加热======:59-60\n");
        // The heater, never up to its set point of 100 °C, goes on at the
        // wait's next look at the request and stays on throughout.
        auto on = rises(kHeater, heat_from);
        ASSERT_FALSE(on.empty());
        EXPECT_LE(secs(heat_from, on[0]), 0.15);
        auto off = falls(kHeater, on[0]);
        ASSERT_FALSE(off.empty());
        EXPECT_NEAR(secs(off[0], down[0].start), 0, 0.2);
    }

    // Lower hatch: open for about one run, 3 s, closed again.
    expect_hatch_run(down[0], true, "lower open");
    expect_hatch_run(down[1], false, "lower close");
    EXPECT_GE(secs(down[0].stop, down[1].start), 3.0);
    EXPECT_LE(secs(down[0].stop, down[1].start), 3.3);
    expect_wait_lines(count(kConsole, "等待下仓门打开!!!\n", down[0].start, down[0].stop + 200000), down[0], "open");
    expect_wait_lines(count(kScreen, "workSta.g0.txt=\"等待下仓门打开!\"", down[0].start, down[0].stop + 200000),
                      down[0], "open, screen");
    expect_wait_lines(count(kConsole, "等待下仓门关闭!!!\n", down[1].start, down[1].stop + 200000), down[1], "close");
    EXPECT_NE(first(kScreen, "workSta.g0.txt=\"等待下仓门关闭!\"", down[1].start), kNever);

    // Upper hatch open for the next collection, vibration, photo, cleaning due.
    const simk::Micros reopen = first(kConsole, "打开上仓门!!!", down[1].stop);
    EXPECT_NEAR(secs(down[1].stop, reopen), 0.1, 0.1);
    EXPECT_NE(first(kScreen, "workSta.g0.txt=\"打开上仓门!\"", reopen - 1000), kNever);
    EXPECT_NEAR(secs(reopen, up[2].start), 1.0, 0.2);  // the motion thread ends its stop first
    expect_hatch_run(up[2], true, "upper reopen");
    auto shake = rises(kVibration, reopen);
    ASSERT_FALSE(shake.empty());
    EXPECT_NEAR(secs(shake[0], falls(kVibration, shake[0])[0]), 0.1, 0.02);  // shake_sec 1: 100 ms
    const simk::Micros photo = first(kConsole, "拍照!!!", reopen);
    EXPECT_NE(first(kScreen, "workSta.g0.txt=\"拍照!\"", photo), kNever);
    EXPECT_NEAR(secs(photo, first(kDtu, "takephoto.mp3", photo)), 0, 0.05);
    EXPECT_NE(first(kDtu, "{\"cmd\":\"takephoto\"", photo), kNever);
    ASSERT_FALSE(rises(kFill, photo).empty());
    ASSERT_FALSE(rises(kTrigger, photo).empty());
    EXPECT_NEAR(secs(rises(kFill, photo)[0], rises(kTrigger, photo)[0]), 15.0, 0.1);
    EXPECT_EQ(d.clear_status, 1);
    EXPECT_EQ(count(kConsole, "打开灯管!!!", lamp + 1, end1), 0);  // the due cleaning ends the repetition
    EXPECT_DOUBLE_EQ(plant().hatch_open(true), 1.0);
    EXPECT_DOUBLE_EQ(plant().hatch_open(false), 0.0);

    // A later collection: no exhaust fan, no cue, and no hatch request of its
    // own at the start (the upper hatch stayed open).
    simk::Micros lamp2 = clean_and_start();
    ASSERT_NE(lamp2, kNever);
    run_to_clock(9, 23);
    const simk::Micros end2 = simk::now_us();
    EXPECT_EQ(count(kDtu, "workstart.mp3", end1, end2), 0);
    EXPECT_TRUE(rises(kExhaust, lamp2 - 100000, end2).empty());
    EXPECT_EQ(count(kConsole, "打开上仓门!!!\n", lamp2, end2), 0);
    std::vector<std::string> printed2 = texts(kConsole, kCollecting, lamp2, end2);
    ASSERT_EQ(printed2.size(), 119u);
    EXPECT_NEAR(secs(lamp2, first(kConsole, kCollecting, lamp2)), 1.0, 0.05);
    std::vector<HatchRun> up2 = upper(lamp2);
    ASSERT_GE(up2.size(), 2u);
    EXPECT_FALSE(up2[0].open);  // the first run of this collection is its close
    EXPECT_GE(secs(lamp2, up2[0].start), 119.0);
    EXPECT_LE(secs(lamp2, up2[0].start), 119.0 * (kCountSecond + kCountSlack) + 0.3);
    EXPECT_EQ(d.clear_status, 1);

    // The window ends: the end of work once, the reset step closes both hatches.
    run_to_clock(10, 2);
    const simk::Micros ten = first(kConsole, "工作状态:0", end2);
    ASSERT_NE(ten, kNever);
    EXPECT_EQ(day_s(ten) / 60, 10 * 60);
    EXPECT_EQ(count(kDtu, "workdone", 0), 1);
    EXPECT_NEAR(secs(ten, first(kDtu, "workdone", end2)), 0, 0.05);
    EXPECT_NE(first(kScreen, "workSta.g0.txt=\"工作任务已完成!\"", end2), kNever);
    std::vector<HatchRun> up3 = upper(ten), down3 = lower(ten);
    ASSERT_EQ(up3.size(), 1u);
    ASSERT_EQ(down3.size(), 1u);
    expect_hatch_run(up3[0], false, "reset upper close");
    expect_hatch_run(down3[0], false, "reset lower close");
    EXPECT_DOUBLE_EQ(plant().hatch_open(true), 0.0);
    EXPECT_EQ(level(kLamp1), 0);
    EXPECT_EQ(level(kExhaust), 0);
    EXPECT_EQ(level(kIntake), 0);
    EXPECT_EQ(d.clear_status, 1);

    // The requests of the day as raised and cleared: open, close, reopen for
    // the first collection; close, reopen for the second; both closed at the
    // end. Each is cleared by the stop that ends its run.
    EXPECT_EQ(request_values(true, lamp), (std::vector<int>{0, 1, 0, 2, 0, 1, 0, 2, 0, 1, 0, 2, 0}));
    EXPECT_EQ(request_values(false, lamp), (std::vector<int>{0, 1, 0, 2, 0, 1, 0, 2, 0, 2, 0}));
    std::vector<simk::Micros> up_cleared;
    for (size_t i = 1; i < requests.size(); ++i)
        if (requests[i].t > lamp && requests[i - 1].up != 0 && requests[i].up == 0) up_cleared.push_back(requests[i].t);
    ASSERT_EQ(up_cleared.size(), 6u);
    EXPECT_NEAR(secs(up[0].stop, up_cleared[0]), 0, 0.011);
    EXPECT_NEAR(secs(up[1].stop, up_cleared[1]), 0, 0.011);
    EXPECT_NEAR(secs(up3[0].stop, up_cleared[5]), 0, 0.011);
}

INSTANTIATE_TEST_SUITE_P(Heating, DoorCollection, ::testing::Values(1, 0),
                         [](const auto &info) { return info.param ? "Counted" : "Thermostat"; });

// The day's two windows: 9-10 is followed by another, 14-16 is the last.
constexpr int kWindowStarts[] = {9, 14};
std::string window_name(int start_h) { return start_h == 9 ? "FirstWindow" : "LastWindow"; }
int window_end(int start_h) { return start_h == 9 ? 10 : 16; }

// A collection in a window, then the window ends: the end of work once, at
// the window's end, whichever window it was.
class DoorWindow : public DoorCycle, public ::testing::WithParamInterface<int> {};

TEST_P(DoorWindow, ACollectionThenTheEndOfWorkOnceWhenTheWindowEnds) {
    const int from_h = GetParam(), to_h = window_end(from_h);
    const simk::Micros lamp = start_at(from_h, 1);
    ASSERT_NE(lamp, kNever);
    run_to_clock(to_h, 5);

    // The collection ran whole and left the upper hatch open for the next
    // one; the due cleaning held any other.
    const simk::Micros photo = first(kConsole, "拍照!!!", lamp);
    ASSERT_NE(photo, kNever);
    EXPECT_EQ(count(kConsole, "打开灯管!!!", lamp + 1), 0);
    const simk::Micros done = first(kDtu, "workdone", lamp);
    ASSERT_NE(done, kNever);
    EXPECT_EQ(count(kDtu, "workdone", 0), 1);
    EXPECT_EQ(count(kScreen, "workSta.g0.txt=\"工作任务已完成!\"", 0), 1);
    // Within the seconds of the work-status thread and of the work loop.
    EXPECT_GE(day_s(done), to_h * kHour - 1);
    EXPECT_LE(day_s(done), to_h * kHour + 3);
    std::vector<HatchRun> up = upper(done), down = lower(done);
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    expect_hatch_run(up[0], false, "reset upper close");
    expect_hatch_run(down[0], false, "reset lower close");
    expect_at_rest();
    EXPECT_EQ(device_status.clear_status, 1);
}

TEST_P(DoorWindow, ACollectionStartedShortlyBeforeTheWindowEndsRunsItsFullTime) {
    const int to_h = window_end(GetParam());
    Device_Status_typedef &d = device_status;
    d.clt_time = 5;
    const simk::Micros lamp = start_at(to_h - 1, 58);
    ASSERT_NE(lamp, kNever);
    run_to_clock(to_h, 15);

    std::vector<std::string> printed = texts(kConsole, kCollecting, lamp);
    ASSERT_EQ(printed.size(), 299u);
    EXPECT_EQ(printed.back(), std::string(kCollecting) + "5分-1秒\n");
    const simk::Micros close = first(kConsole, "关闭上仓门!!!\n", lamp);
    ASSERT_NE(close, kNever);
    EXPECT_GE(day_s(close), to_h * kHour + 3 * 60);
    // The hatch, heating and photo sequence follow; then the end of work.
    const simk::Micros photo = first(kConsole, "拍照!!!", close);
    ASSERT_NE(photo, kNever);
    EXPECT_EQ(count(kDtu, "workdone", 0, photo), 0);
    const simk::Micros done = first(kDtu, "workdone", photo);
    ASSERT_NE(done, kNever);
    EXPECT_NEAR(secs(photo, done), 62.0, 0.5);
    EXPECT_EQ(count(kDtu, "workdone", 0), 1);
    EXPECT_EQ(d.clear_status, 1);
    expect_at_rest();
}

INSTANTIATE_TEST_SUITE_P(Windows, DoorWindow, ::testing::ValuesIn(kWindowStarts),
                         [](const auto &info) { return window_name(info.param); });

// An alarm during the collection: rain, temperature or battery.
struct AlarmCase {
    const char *name;
    const char *world;  // what the world does
    uint8_t Device_Status_typedef::*flag;
    const char *reset_end;  // the reset step's warning line
    bool warns_first;       // before its hatch runs (under-voltage), else after them
};
void PrintTo(const AlarmCase &c, std::ostream *os) { *os << c.name; }

const AlarmCase kAlarms[] = {
    {"Rain", R"({"plant":{"rain":4000}})", &Device_Status_typedef::rain_status, " 异常退出!!!\n\x1b[0m\n", false},
    {"Temperature", R"({"sht30":{"temperature_c":70}})", &Device_Status_typedef::temp_status,
     " 异常退出!!!\n\x1b[0m\n", false},
    {"Battery", R"({"plant":{"supply_v":20}})", &Device_Status_typedef::bat_status, " 欠压!\x1b[0m\n", true},
};

class DoorAlarm : public DoorCycle, public ::testing::WithParamInterface<std::tuple<AlarmCase, int>> {};

TEST_P(DoorAlarm, AbortsTheCollectionAndTheEndOfWorkShutsTheTrapOnce) {
    const auto &[c, hour] = GetParam();
    const bool rain = c.flag == &Device_Status_typedef::rain_status;
    const simk::Micros out = abort_collection(hour, c.world, device_status.*c.flag, rain);
    ASSERT_NE(out, kNever);

    // Not working, the end of work and its reset step.
    const simk::Micros not_work = first(kConsole, "-------------------not work--------------------\n", out);
    ASSERT_NE(not_work, kNever);
    EXPECT_NEAR(secs(out, not_work), 0, 0.05);
    EXPECT_NEAR(secs(out, first(kDtu, "workdone", out)), 0, 0.05);
    EXPECT_NE(first(kScreen, "workSta.g0.txt=\"工作任务已完成!\"", out), kNever);
    const simk::Micros warned_at = first(kConsole, c.reset_end, out);
    ASSERT_NE(warned_at, kNever);
    std::vector<HatchRun> up = upper(out), down = lower(out);
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    expect_hatch_run(up[0], false, "upper close");
    expect_hatch_run(down[0], false, "lower close");
    // The reset step's switching, then the motion thread's next pass.
    EXPECT_NEAR(secs(out, down[0].start), 0, 1.0);
    if (c.warns_first)
        EXPECT_LE(warned_at, down[0].start);
    else
        EXPECT_GE(warned_at, down[0].stop);
    // The fans go off when the hatches are shut. The exhaust fan of the first
    // collection (on until 90 s were left) was still running, unless rain
    // had switched its output off as lamp 2.
    EXPECT_EQ(level_at(kExhaust, out), rain ? 0 : 1);
    if (!rain) {
        ASSERT_FALSE(falls(kExhaust, out).empty());
        EXPECT_NEAR(secs(down[0].stop, falls(kExhaust, out)[0]), 0, 0.2);
    }
    EXPECT_EQ(device_status.clear_status, 0);  // the abort left no cleaning due

    // The alarm lasts: the end of work is not repeated, nothing starts.
    run_for(180);
    EXPECT_EQ(device_status.*c.flag, 1);
    EXPECT_EQ(count(kDtu, "workdone", 0), 1);
    EXPECT_EQ(count(kScreen, "workSta.g0.txt=\"工作任务已完成!\"", 0), 1);
    EXPECT_EQ(count(kConsole, c.reset_end, out), 1);
    EXPECT_EQ(upper(out).size(), 1u);
    EXPECT_EQ(lower(out).size(), 1u);
    EXPECT_EQ(count(kConsole, "打开灯管!!!", out), 0);
    expect_at_rest();
}

INSTANTIATE_TEST_SUITE_P(Alarms, DoorAlarm, ::testing::Combine(::testing::ValuesIn(kAlarms), ::testing::ValuesIn(kWindowStarts)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "In" +
                                    window_name(std::get<1>(info.param));
                         });

TEST_F(DoorCycle, RainDuringHeatingClosesBothHatchesAndKeepsThemShut) {
    Device_Status_typedef &d = device_status;
    d.heat_sw = 1;
    const simk::Micros lamp = start_at(9, 1);
    ASSERT_NE(lamp, kNever);
    ASSERT_TRUE(run_until([&] { return first(kConsole, "正在加热状态!!!", lamp) != kNever; }, 300, 100));
    run_for(10);
    set(R"({"plant":{"rain":4000}})");
    ASSERT_TRUE(run_until([&] { return d.rain_status == 1; }, 30, 1));
    const simk::Micros rain = simk::now_us();
    run_to_clock(9, 12);

    std::vector<HatchRun> up = upper(rain), down = lower(rain);
    ASSERT_GE(down.size(), 2u);
    ASSERT_GE(up.size(), 1u);
    // Both closed at the end of the heating (the lower hatch never opens) ...
    EXPECT_FALSE(down[0].open);
    EXPECT_FALSE(up[0].open);
    EXPECT_NEAR(secs(up[0].start, down[0].start), 0, 0.05);
    expect_hatch_run(down[0], false, "lower close");
    EXPECT_NE(first(kConsole, "等待下仓门打开!!!\n", down[0].start), kNever);
    // ... the lower closed again 3 s later; the upper one is not reopened.
    EXPECT_FALSE(down[1].open);
    EXPECT_GE(secs(down[0].stop, down[1].start), 3.0);
    EXPECT_LE(secs(down[0].stop, down[1].start), 3.3);
    EXPECT_EQ(count(kConsole, "打开上仓门!!!", rain), 0);
    // The rest of the collection, then the repetition ends at its check and
    // the end of work follows, once.
    const simk::Micros photo = first(kConsole, "拍照!!!", down[1].stop);
    ASSERT_NE(photo, kNever);
    const simk::Micros not_work = first(kConsole, "-------------------not work--------------------\n", photo);
    ASSERT_NE(not_work, kNever);
    EXPECT_NEAR(secs(photo, not_work), 62.0, 0.5);  // the photo sequence
    EXPECT_EQ(count(kConsole, "打开灯管!!!", lamp + 1), 0);
    EXPECT_NEAR(secs(not_work, first(kDtu, "workdone", photo)), 0, 0.05);
    EXPECT_EQ(count(kDtu, "workdone", 0), 1);
    // No run opened a hatch in the rain.
    for (const HatchRun &r : upper(rain)) EXPECT_FALSE(r.open);
    for (const HatchRun &r : lower(rain)) EXPECT_FALSE(r.open);
    expect_at_rest();
}

TEST_F(DoorCycle, DaylightInLightControlledModeAbortsTheCollectionAndTheCycleWaitsForDusk) {
    set(R"({"plant":{"light":100}})");  // night until the cause
    run_for(60);
    device_status.timeSwitch = 0;
    device_status.clt_time = 5;  // long enough to see the daylight come
    const simk::Micros out = abort_collection(9, R"({"plant":{"light":3000}})", device_status.sun_status);
    ASSERT_NE(out, kNever);
    const simk::Micros day = out - 1100000;
    run_for(120);
    // Daylight is no alarm: work goes on, nothing closes the hatches ...
    EXPECT_EQ(count(kConsole, "not work--", day), 0);
    EXPECT_EQ(count(kDtu, "workdone", day), 0);
    EXPECT_TRUE(lower(day).empty());
    for (const HatchRun &r : upper(day)) EXPECT_TRUE(r.open);  // only the rest of its opening
    EXPECT_DOUBLE_EQ(plant().hatch_open(true), 1.0);
    // ... but no repetition starts while it lasts: lamp 1 and the intake fan
    // stay off.
    EXPECT_EQ(count(kConsole, "打开灯管!!!", out), 0);
    EXPECT_EQ(count(kConsole, kCollecting, out + 900000), 0);
    EXPECT_TRUE(rises(kLamp1, out).empty());
    EXPECT_TRUE(rises(kIntake, out).empty());

    // Dusk: the next pass of the work loop collects again.
    set(R"({"plant":{"light":100}})");
    ASSERT_TRUE(run_until([] { return device_status.sun_status == 0; }, 150, 1));
    const simk::Micros dusk = simk::now_us();
    run_for(5);
    const simk::Micros again = first(kConsole, "打开灯管!!!", dusk);
    ASSERT_NE(again, kNever);
    EXPECT_LE(secs(dusk, again), 1.1);
    EXPECT_EQ(texts(kConsole, kCollecting, again, again + 1500000),
              std::vector<std::string>{std::string(kCollecting) + "5分-299秒\n"});
    EXPECT_EQ(level(kLamp1), 1);
    EXPECT_EQ(level(kIntake), 1);
}

TEST_F(DoorCycle, AfterTheEndOfWorkTheNextWindowCollectsWithTheUpperHatchClosed) {
    // A collection in window 1; its end of work at 10:00 closes both hatches.
    ASSERT_NE(start_at(9, 1), kNever);
    run_to_clock(10, 1);
    ASSERT_EQ(count(kDtu, "workdone", 0), 1);
    ASSERT_DOUBLE_EQ(plant().hatch_open(true), 0.0);

    // Window 2: the collection counter is no longer 0, so nothing opens the
    // upper hatch before the counting.
    const simk::Micros lamp = start_at(14, 1);
    ASSERT_NE(lamp, kNever);
    run_for(60);
    EXPECT_EQ(count(kConsole, kCollecting, lamp), 59);
    EXPECT_EQ(count(kConsole, "打开上仓门!!!", lamp), 0);
    EXPECT_EQ(count(kDtu, "workstart.mp3", lamp - 100000), 0);
    EXPECT_TRUE(upper(lamp).empty());
    EXPECT_DOUBLE_EQ(plant().hatch_open(true), 0.0);
    EXPECT_EQ(level(kIntake), 1);
}

TEST_F(DoorCycle, AChangeToTheWindowPoweredFlowShutsTheTrapFirst) {
    // A whole collection leaves the upper hatch open and lamp 1 on.
    ASSERT_NE(start_at(9, 1), kNever);
    run_to_clock(9, 12);
    ASSERT_DOUBLE_EQ(plant().hatch_open(true), 1.0);
    ASSERT_EQ(level(kLamp1), 1);
    device_status.dtype = 7;
    const simk::Micros change = simk::now_us();
    run_for(30);
    // The reset step within the work loop's second, before the new cycle.
    std::vector<HatchRun> up = upper(change), down = lower(change);
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_FALSE(up[0].open);
    EXPECT_FALSE(down[0].open);
    EXPECT_LE(secs(change, up[0].start), 1.2);
    ASSERT_FALSE(falls(kLamp1, change).empty());
    EXPECT_LE(secs(change, falls(kLamp1, change)[0]), 1.1);
    EXPECT_DOUBLE_EQ(plant().hatch_open(true), 0.0);
    EXPECT_EQ(level(kExhaust), 0);
    EXPECT_EQ(level(kIntake), 0);
    EXPECT_EQ(level(kHeater), 0);  // variant 4 ends its reset step with the heater off
    EXPECT_EQ(count(kDtu, "workdone", 0), 0);
    // Then the window-powered cycle, inside the window: the router on.
    ASSERT_FALSE(rises(PA8, change).empty());
    EXPECT_GE(rises(PA8, change)[0], down[0].stop);
}

// Variant 5 swings the trap instead of running the hatches.
class SwingCycle : public CycleFixture {
protected:
    void SetUp() override {
        CycleFixture::SetUp();
        device_status.version_type = 5;  // before the reset step of the start
        fit({"hatch_upper", "hatch_lower", "swing"});
    }
};

TEST_F(SwingCycle, EveryRepetitionStartsTheFanAndCueThenWaitsForTheSwitchTriggersAndSwings) {
    Device_Status_typedef &d = device_status;
    run_for(30);
    EXPECT_EQ(d.clear_status, 0);  // no cleaning due for this variant
    set(R"({"plant":{"switches":{"PB9":"closed"}}})");
    run_to_clock(9, 0, 20);
    const simk::Micros released = simk::now_us();
    set(R"({"plant":{"switches":{"PB9":"ok"}}})");
    run_to_clock(9, 1);
    const simk::Micros start = first(kConsole, "打开灯管!!!", released - 25000000);
    ASSERT_NE(start, kNever);
    ASSERT_LT(start, released);

    // Heater, fill light, then the wait while PB9 reads 1.
    const simk::Micros fill = first(kConsole, "打开补光!!", start);
    ASSERT_NE(fill, kNever);
    EXPECT_EQ(level_at(kHeater, fill), 1);
    EXPECT_EQ(level_at(kFill, fill), 1);
    EXPECT_EQ(level_at(kLamp1, fill), 1);
    std::vector<simk::Micros> trig = rises(kTrigger, start);
    ASSERT_FALSE(trig.empty());
    EXPECT_GE(secs(released, trig[0]), 0.5);
    EXPECT_LE(secs(released, trig[0]), 0.5 + 0.03);
    // The trigger pulse (1 s), then the swing: PC7 and PC8 each 300 ms.
    ASSERT_FALSE(falls(kTrigger, trig[0]).empty());
    const simk::Micros trig_end = falls(kTrigger, trig[0])[0];
    EXPECT_NEAR(secs(trig[0], trig_end), 1.0, 0.01);
    std::vector<simk::Micros> pc7 = rises(PC7, trig_end), pc8 = rises(PC8, trig_end);
    ASSERT_FALSE(pc7.empty());
    ASSERT_FALSE(pc8.empty());
    EXPECT_NEAR(secs(trig_end, pc7[0]), 0.5, 0.01);
    EXPECT_NEAR(secs(pc7[0], falls(PC7, pc7[0])[0]), 0.3, 0.01);
    EXPECT_NEAR(secs(pc7[0], pc8[0]), 0.6, 0.01);
    EXPECT_NEAR(secs(pc8[0], falls(PC8, pc8[0])[0]), 0.3, 0.01);
    const simk::Micros swung = first(kConsole, "摆动清虫!", pc8[0]);
    EXPECT_NEAR(secs(pc8[0], swung), 0.6, 0.05);

    // The counter never leaves 0: every repetition again switches the
    // exhaust fan on and sends the start cue; no hatch moves.
    const simk::Micros now = simk::now_us();
    const int repetitions = count(kConsole, "打开灯管!!!", start, now);
    EXPECT_GE(repetitions, 10);
    EXPECT_EQ(count(kDtu, "workstart.mp3", start - 100000, now), repetitions);  // each just before its lamp
    EXPECT_GE(count(kConsole, "摆动清虫!", start, now), repetitions - 1);
    EXPECT_EQ(level(kExhaust), 1);
    EXPECT_TRUE(upper(start).empty());
    EXPECT_TRUE(lower(start).empty());
    EXPECT_EQ(count(kConsole, kCollecting, start), 0);
}

TEST_F(SwingCycle, ASwitchThatStaysActiveSwitchesTheHeaterOffWithAWarningUntilItReleases) {
    // Swinging since 09:00; then the switch sticks.
    run_to_clock(9, 2);
    ASSERT_NE(first(kConsole, "摆动清虫!", 0), kNever);
    const simk::Micros stuck = simk::now_us();
    set(R"({"plant":{"switches":{"PB9":"closed"}}})");
    run_to_clock(9, 4);
    const simk::Micros start = first(kConsole, "打开补光!!", stuck);
    ASSERT_NE(start, kNever);
    EXPECT_EQ(level_at(kHeater, start), 1);

    // 30 s of waiting with the heater on, then heater and fill light off and
    // the warning, once.
    ASSERT_FALSE(falls(kHeater, start).empty());
    const simk::Micros gave_up = falls(kHeater, start)[0];
    EXPECT_NEAR(secs(start, gave_up), 30.0, 0.1);
    ASSERT_FALSE(falls(kFill, start).empty());
    EXPECT_NEAR(secs(gave_up, falls(kFill, start)[0]), 0, 0.01);
    std::vector<Warn> device;
    for (const Warn &w : warnings())
        if (w.type != "device_stm32") device.push_back(w);
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].status, "Swing Limit Not Access");
    EXPECT_EQ(device[0].type, "device");
    EXPECT_NEAR(secs(gave_up, device[0].t), 0, 0.05);
    // While the switch stays active nothing heats, triggers or swings, and
    // no load is switched again.
    EXPECT_EQ(count(kConsole, "打开补光!!", start + 1), 0);
    EXPECT_TRUE(rises(kHeater, gave_up).empty());
    EXPECT_TRUE(rises(kTrigger, start).empty());
    EXPECT_TRUE(rises(PC7, start).empty());
    EXPECT_TRUE(rises(kLamp1, start).empty());
    EXPECT_TRUE(rises(kExhaust, start).empty());
    EXPECT_EQ(count(kDtu, "workstart.mp3", start), 0);

    // Released: the next pass of the work loop swings again.
    set(R"({"plant":{"switches":{"PB9":"ok"}}})");
    const simk::Micros released = simk::now_us();
    run_for(5);
    const simk::Micros again = first(kConsole, "打开补光!!", released);
    ASSERT_NE(again, kNever);
    EXPECT_LE(secs(released, again), 1.1);
    EXPECT_EQ(level_at(kHeater, again), 1);
    ASSERT_FALSE(rises(kTrigger, again).empty());
    EXPECT_NEAR(secs(again, rises(kTrigger, again)[0]), 0.5, 0.05);
}

}  // namespace
}  // namespace cycles
