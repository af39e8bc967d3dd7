// The screen's polls: every variable of the refresh in order for the
// window-powered trap and for the photo trap, the two poll counters, the
// network indicators, the sleep-time conversion and the password.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "build_settings.h"
#include "panel.h"
#include "sht30_collect.h"

namespace panel {
namespace {

// Base for the poll tests: fill() puts known values into the status structure, poll() sends one
// full request, and screen() then gives the commands that came back.
class Refresh : public Panel {
protected:
    // A trap with every field of the page set to a value of its own.
    void fill() {
        Device_Status_typedef &d = device_status;
        d.dtype = 7;
        d.version_type = 7;
        put_text(d.iccid, "89860012345678901234");
        put_text(d.mqttcfg1, PLATFORM_ADDR_BIGDATA);
        put_text(d.driver, "2.4-4G1.0");
        put_text(d.driver_compile, "Jun  1 2026");
        put_text(d.driver_bl, "BL1.3");
        put_text(d.driver_4g, "4G1.0");
        put_text(d.voltage, "1250");
        put_text(d.power, "320");
        put_text(d.humidity, "55");
        put_text(d.tempture, "-3");
        d.bat_status = 0, d.up_status = 1, d.down_status = 0, d.work_status = 1;
        d.temp_status = 0, d.rain_status = 1, d.sun_status = 1, d.link_sta = 1;
        put_text(d.csq, "23");
        d.clt_time = 10, d.heattime = 15, d.vol = 5, d.heattem = 31, d.heatvalue = 25, d.heat_status = 1;
        d.passWord = 580317;
        d.timeSwitch = 1, d.sunBar = 9, d.startBar = 20, d.stopBar = 5;
        put_text(d.sim, "0");
        put_text(d.imei, "860000000000001");
        d.dattim = 20, d.thsp = 300;
        put_text(d.net, "0");
        d.ds = 1, d.collect_fan_status = 1, d.cool_fan_status = 0, d.box_temp = 28;
        d.cold_sw = 1, d.cold_status = 0, d.pre_temp = 22, d.cul_time = 3, d.develop_flag = 0, d.shake_sec = 4;
        d.collecting_sh1 = 9, d.collecting_eh1 = 10, d.collecting_sh2 = 14, d.collecting_eh2 = 16;
        d.autotakepic = 0;
        // The clock is set last, so that a poll right after fill() still shows 08:30:05.
        set_clock(2026, 6, 1, 8, 30, 5);
    }
    // A poll of 16 bytes: the driver's receive buffer reports at its half
    // and at its end, so polls of this length always arrive whole.
    void poll() { event(std::string("getFullData\r\n") + "\xff\xff\xff", 0.5); }
};

TEST_F(Refresh, WindowTrapPageInOrder) {
    fill();
    poll();
    // The whole list is compared, so order and repeats count: sysSet.vol.val and
    // workSta.on_off.val really are written twice. Some fields feed several rows: heatvalue 25
    // appears as jheat, set_temp and keep. The sleep time of 300 seconds gives lcd_time 300 * 60 =
    // 18000.
    const std::vector<std::string> expected = {
        "uploadSet.iccid.txt=\"89860012345678901234\"",
        "uploadSet.plt.val=0",
        std::string("uploadSet.t0.txt=\"") + PLATFORM_ADDR_BIGDATA + "\"",
        "debug.t3.txt=\"2.4-4G1.0\"",
        "debug.t4.txt=\"Jun  1 2026\"",
        "debug.t5.txt=\"BL1.3\"",
        "debug.t7.txt=\"Jun  1 2026\"",
        "debug.t9.txt=\"4G1.0\"",
        "menu.rtc.txt=\"2026-06-01 08:30:05\"",
        "workSta.rtc.txt=\"2026-06-01 08:30:05\"",
        "set.t0.txt=\"8\"",
        "set.t1.txt=\"30\"",
        "set.t2.txt=\"5\"",
        "workSta.vbat.txt=\"1250\"",
        "workSta.power.txt=\"320\"",
        "workSta.envHum.val=55",
        "workSta.envTem.val=-3",
        "workSta.batStatus.val=0",
        "workSta.upStatus.val=1",
        "workSta.downStatus.val=0",
        "workSta.workStatus.val=1",
        "workSta.tempStatus.val=0",
        "workSta.rainStatus.val=1",
        "workSta.sunStatus.val=1",
        "menu.va_net.val=1",
        "menu.csq_value.txt=\"23\"",
        "menu.va_csq.val=23",
        "workSta.csq_value.txt=\"23\"",
        "sysSet.stime.val=10",
        "workSta.heatTime.val=15",
        "sysSet.jtime.val=15",
        "sysSet.vol.val=5",
        "workSta.heatTem.val=31",
        "sysSet.jheat.val=25",
        "workSta.heatStatus.val=1",
        "inputPasswd.pwdData.txt=\"580317\"",
        "clockSet.timeSwitch.val=1",
        "clockSet.sunBar.val=9",
        "clockSet.startBar.val=20",
        "clockSet.stopBar.val=5",
        "workSta.bt0.val=0",
        "menu.equipid.txt=\"860000000000001\"",
        "uploadSet.datt.val=20",
        "sysSet.vol.val=5",
        "thsp=300",
        // network indicators
        "workSta.net.val=0",
        "menu.net.val=0",
        // the window-powered trap
        "workSta.env_hum.txt=\"55\"",
        "workSta.env_tem.txt=\"-3\"",
        "workSta.on_off.val=1",
        "workSta.work_sta.val=1",
        "workSta.collect_fan.val=1",
        "workSta.bat_sta.val=0",
        "workSta.cool_fan.val=0",
        "workSta.on_off.val=1",
        "workSta.work_sta.val=1",
        "workSta.box_tmp.txt=\"28\"",
        "temHum.box_tmp.txt=\"28\"",
        "workSta.cold_sw.val=1",
        "sysSet.cold_sw.val=1",
        "workSta.cold_sta.val=0",
        "sysSet.cold_sw.val=1",
        "workSta.set_temp.val=25",
        "sysSet.keep.val=25",
        "sysSet.datt.val=20",
        "sysSet.lcd_time.val=18000",
        "workSta.pre_temp.val=22",
        "workSta.cul_time.val=3",
        "clockSet.stay.val=3",
        "workSta.staytime.txt=\"0\"",
        "clockSet.drop.val=4",
        "clockSet.start1.val=9",
        "clockSet.start2.val=14",
        "clockSet.end1.val=10",
        "clockSet.end2.val=16",
        "sysTest.auto_flag.txt=\"\"",
    };
    EXPECT_EQ(screen(), expected);
    // A first poll is answered on the screen line alone; the DTU is not asked until the sixth.
    EXPECT_TRUE(dtu_texts().empty());
    EXPECT_TRUE(chunks(2).empty());
}

TEST_F(Refresh, ConditionalRowsFollowTheirFields) {
    fill();
    put_text(device_status.mqttcfg1, PLATFORM_ADDR_SIQING);
    // With both flags at 1 the staytime and auto_flag rows drop out, which leaves end2 as the last
    // row of the page.
    device_status.develop_flag = 1;
    device_status.autotakepic = 1;
    poll();
    std::vector<std::string> s = screen();
    EXPECT_EQ(s.at(1), "uploadSet.plt.val=1");
    EXPECT_EQ(std::count(s.begin(), s.end(), "workSta.staytime.txt=\"0\""), 0);
    EXPECT_EQ(std::count(s.begin(), s.end(), "sysTest.auto_flag.txt=\"\""), 0);
    EXPECT_EQ(s.back(), "clockSet.end2.val=16");

    // Neither platform: the selector is not written at all.
    clear_all();
    put_text(device_status.mqttcfg1, "private.example");
    poll();
    s = screen();
    // Without the selector row the address moves up from index 2 to index 1.
    EXPECT_EQ(s.at(1), "uploadSet.t0.txt=\"private.example\"");
    // rfind with position 0 can match only at the start of the command, so this is a prefix check.
    for (const std::string &c : s) EXPECT_NE(c.rfind("uploadSet.plt.val=", 0), 0u) << c;
}

TEST_F(Refresh, SleepTimeInMinutesBecomesSecondsOnce) {
    fill();
    // A small value is taken as minutes: 5 becomes 5 * 60 = 300 and is written back to the field.
    // The second poll must find 300 and leave it alone; converting again would give 18000.
    device_status.thsp = 5;
    poll();
    EXPECT_EQ(device_status.thsp, 300);
    std::vector<std::string> s = screen();
    EXPECT_NE(std::find(s.begin(), s.end(), "thsp=300"), s.end());
    EXPECT_NE(std::find(s.begin(), s.end(), "sysSet.lcd_time.val=18000"), s.end());
    clear_all();
    poll();
    s = screen();
    EXPECT_NE(std::find(s.begin(), s.end(), "thsp=300"), s.end());
    EXPECT_EQ(device_status.thsp, 300);
}

// One pair of network and signal texts, with the rows that must follow thsp=300 in the order they
// are sent.
struct NetCase {
    const char *net, *csq;
    std::vector<std::string> indicators;
};
// Gives a failing case a readable name instead of a dump of its bytes.
void PrintTo(const NetCase &c, std::ostream *os) { *os << "net " << c.net << " csq " << c.csq; }

class NetworkIndicators : public Refresh, public ::testing::WithParamInterface<NetCase> {};

TEST_P(NetworkIndicators, FollowTheNetworkAndSignal) {
    fill();
    device_status.dtype = 3;  // the indicators end the page
    put_text(device_status.net, GetParam().net);
    put_text(device_status.csq, GetParam().csq);
    poll();
    std::vector<std::string> s = screen();
    auto at = std::find(s.begin(), s.end(), "thsp=300");
    // Checked before at + 1 is used, since stepping past the end iterator would be undefined.
    ASSERT_NE(at, s.end());
    // Everything after thsp=300 is compared, so an extra row fails as surely as a missing one.
    EXPECT_EQ(std::vector<std::string>(at + 1, s.end()), GetParam().indicators);
}

// Only network "1" with signal "0" yields four rows: both indicators are first set to 1, then a
// second pair moves workSta.net to 2 while menu.net stays 1. Signal "0" changes nothing when the
// network is "0", and a network of "2" is shown like "0".
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkIndicators,
    ::testing::Values(NetCase{"0", "23", {"workSta.net.val=0", "menu.net.val=0"}},
                      NetCase{"1", "23", {"menu.net.val=1", "workSta.net.val=1"}},
                      NetCase{"1", "0", {"menu.net.val=1", "workSta.net.val=1", "menu.net.val=1", "workSta.net.val=2"}},
                      NetCase{"0", "0", {"workSta.net.val=0", "menu.net.val=0"}},
                      NetCase{"2", "", {"workSta.net.val=0", "menu.net.val=0"}}));

TEST_F(Refresh, PhotoTrapPageInOrder) {
    fill();
    trap(3, 6);
    put_text(device_status.humidity, "61");
    put_text(device_status.tempture, "18");
    device_status.shake_sec = 7;
    set("{\"plant\":{\"chip_c\":23.05}}");
    int16_t board = 0;
    ASSERT_TRUE(call([&] { board = Get_Temprate(); }));
    // Shows that the plant's 23.05 degrees reached the converter, and keeps the value positive,
    // which the plain division and remainder below rely on.
    ASSERT_GT(board, 2200);
    char board_text[64];
    // The expected text is built from the firmware's own reading, so converter rounding does not
    // matter. A reading of 2305 would give 23.05, with %02d keeping the zero.
    std::snprintf(board_text, sizeof board_text, "menu.board_temp.txt=\"%d.%02d℃\"", board / 100, board % 100);
    // Set again just before the poll, so that rtc5=5 holds however long the temperature reading
    // took.
    set_clock(2026, 6, 1, 8, 30, 5);
    poll();
    const std::vector<std::string> expected = {
        "workSta.net.val=0",
        "menu.net.val=0",
        "menu.equipid.txt=\"860000000000001\"",
        "menu.vbat.txt=\"1250V\"",
        "menu.worksta.val=1",
        "menu.eth0_sta.val=1",
        "menu.power.txt=\"320mA\"",
        "menu.envHum.txt=\"61%RH\"",
        "menu.envTem.txt=\"18℃\"",
        "uploadSet.st.val=20",
        "uploadSet.et.val=5",
        board_text,
        "menu.datt.val=20",
        "menu.bt0.val=0",
        "menu.shake_sec.val=7",
        "rtc0=2026",
        "rtc1=6",
        "rtc2=1",
        "rtc3=8",
        "rtc4=30",
        "rtc5=5",
        "thsp=300",
    };
    EXPECT_EQ(screen(), expected);
}

// Ties a chip temperature to the converter's reading and to the text on the screen, so that a
// failure shows whether the measurement or the formatting went wrong.
struct BoardCase {
    double celsius;  // the chip as the plant makes it
    int reading;     // what the converter gives for it, in hundredths
    const char *text;
};
void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.celsius; }

class BoardTemperature : public Refresh, public ::testing::WithParamInterface<BoardCase> {};

// Whole degrees and two digits of fraction, the sign in front also below
// one degree.
TEST_P(BoardTemperature, IsShownToTheHundredth) {
    const BoardCase &c = GetParam();
    // Type 6 alone is enough to bring up the board temperature row, so fill() is not needed here.
    device_status.version_type = 6;
    set("{\"plant\":{\"chip_c\":" + std::to_string(c.celsius) + "}}");
    int16_t board = 0;
    ASSERT_TRUE(call([&] { board = Get_Temprate(); }));
    // The reading is pinned first; only then does a wrong text point to the formatting.
    ASSERT_EQ(board, c.reading);
    poll();
    std::vector<std::string> s = screen();
    EXPECT_NE(std::find(s.begin(), s.end(), std::string("menu.board_temp.txt=\"") + c.text + "℃\""), s.end());
}

// 2405 needs the padding zero to read 24.05. For -49 the whole part is -49 / 100 = 0, which has
// lost its sign, so the minus must be written separately to get -0.49.
INSTANTIATE_TEST_SUITE_P(Cases, BoardTemperature,
                         ::testing::Values(BoardCase{25.0, 2498, "24.98"}, BoardCase{24.0, 2405, "24.05"},
                                           BoardCase{-0.5, -49, "-0.49"}, BoardCase{-12.0, -1192, "-11.92"}));

TEST_F(Refresh, ClockDataWritesTheWorkTimePage) {
    fill();
    event("getClockData");
    EXPECT_EQ(screen(), (std::vector<std::string>{"clockSet.timeSwitch.val=1", "clockSet.sunBar.val=9",
                                                  "clockSet.startBar.val=20", "clockSet.stopBar.val=5"}));
    // Any event starts the request counter; only full polls move it.
    EXPECT_EQ(device_status.refresh_num, 10);
    // The silence counter stays at 0, so a clock request does not count as a poll.
    EXPECT_EQ(device_status.refresh_timeout, 0);
}

// ---- counters ----

TEST_F(Refresh, FirstPollStartsTheRequestCounter) {
    // The poll starts the request counter at 10 and takes one off at once, which leaves 9, while
    // the silence counter goes from 0 to 1.
    fill();
    poll();
    EXPECT_EQ(device_status.refresh_num, 9);
    EXPECT_EQ(device_status.refresh_timeout, 1);
    EXPECT_EQ(device_status.hmi_fresh, 0);
    EXPECT_TRUE(chunks(2).empty());
}

// The counter stands at 5 after five polls; the sixth asks the DTU and leaves 14. Nine more polls
// bring it back to 5 at poll 15, so poll 16 asks again, and poll 26 after it.
TEST_F(Refresh, SixthPollAsksTheDtuThenEveryTenth) {
    fill();
    std::vector<int> asked;
    for (int n = 1; n <= 26; ++n) {
        size_t before = chunks(2).size();
        poll();
        // A growing number of chunks on the DTU line marks the poll that sent a request.
        if (chunks(2).size() != before) {
            asked.push_back(n);
            EXPECT_EQ(chunks(2).back().bytes, "{\"uart\":\"getinfo\"}");
        }
        if (n == 6) {
            EXPECT_EQ(device_status.refresh_num, 14);
            EXPECT_EQ(device_status.hmi_fresh, 1);
        }
    }
    EXPECT_EQ(asked, (std::vector<int>{6, 16, 26}));
}

// The limit is counted in polls, not in time. Thirty polls without an answer leave the fields
// alone; the next one overwrites network, SIM, signal and link, then counts itself, so the counter
// reads 1 and not 0.
TEST_F(Refresh, ThirtyFirstPollWithoutSynchronisationShowsTheNetworkDown) {
    fill();
    put_text(device_status.net, "0");
    put_text(device_status.sim, "0");
    put_text(device_status.csq, "23");
    device_status.link_sta = 1;
    for (int n = 1; n <= 30; ++n) poll();
    EXPECT_STREQ(device_status.net, "0");
    EXPECT_EQ(device_status.refresh_timeout, 30);
    clear_all();
    poll();
    EXPECT_STREQ(device_status.net, "1");
    EXPECT_STREQ(device_status.sim, "1");
    EXPECT_STREQ(device_status.csq, "0");
    EXPECT_EQ(device_status.link_sta, 0);
    EXPECT_EQ(device_status.refresh_timeout, 1);
    // The same poll already shows it.
    std::vector<std::string> s = screen();
    // These rows come from the fields just overwritten: link 0, SIM "1", and network "1" with
    // signal "0", the case that sets workSta.net to 2.
    EXPECT_NE(std::find(s.begin(), s.end(), "menu.va_net.val=0"), s.end());
    EXPECT_NE(std::find(s.begin(), s.end(), "workSta.bt0.val=1"), s.end());
    EXPECT_NE(std::find(s.begin(), s.end(), "workSta.net.val=2"), s.end());
}

// Forty polls in all would pass the limit of thirty, but with the counter cleared halfway neither
// stretch of twenty reaches it, and the network text stays "0".
TEST_F(Refresh, SynchronisationRestartsTheSilenceCount) {
    fill();
    for (int n = 1; n <= 20; ++n) poll();
    device_status.refresh_timeout = 0;  // as the DTU's synchronisation leaves it
    for (int n = 1; n <= 20; ++n) poll();
    EXPECT_STREQ(device_status.net, "0");
    EXPECT_EQ(device_status.refresh_timeout, 20);
}

TEST_F(Refresh, PasswordGoesToTheScreenOnly) {
    fill();
    // Six polls are needed so that the DTU request of the sixth is among the output searched.
    for (int n = 1; n <= 6; ++n) poll();
    // Finding the password on the screen line first proves it was sent at all, which gives the two
    // absence checks their meaning.
    EXPECT_NE(output(4).find("580317"), std::string::npos);
    EXPECT_EQ(output(1).find("580317"), std::string::npos);
    EXPECT_EQ(output(2).find("580317"), std::string::npos);
}

// Fields filled to their last byte by a writer without a terminator: the
// refresh stops at the end of the field.
TEST_F(Refresh, TextFieldsNeverPrintPastTheirEnd) {
    fill();
    // Both fields are filled without a terminating zero. The rows must show exactly 32 nines and 8
    // ones; a read that ran on would append bytes of the neighbouring fields.
    std::memset(device_status.iccid, '9', sizeof device_status.iccid);
    std::memset(device_status.csq, '1', sizeof device_status.csq);
    poll();
    std::vector<std::string> s = screen();
    EXPECT_EQ(s.at(0), "uploadSet.iccid.txt=\"" + std::string(32, '9') + "\"");
    EXPECT_NE(std::find(s.begin(), s.end(), "menu.csq_value.txt=\"11111111\""), s.end());
}

}  // namespace
}  // namespace panel
