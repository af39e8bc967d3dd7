// The download through the restart: armed by the platform command "update"
// or the screen event "hmi_update", run by the next start-up, and what the
// boot after it does when it succeeded, failed or was cut short.
#include "device_status.h"
#include "easyflash.h"
#include "firmware_update.h"
#include "ymodem_peer.h"

namespace {

using test::kFmArea;
using test::ScriptedSender;

class Startup : public test::SimFixture {
protected:
    std::string stored_flag() {
        uint8_t v = 0xEE;
        size_t n = 0;
        EXPECT_TRUE(call([&] { n = ef_get_env_blob("update_flag", &v, 1, nullptr); }));
        return n == 1 ? std::string(1, static_cast<char>(v)) : "<none>";
    }
    // A normal boot with its DTU link up.
    void boot_with_links() {
        boot();
        ASSERT_TRUE(run_until([] { return rt_thread_find("DTU_Uart_thread_recv") != nullptr; }, 30));
    }
    // Arms the download from a test thread and restarts into it.
    void arm_and_reset() {
        ASSERT_TRUE(call(firmware_update_arm));
        EXPECT_EQ(stored_flag(), "\x01");
        reset_now();
    }
    // Both captures are emptied before the reset, so later searches cannot match text from the
    // boot that is ending.
    void reset_now() {
        clear_output(1);
        clear_output(2);
        simk::request_reset("test");
        run_for_ms(1);
    }
    bool asked_for_a_sender() { return output(2).find('C') != std::string::npos; }
    std::string stored_area(size_t n) {
        return std::string(reinterpret_cast<const char *>(flash().bytes()) + kFmArea, n);
    }
    // True once all four threads exist. This is not the opposite of no_links(): while only some of
    // them have started, both return false.
    static bool links_running() {
        for (const char *t : {"DTU_Uart_thread_recv", "Hmi_Fresh_thread", "rt_slide", "sht30_collect_thread"})
            if (!rt_thread_find(t)) return false;
        return true;
    }
    // Fails as soon as one of these threads exists; it also covers the power check and Modbus poll
    // threads, which links_running() does not wait for.
    static bool no_links() {
        for (const char *t : {"DTU_Uart_thread_recv", "Hmi_Fresh_thread", "rt_slide", "sht30_collect_thread",
                              "Power Check thread", "md_m_poll"})
            if (rt_thread_find(t)) return false;
        return true;
    }
};

TEST_F(Startup, ArmedDownloadClearsTheFlagFirstStoresTheImageAndRestartsIntoANormalBoot) {
    boot_with_links();
    const std::string file = test::file_bytes(5000, 21);
    ScriptedSender sender(test::ymodem_batch("fw.bin", file));
    // The first prompt stays unanswered, which holds the transfer before its header while the flag
    // and the threads are checked.
    sender.ignore_first = 1;
    arm_and_reset();
    ASSERT_TRUE(run_until([&] { return asked_for_a_sender(); }, 10));
    // Before the first answer: the flag is already 0 in the store, and no
    // link has started.
    EXPECT_EQ(stored_flag(), std::string(1, '\0'));
    EXPECT_TRUE(no_links());
    EXPECT_NE(output(1).find("Default save firmware on download partition.\n"), std::string::npos);
    // The first reset came from arm_and_reset(), the second is the download's own after success.
    ASSERT_TRUE(run_until([&] { return resets.size() == 2; }, 30));
    EXPECT_EQ(resets.back(), "software reset");
    // 5000 bytes fill four blocks of 1024 and 904 bytes of a fifth; the padding of 120 bytes is
    // stored as well, giving 5120.
    EXPECT_EQ(stored_area(5120), file + std::string(120, '\x1a'));
    // The boot after it is a normal one: links up, no sender wanted.
    clear_output(2);
    ASSERT_TRUE(run_until(links_running, 30));
    // Five more seconds with the links up give a late prompt time to show.
    run_for(5);
    EXPECT_FALSE(asked_for_a_sender());
    EXPECT_EQ(resets.size(), 2u);
}

TEST_F(Startup, WithoutASenderTheArmedBootRestartsAfterAboutNinetySecondsIntoANormalOne) {
    boot_with_links();
    arm_and_reset();
    // Taken 1 ms after the reset request, so the 90 seconds below include the start-up before the
    // first prompt.
    const simk::Micros armed_boot = simk::now_us();
    ASSERT_TRUE(run_until([&] { return asked_for_a_sender(); }, 10));
    EXPECT_EQ(stored_flag(), std::string(1, '\0'));
    ASSERT_TRUE(run_until([&] { return resets.size() == 2; }, 120));
    EXPECT_EQ(resets.back(), "software reset");
    EXPECT_NEAR((simk::now_us() - armed_boot) / 1e6, 90.0, 1.0);
    clear_output(2);
    ASSERT_TRUE(run_until(links_running, 30));
    run_for(5);
    EXPECT_FALSE(asked_for_a_sender());
}

TEST_F(Startup, SenderGoneMidwayFailsAndTheBootGoesOnWithTheWorkThreadsOnly) {
    boot_with_links();
    const std::string file = test::file_bytes(5000, 22);
    auto frames = test::ymodem_batch("fw.bin", file);
    frames.resize(3);  // header and two blocks, then nothing
    ScriptedSender sender(frames);
    arm_and_reset();
    // This thread appearing shows that the boot went on after the failed download instead of
    // restarting.
    ASSERT_TRUE(run_until([] { return rt_thread_find("work_loop_thread") != nullptr; }, 30));
    EXPECT_NE(output(1).find("Update firmware fail.\n"), std::string::npos);
    EXPECT_NE(rt_thread_find("work_status_check_thread"), nullptr);
    EXPECT_TRUE(no_links());
    EXPECT_EQ(device_status.num_updata, 0u);
    // Two blocks of 1024 bytes arrived before the sender fell silent, and they stay in the area
    // although the download failed.
    EXPECT_EQ(stored_area(2048), file.substr(0, 2048));
    // The log lines of the rest of this boot are back on the service console.
    EXPECT_EQ(output(2).find("Update firmware fail."), std::string::npos);
    EXPECT_EQ(stored_flag(), std::string(1, '\0'));
    // Only the reset from arm_and_reset() is counted: a transfer that breaks off does not restart
    // the board, unlike one that never begins.
    EXPECT_EQ(resets.size(), 1u);
    // The flag is already 0, so this second restart has to give a normal boot.
    reset_now();
    ASSERT_TRUE(run_until(links_running, 30));
    EXPECT_FALSE(asked_for_a_sender());
}

TEST_F(Startup, ResetInTheMiddleOfTheTransferLeavesTheNextBootNormal) {
    boot_with_links();
    const std::string file = test::file_bytes(8000, 23);
    ScriptedSender sender(test::ymodem_batch("fw.bin", file));
    // Frame 0 is the header, so index 4 is the fourth of the eight data blocks that 8000 bytes
    // need; three have gone out by then.
    sender.before_send = [](size_t frame) {
        if (frame == 4) simk::request_reset("power cut");
    };
    arm_and_reset();
    ASSERT_TRUE(run_until([&] { return resets.size() == 2; }, 30));
    EXPECT_EQ(resets.back(), "power cut");
    clear_output(2);
    ASSERT_TRUE(run_until(links_running, 30));
    run_for(5);
    EXPECT_FALSE(asked_for_a_sender());
    EXPECT_EQ(stored_flag(), std::string(1, '\0'));
    EXPECT_EQ(resets.size(), 2u);
}

TEST_F(Startup, PlatformCommandUpdateStoresTheFlagAnswersAfterTwoSecondsAndRestartsIntoTheDownload) {
    boot_with_links();
    clear_output(1);
    clear_output(2);
    const simk::Micros sent = simk::now_us();
    send(2, R"({"cmd":"update"})");
    ASSERT_TRUE(run_until([&] { return output(1).find("准备升级!!!") != std::string::npos; }, 2));
    // Long enough for the flag to be stored, yet far short of the 2 s delay, so the reply must
    // still be absent.
    run_for_ms(100);
    EXPECT_EQ(stored_flag(), "\x01");
    EXPECT_EQ(output(2).find("system will update"), std::string::npos);
    ASSERT_TRUE(run_until([&] { return !resets.empty(); }, 5));
    EXPECT_EQ(resets[0], "software reset");
    // The reply left about 2 s after the command, the restart 20 ms after it.
    const test::LineChunk *reply = nullptr;
    // The chunks hold both directions of the line, so from_firmware leaves out what the test
    // itself sent. Without a break the last match wins.
    for (const auto &c : chunks(2))
        if (c.from_firmware && c.bytes.find("system will update") != std::string::npos) reply = &c;
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(reply->bytes.find(R"("status":"system will update")"), std::string::npos) << reply->bytes;
    EXPECT_NE(reply->bytes.find(R"("type":"control")"), std::string::npos) << reply->bytes;
    EXPECT_GE(reply->t0, sent + 2000000);
    EXPECT_LT(reply->t0, sent + 2100000);
    clear_output(2);
    ASSERT_TRUE(run_until([&] { return asked_for_a_sender(); }, 10));
    EXPECT_EQ(stored_flag(), std::string(1, '\0'));
    EXPECT_TRUE(no_links());
}

TEST_F(Startup, ScreenEventHmiUpdateTellsTheDtuArmsAndRestartsAfterTwoSeconds) {
    boot_with_links();
    clear_output(2);
    simk::Micros reset_at = 0;
    // The observer notes the exact virtual time of the reset, which run_until() may report only
    // later.
    simhw::add_reset_observer([&](const std::string &) { reset_at = simk::now_us(); });
    const simk::Micros start = simk::now_us();
    // The handler runs in a thread of its own, so the test can go on to watch for the reset it
    // leads to.
    spawn("event", [] { hmi_update_event(); });
    ASSERT_TRUE(run_until([&] { return !resets.empty(); }, 5));
    const test::LineChunk *told = nullptr;
    // The whole chunk must equal the text, so nothing else may be sent along with it.
    for (const auto &c : chunks(2))
        if (c.from_firmware && c.bytes == "hmi_update") told = &c;
    ASSERT_NE(told, nullptr);
    EXPECT_LT(told->t0, start + 10000);
    // The delay counts from the end of the message, so the DTU has all of it 2 s before the
    // restart.
    EXPECT_GE(reset_at, told->t1 + 2000000);
    EXPECT_LT(reset_at, told->t1 + 2050000);
    clear_output(2);
    ASSERT_TRUE(run_until([&] { return asked_for_a_sender(); }, 10));
    EXPECT_EQ(stored_flag(), std::string(1, '\0'));
}

// As a console command the download borrows the DTU link's line (open for
// DMA reception) and gives it back.
TEST_F(Startup, ConsoleCommandBorrowsTheDtuLineAndGivesItBackWhenItFails) {
    boot_with_links();
    const std::string file = test::file_bytes(3000, 24);
    auto frames = test::ymodem_batch("fw.bin", file);
    frames.resize(2);  // header and one block, then the sender is gone
    ScriptedSender sender(frames);
    const std::string out = shell("ymodem_ota", 30);
    EXPECT_NE(out.find("Please select the ota firmware file and use Ymodem to send.\n"), std::string::npos);
    EXPECT_NE(out.find("Update firmware fail.\n"), std::string::npos);
    EXPECT_EQ(stored_area(1024), file.substr(0, 1024));
    clear_output(1);
    send(2, R"({"cmd":"ledon"})");
    EXPECT_TRUE(run_until([&] { return output(1).find("{\"cmd\":\"ledon\"}\n") != std::string::npos; }, 2));
}

TEST_F(Startup, ConsoleCommandStoresTheImageWhileTheDtuLinkRuns) {
    boot_with_links();
    const std::string file = test::file_bytes(9000, 25);
    ScriptedSender sender(test::ymodem_batch("fw.bin", file));
    // Sent as raw keystrokes because a successful download ends in a reset, so the command never
    // returns to the prompt.
    send(1, "ymodem_ota\r");
    ASSERT_TRUE(run_until([&] { return !resets.empty(); }, 30));
    EXPECT_EQ(resets[0], "software reset");
    // 9000 bytes are eight full blocks and 808 bytes, padded with 216 to 9216.
    EXPECT_EQ(stored_area(9216), file + std::string(216, '\x1a'));
    // No received byte may be lost although the other threads of a normal boot compete with the
    // download.
    EXPECT_EQ(simhw::line_overruns(2), 0u);
}

TEST_F(Startup, HelpListsTheApplicationAndDownloadCommandsWithTheirDescriptions) {
    boot(false);
    const std::string help = shell("help");
    // The added line end makes each description match to its last character.
    for (const char *line :
         {"ctr_led          - sample:ctr_led <1|0>", "ctr_lamp         - ctr_lamp<1|0>",
          "Debug_log_ON     - Debug_log_ON", "Debug_log_OFF    - Debug_log_OFF",
          "mb_master_samlpe - run a modbus master sample", "Read_Light_Voltage - Read_Light_Voltage",
          "Read_Rain_Voltage - Read_Rain_Voltage", "Msh_DisplaySensor - Msh_DisplaySensor",
          "ctr_clear        - ctr_clear<1|0>", "HardWare_Check   - HardWare_Check<1|0>",
          "ymodem_ota       - Use Y-MODEM to download the firmware"})
        EXPECT_NE(help.find(std::string(line) + "\n"), std::string::npos) << line;
}

}  // namespace
