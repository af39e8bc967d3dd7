// Collection windows: the window test at its boundary seconds, and the
// work-status thread's work_status / work_done on a running board clock.
#include <algorithm>
#include <string>

#include "device_status.h"
#include "rt_clock.h"
#include "sim_fixture.h"
#include "sim_kernel.h"
#include "worktime.h"

namespace {

struct Clock {
    int hour, minute, second;
};

struct Windows {
    uint8_t sh1, eh1, sh2, eh2, sh3, eh3;
};

// Each test gets its own booted board. Tests write the windows straight into device_status and
// read the thread's results from there, while clock changes and direct window checks run on the
// board through call.
class WorkTime : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
    }
    // The date is fixed because some tests match it in the log text. A failed ASSERT leaves only
    // this helper, so the test is marked failed but its body goes on.
    void set_clock(Clock c) {
        ASSERT_TRUE(call([c] {
            set_date(2024, 5, 17);
            set_time(c.hour, c.minute, c.second);
        }));
    }
    // A window whose start and end hours are equal is disabled, so 0, 0 switches one off.
    void set_windows(Windows w) {
        device_status.collecting_sh1 = w.sh1;
        device_status.collecting_eh1 = w.eh1;
        device_status.collecting_sh2 = w.sh2;
        device_status.collecting_eh2 = w.eh2;
        device_status.collecting_sh3 = w.sh3;
        device_status.collecting_eh3 = w.eh3;
    }
    // Sets the clock and starts the thread at the same virtual instant, so
    // its first evaluation reads exactly the given second; the log lines it
    // writes on the console take a few milliseconds of line time.
    void start_at(Clock c) {
        ASSERT_TRUE(call([c] {
            set_date(2024, 5, 17);
            set_time(c.hour, c.minute, c.second);
            EXPECT_EQ(Workstatus_check(), 0);
        }));
        // Long enough for the first evaluation and short of the next one a second later, so a test
        // can expect exactly one log line from it.
        run_for_ms(200);
    }
    int check(uint8_t start, uint8_t end) {
        // -1 is neither of the expected answers, so a call that never finishes cannot pass for
        // "outside".
        int r = -1;
        EXPECT_TRUE(call([&] { r = alarmCheck(start, end); }));
        return r;
    }
    // Counts lines that contain the text, not occurrences, over the whole log so far. Later checks
    // in a test therefore include the lines of earlier steps.
    size_t count_logs(const std::string &text) const {
        auto logs = log_lines();
        return static_cast<size_t>(
            std::count_if(logs.begin(), logs.end(), [&](const std::string &l) { return l.find(text) != l.npos; }));
    }
};

struct WindowCase {
    uint8_t start, end;
    Clock at;
    int inside;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WindowCase; without it a failing case would be shown as raw bytes.
void PrintTo(const WindowCase &c, std::ostream *os) {
    *os << "window " << int(c.start) << "-" << int(c.end) << " at " << c.at.hour << ":" << c.at.minute << ":"
        << c.at.second << (c.inside ? " inside" : " outside");
}

class WindowTest : public WorkTime, public ::testing::WithParamInterface<WindowCase> {};

// The clock runs on between the two calls, so the check has to happen within the second that was
// set: 8:59:59 read one second late would already be inside 9-10.
TEST_P(WindowTest, AlarmCheckAtTheGivenSecond) {
    const WindowCase &c = GetParam();
    set_clock(c.at);
    EXPECT_EQ(check(c.start, c.end), c.inside)
        << int(c.start) << "-" << int(c.end) << " at " << c.at.hour << ":" << c.at.minute << ":" << c.at.second;
}

// Windows 2 and 3 are disabled here, so work_status can only come from window 1 and must agree
// with the direct check of the same case.
TEST_P(WindowTest, ThreadPublishesTheSameAsWindowOne) {
    const WindowCase &c = GetParam();
    set_windows({c.start, c.end, 0, 0, 0, 0});
    device_status.work_status = 7;  // the thread must overwrite it either way
    start_at(c.at);
    EXPECT_EQ(device_status.work_status, c.inside);
}

// Each of the 17 cases runs through both tests above. The start second is treated differently by
// the two kinds of window: 9:00:00 is inside 9-10, but 22:00:00 is outside 22-6 and only 22:00:01
// is inside.
INSTANTIATE_TEST_SUITE_P(Boundaries, WindowTest,
                         ::testing::Values(
                             // same-day window [9:00, 10:00)
                             WindowCase{9, 10, {8, 59, 59}, 0}, WindowCase{9, 10, {9, 0, 0}, 1},
                             WindowCase{9, 10, {9, 59, 59}, 1}, WindowCase{9, 10, {10, 0, 0}, 0},
                             // over midnight: (22:00, 24:00) and [0:00, 6:00)
                             WindowCase{22, 6, {22, 0, 0}, 0}, WindowCase{22, 6, {22, 0, 1}, 1},
                             WindowCase{22, 6, {23, 59, 59}, 1}, WindowCase{22, 6, {0, 0, 0}, 1},
                             WindowCase{22, 6, {5, 59, 59}, 1}, WindowCase{22, 6, {6, 0, 0}, 0},
                             WindowCase{22, 6, {12, 0, 0}, 0},
                             // disabled windows
                             WindowCase{5, 5, {5, 0, 0}, 0}, WindowCase{5, 5, {5, 30, 0}, 0},
                             WindowCase{0, 0, {0, 0, 0}, 0}, WindowCase{0, 0, {12, 0, 0}, 0},
                             // an end hour of 24 reaches midnight
                             WindowCase{20, 24, {23, 59, 59}, 1}, WindowCase{20, 24, {19, 59, 59}, 0}));

TEST_F(WorkTime, SameDayWindowLogsItsDecision) {
    set_clock({9, 30, 0});
    EXPECT_EQ(check(9, 10), 1);
    set_clock({8, 0, 0});
    EXPECT_EQ(check(9, 10), 0);
    set_clock({11, 0, 0});
    EXPECT_EQ(check(9, 10), 0);
    // The time in the text ties this count to the 9:30 check, while the next one covers all three
    // checks.
    EXPECT_EQ(count_logs("[D/control] 2024-05-17 09:30:00 开始和结束是同一天"), 1u);
    EXPECT_EQ(count_logs("***工作结束在当天:现在时间:"), 3u);
    // The three texts say: after the start and before the end, working; before the start, not
    // working; after the end, not working. They are matched byte for byte, and the mix of
    // full-width and ASCII punctuation is part of them.
    EXPECT_EQ(count_logs("当前时间大于开始时间，小于结束时间,工作中!!!"), 1u);
    EXPECT_EQ(count_logs("当前时间小于开始时间，不工作！！！-"), 1u);
    EXPECT_EQ(count_logs("当前时间大于结束时间，不工作！！！-"), 1u);
}

TEST_F(WorkTime, OverMidnightAndDisabledWindowsLogNothing) {
    set_clock({23, 0, 0});
    // Taken after the clock is set, so that only lines written by the two checks could change the
    // count.
    size_t before = log_lines().size();
    EXPECT_EQ(check(22, 6), 1);
    EXPECT_EQ(check(5, 5), 0);
    EXPECT_EQ(log_lines().size(), before);
}

TEST_F(WorkTime, ThreadIsCreatedWithItsNameAndPriority) {
    start_at({12, 0, 0});
    auto threads = simk::threads();
    auto it = std::find_if(threads.begin(), threads.end(),
                           [](const simk::ThreadInfo &t) { return t.name == "work_status_check_thread"; });
    // Must be an ASSERT: going on with the end iterator would dereference it below.
    ASSERT_NE(it, threads.end());
    EXPECT_EQ(it->priority, 23);
    EXPECT_EQ(it->stack_size, 1024u);
}

TEST_F(WorkTime, LastWindowOfTheDayMarksWorkDone) {
    // Windows 9-10 and 14-16, window 3 disabled.
    set_windows({9, 10, 14, 16, 0, 0});
    start_at({9, 30, 0});
    EXPECT_EQ(device_status.work_status, 1);
    EXPECT_EQ(device_status.work_done, 0);
    EXPECT_EQ(count_logs("[I/control] 2024-05-17 09:30:00 the alarm1 workflag was ON"), 1u);

    // Between the windows. The 1.5 s wait is longer than the one-second cycle, so at least one
    // evaluation sees the new clock.
    set_clock({12, 0, 0});
    run_for(1.5);
    EXPECT_EQ(device_status.work_status, 0);
    EXPECT_EQ(device_status.work_done, 0);

    // Inside window 2, and since window 3 is disabled this is the last one, so work_done goes to
    // 1. At 9:30 it stayed 0 because window 2 was still to come.
    set_clock({15, 0, 0});
    run_for(1.5);
    EXPECT_EQ(device_status.work_status, 1);
    EXPECT_EQ(device_status.work_done, 1);
    EXPECT_GE(count_logs("the alarm2 workflag was ON"), 1u);

    // After the last window work_done keeps its value for the cycles.
    set_clock({16, 0, 0});
    run_for(1.5);
    EXPECT_EQ(device_status.work_status, 0);
    EXPECT_EQ(device_status.work_done, 1);
}

// Window 2 is disabled as 3-3. Window 1 looks only at window 2 to decide whether it is the last,
// so work_done is already 1 at 9:15 although 14-16 follows.
TEST_F(WorkTime, WindowOneWithWindowTwoDisabledIsTheLastEvenWithWindowThree) {
    set_windows({9, 10, 3, 3, 14, 16});
    start_at({9, 15, 0});
    EXPECT_EQ(device_status.work_status, 1);
    EXPECT_EQ(device_status.work_done, 1);

    set_clock({15, 0, 0});
    run_for(1.5);
    EXPECT_EQ(device_status.work_status, 1);
    EXPECT_EQ(device_status.work_done, 1);
    EXPECT_GE(count_logs("the alarm3 workflag was ON"), 1u);
}

// Counterpart of the 9-10 and 14-16 test: the same position in window 2, but a configured window 3
// keeps work_done at 0.
TEST_F(WorkTime, WindowTwoBeforeAConfiguredWindowThreeIsNotTheLast) {
    set_windows({9, 10, 11, 12, 14, 16});
    start_at({11, 30, 0});
    EXPECT_EQ(device_status.work_status, 1);
    EXPECT_EQ(device_status.work_done, 0);
}

TEST_F(WorkTime, OverlappingWindowsReportWindowOneFirst) {
    set_windows({8, 12, 10, 14, 0, 0});
    start_at({10, 0, 0});
    EXPECT_EQ(device_status.work_status, 1);
    EXPECT_EQ(device_status.work_done, 0);  // window 2 is configured
    // One line per evaluation, the first from start_at, gives at least five. The zero count for
    // window 2 has to be checked before the clock moves on, because the log is never emptied here.
    run_for(5);
    EXPECT_EQ(count_logs("the alarm2 workflag was ON"), 0u);
    EXPECT_GE(count_logs("the alarm1 workflag was ON"), 5u);

    // 12:00:00 is the first second outside 8-12 and still inside 10-14, so window 2 takes over,
    // and as the last window it sets work_done.
    set_clock({12, 0, 0});
    run_for(1.5);
    EXPECT_EQ(device_status.work_status, 1);
    EXPECT_EQ(device_status.work_done, 1);
    EXPECT_GE(count_logs("the alarm2 workflag was ON"), 1u);

    set_clock({14, 0, 0});
    run_for(1.5);
    EXPECT_EQ(device_status.work_status, 0);
}

// The windows are changed under the running thread without restarting it, which works because it
// reads them anew in each evaluation. The clock stays near 9:30, so only the settings can change
// the result.
TEST_F(WorkTime, ChangedWindowsTakeEffectWithinASecond) {
    set_windows({0, 0, 0, 0, 0, 0});
    start_at({9, 30, 0});
    EXPECT_EQ(device_status.work_status, 0);
    set_windows({9, 10, 0, 0, 0, 0});
    run_for(1.1);
    EXPECT_EQ(device_status.work_status, 1);
    set_windows({5, 5, 0, 0, 0, 0});
    run_for(1.1);
    EXPECT_EQ(device_status.work_status, 0);
}

// The thread derives work_status from the clock and the windows, not from its previous value, so a
// zero written from outside is replaced at the next evaluation while the window is still open.
TEST_F(WorkTime, AnOutsideResetOfWorkStatusLastsOneEvaluation) {
    set_windows({9, 10, 0, 0, 0, 0});
    start_at({9, 30, 0});
    device_status.work_status = 0;  // as the door cycle does on abort
    run_for(1.1);
    EXPECT_EQ(device_status.work_status, 1);
}

}  // namespace
