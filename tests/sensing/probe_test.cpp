// The RS-485 probe: the request byte for byte, the reading into the texts and
// the presence flag, the results of bad replies (CRC, another slave, short
// frame, exception, silence, a byte storm), the inter-frame silence, the
// master's argument and busy results, and the ten-failure flag drop.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_status.h"
#include "mb_m.h"
#include "probe_model.h"
#include "sample_mb_master.h"
#include "sensing.h"
#include "sht30_collect.h"
#include "sim_fixture.h"
#include "world.h"

namespace {

using Fault = sim::ProbeModel::Fault;

// CRC-16/MODBUS the long way: the generic engine with polynomial 0x8005,
// reflected input and output, initial value 0xFFFF.
uint16_t reference_crc16(const std::string &bytes) {
    // Mirrors the lowest `bits` bits, so bit i lands at bits - 1 - i: reflect(0x01, 8) is 0x80.
    // The loop below shifts left, while the wire sends the least significant bit first, hence the
    // mirroring of each byte on entry and of the register at the end.
    auto reflect = [](uint32_t v, int bits) {
        uint32_t r = 0;
        for (int i = 0; i < bits; ++i)
            if (v & (1u << i)) r |= 1u << (bits - 1 - i);
        return r;
    };
    uint32_t crc = 0xFFFF;
    for (unsigned char c : bytes) {
        crc ^= reflect(c, 8) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return static_cast<uint16_t>(reflect(crc, 16));
}

using sensing::text;

class Probe : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        world.set_model(5, std::make_unique<sim::ProbeModel>());
        world.attach_model(5);
        // The world owns the model; this pointer is a borrowed view for changing registers and
        // faults during a test.
        probe = static_cast<sim::ProbeModel *>(world.model(5));
        boot(false);
        device_text_set_both("-15", "31");
    }
    void device_text_set_both(const char *t, const char *h) {
        // strncpy fills the rest of the field with zeros for a short text but leaves the last byte
        // alone, so a text of full length relies on that byte being zero already.
        strncpy(device_status.tempture, t, sizeof device_status.tempture - 1);
        strncpy(device_status.humidity, h, sizeof device_status.humidity - 1);
    }
    void start() {
        int r = 1;
        ASSERT_TRUE(call([&] { r = mb_master_samlpe(); }));
        ASSERT_EQ(r, 0);
    }
    // Results the read thread printed so far.
    std::vector<int> results() const { return sensing::printed_results(console_lines()); }
    // Waits for one result more than were printed at the call and returns that one, or -1 at the
    // time limit. Results printed earlier are skipped, so set registers and faults before calling.
    int next_result(double limit_s = 12) {
        size_t n = results().size();
        if (!run_until([&] { return results().size() > n; }, limit_s, 5)) return -1;
        return results()[n];
    }
    // Requests the firmware has sent on the line.
    size_t requests() const {
        size_t n = 0;
        for (const auto &c : chunks(5))
            if (c.from_firmware) ++n;
        return n;
    }
    // k counts from boot, not from the call, so callers add to requests() to wait for later ones.
    bool run_to_request(size_t k) {
        return run_until([&] { return requests() >= k; }, 10.0 * k, 5);
    }

    sim::World world{0};
    sim::ProbeModel *probe = nullptr;
};

TEST(ProbeCrc, ReferenceValues) {
    // 0x4B37 is the published check value of this CRC for "123456789". It pins the reference
    // first, which then judges the firmware's and the model's own routines.
    EXPECT_EQ(reference_crc16("123456789"), 0x4B37);
    EXPECT_EQ(usMBCRC16(reinterpret_cast<const UCHAR *>("123456789"), 9), 0x4B37);
    const std::string req("\x01\x03\x00\x00\x00\x02", 6);
    EXPECT_EQ(usMBCRC16(reinterpret_cast<const UCHAR *>(req.data()), 6), reference_crc16(req));
    EXPECT_EQ(sim::ProbeModel::crc16(reinterpret_cast<const uint8_t *>(req.data()), 6), reference_crc16(req));
}

TEST(ProbeTiming, InterFrameSilence) {
    struct Case {
        ULONG baud;
        USHORT units;
    };
    // The values fit units of 50 us and 11 bits per character: at 9600 baud 3.5 characters last
    // 4.01 ms, which truncates to 80. Above 19200 baud Modbus fixes the silence at 1750 us, hence
    // 35 for both fast rates.
    for (const Case c : {Case{1200, 641}, Case{9600, 80}, Case{19200, 40}, Case{38400, 35}, Case{115200, 35}})
        EXPECT_EQ(usMBMasterT35Units(c.baud), c.units) << c.baud;
}

TEST_F(Probe, RequestOnTheWireAndAGoodReading) {
    // 0x09E6 is 2534 and 0x1388 is 5000, in hundredths: 25.34 and 50.00.
    probe->set_registers(0x09E6, 0x1388);
    start();
    EXPECT_EQ(next_result(), 0);
    run_for(0.1);  // the rest of the printout
    ASSERT_FALSE(chunks(5).empty());
    const test::LineChunk &req = chunks(5).front();
    ASSERT_TRUE(req.from_firmware);
    std::string body("\x01\x03\x00\x00\x00\x02", 6);
    uint16_t crc = reference_crc16(body);
    // Modbus RTU sends the CRC's low byte first: 0x0BC4 goes out as C4 0B.
    std::string with_crc = body + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
    EXPECT_EQ(req.bytes, with_crc);
    EXPECT_EQ(req.bytes, std::string("\x01\x03\x00\x00\x00\x02\xC4\x0B", 8));
    EXPECT_EQ(simhw::line_baud(5), 9600u);
    EXPECT_EQ(text(device_status.tempture), "25.34");
    EXPECT_EQ(text(device_status.humidity), "50.00");
    EXPECT_EQ(device_status.sensor_485_sta, 100);
    EXPECT_EQ(usMRegHoldBuf[0][0], 2534);
    EXPECT_EQ(usMRegHoldBuf[0][1], 5000);
    EXPECT_NE(output(1).find("error_code: 0 \nslave data-tem:2534,hum:5000\nslave data-tem:25.34,hum:50.00\n"),
              std::string::npos)
        << output(1);
}

TEST_F(Probe, SignedRegisters) {
    struct Case {
        int16_t t, h;
        const char *tt, *ht;
    };
    start();
    // -505 travels as 0xFE07 and must be read back as signed. -5 checks that the minus sign
    // survives when the whole part is zero.
    for (const Case c :
         {Case{-505, 4999, "-5.05", "49.99"}, Case{-5, 10000, "-0.05", "100.00"}, Case{2505, 0, "25.05", "0.00"}}) {
        probe->set_registers(c.t, c.h);
        ASSERT_EQ(next_result(), 0);
        EXPECT_EQ(text(device_status.tempture), c.tt);
        EXPECT_EQ(text(device_status.humidity), c.ht);
    }
}

TEST_F(Probe, BadRepliesAreFailuresThatLeaveTheTexts) {
    struct Case {
        const char *name;
        Fault fault;
        bool answers;
        int result;
    };
    // A reply from another address ends like silence, in a time-out, whereas a damaged frame is
    // reported as bad data.
    const Case cases[] = {
        {"wrong CRC", Fault::kCrc, true, MB_MRE_REV_DATA},
        {"another slave's address", Fault::kAddress, true, MB_MRE_TIMEDOUT},
        {"short frame", Fault::kShort, true, MB_MRE_REV_DATA},
        {"exception", Fault::kException, true, MB_MRE_EXE_FUN},
        {"silent", Fault::kNone, false, MB_MRE_TIMEDOUT},
    };
    probe->set_registers(1234, 5678);
    start();
    ASSERT_EQ(next_result(), 0);
    // Differs from the reading already stored, so a bad reply that got through would show up as
    // 9.99 in the texts.
    probe->set_registers(999, 999);
    for (const Case &c : cases) {
        probe->set_fault(c.fault);
        probe->set_answers(c.answers);
        EXPECT_EQ(next_result(), c.result) << c.name;
        EXPECT_EQ(text(device_status.tempture), "12.34") << c.name;
        EXPECT_EQ(text(device_status.humidity), "56.78") << c.name;
        // Five failures in a row stay below the ten that clear the flag.
        EXPECT_EQ(device_status.sensor_485_sta, 100) << c.name;
    }
    probe->set_fault(Fault::kNone);
    probe->set_answers(true);
    EXPECT_EQ(next_result(), 0);
    EXPECT_EQ(text(device_status.tempture), "9.99");
}

TEST_F(Probe, FlagDropsOnTheTenthFailureInARow) {
    start();
    ASSERT_EQ(next_result(), 0);
    probe->set_answers(false);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(next_result(), MB_MRE_TIMEDOUT);
    probe->set_answers(true);
    ASSERT_EQ(next_result(), 0);  // nine failures: never dropped
    EXPECT_EQ(device_status.sensor_485_sta, 100);
    probe->set_answers(false);
    // Number of the first request that will go unanswered. When request first + k appears, k
    // failures are complete, so the loop sees the flag after zero to nine failures and the check
    // after it sees ten.
    size_t first = requests() + 1;
    for (size_t k = 0; k < 10; ++k) {
        ASSERT_TRUE(run_to_request(first + k));
        EXPECT_EQ(device_status.sensor_485_sta, 100) << "before failure " << k + 1;
    }
    ASSERT_TRUE(run_to_request(first + 10));
    EXPECT_EQ(device_status.sensor_485_sta, 0);
    // Ten failures take about a minute: a read every 5.5 s.
    EXPECT_NEAR(static_cast<double>(chunks(5).back().t0 - chunks(5)[chunks(5).size() - 11].t0) / 1e6, 55.0, 1.0);
    EXPECT_EQ(text(device_status.tempture), "23.50");  // the last good reading stays
}

TEST_F(Probe, AByteStormCostsFailuresOnly) {
    start();
    ASSERT_EQ(next_result(), 0);
    // 30 s of noise at the line rate, with the probe answering into it.
    std::string noise;
    // 28800 bytes of 10 bits at 9600 baud last 30 s. The factor 37 is odd, so the pattern runs
    // through all 256 byte values.
    for (int i = 0; i < 28800; ++i) noise.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    send(5, noise);
    double storm_end = now_s() + static_cast<double>(noise.size()) * 10 / 9600;
    std::vector<int> during;
    // Stops 6 s early, a little more than one 5.5 s read cycle, so that the collected results
    // belong to reads made during the noise.
    while (now_s() < storm_end - 6) {
        int r = next_result();
        ASSERT_NE(r, -1) << "the read thread stopped";
        during.push_back(r);
    }
    for (int r : during) EXPECT_TRUE(r == MB_MRE_REV_DATA || r == MB_MRE_TIMEDOUT) << r;
    EXPECT_GE(during.size(), 4u);
    int after = -1;
    // Allows up to three reads for recovery and stops at the first good one.
    for (int i = 0; i < 3 && after != 0; ++i) after = next_result();
    EXPECT_EQ(after, 0);
}

TEST_F(Probe, SilenceOfThreeAndAHalfCharactersEndsAFrame) {
    // A peer that sends the reply in two parts with a gap between them.
    struct Case {
        simk::Micros gap_us;
        int result;
    };
    start();
    // The limit at 9600 baud is about 4 ms: a 2 ms gap keeps the frame whole, while 6 ms cuts it
    // after four bytes and the fragment is rejected.
    for (const Case c : {Case{2000, MB_MRE_NO_ERR}, Case{6000, MB_MRE_REV_DATA}}) {
        simhw::line_set_peer(5, [gap = c.gap_us](const uint8_t *, size_t) {
            std::vector<uint8_t> reply = {0x01, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04};
            sim::ProbeModel::append_crc(reply);
            simhw::line_send(5, reply.data(), 4);
            // A byte takes about 1042 us, so the gap is counted from the end of the fourth byte,
            // not from the moment it was queued.
            simk::Micros at = simk::now_us() + 4 * 1042 + gap;
            // The callback runs after this peer function has returned, so it holds its own copy of
            // the reply.
            simk::schedule_at(
                at, [reply] { simhw::line_send(5, reply.data() + 4, reply.size() - 4); }, true);
        });
        EXPECT_EQ(next_result(), c.result) << c.gap_us;
    }
}

TEST_F(Probe, ArgumentsBusyMasterAndASecondStart) {
    start();
    int ill = -1, busy = -1, first = -1;
    ASSERT_TRUE(call([&] { ill = eMBMasterReqReadHoldingRegister(17, 0, 2, 1000); }));
    EXPECT_EQ(ill, MB_MRE_ILL_ARG);
    // While one request is out, another that waits 10 ticks finds the master busy.
    spawn(
        "req_a", [&] { first = eMBMasterReqReadHoldingRegister(1, 0, 2, 1000); }, 14);
    ASSERT_TRUE(call([&] {
        // Lets req_a take the master first. Its 8-byte request and 9-byte reply need nearly 18 ms
        // on the wire, so the exchange is still going on after 1 ms.
        rt_thread_mdelay(1);
        busy = eMBMasterReqReadHoldingRegister(1, 0, 2, 10);
    }));
    EXPECT_EQ(busy, MB_MRE_MASTER_BUSY);
    // `first` is written by the other thread through a reference, so the test has to wait for it
    // before leaving this scope.
    ASSERT_TRUE(run_until([&] { return first != -1; }, 10));
    EXPECT_EQ(first, MB_MRE_NO_ERR);
    EXPECT_EQ(shell("mb_master_samlpe"), "sample is running\n");
    int again = 0;
    ASSERT_TRUE(call([&] { again = mb_master_samlpe(); }));
    EXPECT_EQ(again, -1);
}

}  // namespace

namespace {

TEST_F(Probe, SensingThreadsAsTheStartersMakeThem) {
    start();
    ASSERT_TRUE(call([] { EXPECT_EQ(sht30_collect(), 0); }));
    run_for(1);
    struct Want {
        const char *name;
        int priority;
        uint32_t stack;
    };
    const Want want[] = {{"sht30_collect_thread", 21, 1024},
                         {"Power Check thread", 13, 1024},
                         {"md_m_poll", 30, 512},
                         {"md_m_send", 31, 512},
                         {"master trans", 10, 512}};
    std::vector<simk::ThreadInfo> threads = simk::threads();
    for (const Want &w : want) {
        auto it = std::find_if(threads.begin(), threads.end(), [&](const auto &t) { return t.name == w.name; });
        // Has to be an ASSERT: a missing thread leaves `it` at end(), which the next lines would
        // dereference.
        ASSERT_NE(it, threads.end()) << w.name;
        EXPECT_EQ(it->priority, w.priority) << w.name;
        EXPECT_EQ(it->stack_size, w.stack) << w.name;
    }
}

}  // namespace
