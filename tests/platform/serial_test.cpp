// Serial lines: idle-line and DMA reception, interrupt reception, transmit
// timing, buffer overrun, console switching.
#include <cstring>

#include "sim_fixture.h"

namespace {

struct Notice {
    rt_size_t size;
    simk::Micros t;
};
// Global because the receive callback is a plain function without a context pointer; the fixture's
// SetUp empties it so no test sees another's notices.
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
    // Configures the line before opening it, so buffer size and baud rate hold from the first
    // byte, and hooks the notice recorder last. It uses EXPECT because googletest's ASSERT macros
    // cannot be used in a function that returns a value.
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
    // One notice for the whole burst: 100 bytes stay below half of the 1024-byte buffer, so only
    // the idle line triggers it.
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].size, 100u);
    // 100 characters of 10 bits at 115200 baud, then one idle character.
    EXPECT_NEAR(static_cast<double>(g_notices[0].t - t0), 101 * 1e6 / 11520, 2.0);
    char buf[200];
    EXPECT_EQ(rt_device_read(dev, 0, buf, sizeof buf), 100u);
    // The first read took everything, so the second finds nothing.
    EXPECT_EQ(rt_device_read(dev, 0, buf, sizeof buf), 0u);
}

TEST_F(Serial, DmaReportsHalfAndFullBufferDuringALongBurst) {
    rt_device_t dev = open("uart2", RT_DEVICE_FLAG_DMA_RX, 1024);
    std::string data;
    // The bytes run through all 256 values, zero included, so a lost, doubled or swapped byte
    // would show in the comparison.
    for (int i = 0; i < 1300; ++i) data.push_back(static_cast<char>(i));
    send(2, data);
    std::string got;
    // A reader that drains on every notice, as the receive threads do.
    rt_device_set_rx_indicate(dev, [](rt_device_t, rt_size_t size) -> rt_err_t {
        g_notices.push_back({size, simk::now_us()});
        return RT_EOK;
    });
    // Reading once a millisecond takes about 12 bytes at a time, far less than the buffer holds.
    // The 1300 bytes need about 113 ms, so 200 steps cover them.
    for (int step = 0; step < 200; ++step) {
        run_for_ms(1);
        char buf[1024];
        rt_size_t n = rt_device_read(dev, 0, buf, sizeof buf);
        got.append(buf, n);
    }
    EXPECT_EQ(got, data);
    // The notices depend on the position in the buffer and not on what was read. After the wrap
    // only 276 bytes follow, short of the next half mark, so the third comes from the idle line.
    ASSERT_EQ(g_notices.size(), 3u);  // 512 (half), 1024 (full), idle
    EXPECT_EQ(simhw::line_overruns(2), 0u);
}

TEST_F(Serial, UnreadBytesBeyondTheBufferOverwriteTheOldest) {
    rt_device_t dev = open("uart4", RT_DEVICE_FLAG_DMA_RX, 512);
    std::string data(600, 'a');
    data.replace(550, 50, std::string(50, 'z'));
    send(4, data);
    run_for_ms(100);
    char buf[1024];
    rt_size_t n = rt_device_read(dev, 0, buf, sizeof buf);
    ASSERT_EQ(n, 512u);
    // The oldest 600 - 512 = 88 bytes are gone, so the z's sent from position 550 now start at 550
    // - 88 = 462.
    EXPECT_EQ(std::string(buf + 462, 50), std::string(50, 'z'));
    EXPECT_EQ(simhw::line_overruns(4), 88u);
}

TEST_F(Serial, InterruptReceptionReportsEveryByte) {
    open("uart5", RT_DEVICE_FLAG_INT_RX, 64, 9600);
    send(5, "\x01\x03\x04");
    run_for_ms(20);
    ASSERT_EQ(g_notices.size(), 3u);
    // The size counts all bytes waiting, and nothing has been read yet, so the third notice says
    // 3.
    EXPECT_EQ(g_notices[2].size, 3u);
    // 9600 baud: 1.0417 ms per character.
    EXPECT_NEAR(static_cast<double>(g_notices[1].t - g_notices[0].t), 1041.7, 1.0);
}

TEST_F(Serial, ReceiverThatIsNotOpenLosesTheBytes) {
    send(3, "lost");
    // Lets the bytes arrive while the port is still closed; sent after the open they would be
    // received.
    run_for_ms(5);
    rt_device_t dev = open("uart3", RT_DEVICE_FLAG_DMA_RX, 512);
    char buf[8];
    EXPECT_EQ(rt_device_read(dev, 0, buf, sizeof buf), 0u);
}

TEST_F(Serial, WriteHoldsTheCallerForTheTransmitTime) {
    rt_device_t dev = open("uart2", RT_DEVICE_FLAG_DMA_RX, 1024);
    simk::Micros start = 0, end = 0;
    // The write blocks its caller, so it is made from a thread whose start and end can be measured
    // in virtual time.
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
    ASSERT_EQ(chunks(2).size(), 1u);
    // The call returns at the instant the last character has left the line, not when the data is
    // merely queued.
    EXPECT_EQ(chunks(2)[0].t1, end);
    EXPECT_EQ(output(2), std::string(800, 'j'));
}

TEST_F(Serial, FaultHooksDropAndCorruptBytes) {
    rt_device_t dev = open("uart2", RT_DEVICE_FLAG_DMA_RX, 1024);
    // The hook sees each arriving byte by reference: returning false drops it, and changing it
    // alters what the driver receives. Of "abcabc" the two b's vanish and the c's become capitals,
    // leaving four bytes.
    simhw::line_set_rx_fault(2, [](uint8_t &b) {
        if (b == 'b') return false;
        if (b == 'c') b = 'C';
        return true;
    });
    send(2, "abcabc");
    run_for_ms(10);
    // Zero-filled, so the four bytes read are terminated for the string comparison.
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
    // Searched for rather than compared, since this line also carries the boot output; uart4 has
    // had no other output and can be compared whole.
    EXPECT_NE(output(1).find("one\n"), std::string::npos);
    EXPECT_NE(output(1).find("three\n"), std::string::npos);
    EXPECT_EQ(output(4), "two\n");
}

}  // namespace
