// Measurements: the conversion formulas at their edge counts, the filters'
// trimming and timing in virtual time, the calibration placement, the NTC
// table with its implausible readings, the missing converter, the console
// commands, and one ADC lock across each operation.
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sht30_collect.h"
#include "sim_fixture.h"

namespace {

using simhw::adc_history;

// The usual path through these tests: set what the simulated converter delivers per channel, call
// the measuring function through run(), then compare its return value, the raw count it leaves in
// a global and the conversions added to the history.
class Analog : public test::SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
    }
    // Runs fn in a kernel thread; fails the test when it does not return.
    void run(const std::function<void()> &fn) { ASSERT_TRUE(call(fn, 60)); }
    // Each channel gives its listed counts in turn, the last one for ever.
    void script(std::map<int, std::vector<uint32_t>> counts) {
        // The source closure stays installed after script() returns, so it shares ownership of the
        // queues; a reference to a local map would dangle.
        auto state = std::make_shared<std::map<int, std::deque<uint32_t>>>();
        for (auto &[ch, v] : counts) (*state)[ch] = std::deque<uint32_t>(v.begin(), v.end());
        simhw::adc_set_source([state](int ch, uint32_t *count) {
            auto it = state->find(ch);
            // Returning false means the channel has no count to give. A channel given an empty
            // list is treated like one that was never listed.
            if (it == state->end() || it->second.empty()) return false;
            *count = it->second.front();
            // The last element is never popped, so front() stays valid however many conversions
            // follow: {1, 2} gives 1, 2, 2, 2 and so on.
            if (it->second.size() > 1) it->second.pop_front();
            return true;
        });
    }
    std::vector<simhw::AdcConversion> conversions_since(size_t from) const {
        const auto &h = adc_history();
        // from has to be a history size taken before the measured operation, so it can't exceed
        // the current size. The result is a copy, and conversions made later don't change it.
        return {h.begin() + static_cast<long>(from), h.end()};
    }
};

// ---- supply and fuse voltage ----

struct VoltageCase {
    const char *name;
    int (*read)();
    int channel;
    uint32_t raw;
    int expected;
    // Global in which the function leaves the raw count; it is checked along with the converted
    // result.
    uint32_t *cache;
};

// Both formulas are ((raw * 330) >> 12) * 12 plus an offset, 20 for the supply and 8 for the fuse.
// The pair 1489 and 1490 straddles a step: 1489 * 330 / 4096 is 119.96, cut to 119, giving 1448,
// while 1490 gives 120.04, cut to 120, giving 1460.
TEST_F(Analog, VoltagesAtEdgeCounts) {
    const VoltageCase cases[] = {
        {"supply 0", Read_Real_Voltage, 0, 0, 20, &adc0_value},
        {"supply 4095", Read_Real_Voltage, 0, 4095, 3968, &adc0_value},
        {"supply 1490", Read_Real_Voltage, 0, 1490, 1460, &adc0_value},
        {"supply 1489", Read_Real_Voltage, 0, 1489, 1448, &adc0_value},
        {"supply 12 V", Read_Real_Voltage, 0, 1241, 1208, &adc0_value},
        {"fuse 0", Read_Fuse_Voltage, 13, 0, 8, &adc13_value},
        {"fuse 4095", Read_Fuse_Voltage, 13, 4095, 3956, &adc13_value},
        {"fuse 1490", Read_Fuse_Voltage, 13, 1490, 1448, &adc13_value},
    };
    for (const auto &c : cases) {
        simhw::adc_set(c.channel, c.raw);
        // No case expects -1, so a call that didn't finish also shows as a mismatch. The ASSERT
        // inside run() leaves only run(), not this test.
        int got = -1;
        run([&] { got = c.read(); });
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(*c.cache, c.raw) << c.name;
        EXPECT_EQ(adc_history().back().channel, c.channel) << c.name;
    }
}

// One count adds 330 / 4096 to the quotient, which is less than 1, so the truncated quotient grows
// by 0 or 1 and the result by 0 or 12. A larger jump or a fall would mean the truncation has moved
// to another place in the formula.
TEST_F(Analog, VoltagesMoveInStepsOfTwelve) {
    struct Input {
        int (*read)();
        int channel;
        int offset;
    };
    for (const Input in : {Input{Read_Real_Voltage, 0, 20}, Input{Read_Fuse_Voltage, 13, 8}}) {
        std::vector<int> results;
        // The number of results stored so far serves as the next count. A result is appended only
        // after its read returns, so reading number k is fed count k and results[k] belongs to raw
        // value k.
        simhw::adc_set_source([&](int ch, uint32_t *count) {
            if (ch != in.channel) return false;
            *count = static_cast<uint32_t>(results.size());
            return true;
        });
        run([&] {
            for (int raw = 0; raw <= 4095; ++raw) results.push_back(in.read());
        });
        // Must hold before the loop below, which indexes all 4096 entries.
        ASSERT_EQ(results.size(), 4096u);
        for (int raw = 0; raw <= 4095; ++raw) {
            int r = results[static_cast<size_t>(raw)];
            ASSERT_EQ(r, ((raw * 330) >> 12) * 12 + in.offset) << raw;
            if (raw > 0) {
                int step = r - results[static_cast<size_t>(raw) - 1];
                ASSERT_TRUE(step == 0 || step == 12) << raw;
            }
        }
        EXPECT_EQ(results.front(), in.offset);
        EXPECT_EQ(results.back(), 329 * 12 + in.offset);
    }
}

// ---- light and rain: raw counts ----

TEST_F(Analog, LightAndRainGiveTheRawCount) {
    struct Case {
        int (*read)();
        int channel;
        uint32_t *cache;
    };
    // The pairing of functions and globals is easy to get wrong: Read_Light_Voltage converts
    // channel 10 and fills adc10_rain, Read_Rain_Voltage converts channel 11 and fills
    // adc11_light. Go by the channel number, not by the word after it.
    for (const Case c : {Case{Read_Light_Voltage, 10, &adc10_rain}, Case{Read_Rain_Voltage, 11, &adc11_light}}) {
        for (uint32_t raw : {0u, 1u, 100u, 500u, 501u, 2048u, 4094u, 4095u}) {
            simhw::adc_set(c.channel, raw);
            int got = -1;
            run([&] { got = c.read(); });
            EXPECT_EQ(got, static_cast<int>(raw)) << c.channel;
            EXPECT_EQ(*c.cache, raw) << c.channel;
            EXPECT_EQ(adc_history().back().channel, c.channel);
        }
    }
}

// ---- microcontroller temperature ----

TEST_F(Analog, BoardTemperature) {
    struct Case {
        uint32_t raw;
        int16_t expected;
    };
    // Results are hundredths of a degree and fit (1.43 - V) / 0.0043 + 25 with V = raw * 3.3 /
    // 4096. Count 0 works out to about 35756 and count 4095 to about -40970, both outside int16_t.
    // Count 159 still exceeds the limit with about 32776, whereas 160 would give about 32758.
    const Case cases[] = {
        {1775, 2498},                   // 1.4300537 V: just below 25 degC
        {1776, 2480},                   // one count is about 0.19 degC
        {1241, 12503},                  // 1.0 V
        {2122, -4002},                  // 1.7096 V
        {0, 32767},                     // would wrap to a negative value: saturates
        {159, 32767},  {4095, -32768},  // would wrap to a positive value: saturates
    };
    for (const auto &c : cases) {
        simhw::adc_set(16, c.raw);
        int16_t got = 0;
        run([&] { got = Get_Temprate(); });
        EXPECT_EQ(got, c.expected) << c.raw;
        EXPECT_EQ(adc16_value, c.raw);
    }
    // Falling with the count over the whole scale: no wrap anywhere.
    std::vector<int16_t> all;
    // Same scheme as in the voltage sweep: the size of the result list is the next count, so
    // all[i] is the temperature for count i.
    simhw::adc_set_source([&](int ch, uint32_t *count) {
        if (ch != 16) return false;
        *count = static_cast<uint32_t>(all.size());
        return true;
    });
    run([&] {
        for (int raw = 0; raw <= 4095; ++raw) all.push_back(Get_Temprate());
    });
    // Equal neighbours are allowed because the saturated stretches at both ends are flat.
    for (size_t i = 1; i < all.size(); ++i) ASSERT_LE(all[i], all[i - 1]) << i;
}

// ---- load current ----

TEST_F(Analog, CurrentAgainstTheReference) {
    // The result is f1 * 1.2 / f17 * 100000, truncated: 1241 * 1.2 / 1489 is 1.000134, hence
    // 100013.
    simhw::adc_set(1, 1241);
    simhw::adc_set(17, 1489);
    int got = 0;
    run([&] { got = Read_Real_Current(); });
    EXPECT_EQ(got, 100013);
    EXPECT_EQ(adc1_value, 1241u);
    EXPECT_EQ(in_adc_17, 1489u);

    struct Case {
        uint32_t f1, f17;
        int expected;
    };
    // The largest quotient comes from a full-scale count over a reference of 1: 4095 * 1.2 *
    // 100000 = 491400000, below the int limit of 2147483647. A reference of 0 has to be caught
    // before the division and yields 0.
    const Case cases[] = {
        {0, 1489, 0}, {4095, 4095, 120000}, {4095, 1, 491400000},  // largest possible result still fits
        {1241, 0, 0},                                              // no reference: no scale, no division by zero
        {0, 0, 0},
    };
    for (const auto &c : cases) {
        simhw::adc_set(1, c.f1);
        simhw::adc_set(17, c.f17);
        run([&] { got = Read_Real_Current(); });
        EXPECT_EQ(got, c.expected) << c.f1 << "/" << c.f17;
    }
}

TEST_F(Analog, CurrentTrimsBothChannelsAndTakes100ms) {
    // The extremes sit at different positions in the two lists, so only a trim by value passes.
    // Channel 1 loses 0 and 4000, channel 17 loses 1488 and 4095, and both copies of 1489 stay in.
    script({{1, {100, 4000, 1241, 1242, 0}}, {17, {1489, 1489, 4095, 1490, 1488}}});
    size_t from = adc_history().size();
    int got = 0;
    simk::Micros t0 = 0, t1 = 0;
    run([&] {
        // Both times are taken inside the kernel thread, so starting the thread and waiting for it
        // don't count towards the duration.
        t0 = simk::now_us();
        got = Read_Real_Current();
        t1 = simk::now_us();
    });
    // (100 + 1241 + 1242) / 3 = 861; (1489 + 1489 + 1490) / 3 = 1489
    EXPECT_EQ(adc1_value, 861u);
    EXPECT_EQ(in_adc_17, 1489u);
    // The means are truncated to whole counts before the scaling. With 1489 the result is 69388;
    // the unrounded mean 1489.33 would give 69373.
    EXPECT_EQ(got, static_cast<int>(861.0 * 1.2 / 1489.0 * 100000.0));
    auto conv = conversions_since(from);
    ASSERT_EQ(conv.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(conv[i].channel, i < 5 ? 1 : 17) << i;
    // The gap at i == 5 is included: the pause also separates the last load conversion from the
    // first reference conversion.
    for (size_t i = 1; i < 10; ++i) EXPECT_NEAR(double(conv[i].t - conv[i - 1].t), 10000.0, 50.0) << i;
    // Ten conversions with a 10 ms pause after each one, the last included.
    EXPECT_NEAR(double(t1 - t0), 100000.0, 100.0);
}

// ---- trimmed mean ----

TEST_F(Analog, TrimmedMeanDropsSmallestAndLargest) {
    struct Case {
        std::vector<uint32_t> samples;
        unsigned expected;
    };
    // One smallest and one largest sample are dropped, not every sample equal to them: five times
    // 4095 leaves three of them, and 12285 / 3 is 4095 again.
    const Case cases[] = {
        {{100, 4000, 101, 102, 0}, 101},
        {{5, 4, 3, 2, 1}, 3},
        {{1, 2, 3, 4, 5}, 3},
        {{4095, 4095, 4095, 4095, 4095}, 4095},
        {{0, 0, 0, 0, 4095}, 0},
        {{4095, 0, 4095, 0, 4095}, 2730},  // (0 + 4095 + 4095) / 3
        {{10, 11, 11, 10, 12}, 10},        // (10 + 11 + 11) / 3 truncates
    };
    for (const auto &c : cases) {
        script({{12, c.samples}});
        unsigned direct = 0;
        int ntc = 0;
        run([&] {
            auto dev = reinterpret_cast<rt_adc_device_t>(rt_device_find("adc1"));
            // filter_Mid is called directly here, so the test enables and disables the channel
            // around it; Read_Ntc_Voltage below is called without this.
            rt_adc_enable(dev, 12);
            direct = filter_Mid(dev, 12);
            rt_adc_disable(dev, 12);
        });
        // The direct call has used up the queue down to its last sample, so the list is loaded
        // again for the second path.
        script({{12, c.samples}});
        run([&] { ntc = Read_Ntc_Voltage(); });
        EXPECT_EQ(direct, c.expected);
        EXPECT_EQ(ntc, static_cast<int>(c.expected));
        EXPECT_EQ(adc12_ntc, c.expected);
    }
}

TEST_F(Analog, TrimmedMeanTakes50msWithAPauseAfterEachConversion) {
    simhw::adc_set(12, 2048);
    size_t from = adc_history().size();
    simk::Micros t0 = 0, t1 = 0;
    run([&] {
        t0 = simk::now_us();
        Read_Ntc_Voltage();
        t1 = simk::now_us();
    });
    auto conv = conversions_since(from);
    ASSERT_EQ(conv.size(), 5u);
    // Without this check a pause placed before each conversion would give the same spacing and the
    // same total.
    EXPECT_LT(conv[0].t - t0, 100u);  // the first conversion comes at once
    for (size_t i = 1; i < 5; ++i) EXPECT_NEAR(double(conv[i].t - conv[i - 1].t), 10000.0, 50.0);
    EXPECT_NEAR(double(t1 - conv[4].t), 10000.0,
                50.0);  // and the last is followed by a pause
    EXPECT_NEAR(double(t1 - t0), 50000.0, 100.0);
}

// ---- supply voltage for display ----

TEST_F(Analog, DisplayVoltageIsTheFifthOfFiveReadings40msApart) {
    // The fifth count, 1490, converts to 1460 and is the expected answer. An average would come
    // out lower, and a sixth reading would pick up 4095 and return 3968.
    script({{0, {1000, 1100, 1200, 1300, 1490, 4095}}});
    size_t from = adc_history().size();
    unsigned got = 0;
    simk::Micros t0 = 0, t1 = 0;
    run([&] {
        t0 = simk::now_us();
        got = filter_voltage();
        t1 = simk::now_us();
    });
    EXPECT_EQ(got, 1460u);
    auto conv = conversions_since(from);
    ASSERT_EQ(conv.size(), 5u);
    for (const auto &c : conv) EXPECT_EQ(c.channel, 0);
    for (size_t i = 1; i < 5; ++i) EXPECT_NEAR(double(conv[i].t - conv[i - 1].t), 10000.0, 50.0);
    // Four pauses of 10 ms between five readings make 40 ms in total. Unlike the trimmed mean, no
    // pause follows the last reading.
    EXPECT_NEAR(double(t1 - t0), 40000.0, 100.0);
}

// ---- calibration placement ----

TEST_F(Analog, EachOperationCalibratesOnceBeforeOrAfterItsConversions) {
    struct Case {
        const char *name;
        std::function<void()> op;
        std::vector<int> channels;
        // True when the calibration comes ahead of the operation's conversions, false when it
        // follows them.
        bool before;
    };
    const Case cases[] = {
        {"Read_Real_Voltage", [] { Read_Real_Voltage(); }, {0}, true},
        {"Read_Fuse_Voltage", [] { Read_Fuse_Voltage(); }, {13}, true},
        {"Read_Real_Current", [] { Read_Real_Current(); }, {1, 1, 1, 1, 1, 17, 17, 17, 17, 17}, true},
        {"Get_Temprate", [] { Get_Temprate(); }, {16}, true},
        {"Read_Light_Voltage", [] { Read_Light_Voltage(); }, {10}, false},
        {"Read_Rain_Voltage", [] { Read_Rain_Voltage(); }, {11}, false},
        {"Read_Ntc_Voltage", [] { Read_Ntc_Voltage(); }, {12, 12, 12, 12, 12}, false},
        {"filter_voltage", [] { filter_voltage(); }, {0, 0, 0, 0, 0}, true},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<int, uint32_t>> seen;  // channel, calibrations so far
        // Records the calibration counter at each conversion, which shows on which side of the
        // conversions a calibration fell.
        simhw::ObserverId monitor = simhw::add_adc_monitor([&](int ch, uint32_t, simk::Micros) {
            seen.push_back({ch, simhw::adc_calibrations()});
        });
        uint32_t cal0 = simhw::adc_calibrations();
        run(c.op);
        // The monitor writes to seen by reference and must be gone before this iteration's vector
        // is destroyed.
        simhw::remove_observer(monitor);
        std::vector<int> channels;
        for (auto &s : seen) channels.push_back(s.first);
        EXPECT_EQ(channels, c.channels) << c.name;
        // filter_voltage consists of five complete supply readings, each with its own calibration;
        // the other entries calibrate once.
        size_t ops = c.name == std::string("filter_voltage") ? 5 : 1;
        EXPECT_EQ(simhw::adc_calibrations() - cal0, ops) << c.name;
        // One calibration per operation, on its side of the operation's
        // conversions.
        for (size_t i = 0; i < seen.size(); ++i) {
            // With one operation all conversions belong to operation 0; in filter_voltage
            // conversion i belongs to operation i. Its third conversion thus expects 2 + 1 = 3
            // calibrations, while all ten of a current reading expect 1 and a light reading
            // expects 0.
            size_t op = ops == 1 ? 0 : i;
            EXPECT_EQ(seen[i].second - cal0, op + (c.before ? 1 : 0)) << c.name << " " << i;
        }
    }
}

// ---- thermistors ----

TEST_F(Analog, NtcConversionTable) {
    struct Case {
        uint32_t count;
        uint8_t expected;
    };
    // 25 has two meanings: the true result at count 2048 and the substitute for a reading outside
    // 0 to 160 degC. A caller can't tell them apart from the return value.
    const Case cases[] = {
        {2048, 25}, {3000, 50}, {4000, 142}, {882, 0},          {4031, 160}, {500, 25},  // -13 degC
        {881, 25},                                                                       // below 0 degC
        {4032, 25},                                                                      // above 160 degC
        {4090, 25},                                                                      // 318 degC
        {4095, 25},                                                                      // 562 degC
        {0, 25},                                                 // input shorted: no resistance to compute
        {1, 25},    {4096, 25}, {5000, 25},  {0xFFFFFFFFu, 25},  // beyond full scale: no reading
    };
    for (const auto &c : cases) EXPECT_EQ(ntc_temperature(c.count), c.expected) << c.count;

    // Every count of the plausible band lies in 0..160 and rises with the count.
    int last = -1;
    for (uint32_t a = 882; a <= 4031; ++a) {
        int t = ntc_temperature(a);
        // Neighbours may be equal, since the band's 3150 counts share at most 161 whole degrees.
        ASSERT_GE(t, last) << a;
        ASSERT_LE(t, 160) << a;
        last = t;
    }
    for (uint32_t a = 1; a <= 881; ++a) ASSERT_EQ(ntc_temperature(a), 25) << a;
    for (uint32_t a = 4032; a <= 4095; ++a) ASSERT_EQ(ntc_temperature(a), 25) << a;
}

// Unlike ntc_temperature, the equation applies no plausibility band and returns negative and very
// high values as they are. The resistances follow from 10000 * (4096 - count) / count, cut to
// whole ohms: count 3000 gives 3653. At 10000 ohms the logarithm is 0, which leaves the 25 degC
// base point.
TEST_F(Analog, ThermistorEquation) {
    struct Case {
        float r;
        int expected;
    };
    const Case cases[] = {
        {10000.0f, 25},   // count 2048
        {3653.0f, 50},    // count 3000
        {240.0f, 142},    // count 4000
        {71920.0f, -13},  // count 500
        {14.0f, 318},     // count 4090
        {2.0f, 562},      // count 4095
        {0.0f, -272},     // ln(0): far below 0
    };
    for (const auto &c : cases) EXPECT_EQ(TempCalculate(c.r, 3950, 10000), c.expected) << c.r;
    // No reading can make the equation's result undefined.
    EXPECT_LT(TempCalculate(-1.0f, 3950, 10000), 0);    // NaN
    // ln(0.0176 / 10000) / 3950 nearly cancels 1 / 298.15, so 1 / T is close to zero and T would
    // leave the range of int.
    EXPECT_LT(TempCalculate(0.0176f, 3950, 10000), 0);  // pole of 1 / T
    EXPECT_GT(TempCalculate(1e30f, 3950, 10000), -274);
}

// ---- missing converter ----

TEST_F(Analog, MissingConverterPrintsAndReturnsOne) {
    auto *dev = rt_device_find("adc1");
    ASSERT_NE(dev, nullptr);
    // Changes the registered device's own name in place, so the pointer has to be fetched
    // beforehand and the digit put back at the end.
    dev->parent.name[3] = '9';  // now "adc9": the lookup fails
    clear_output(1);
    struct Case {
        const char *name;
        std::function<int()> op;
    };
    const Case cases[] = {
        {"Read_Real_Voltage", [] { return Read_Real_Voltage(); }},
        {"Read_Fuse_Voltage", [] { return Read_Fuse_Voltage(); }},
        {"Read_Light_Voltage", [] { return Read_Light_Voltage(); }},
        {"Read_Rain_Voltage", [] { return Read_Rain_Voltage(); }},
        {"Read_Ntc_Voltage", [] { return Read_Ntc_Voltage(); }},
        {"Get_Temprate", [] { return static_cast<int>(Get_Temprate()); }},
    };
    size_t conversions = adc_history().size();
    for (const auto &c : cases) {
        clear_output(1);
        int got = 0;
        run([&] { got = c.op(); });
        // Gives the console time to put out the message before it is compared.
        run_for_ms(20);
        // For light and rain this 1 looks the same as a real count of 1; only the printed message
        // tells the difference.
        EXPECT_EQ(got, 1) << c.name;
        EXPECT_EQ(output(1), "adc sample run failed! can't find adc1 device!\n") << c.name;
    }
    clear_output(1);
    int got = 0;
    // Handled apart from the table because this function reports through the log, with a level tag
    // and colour codes, instead of plain console text.
    run([&] { got = Read_Real_Current(); });
    run_for_ms(20);
    EXPECT_EQ(got, 1);
    auto logs = log_lines();
    ASSERT_EQ(logs.size(), 1u);
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(logs[0].rfind("\x1b[31m[E/control] ", 0), 0u) << logs[0];
    EXPECT_NE(logs[0].find(" adc sample run failed! can't find adc1 device!\x1b[0m"), std::string::npos) << logs[0];
    // filter_voltage takes all five readings of 1.
    unsigned v = 0;
    run([&] { v = filter_voltage(); });
    EXPECT_EQ(v, 1u);
    // None of the failed calls, filter_voltage included, may have started a conversion.
    EXPECT_EQ(adc_history().size(), conversions);
    dev->parent.name[3] = '1';
}

// ---- console commands ----

TEST_F(Analog, ConsoleCommandsConvertAndPrintNothing) {
    simhw::adc_set(10, 321);
    simhw::adc_set(11, 654);
    size_t from = adc_history().size();
    // The commands print nothing, so their effect is checked through the conversion history and
    // the cached counts.
    EXPECT_EQ(shell("Read_Light_Voltage"), "");
    EXPECT_EQ(shell("Read_Rain_Voltage"), "");
    auto conv = conversions_since(from);
    ASSERT_EQ(conv.size(), 2u);
    EXPECT_EQ(conv[0].channel, 10);
    EXPECT_EQ(conv[1].channel, 11);
    EXPECT_EQ(adc10_rain, 321u);
    EXPECT_EQ(adc11_light, 654u);
    std::string help = shell("help");
    EXPECT_NE(help.find("Read_Light_Voltage"), std::string::npos);
    EXPECT_NE(help.find("Read_Rain_Voltage"), std::string::npos);
}

// ---- one lock per operation ----

TEST_F(Analog, ConcurrentMeasurementsNeverSeeAnotherChannel) {
    // Every channel reads its own number times 100 (plus a wobble the trimmed
    // means drop), so a result tells which channel it came from.
    uint32_t n = 0;
    // The counter runs across all channels, so any five consecutive conversions contain exactly
    // one raised by 50. Within an undisturbed block it is the largest and gets trimmed: channel 12
    // yields 1201 each time.
    simhw::adc_set_source([&](int ch, uint32_t *count) {
        ++n;
        *count = static_cast<uint32_t>(ch) * 100u + 1u + (n % 5 == 0 ? 50u : 0u);
        return true;
    });
    bool done_a = false, done_b = false, done_c = false;
    std::vector<int> bad;
    // Same priority, so every pause hands the processor to the other threads.
    spawn("meas_a", [&] {
        for (int i = 0; i < 20; ++i) {
            if (Read_Ntc_Voltage() != 1201) bad.push_back(12);
            // Single conversions aren't trimmed and may be 1001 or 1051; dividing by 100 removes
            // the wobble and leaves the channel number.
            if (Read_Light_Voltage() / 100 != 10 || adc10_rain / 100 != 10) bad.push_back(10);
        }
        done_a = true;
    });
    spawn("meas_b", [&] {
        for (int i = 0; i < 20; ++i) {
            Read_Real_Current();
            // The load and reference means must be untouched by other channels: 1 * 100 + 1 and 17
            // * 100 + 1.
            if (adc1_value != 101 || in_adc_17 != 1701) bad.push_back(1);
            if (Read_Rain_Voltage() / 100 != 11) bad.push_back(11);
        }
        done_b = true;
    });
    spawn("meas_c", [&] {
        for (int i = 0; i < 40; ++i) {
            int16_t t = Get_Temprate();
            (void)t;
            if (adc16_value / 100 != 16) bad.push_back(16);
            filter_voltage();
            if (adc0_value / 100 != 0) bad.push_back(0);
        }
        done_c = true;
    });
    // Taken together with the monitor's installation, before run_until, so that the history slice
    // and seen cover the same conversions; their sizes are compared below.
    size_t from = adc_history().size();
    uint32_t cal0 = simhw::adc_calibrations();
    // Calibrations seen during each run of conversions of one channel.
    std::vector<std::pair<int, uint32_t>> seen;
    simhw::ObserverId monitor = simhw::add_adc_monitor([&](int ch, uint32_t, simk::Micros) {
        seen.push_back({ch, simhw::adc_calibrations()});
    });
    ASSERT_TRUE(run_until([&] { return done_a && done_b && done_c; }, 60));
    simhw::remove_observer(monitor);
    // The message is evaluated only on failure, when bad holds at least one entry, so front() is
    // valid there.
    EXPECT_TRUE(bad.empty()) << bad.size() << " wrong results, first on channel " << bad.front();
    EXPECT_GT(simhw::adc_calibrations(), cal0);
    // The conversions of a filtered operation come as one block: five of
    // channel 12, or five of 1 and five of 17, with no calibration inside.
    auto conv = conversions_since(from);
    ASSERT_EQ(conv.size(), seen.size());
    // No increment in the header: the body advances by a whole block or by one conversion.
    for (size_t i = 0; i < seen.size();) {
        int ch = seen[i].first;
        if (ch == 12 || ch == 1) {
            // A thermistor reading is five conversions; a current reading is ten, with channels 1
            // and 17 under the same lock.
            size_t len = ch == 12 ? 5 : 10;
            ASSERT_LE(i + len, seen.size());
            for (size_t k = 0; k < len; ++k) {
                int want = ch == 12 ? 12 : (k < 5 ? 1 : 17);
                ASSERT_EQ(seen[i + k].first, want) << "at " << i + k;
                ASSERT_EQ(seen[i + k].second, seen[i].second) << "calibration inside a block at " << i + k;
            }
            i += len;
        } else {
            // Channel 17 is consumed inside a block that starts with channel 1. Meeting it here
            // would mean a current reading had been split.
            ASSERT_NE(ch, 17) << "reference conversion outside a current reading at " << i;
            ++i;
        }
    }
}

}  // namespace
