// Start-up: the settings load with its first-boot and load branches, the
// network wait and its endings, the download-pending branch, the thread set,
// and the resets to factory values.
#include <cstring>
#include <vector>

#include "board_pins.h"
#include "device_status.h"
#include "easyflash.h"
#include "rt_clock.h"
#include "rt_device.h"
#include "settings.h"
#include "startup.h"
#include "sim_fixture.h"

namespace {

class Boot : public test::SimFixture {
protected:
    bool logged(const std::string &text) const {
        for (const auto &l : log_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Stores raw bytes under a key from a kernel thread (the store must be up).
    void store(const char *key, const void *value, size_t n) {
        ASSERT_TRUE(call([&] {
            easyflash_init();
            ef_set_env_blob(key, value, n);
        }));
    }
    std::string stored(const char *key) {
        char buf[256];
        size_t n = 0;
        EXPECT_TRUE(call([&] { n = ef_get_env_blob(key, buf, sizeof buf, nullptr); }));
        return std::string(buf, n);
    }
    void reboot() {
        simk::request_reset("test");
        run_for_ms(1);
    }
};

TEST_F(Boot, FirstBootOnAFreshStoreTakesTheFactoryBranch) {
    boot();
    ASSERT_TRUE(run_until([&] { return logged("thsp:300"); }, 30));
    // "reboot_time", "iSave" and "update_flag" read the character '0' of their defaults.
    EXPECT_TRUE(logged("[I/hmi] 2018-01-01 00:00:00 REBOOT_TIME:49-48-48"));
    EXPECT_TRUE(logged("SOFTWARE VERSION:1.49.41(HK)"));
    for (const char *l : {"stime:10", "startBar:20", "stopBar:0", "timeSwitch:0", "sunBar:9", "jtime:10",
                          "jheat:100", "thsp:300"})
        EXPECT_TRUE(logged(l)) << l;
    EXPECT_EQ(device_status.dtype, 3);
    EXPECT_EQ(device_status.vol, 7);
    EXPECT_EQ(device_status.passWord, 7139);
    EXPECT_STREQ(device_status.tempture, "-15");
    EXPECT_EQ(stored("iSave"), std::string(1, '\x02'));
    EXPECT_EQ(stored("reboot_time"), std::string("\x31\x00\x00\x00", 4));
    EXPECT_EQ(stored("passWord"), std::string("\xe3\x1b\x00\x00", 4));
    EXPECT_EQ(stored("shake_sec"), std::string("\x01\x00", 2));
    // The password is never logged.
    EXPECT_EQ(output(1).find("7139"), std::string::npos);
}

TEST_F(Boot, SecondBootLoadsAndKeepsTheVariantItWasSetUpFor) {
    boot();
    ASSERT_TRUE(run_until([&] { return logged("Default paramconf is:"); }, 30));
    reboot();
    ASSERT_TRUE(run_until([&] { return logged("孢子仪采集时间"); }, 30));
    EXPECT_TRUE(logged("REBOOT_TIME:50-2-48"));  // "update_flag" still holds its text
    // The first boot's variant 4 and its door cycle, as before the restart.
    EXPECT_EQ(device_status.dtype, 3);
    EXPECT_EQ(device_status.version_type, 4);
    EXPECT_EQ(stored("version_type"), std::string(1, '\x04'));
    EXPECT_TRUE(logged("read flash paramconfis:4-"));
    // Window 3 was never written: both hours read the '0' of the default.
    EXPECT_EQ(device_status.collecting_sh3, 48);
    EXPECT_EQ(device_status.collecting_eh3, 48);
    EXPECT_TRUE(logged("孢子仪采集时间:[9-10,14-16]"));
    EXPECT_TRUE(logged("SOFTWARE VERSION:2.4-imei:0--iccid:012345678910"));
    EXPECT_EQ(device_status.light_over_tim, 9u * 3600u);
    EXPECT_EQ(output(1).find("7139"), std::string::npos);
}

// What the screen or the platform set up survives a restart: a stored flow
// type of 3 or 7 stands, else the stored variant decides; a variant the store
// cannot hold falls back to the window-powered product.
struct VariantCase {
    const char *name;
    uint8_t dtype, version_type;  // as stored
    int want_dtype, want_version;
};
class BootVariant : public Boot, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(BootVariant, TheVariantAndFlowTypeSetUpSurviveARestart) {
    const VariantCase &c = GetParam();
    boot();
    ASSERT_TRUE(run_until([&] { return logged("Default paramconf is:"); }, 30));
    store("dtype", &c.dtype, 1);
    store("version_type", &c.version_type, 1);
    reboot();
    ASSERT_TRUE(run_until([&] { return logged("孢子仪采集时间"); }, 30));
    EXPECT_EQ(device_status.dtype, c.want_dtype);
    EXPECT_EQ(device_status.version_type, c.want_version);
    // The stored bytes stay as they were.
    EXPECT_EQ(stored("version_type"), std::string(1, static_cast<char>(c.version_type)));
}

INSTANTIATE_TEST_SUITE_P(Stored, BootVariant,
                         ::testing::Values(VariantCase{"window_powered_as_vt_7_stores_it", 7, 7, 7, 7},
                                           VariantCase{"door_cycle_set_on_the_screen", 3, 41, 3, 41},
                                           VariantCase{"photo_only_variant_no_flow_type", '3', 6, 3, 6},
                                           VariantCase{"window_variant_no_flow_type", '3', 7, 7, 7},
                                           VariantCase{"variant_the_store_cannot_hold", '3', 200, 7, 7}),
                         [](const ::testing::TestParamInfo<VariantCase> &i) { return std::string(i.param.name); });

TEST_F(Boot, LoadRepairsWindowTwoAndReplacesAZeroInterval) {
    boot();
    ASSERT_TRUE(run_until([&] { return logged("Default paramconf is:"); }, 30));
    const uint8_t sh1 = 8, eh1 = 12, sh2 = 14, eh2 = 12;
    const uint16_t dattim = 0;
    store("collecting_sh1", &sh1, 1);
    store("collecting_eh1", &eh1, 1);
    store("collecting_sh2", &sh2, 1);
    store("collecting_eh2", &eh2, 1);
    store("dattim", &dattim, 2);
    reboot();
    ASSERT_TRUE(run_until([&] { return logged("孢子仪采集时间"); }, 30));
    EXPECT_EQ(device_status.collecting_eh2, 16);
    EXPECT_EQ(device_status.dattim, 20);
    EXPECT_TRUE(logged("孢子仪采集时间:[8-12,14-16]"));
    EXPECT_EQ(stored("collecting_eh2"), std::string(1, '\x0c'));  // memory only
}

// Texts the store holds to the last byte of their field, without a
// terminator (the bootloader writes its version so): the terminator takes
// the last byte and, with it, a character it would cut.
TEST_F(Boot, StoredTextsWithoutTerminatorKeepWholeCharacters) {
    boot();
    ASSERT_TRUE(run_until([&] { return logged("Default paramconf is:"); }, 30));
    std::string bl = "B";
    for (int i = 0; i < 21; ++i) bl += "版";  // 64 bytes
    const std::string imei = std::string(29, '8') + "号";  // 32 bytes
    const std::string lat = std::string(30, '1') + "\xc2\xb0";  // 32 bytes, a two-byte character last
    store("driver_bl", bl.data(), bl.size());
    store("imei", imei.data(), imei.size());
    store("lat", lat.data(), lat.size());
    reboot();
    ASSERT_TRUE(run_until([&] { return logged("孢子仪采集时间"); }, 30));
    EXPECT_EQ(std::string(device_status.driver_bl), bl.substr(0, 61));
    EXPECT_EQ(std::string(device_status.imei), std::string(29, '8'));
    EXPECT_EQ(std::string(device_status.lat), std::string(30, '1'));
    EXPECT_EQ(stored("imei"), imei);  // the store keeps what it holds
}

TEST_F(Boot, SilentDtuEndsTheWaitAfter180AttemptsAtTheFallbackDate) {
    boot();
    ASSERT_TRUE(run_until([&] { return logged("联网中......1\x1b"); }, 30));
    double first = now_s();
    ASSERT_TRUE(run_until([&] { return logged("Time not set:2018-01-01 00:00:00"); }, 400));
    EXPECT_NEAR(now_s() - first, 179, 2);
    EXPECT_TRUE(logged("联网中......180"));
    EXPECT_FALSE(logged("联网中......181"));
    EXPECT_EQ(device_status.timeSwitch, 0);
    time_t t = 0;  // the board's clock (the test's own time() is the host's)
    rt_device_control(rt_device_find("rtc"), RT_DEVICE_CTRL_RTC_GET_TIME, &t);
    EXPECT_GE(t, 1577836800);  // 2020-01-01 00:00:00
    EXPECT_LT(t, 1577836800 + 60);
    ASSERT_TRUE(run_until([&] { return device_status.num_updata == 1; }, 20));
    run_for(5);  // the first report, then the work threads
    // The threads of the start-up are all there.
    for (const char *name : {"rt_slide", "Ctr motor", "Hmi_Fresh_thread", "DTU_Uart_thread_recv",
                             "sht30_collect_thread", "Power Check thread", "md_m_poll", "md_m_send",
                             "work_status_check_thread", "work_loop_thread"})
        EXPECT_NE(rt_thread_find(name), nullptr) << name;
    // 180 information requests went out on the DTU line, then the notification.
    EXPECT_NE(output(2).find("turnon"), std::string::npos);
}

TEST_F(Boot, NetworkUpEndsTheFirstWaitAndTheSecondSendsUpToSixRequests) {
    boot();
    ASSERT_TRUE(run_until([&] { return logged("联网中......3\x1b"); }, 30));
    strcpy(device_status.net, "0");  // as the DTU's synchronisation sets it
    double up = now_s();
    ASSERT_TRUE(run_until([&] { return device_status.num_updata == 1; }, 60));
    // One more attempt's wait, six requests two seconds apart, the 1 s pause.
    EXPECT_NEAR(now_s() - up, 1 + 12 + 1, 1.5);
    EXPECT_FALSE(logged("联网中......5"));
}

// After the first report the start-up puts the actuators idle: the 200 ms
// beep, the upper hatch braked; the work threads follow.
TEST_F(Boot, HardwareIsInitialisedAfterTheFirstReport) {
    boot();
    ASSERT_TRUE(run_until([&] { return logged("联网中......1\x1b"); }, 30));
    strcpy(device_status.net, "0");
    ASSERT_TRUE(run_until([&] { return device_status.num_updata == 1; }, 60));
    simk::Micros reported = simk::now_us();
    run_for(3);
    std::vector<simk::Micros> rises, falls;
    for (const simhw::PinChange &c : pin_changes(board_pins::kBuzzer))
        if (c.output && c.t >= reported) (c.level ? rises : falls).push_back(c.t);
    ASSERT_EQ(rises.size(), 1u);
    ASSERT_EQ(falls.size(), 1u);
    EXPECT_EQ(falls[0] - rises[0], 200000u);
    EXPECT_EQ(simhw::pin_state(board_pins::kUpperHatchA).out, 1);
    EXPECT_EQ(simhw::pin_state(board_pins::kUpperHatchB).out, 1);
    EXPECT_NE(shell("ps").find("work_loop_thread"), std::string::npos);
}

TEST_F(Boot, ClockAfter2020LeavesTheFirstWaitAfterOneAttempt) {
    boot(false);
    ASSERT_TRUE(call([] { set_date(2026, 6, 1); }));
    double start = now_s();
    ASSERT_TRUE(call([] { Check_ParamConfig(); }, 60, 10));
    EXPECT_TRUE(logged("联网中......1"));
    EXPECT_FALSE(logged("联网中......2"));
    EXPECT_LT(now_s() - start, 5);  // one attempt, no second wait (the network is not up)
}

TEST_F(Boot, PendingDownloadClearsTheFlagFirstAndStartsNoLinks) {
    boot();
    ASSERT_TRUE(run_until([&] { return logged("Default paramconf is:"); }, 30));
    const uint8_t one = 1;
    store("update_flag", &one, 1);
    reboot();
    // The download asks for a sender; a header block with a wrong
    // complement ends it at once.
    ASSERT_TRUE(run_until([&] { return output(2).find('C') != std::string::npos; }, 30));
    send(2, std::string("\x01\x00\x00", 3) + std::string(130, '\0'));
    ASSERT_TRUE(run_until([] { return rt_thread_find("work_loop_thread") != nullptr; }, 30));
    EXPECT_EQ(stored("update_flag"), std::string(1, '\x00'));
    EXPECT_EQ(rt_thread_find("DTU_Uart_thread_recv"), nullptr);
    EXPECT_EQ(rt_thread_find("Hmi_Fresh_thread"), nullptr);
    EXPECT_NE(rt_thread_find("work_status_check_thread"), nullptr);
    EXPECT_EQ(device_status.num_updata, 0u);
}

TEST_F(Boot, MainsResetOnFlowTypeSevenLeavesTheDoorSettings) {
    boot(false);
    ASSERT_TRUE(call([] {
        easyflash_init();
        device_status.dtype = 7;
        device_status.clt_time = 33;
        device_status.tpl = 9;
        ResetParamDefault();
    }));
    EXPECT_EQ(device_status.heatvalue, 25);
    EXPECT_EQ(device_status.clt_time, 33);
    EXPECT_EQ(device_status.tpl, 9);
    EXPECT_EQ(device_status.dattim, 30);
    EXPECT_EQ(stored("jheat"), std::string(1, '\x19'));
    EXPECT_EQ(stored("dattim"), "20");  // not stored
    EXPECT_EQ(stored("passWord"), std::string("\xe3\x1b\x00\x00", 4));
}

TEST_F(Boot, BatteryResetStoresTheDoorSettings) {
    boot(false);
    ASSERT_TRUE(call([] {
        easyflash_init();
        ResetParamDefault_DC();
    }));
    EXPECT_EQ(device_status.sunBar, 4);
    EXPECT_EQ(device_status.tpl, -5);
    EXPECT_EQ(stored("tpl"), std::string(1, '\xfb'));
    EXPECT_EQ(stored("sunBar"), std::string(1, '\x04'));
}

}  // namespace
