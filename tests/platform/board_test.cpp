// Board bring-up, watchdog, system watch, reset with world kept, clock, log
// line format.
#include <ctime>
#include <vector>

#include "board_hal.h"
#include "rt_clock.h"
#include "sim_fixture.h"

// The tag in the log lines written from this file; the log tests at the end expect it as [E/main].
#define LOG_TAG "main"
#include "rt_log.h"

namespace {

using Board = test::SimFixture;

// The comparison covers names and order at once, so a device added, dropped or registered at
// another point of the start-up fails here.
TEST_F(Board, DevicesAreRegisteredInTheBoardOrder) {
    boot();
    run_for_ms(10);
    std::vector<std::string> names;
    simk::for_each_object(RT_Object_Class_Device, [&](rt_object *o) { names.push_back(o->name); });
    std::vector<std::string> want = {"pin", "uart1", "uart2", "uart3", "uart4", "uart5", "adc1", "i2c1",
                                     "spi1", "wdt",  "rtc",   "spi10", "pwm3",  "pwm8"};
    EXPECT_EQ(names, want);
}

TEST_F(Board, VectorTableMovesToTheApplicationBeforeInterruptsAndClocksAreSet) {
    boot();
    const simhw::BoardRegs &r = simhw::board_regs();
    // The value is the vector table offset as it stood when interrupts were unmasked. 0x08032000
    // lies 0x32000 bytes (200 KiB) above the start of flash at 0x08000000. Were it set later, an
    // early interrupt would go through the wrong table.
    EXPECT_EQ(r.vtor_at_unmask, 0x08032000u);
    EXPECT_TRUE(r.swj_nojtag);
    EXPECT_EQ(r.sysclk_hz, 72000000u);
    // APB1 may run at 36 MHz at most on this chip family, hence half the system clock, while APB2
    // takes the full 72 MHz.
    EXPECT_EQ(r.pclk1_hz, 36000000u);
    EXPECT_EQ(r.pclk2_hz, 72000000u);
    run_for_ms(100);
    std::vector<std::string> logs = log_lines();
    // An ASSERT, because the lines below index into the vector and must not run on a short log.
    ASSERT_GE(logs.size(), 5u);
    EXPECT_EQ(logs[0], "\x1b[33m[W/main] 2018-01-01 00:00:00 System Clock information:\x1b[0m");
    EXPECT_EQ(logs[1], "\x1b[32m[I/main] 2018-01-01 00:00:00 SYSCLK_Frequency = 72000000\x1b[0m");
    EXPECT_EQ(logs[3], "\x1b[32m[I/main] 2018-01-01 00:00:00 PCLK1_Frequency  = 36000000\x1b[0m");
}

TEST_F(Board, FreedDebugPinsWorkAsOutputs) {
    boot(false);
    run_for_ms(1);
    // PA15, PB3 and PB4 belong to the JTAG port after a chip reset and obey GPIO writes only once
    // JTAG is switched off, which the swj_nojtag check above covers. The level is read back
    // through the driver and from the simulated pin itself.
    for (rt_base_t pin : {GET_PIN(A, 15), GET_PIN(B, 3), GET_PIN(B, 4)}) {
        rt_pin_mode(pin, PIN_MODE_OUTPUT);
        rt_pin_write(pin, PIN_HIGH);
        EXPECT_EQ(rt_pin_read(pin), 1);
        EXPECT_EQ(simhw::pin_level(static_cast<int>(pin)), 1);
    }
}

TEST_F(Board, InputsFollowTheWorldAndOutputsAreRecorded) {
    boot(false);
    run_for_ms(1);
    rt_pin_mode(GET_PIN(B, 9), PIN_MODE_INPUT);
    // With nothing driving it, a plain input reads 0, while the pulled-up one further down reads
    // 1.
    EXPECT_EQ(rt_pin_read(GET_PIN(B, 9)), 0);
    simhw::pin_drive(GET_PIN(B, 9), 1);
    EXPECT_EQ(rt_pin_read(GET_PIN(B, 9)), 1);
    rt_pin_mode(GET_PIN(B, 8), PIN_MODE_INPUT_PULLUP);
    EXPECT_EQ(rt_pin_read(GET_PIN(B, 8)), 1);
    rt_pin_mode(GET_PIN(C, 3), PIN_MODE_OUTPUT);
    run_for_ms(5);
    rt_pin_write(GET_PIN(C, 3), 1);
    run_for_ms(5);
    rt_pin_write(GET_PIN(C, 3), 0);
    auto changes = pin_changes(GET_PIN(C, 3));
    // Two entries mean that switching the pin to output recorded nothing, as it was low already.
    // The writes are 5 ms of virtual time apart, so their stamps differ by exactly 5000
    // microseconds.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].t - changes[0].t, 5000u);
    EXPECT_EQ(simhw::pin_name(GET_PIN(C, 3)), "PC3");
    // Pins are numbered 16 to a port: port D is the fourth, so PD2 is 3 * 16 + 2 = 50. An unknown
    // port gives -1.
    EXPECT_EQ(simhw::pin_from_name("PD2"), 50);
    EXPECT_EQ(simhw::pin_from_name("PZ1"), -1);
}

// The history keeps the newest changes up to its cap, oldest first, also
// across the ring's wrap and after the cap is lowered.
TEST_F(Board, PinHistoryKeepsTheNewestChangesInOrder) {
    boot(false);
    run_for_ms(1);
    const int pin = GET_PIN(C, 3);
    rt_pin_mode(pin, PIN_MODE_OUTPUT);
    // The history is shared by all pins, so the entries of this one are picked out, oldest first.
    auto levels = [&] {
        std::vector<int> out;
        for (const auto &c : simhw::pin_history())
            if (c.pin == pin) out.push_back(c.level);
        return out;
    };
    simhw::set_pin_history_cap(1500);
    // The pin starts low, so the write at i = 0 changes nothing and 2499 changes follow. The
    // newest 1500 are those of i = 1000 to 2499, so the first one kept has level 0 and index
    // parity equals level.
    for (int i = 0; i < 2500; ++i) rt_pin_write(pin, i % 2);
    std::vector<int> last = levels();
    ASSERT_EQ(last.size(), 1500u);
    for (size_t i = 0; i < last.size(); ++i) EXPECT_EQ(last[i], static_cast<int>(i % 2)) << i;
    // Lowering the cap must drop old entries and keep the order. The pin stands at 1 from the
    // loop, so writing 0, 1, 1, 0 makes three changes, which fill the new cap exactly.
    simhw::set_pin_history_cap(3);
    for (int v : {0, 1, 1, 0}) rt_pin_write(pin, v);  // the repeated 1 is no change
    EXPECT_EQ(levels(), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(simhw::pin_history().size(), 3u);
    simhw::set_pin_history_cap(1u << 20);
}

TEST_F(Board, PwmChannelsOfTheTwoTimers) {
    boot(false);
    run_for_ms(1);
    // The cast relies on rt_device_pwm having its rt_device as first member, so both share one
    // address.
    auto *pwm3 = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm3"));
    auto *pwm8 = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm8"));
    ASSERT_TRUE(pwm3 && pwm8);
    // Period and pulse are in nanoseconds: 1000000 and 250000 are 1 kHz at a quarter duty. The
    // 50000 of 50000 set on pwm8 below shows that a pulse as long as the period is accepted.
    EXPECT_EQ(rt_pwm_set(pwm3, 3, 1000000, 250000), RT_EOK);
    EXPECT_EQ(rt_pwm_enable(pwm3, 3), RT_EOK);
    EXPECT_NE(rt_pwm_set(pwm3, 2, 1000000, 250000), RT_EOK);  // channel 2 has no output
    EXPECT_NE(rt_pwm_enable(pwm8, 1), RT_EOK);
    EXPECT_EQ(rt_pwm_set(pwm8, 2, 50000, 50000), RT_EOK);
    simhw::PwmChannel c = simhw::pwm_state(3, 3);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.period_ns, 1000000u);
    EXPECT_EQ(c.pulse_ns, 250000u);
    EXPECT_EQ(simhw::pwm_state(8, 2).pulse_ns, 50000u);
    EXPECT_EQ(rt_pwm_disable(pwm3, 3), RT_EOK);
    EXPECT_FALSE(simhw::pwm_state(3, 3).enabled);
}

TEST_F(Board, ConverterReadsWhatTheWorldSetsAndCalibrates) {
    boot(false);
    run_for_ms(1);
    auto *adc = reinterpret_cast<rt_adc_device_t>(rt_device_find("adc1"));
    ASSERT_NE(adc, nullptr);
    simhw::adc_set(10, 600);
    simhw::adc_set(0, 5000);
    rt_adc_enable(adc, 10);
    EXPECT_EQ(rt_adc_read(adc, 10), 600u);
    // 5000 is held at the 12-bit maximum, 4095. Cutting off the high bits instead would have given
    // 904.
    EXPECT_EQ(rt_adc_read(adc, 0), 4095u);  // 12 bits
    // Each read adds one entry; setting the inputs and enabling the channel add none.
    ASSERT_EQ(simhw::adc_history().size(), 2u);
    EXPECT_EQ(simhw::adc_history()[0].channel, 10);
    EXPECT_EQ(simhw::adc_history()[0].count, 600);
    // The driver keeps its HAL handle in user_data, which lets the test call the HAL calibration
    // directly.
    auto *handle = static_cast<ADC_HandleTypeDef *>(adc->parent.user_data);
    EXPECT_EQ(HAL_ADCEx_Calibration_Start(handle), 0);
    EXPECT_EQ(simhw::adc_calibrations(), 1u);
}

// For a refused timeout the reload is not compared, so those cases carry 0 there.
struct WdtCase {
    rt_uint32_t seconds;
    rt_err_t result;
    uint32_t reload;
};
// Each case runs on a fixture of its own, so a timeout set by one does not reach the next.
class WatchdogReload : public test::SimFixture, public ::testing::WithParamInterface<WdtCase> {};

TEST_P(WatchdogReload, TimeoutSetsReloadOfFortyKiloHertzOver256) {
    boot(false);
    run_for_ms(1);
    rt_device_t wdt = rt_device_find("wdt");
    // The control call takes a pointer to the seconds, and the parameter is const, hence the local
    // copy.
    rt_uint32_t s = GetParam().seconds;
    EXPECT_EQ(rt_device_control(wdt, RT_DEVICE_CTRL_WDT_SET_TIMEOUT, &s), GetParam().result);
    if (GetParam().result == RT_EOK) {
        EXPECT_EQ(simhw::wdt_state().reload, GetParam().reload);
    }
}
// The reload is seconds * 40000 / 256, rounded down: 10 s gives 1562.5, so 1562. The register has
// 12 bits, up to 4095: 26 s (4062) still fits, 27 s (4218) does not and is refused, as is 0.
INSTANTIATE_TEST_SUITE_P(Seconds, WatchdogReload,
                         ::testing::Values(WdtCase{10, RT_EOK, 1562}, WdtCase{5, RT_EOK, 781},
                                           WdtCase{26, RT_EOK, 4062}, WdtCase{27, -RT_EINVAL, 0},
                                           WdtCase{0, -RT_EINVAL, 0}));

TEST_F(Board, StarvedWatchdogResetsAndFedOneDoesNot) {
    // Declares beforehand the watchdog violation that this test provokes on purpose.
    expect_safety_violations({sim::safety::kWatchdog});
    boot(false);
    run_for(30);
    EXPECT_TRUE(resets.empty());  // the system watch feeds it every second
    EXPECT_GT(simhw::wdt_state().feeds, 25u);
    // Without its feeder the watchdog runs out.
    rt_thread_delete(rt_thread_find("syswatch"));
    // The last feed lies up to one second before this instant, so the time left is between 4.9984
    // - 1 = 3.9984 s and 4.9984 s. The two bounds below follow from that.
    simk::Micros t0 = simk::now_us();
    ASSERT_TRUE(run_until([&] { return !resets.empty(); }, 10));
    EXPECT_EQ(resets[0], "watchdog");
    // 5 s watchdog: reload 781 at 40 kHz / 256 = 4.9984 s after the last feed.
    EXPECT_LE(simk::now_us() - t0, 5000000u);
    EXPECT_GE(simk::now_us() - t0, 3998400u);
    EXPECT_EQ(simhw::boot_count(), 2);
}

TEST_F(Board, SystemWatchResetsWhenIdleIsStarvedFor1800s) {
    boot(false);
    run_for(1);
    simk::Micros t0 = simk::now_us();
    // The spinner burns time without ever sleeping, so the idle thread below it gets no turn. A
    // smaller number is a higher priority in RT-Thread, so 25 has to stay above the system watch's
    // number, or the watch would starve as well.
    spawn("spinner", [] {
        for (;;) rt_hw_us_delay(10000);  // keeps the processor, lets the watch run
    }, 25);
    ASSERT_TRUE(run_until([&] { return !resets.empty(); }, 1900, 100));
    double after = static_cast<double>(simk::now_us() - t0) / 1e6;
    EXPECT_NEAR(after, 1800 + 15 + 1, 2.0);
    EXPECT_EQ(resets[0], "software reset");
    EXPECT_NE(output(1).find("thread spinner has kept the processor"), std::string::npos);
}

TEST_F(Board, ResetGivesFreshFirmwareStateButKeepsTheWorld) {
    boot();
    run_for(1);
    simhw::pin_drive(GET_PIN(B, 9), 1);
    send(1, "hel");  // a half-typed line in the shell's buffer
    run_for_ms(50);
    simk::request_reset("test");
    // The request is carried out as virtual time runs, so a step is needed before the reset can be
    // counted.
    run_for_ms(1);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(simhw::boot_count(), 2);
    run_for(1);
    // The level was driven from outside the board, so it belongs to the world and outlives the
    // firmware's restart.
    EXPECT_EQ(simhw::pin_level(GET_PIN(B, 9)), 1);
    std::string out = shell("help");
    EXPECT_NE(out.find("list_thread"), std::string::npos) << out;  // not "helhelp"
    EXPECT_EQ(simhw::board_regs().vtor_at_unmask, 0x08032000u);
    shell("reboot", 2);
    EXPECT_EQ(resets, (std::vector<std::string>{"test", "software reset"}));
}

TEST_F(Board, SameScenarioGivesTheSameBytesAtTheSameInstants) {
    auto scenario = [this] {
        boot();
        run_for(2);
        send(1, "ps\rfree\rdate 2026 6 1 8 0 0\r");
        run_for(3);
        shell("reboot");
        run_for(2);
        shell("list_device");
        std::vector<test::LineChunk> all = chunks(1);
        // The output is copied before the world is wiped. SetUp is then called by hand, so that
        // the next run inside this same test begins from the same ground.
        simhw::reset_world();
        SetUp();
        return all;
    };
    // The host stack figures of "ps" include first-use costs of the host's
    // libraries, so the comparison starts from the second run in this process
    // (each simulator run is a fresh process and has the same first run).
    scenario();
    std::vector<test::LineChunk> first = scenario();
    std::vector<test::LineChunk> second = scenario();
    ASSERT_EQ(first.size(), second.size());
    // Keeps the comparison from passing on two nearly empty runs.
    ASSERT_GT(first.size(), 100u);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].bytes, second[i].bytes) << i;
        EXPECT_EQ(first[i].t0, second[i].t0) << i;
        EXPECT_EQ(first[i].t1, second[i].t1) << i;
    }
}

// ---- clock ----

std::string clock_text() {
    // Starting from 0, a call that stores no time shows up as 1970-01-01 00:00:00 in the text.
    time_t t = 0;
    rt_device_control(rt_device_find("rtc"), RT_DEVICE_CTRL_RTC_GET_TIME, &t);
    struct tm tm;
    // gmtime_r applies no time zone, so the host's zone cannot shift the expected texts.
    gmtime_r(&t, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

// The three numbers are year, month and day for op 0, and hour, minute and second for op 1.
struct ClockCase {
    const char *start;  // set with set_date + set_time first
    int op;             // 0: set_date, 1: set_time
    rt_uint32_t a, b, c;
    const char *want;
};
class ClockSetting : public test::SimFixture, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockSetting, FieldsAreReplacedAndNormalisedThroughTheCalendar) {
    boot(false);
    run_for_ms(1);
    const ClockCase &c = GetParam();
    int y, mo, d, h, mi, s;
    ASSERT_EQ(sscanf(c.start, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6);
    ASSERT_EQ(set_date(y, mo, d), RT_EOK);
    ASSERT_EQ(set_time(h, mi, s), RT_EOK);
    // One setter is called on top of the full start time, so the text also proves that the other
    // half was kept, apart from a carry.
    EXPECT_EQ(c.op == 0 ? set_date(c.a, c.b, c.c) : set_time(c.a, c.b, c.c), RT_EOK);
    EXPECT_EQ(clock_text(), c.want);
}
// Values slightly too large carry: 30 February 2021 becomes 2 March, and 23:59:60 becomes midnight
// of the next day. A time field of 99 keeps its old value: 99, 5, 99 on 10:20:30 gives 10:05:30,
// and three of them change nothing yet still succeed.
INSTANTIATE_TEST_SUITE_P(
    Carry, ClockSetting,
    ::testing::Values(ClockCase{"2020-06-15 10:20:30", 0, 2021, 1, 2, "2021-01-02 10:20:30"},
                      ClockCase{"2020-06-15 10:20:30", 0, 2021, 2, 30, "2021-03-02 10:20:30"},
                      ClockCase{"2020-06-15 10:20:30", 0, 2020, 13, 1, "2021-01-01 10:20:30"},
                      ClockCase{"2020-06-15 10:20:30", 1, 99, 5, 99, "2020-06-15 10:05:30"},
                      ClockCase{"2020-06-15 10:20:30", 1, 23, 59, 60, "2020-06-16 00:00:00"},
                      ClockCase{"2020-12-31 23:00:00", 1, 24, 0, 0, "2021-01-01 00:00:00"},
                      ClockCase{"2020-06-15 10:20:30", 1, 99, 99, 99, "2020-06-15 10:20:30"}));

// A setting the calendar cannot hold is refused and leaves the clock as it was
// (it used to set the clock to the calendar's failure value and report success).
struct ClockRefusal {
    int op;  // 0: set_date, 1: set_time
    rt_uint32_t a, b, c;
};
class ClockRefused : public test::SimFixture, public ::testing::WithParamInterface<ClockRefusal> {};

TEST_P(ClockRefused, LeavesTheClockAsItWas) {
    boot(false);
    run_for_ms(1);
    ASSERT_EQ(set_date(2020, 6, 15), RT_EOK);
    ASSERT_EQ(set_time(10, 20, 30), RT_EOK);
    const ClockRefusal &c = GetParam();
    EXPECT_LT(c.op == 0 ? set_date(c.a, c.b, c.c) : set_time(c.a, c.b, c.c), 0);
    EXPECT_EQ(clock_text(), "2020-06-15 10:20:30");
}
// 4294967295 would turn into -1 as a signed int, and as a second it would quietly give 23:59:59 of
// the day before. The year 2147485547 less 1900 is 2147483647, the largest int, so the carry from
// month 13 overflows it.
INSTANTIATE_TEST_SUITE_P(
    Calendar, ClockRefused,
    ::testing::Values(ClockRefusal{0, 4294967295u, 1, 1},           // a year beyond the calendar's field
                      ClockRefusal{0, 2021, 4294967295u, 1},        // a month beyond it
                      ClockRefusal{0, 2021, 1, 4294967295u},        // a day beyond it
                      ClockRefusal{0, 2147485547u, 13, 1},          // fits, but the year's carry does not
                      ClockRefusal{1, 4294967295u, 0, 0},           // an hour beyond the field
                      ClockRefusal{1, 0, 4294967295u, 0},
                      ClockRefusal{1, 0, 0, 4294967295u}));

TEST_F(Board, ClockStartsIn2018AtEveryBootAndCounts) {
    boot(false);
    run_for_ms(1);
    EXPECT_EQ(clock_text(), "2018-01-01 00:00:00");
    set_date(2026, 6, 1);
    // set_date left the time at midnight, so 61.5 s later the clock reads 00:01:01, with the
    // fraction dropped.
    run_for(61.5);
    EXPECT_EQ(clock_text(), "2026-06-01 00:01:01");
    EXPECT_EQ(time(nullptr) > 0, true);  // the host clock is not the device clock
    // A new power-on loses the date set above; the clock keeps nothing across it.
    simhw::power_on();
    run_for_ms(1);
    EXPECT_EQ(clock_text(), "2018-01-01 00:00:00");
}

TEST_F(Board, ClockSettingFailsWithoutTheClockDevice) {
    boot(false);
    run_for_ms(1);
    // Detaching the object takes the clock out of reach of rt_device_find, and both setters must
    // then report a negative error.
    simk::object_detach(&rt_device_find("rtc")->parent);
    EXPECT_LT(set_date(2020, 1, 1), 0);
    EXPECT_LT(set_time(1, 2, 3), 0);
}

// ---- log lines ----

TEST_F(Board, LogLinesCarryLevelTagAndLocalTime) {
    boot(false);
    run_for_ms(1);
    set_date(2020, 1, 2);
    set_time(3, 4, 5);
    // Drops what the boot has printed, so that the whole output can be compared with the four
    // lines.
    clear_output(1);
    LOG_E("find %s failed!", "wdt");
    LOG_W("w %d", 1);
    LOG_I("i");
    LOG_D("recv data:%s", "{}");
    std::string want = "\x1b[31m[E/main] 2020-01-02 03:04:05 find wdt failed!\x1b[0m\n"
                       "\x1b[33m[W/main] 2020-01-02 03:04:05 w 1\x1b[0m\n"
                       "\x1b[32m[I/main] 2020-01-02 03:04:05 i\x1b[0m\n"
                       "\x1b[0m[D/main] 2020-01-02 03:04:05 recv data:{}\x1b[0m\n";
    run_for_ms(10);
    EXPECT_EQ(output(1), want);
}

TEST_F(Board, OverlongLogLineIsCutButKeepsItsEnding) {
    boot(false);
    run_for_ms(1);
    clear_output(1);
    std::string big(2000, 'x');
    LOG_I("%s", big.c_str());
    run_for_ms(100);
    const std::string &out = output(1);
    EXPECT_LT(out.size(), 700u);
    // The ending is the four-byte colour reset and the newline. The cut has to fall in the
    // message, since losing the reset would colour whatever a terminal prints next.
    EXPECT_EQ(out.substr(out.size() - 5), "\x1b[0m\n");
}

}  // namespace
