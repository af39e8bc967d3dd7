// Serial lines: idle-line and DMA reception, interrupt reception, transmit
// timing, buffer overrun, console switching.
#include <cstring>

#include "serial_bursts.h"
#include "sim_fixture.h"

namespace {

// One call of the receive hook: the size it was given and the virtual time in microseconds.
struct Notice {
    rt_size_t size;
    simk::Micros t;
};
// Global because the hook is a plain function without a context pointer. SetUp() empties it for
// each test.
std::vector<Notice> g_notices;
rt_err_t record_notice(rt_device_t, rt_size_t size) {
    g_notices.push_back({size, simk::now_us()});
    return RT_EOK;
}

class Serial : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        g_notices.clear();
        boot(false);
        run_for_ms(1);
    }
    // Configures the line, opens it, and then installs record_notice. A test that wants a
    // different hook must set it after this call, or it would be replaced.
    rt_device_t open(const char *name, rt_uint16_t flags, uint32_t bufsz, uint32_t baud = 115200) {
        rt_device_t dev = rt_device_find(name);
        serial_configure cfg = RT_SERIAL_CONFIG_DEFAULT;
        cfg.bufsz = bufsz;
        cfg.baud_rate = baud;
        EXPECT_EQ(rt_device_control(dev, RT_DEVICE_CTRL_CONFIG, &cfg), RT_EOK);
        EXPECT_EQ(rt_device_open(dev, flags), RT_EOK);
        rt_device_set_rx_indicate(dev, record_notice);
        return dev;
    }
};

TEST_F(Serial, DmaReceptionReportsABurstOnceWhenTheLineGoesIdle) {
    rt_device_t dev = open("uart2", RT_DEVICE_FLAG_DMA_RX, 1024);
    simk::Micros t0 = simk::now_us();
    send(2, std::string(100, 'x'));
    run_for_ms(50);
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].size, 100u);
    // 100 characters of 10 bits at 115200 baud, then one idle character.
    EXPECT_NEAR(static_cast<double>(g_notices[0].t - t0), 101 * 1e6 / 11520, 2.0);
    char buf[200];
    EXPECT_EQ(rt_device_read(dev, 0, buf, sizeof buf), 100u);
    // The first read emptied the buffer, and a read with nothing held returns 0 instead of
    // waiting.
    EXPECT_EQ(rt_device_read(dev, 0, buf, sizeof buf), 0u);
}

TEST_F(Serial, DmaReportsHalfAndFullBufferDuringALongBurst) {
    rt_device_t dev = open("uart2", RT_DEVICE_FLAG_DMA_RX, 1024);
    std::string data;
    // The values count up and wrap at 256, so a piece that is lost, repeated or out of order shows
    // in the comparison.
    for (int i = 0; i < 1300; ++i) data.push_back(static_cast<char>(i));
    send(2, data);
    std::string got;
    // A reader that drains on every notice, as the receive threads do.
    rt_device_set_rx_indicate(dev, [](rt_device_t, rt_size_t size) -> rt_err_t {
        g_notices.push_back({size, simk::now_us()});
        return RT_EOK;
    });
    // About 11.5 characters arrive per millisecond, so the buffer never comes near full. The 1300
    // take some 113 ms, well inside the 200 steps.
    for (int step = 0; step < 200; ++step) {
        run_for_ms(1);
        char buf[1024];
        rt_size_t n = rt_device_read(dev, 0, buf, sizeof buf);
        got.append(buf, n);
    }
    EXPECT_EQ(got, data);
    // The marks follow the position in the buffer and not the unread count. The last 276 bytes
    // stay below the next half mark, so the idle line alone reports them.
    ASSERT_EQ(g_notices.size(), 3u);  // 512 (half), 1024 (full), idle
    EXPECT_EQ(simhw::line_overruns(2), 0u);
}

// 600 bytes into 512 lose the first 88. The z's, sent from 550 on, therefore start at 550 - 88 =
// 462.
TEST_F(Serial, UnreadBytesBeyondTheBufferOverwriteTheOldest) {
    rt_device_t dev = open("uart4", RT_DEVICE_FLAG_DMA_RX, 512);
    std::string data(600, 'a');
    data.replace(550, 50, std::string(50, 'z'));
    send(4, data);
    run_for_ms(100);
    char buf[1024];
    rt_size_t n = rt_device_read(dev, 0, buf, sizeof buf);
    ASSERT_EQ(n, 512u);
    EXPECT_EQ(std::string(buf + 462, 50), std::string(50, 'z'));
    EXPECT_EQ(simhw::line_overruns(4), 88u);
}

TEST_F(Serial, InterruptReceptionReportsEveryByteAndTheIdleLine) {
    open("uart5", RT_DEVICE_FLAG_INT_RX, 64, 9600);
    send(5, "\x01\x03\x04");
    run_for_ms(20);
    // One for each of the three bytes and one for the idle line.
    ASSERT_EQ(g_notices.size(), 4u);
    // The size is what is held unread, not what is new: nothing has been read, so it has grown to
    // 3.
    EXPECT_EQ(g_notices[2].size, 3u);
    // 9600 baud: 1.0417 ms per character; the idle line one character after
    // the last.
    EXPECT_NEAR(static_cast<double>(g_notices[1].t - g_notices[0].t), 1041.7, 1.0);
    EXPECT_NEAR(static_cast<double>(g_notices[3].t - g_notices[2].t), 1041.7, 1.0);
    EXPECT_EQ(g_notices[3].size, 3u);
}

// The bytes have gone by before the line is opened, and opening it must not bring them back.
TEST_F(Serial, ReceiverThatIsNotOpenLosesTheBytes) {
    send(3, "lost");
    run_for_ms(5);
    rt_device_t dev = open("uart3", RT_DEVICE_FLAG_DMA_RX, 512);
    char buf[8];
    EXPECT_EQ(rt_device_read(dev, 0, buf, sizeof buf), 0u);
}

TEST_F(Serial, WriteHoldsTheCallerForTheTransmitTime) {
    rt_device_t dev = open("uart2", RT_DEVICE_FLAG_DMA_RX, 1024);
    simk::Micros start = 0, end = 0;
    spawn("writer", [&] {
        char text[800];
        memset(text, 'j', sizeof text);
        start = simk::now_us();
        rt_device_write(dev, 0, text, sizeof text);
        end = simk::now_us();
    });
    run_for_ms(200);
    // 800 characters at 115200 baud: 69.4 ms.
    EXPECT_NEAR(static_cast<double>(end - start), 800 * 1e6 / 11520, 2.0);
    // One write goes out as one piece, and the caller goes on at the very instant it ends.
    ASSERT_EQ(chunks(2).size(), 1u);
    EXPECT_EQ(chunks(2)[0].t1, end);
    EXPECT_EQ(output(2), std::string(800, 'j'));
}

TEST_F(Serial, FaultHooksDropAndCorruptBytes) {
    rt_device_t dev = open("uart2", RT_DEVICE_FLAG_DMA_RX, 1024);
    // The hook sees each byte before the receiver: false drops it, and a change through the
    // reference is what arrives. So "abcabc" becomes "aCaC".
    simhw::line_set_rx_fault(2, [](uint8_t &b) {
        if (b == 'b') return false;
        if (b == 'c') b = 'C';
        return true;
    });
    send(2, "abcabc");
    run_for_ms(10);
    char buf[16] = {};
    EXPECT_EQ(rt_device_read(dev, 0, buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, "aCaC");
}

TEST_F(Serial, ConsoleFollowsTheConsoleDevice) {
    open("uart4", RT_DEVICE_FLAG_DMA_RX, 512);
    rt_kprintf("one\n");
    rt_console_set_device("uart4");
    rt_kprintf("two\n");
    rt_console_set_device("uart1");
    rt_kprintf("three\n");
    run_for_ms(5);
    // This line is searched because it may carry other output; uart4 is compared exactly, so
    // neither "one" nor "three" may appear there.
    EXPECT_NE(output(1).find("one\n"), std::string::npos);
    EXPECT_NE(output(1).find("three\n"), std::string::npos);
    EXPECT_EQ(output(4), "two\n");
}


TEST_F(Serial, ReceiveStateTellsWhatIsHeldAndWhenTheLineGoesIdle) {
    rt_device_t dev = open("uart2", RT_DEVICE_FLAG_DMA_RX, 1024);
    serial_rx_state st = {};
    send(2, std::string(100, 'x'));
    run_for_ms(5);  // 100 characters take 8.7 ms
    ASSERT_EQ(rt_device_control(dev, RT_SERIAL_CTRL_GET_RX_STATE, &st), RT_EOK);
    // The burst is still coming in. Nothing has been read yet, so the total received equals what
    // is held.
    EXPECT_EQ(st.idle, 0u);
    EXPECT_EQ(st.capacity, 1024u);
    EXPECT_EQ(st.received, st.held);
    run_for_ms(10);
    ASSERT_EQ(rt_device_control(dev, RT_SERIAL_CTRL_GET_RX_STATE, &st), RT_EOK);
    EXPECT_EQ(st.idle, 1u);
    EXPECT_EQ(st.held, 100u);
    char buf[64];
    EXPECT_EQ(rt_device_read(dev, 0, buf, sizeof buf), 64u);
    ASSERT_EQ(rt_device_control(dev, RT_SERIAL_CTRL_GET_RX_STATE, &st), RT_EOK);
    // Reading lowers what is held, 100 - 64 = 36, but not the total received.
    EXPECT_EQ(st.received, 100u);
    EXPECT_EQ(st.held, 36u);
}

// A reader of whole bursts on a 512-byte ring, as the screen link has it.
struct serial_bursts g_bursts;
rt_err_t note_burst(rt_device_t, rt_size_t) {
    // The line also gives notice at the half and full marks. A notice is recorded only when the
    // burst reader says that a burst is complete; its size is not used.
    if (serial_bursts_note(&g_bursts)) g_notices.push_back({0, simk::now_us()});
    return RT_EOK;
}

class Bursts : public Serial {
protected:
    // open() has installed record_notice, so note_burst must be set after it, and after the reader
    // it uses is attached.
    void SetUp() override {
        Serial::SetUp();
        dev_ = open("uart4", RT_DEVICE_FLAG_DMA_RX, 512);
        serial_bursts_attach(&g_bursts, dev_);
        rt_device_set_rx_indicate(dev_, note_burst);
    }
    // Reads until nothing is left. A burst longer than cap comes in several pieces, but one piece
    // never holds bytes of two bursts. cap must not exceed the 512 bytes of the buffer.
    std::vector<std::string> read_all(rt_size_t cap = 150) {
        std::vector<std::string> out;
        char buf[512];
        for (rt_size_t n; (n = serial_bursts_read(&g_bursts, buf, cap)) > 0;) out.emplace_back(buf, n);
        return out;
    }
    rt_device_t dev_ = nullptr;
};

class BurstAtRingPosition : public Bursts, public ::testing::WithParamInterface<size_t> {};

// A filler burst is sent and read first, so that the real one starts at the chosen place in the
// ring.
TEST_P(BurstAtRingPosition, ComesWholeAsOneBurst) {
    if (GetParam()) {
        send(4, std::string(GetParam(), '.'), true);
        run_for_ms(100);
        // Read with the full 512, because the default of 150 would split the longer fillers into
        // several pieces.
        ASSERT_EQ(read_all(512).size(), 1u);
    }
    g_notices.clear();
    const std::string event = "putTest.switchLed=1 and some more text to cross a mark";
    send(4, event, true);
    run_for_ms(20);
    EXPECT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(read_all(), std::vector<std::string>{event});
}
// The event has 54 bytes. From 200 it ends at 254, short of the half mark; from 230 and 255 it
// crosses 256; from 256 it starts on the mark; from 480 and 511 it wraps around the end.
INSTANTIATE_TEST_SUITE_P(Positions, BurstAtRingPosition, ::testing::Values(0u, 200u, 230u, 255u, 256u, 480u, 511u));

// The 210 bytes fit the ring together. The long burst is split at 150, and its remaining 50 must
// not be joined with "third".
TEST_F(Bursts, BurstsThatWaitAreReadOneByOneAndALongOneInPieces) {
    send(4, "first", true);
    send(4, std::string(200, 'b'), true);
    send(4, "third", true);
    run_for_ms(50);
    EXPECT_EQ(g_notices.size(), 3u);
    EXPECT_EQ(read_all(), (std::vector<std::string>{"first", std::string(150, 'b'), std::string(50, 'b'), "third"}));
    EXPECT_TRUE(read_all().empty());
}

// Without the third argument no gap follows, so the second send continues the burst of the first.
TEST_F(Bursts, BytesWithoutAnIdleGapAreOneBurst) {
    send(4, "get");
    send(4, "FullData");
    run_for_ms(20);
    EXPECT_EQ(read_all(), std::vector<std::string>{"getFullData"});
}

// 600 bytes overrun the ring of 512. What is left of them must not come out as a burst, and lost
// counts the burst once, not its bytes.
TEST_F(Bursts, ABurstTheRingCouldNotHoldIsDroppedWholeAndTheNextComesIntact) {
    send(4, std::string(600, 'o'), true);
    send(4, "after", true);
    run_for_ms(100);
    EXPECT_EQ(read_all(), std::vector<std::string>{"after"});
    EXPECT_EQ(g_bursts.lost, 1u);
}

// The burst reader is not told about the first burst, and the 14 bytes leave the ring behind its
// back. It has to notice this and start at "event".
TEST_F(Bursts, BytesAnotherReaderTookAreSkippedWithoutLosingTheNextBurst) {
    rt_device_set_rx_indicate(dev_, record_notice);  // someone else has the line
    send(4, "shell command\r", true);
    run_for_ms(20);
    char buf[64];
    EXPECT_EQ(rt_device_read(dev_, 0, buf, sizeof buf), 14u);
    rt_device_set_rx_indicate(dev_, note_burst);
    send(4, "event", true);
    run_for_ms(20);
    EXPECT_EQ(read_all(), std::vector<std::string>{"event"});
}

}  // namespace
