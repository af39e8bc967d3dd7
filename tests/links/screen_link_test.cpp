// Screen link: command framing, the receive path up to the event text, the
// thread set, and the console moving onto the screen line and back.
#include <string>

#include "hmi.h"
#include "hooks.h"
#include "motion.h"
#include "rt_shell.h"
#include "sim_fixture.h"
#include "sim_kernel.h"

namespace {

const std::string kTerm = "\xff\xff\xff";

class ScreenLink : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        links::reset();
        boot(false);
        links::install();
    }
    void TearDown() override {
        links::reset();
        SimFixture::TearDown();
    }
    void start() {
        int result = -1;
        ASSERT_TRUE(call([&] { result = Hmi_Fresh(); }));
        ASSERT_EQ(result, 0);
    }
    static int threads_named(const char *name) {
        int n = 0;
        simk::for_each_object(RT_Object_Class_Thread, [&](rt_object *o) {
            if (std::string(o->name) == name) ++n;
        });
        return n;
    }
    bool console_has(const std::string &text) const { return output(1).find(text) != std::string::npos; }
};

TEST_F(ScreenLink, LineIsOpenedAtBoardStartWithItsSettings) {
    EXPECT_TRUE(simhw::line_open(4));
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial, rt_device_find("uart4"));
    EXPECT_EQ(config.baud_rate, 115200u);
    EXPECT_EQ(config.data_bits, 8u);
    EXPECT_EQ(config.stop_bits, static_cast<unsigned>(STOP_BITS_1));
    EXPECT_EQ(config.parity, static_cast<unsigned>(PARITY_NONE));
    EXPECT_EQ(config.bufsz, 512u);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
TEST_F(ScreenLink, EmptyFormatSendsOnlyTheTerminator) {
    ASSERT_TRUE(call([] { HMI_WRITE(""); }));
    EXPECT_EQ(output(4), kTerm);
}
#pragma GCC diagnostic pop

TEST_F(ScreenLink, CommandIsFormattedAndTerminated) {
    ASSERT_TRUE(call([] {
        HMI_WRITE("sysTest.switchPhoto.val=%d", 0);
        HMI_WRITE("menu.equipid.txt=\"%s\"", "SP-01");
    }));
    EXPECT_EQ(output(4), "sysTest.switchPhoto.val=0" + kTerm + "menu.equipid.txt=\"SP-01\"" + kTerm);
}

class ScreenLinkLength : public ScreenLink, public ::testing::WithParamInterface<size_t> {};

TEST_P(ScreenLinkLength, TextBeyond511BytesIsCutAndStillTerminated) {
    std::string text;
    // The running alphabet makes shifted or repeated bytes visible, which a single repeated letter
    // would hide.
    for (size_t i = 0; i < GetParam(); ++i) text.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(call([&] { HMI_WRITE("%s", text.c_str()); }));
    // The terminator comes on top of the limit: 512 characters leave as 511 + 3 = 514 bytes. For
    // shorter texts substr returns the whole.
    EXPECT_EQ(output(4), text.substr(0, 511) + kTerm);
}
INSTANTIATE_TEST_SUITE_P(Lengths, ScreenLinkLength, ::testing::Values(1u, 510u, 511u, 512u, 600u, 2000u));

TEST_F(ScreenLink, CommandsFromTwoThreadsLeaveWhole) {
    // The long command is still on the line when the urgent thread wakes.
    spawn("slow", [] { HMI_WRITE("%s", std::string(600, 'a').c_str()); }, 20);
    spawn("urgent", [] {
        rt_thread_mdelay(10);
        HMI_WRITE("thsp=%d", 30);
    }, 3);
    run_for_ms(200);
    // The long command is 514 bytes, about 45 ms at 115200 baud, and the urgent thread wakes after
    // 10 ms. If it could break in, its text would stand among the letters of the first frame.
    EXPECT_EQ(frames(4, kTerm), (std::vector<std::string>{std::string(511, 'a'), "thsp=30"}));
}

// The link starts its own thread only; the focus thread is the motion
// logic's, started next to it by the boot flow.
TEST_F(ScreenLink, StartCreatesTheScreenThreadAndTheMotionStartTheFocusThread) {
    start();
    rt_thread_t screen = rt_thread_find("Hmi_Fresh_thread");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(rt_thread_priority(screen), 5);
    EXPECT_EQ(rt_thread_find("Ctr motor"), nullptr);
    EXPECT_EQ(serial->rx_indicate, uart_input);
    ASSERT_TRUE(call([] { motion_thread_start(); }));
    rt_thread_t motor = rt_thread_find("Ctr motor");
    ASSERT_NE(motor, nullptr);
    EXPECT_EQ(rt_thread_priority(motor), 18);
}

TEST_F(ScreenLink, EventTextReachesTheDecoderAndTheConsole) {
    start();
    send(4, "getFullData");
    run_for_ms(100);
    EXPECT_EQ(links::events, (std::vector<std::string>{"getFullData"}));
    EXPECT_TRUE(console_has("getFullData\n"));
}

TEST_F(ScreenLink, BurstOf200BytesGivesA150ByteEventAndItsRestAsTheNext) {
    start();
    std::string burst;
    for (int i = 0; i < 200; ++i) burst.push_back(static_cast<char>('A' + i % 26));
    send(4, burst, true);
    run_for_ms(100);
    send(4, "ok", true);
    run_for_ms(100);
    EXPECT_EQ(links::events, (std::vector<std::string>{burst.substr(0, 150), burst.substr(150), "ok"}));
}

// Wherever the driver's 512-byte ring stands when an event arrives, and
// however long the thread was busy, each touch is one event, whole.
TEST_F(ScreenLink, EveryEventIsWholeWhereverTheRingStandsAndWhileTheThreadIsBusy) {
    links::on_event = [](const std::string &text) {
        if (text == "busy") rt_thread_mdelay(400);
    };
    start();
    std::vector<std::string> sent;
    // Four rounds of a slow event and then 12 events of 16 to 47 bytes
    // (about 350 bytes in all): the ring's half and full marks fall inside
    // several of them while the thread sleeps.
    for (int round = 0; round < 4; ++round) {
        send(4, "busy", true);
        sent.push_back("busy");
        run_for_ms(20);
        for (int i = 0; i < 12; ++i) {
            std::string ev = "saveUploadSet=" + std::to_string(round * 12 + i) +
                             std::string(static_cast<size_t>((round + i) % 7) * 5, 'x');
            send(4, ev, true);
            sent.push_back(ev);
            run_for_ms(static_cast<uint64_t>(5 + i % 3 * 7));
        }
        run_for_ms(500);
    }
    EXPECT_EQ(links::events, sent);
    EXPECT_FALSE(console_has("message queue full"));
}

TEST_F(ScreenLink, NoticesWithoutABurstBehindThemDecodeNothing) {
    ASSERT_TRUE(call([&] {
        Hmi_Fresh();
        for (int i = 0; i < 30; ++i) EXPECT_EQ(uart_input(serial, 0), RT_EOK);
    }, 5, 2));
    run_for_ms(100);
    EXPECT_TRUE(links::events.empty());
    EXPECT_FALSE(console_has("message queue full"));
}

TEST_F(ScreenLink, DebugConsoleMovesToTheScreenLineAndBack) {
    // Runs in the screen thread, so the console is moved from inside the receiver itself.
    links::on_event = [](const std::string &text) {
        if (text.find("DebugEnable") != std::string::npos) Debug_log_ON();
    };
    start();
    send(4, "DebugEnable");
    run_for_ms(100);
    ASSERT_EQ(links::events.size(), 1u);
    EXPECT_STREQ(finsh_get_device(), "uart4");

    // Now the shell answers on the screen line; the screen thread hears nothing.
    clear_output(4);
    send(4, "help\r");
    run_for_ms(500);
    EXPECT_NE(output(4).find("Debug_log_OFF"), std::string::npos);
    EXPECT_EQ(links::events.size(), 1u);

    send(4, "Debug_log_OFF\r");
    run_for_ms(500);
    EXPECT_STREQ(finsh_get_device(), "uart1");
    EXPECT_EQ(rt_console_get_device(), rt_device_find("uart1"));

    send(4, "page main");
    run_for_ms(100);
    // The screen thread hears the line again, and neither the shell's input nor its commands
    // reached the recorder in between.
    EXPECT_EQ(links::events, (std::vector<std::string>{"DebugEnable", "page main"}));
    // The return must reuse the running thread; a second one would compete for the same bytes.
    EXPECT_EQ(threads_named("Hmi_Fresh_thread"), 1);
    EXPECT_TRUE(simhw::line_open(4));
    EXPECT_EQ(shell("Debug_log_OFF"), "");
}

TEST_F(ScreenLink, DebugLogOffOnTheServiceConsoleChangesNothing) {
    start();
    ASSERT_TRUE(call([] { Debug_log_OFF(); }));
    EXPECT_STREQ(finsh_get_device(), "uart1");
    // The line must still have its receiver after the call, so this text has to arrive as an
    // event.
    send(4, "button");
    run_for_ms(100);
    EXPECT_EQ(links::events, (std::vector<std::string>{"button"}));
}

TEST_F(ScreenLink, ConsoleCommandsMoveTheConsole) {
    start();
    send(1, "Debug_log_ON\r");
    run_for_ms(200);
    EXPECT_STREQ(finsh_get_device(), "uart4");
    // Checks the kernel's own output as well, since finsh_get_device() tells only where the shell
    // is.
    ASSERT_TRUE(call([] { rt_kprintf("on the screen line\n"); }));
    EXPECT_NE(output(4).find("on the screen line\n"), std::string::npos);
    send(4, "Debug_log_OFF\r");
    run_for_ms(200);
    EXPECT_STREQ(finsh_get_device(), "uart1");
    EXPECT_NE(shell("help").find("Debug_log_ON"), std::string::npos);
}

TEST_F(ScreenLink, ScreenBytesBeforeTheQueueExistsAreIgnored) {
    // The console comes back from the screen line in a boot that never
    // started the screen thread: the callback must not post to a queue that
    // does not exist.
    send(1, "Debug_log_ON\r");
    run_for_ms(200);
    send(4, "Debug_log_OFF\r");
    run_for_ms(200);
    // Hmi_Fresh never ran in this boot, so the line comes back without a callback and the bytes
    // sent next produce no notice.
    EXPECT_EQ(serial->rx_indicate, nullptr);
    send(4, "button");
    run_for_ms(100);
    EXPECT_TRUE(links::events.empty());
}

}  // namespace
