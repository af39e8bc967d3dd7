// The SHT30 on the bit-banged bus: the driver against the bit-level sensor
// model (readings, CRCs, a sensor that is absent, refuses, corrupts or holds
// the data line), the texts with their truncation, the day/night counters,
// the temperature alarm's band, and the sensor summary command.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "device_status.h"
#include "rt_device.h"
#include "sensing.h"
#include "sht30_collect.h"
#include "sht30_model.h"
#include "sht3x.h"
#include "sim_fixture.h"

namespace {

using Fault = sim::Sht30Model::Fault;
using sensing::text;

class Sht30 : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        sensor.attach();
        boot(false);
        set_text(device_status.tempture, "-15");  // as loaded at start-up
        set_text(device_status.humidity, "31");
    }
    void TearDown() override {
        sensor.detach();
        SimFixture::TearDown();
    }
    // One driver read in a kernel thread: its result and the values.
    rt_err_t read_once(float *t = nullptr, float *h = nullptr) {
        rt_err_t r = -999;
        EXPECT_TRUE(call(
            [&] {
                sht3x_device_t dev = sht3x_init("i2c1", 0x44);
                if (!dev) return;
                r = sht3x_read_singleshot(dev);
                if (t) *t = dev->temperature;
                if (h) *h = dev->humidity;
                sht3x_deinit(dev);
            },
            5));
        return r;
    }
    template <size_t N>
    void set_text(char (&field)[N], const char *text) {
        device_text_set(field, N, text);
    }
    // The environment thread, and a way to run it pass by pass: each pass
    // ends with its light-count log line.
    void start_thread() {
        spawn(
            "sht30_collect_thread", [] { sht30_collect_thread_entry(nullptr); }, 21, 4096);
    }
    size_t passes() const {
        size_t n = 0;
        for (const auto &l : log_lines())
            if (l.find("光控计数:") != std::string::npos) ++n;
        return n;
    }
    void run_passes(size_t n) {
        size_t want = passes() + n;
        ASSERT_TRUE(run_until([&] { return passes() >= want; }, 6.0 * static_cast<double>(n) + 1, 10))
            << output(1) << " resets " << resets.size() << " t " << now_s();
    }
    std::string last_count_line() const {
        std::vector<std::string> logs = log_lines();
        for (auto it = logs.rbegin(); it != logs.rend(); ++it)
            if (it->find("光控计数:") != std::string::npos) return it->substr(it->find("光控计数:"));
        return "";
    }

    sim::Sht30Model sensor;
};

// ---- driver and bus ----

TEST_F(Sht30, ChecksumOfTheDataSheetExample) {
    const uint8_t word[2] = {0xBE, 0xEF};
    EXPECT_EQ(sht3x_crc8(word, 2), 0x92);
    EXPECT_EQ(sim::Sht30Model::crc8(word, 2), 0x92);
}

TEST_F(Sht30, ReadsWhatTheSensorMeasures) {
    struct Case {
        double t, rh;
    };
    for (const Case c : {Case{23.47, 55.04}, Case{-40.0, 1.5}, Case{85.2, 99.9}, Case{-0.55, 10.0}}) {
        sensor.set_reading(c.t, c.rh);
        float t = 0, h = 0;
        ASSERT_EQ(read_once(&t, &h), RT_EOK) << c.t;
        // The sensor's 16-bit words carry 175/65535 degC and 100/65535 %RH.
        EXPECT_NEAR(t, c.t, 0.0014) << c.t;
        EXPECT_NEAR(h, c.rh, 0.0008) << c.rh;
    }
    EXPECT_EQ(sensor.measurements(), 4u);
    EXPECT_EQ(sensor.reads(), 4u);
}

TEST_F(Sht30, TheCommandAndTheReadOutAreRealBusTraffic) {
    size_t before = pin_changes(GET_PIN(B, 6)).size();
    ASSERT_EQ(read_once(), RT_EOK);
    auto scl = pin_changes(GET_PIN(B, 6));
    // Address and two command bytes, then address and six data bytes, nine
    // clocks each with the acknowledge: two edges per clock at least.
    EXPECT_GE(scl.size() - before, 2u * 9u * 10u);
    EXPECT_EQ(simhw::pin_state(GET_PIN(B, 6)).mode, PIN_MODE_OUTPUT_OD);
    EXPECT_EQ(simhw::pin_state(GET_PIN(B, 7)).mode, PIN_MODE_OUTPUT_OD);
    // The read-out waits for the measurement: 5 ms between command and data.
    EXPECT_GE(scl.back().t - scl[before].t, 5000u);
    // Both lines are released at the end.
    EXPECT_EQ(simhw::pin_level(GET_PIN(B, 6)), 1);
    EXPECT_EQ(simhw::pin_level(GET_PIN(B, 7)), 1);
}

TEST_F(Sht30, FaultsFailTheReadAndLeaveTheBusUsable) {
    struct Case {
        const char *name;
        bool present;
        Fault fault;
        rt_err_t expected;
    };
    const Case cases[] = {
        {"absent", false, Fault::kNone, -RT_EIO},
        {"refuses its read header", true, Fault::kNack, -RT_EIO},
        {"temperature CRC", true, Fault::kBadCrc, -RT_ERROR},
        {"humidity CRC", true, Fault::kBadCrcRh, -RT_ERROR},
        {"holds SDA low", true, Fault::kHoldSda, -RT_EIO},
    };
    for (const Case &c : cases) {
        sensor.set_present(c.present);
        sensor.set_fault(c.fault);
        double t0 = now_s();
        EXPECT_EQ(read_once(), c.expected) << c.name;
        EXPECT_LT(now_s() - t0, 0.1) << c.name;
        sensor.set_present(true);
        sensor.set_fault(Fault::kNone);
        EXPECT_EQ(read_once(), RT_EOK) << c.name << ": the next read";
    }
}

TEST_F(Sht30, ASensorCutOffInTheMiddleOfAByteIsClockedFree) {
    // At bring-up: the bus registers after a reset and clocks the line free.
    sensor.set_fault(Fault::kStuckByte);
    EXPECT_EQ(simhw::pin_level(GET_PIN(B, 7)), 0);
    size_t clocks = pin_changes(GET_PIN(B, 6)).size();
    boot(false);
    EXPECT_EQ(simhw::pin_level(GET_PIN(B, 7)), 1);
    EXPECT_GE(pin_changes(GET_PIN(B, 6)).size() - clocks, 2u * 4u);
    EXPECT_EQ(read_once(), RT_EOK);
    // In the middle of a run: the next transfer finds the line low, frees it
    // and goes on.
    sensor.set_fault(Fault::kStuckByte);
    EXPECT_EQ(read_once(), RT_EOK);
    EXPECT_EQ(simhw::pin_level(GET_PIN(B, 7)), 1);
}

TEST_F(Sht30, SoftResetReachesTheSensorAndAMissingBusGivesNoHandle) {
    ASSERT_TRUE(call([] {
        EXPECT_EQ(sht3x_init("i2c9", 0x44), nullptr);
        sht3x_device_t dev = sht3x_init("i2c1", 0x44);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(sht3x_softreset(dev), RT_EOK);
        sht3x_deinit(dev);
    }));
    EXPECT_EQ(sensor.resets(), 1u);
}

TEST_F(Sht30, ConsoleCommand) {
    struct Step {
        const char *command, *printed;
    };
    sensor.set_reading(-12.34, 56.78);
    const Step steps[] = {
        {"sht3x read", "Please probe sht3x first!\n"},
        {"sht3x probe i2c1 pu", "no sht3x answers on i2c1 at 0x45\n"},
        {"sht3x probe i2c1", "sht3x found on i2c1 at 0x44\n"},
        {"sht3x read", "sht3x temperature: -12.3 C, humidity: 56.7 %RH\n"},
        {"sht3x status", "sht3x status: 0x0010\n"},
        {"sht3x heater on", "sht3x heater on\n"},
        {"sht3x status", "sht3x status: 0x2010\n"},
        {"sht3x heater off", "sht3x heater off\n"},
        {"sht3x reset", "sht3x reset\n"},
        {"sht3x heater warm", ""},
    };
    for (const Step &s : steps) {
        std::string out = shell(s.command);
        if (*s.printed)
            EXPECT_EQ(out, s.printed) << s.command;
        else
            EXPECT_EQ(out.rfind("Usage:\n", 0), 0u) << s.command;
    }
    EXPECT_FALSE(sensor.heater());
    EXPECT_EQ(sensor.resets(), 1u);
    sensor.set_present(false);
    EXPECT_EQ(shell("sht3x read"), "sht3x read failed\n");
}

// ---- texts ----

TEST(SensorTexts, TenthsTruncateTowardZero) {
    struct Case {
        float v;
        const char *text;
    };
    const Case cases[] = {{23.47f, "23.4"}, {23.4f, "23.4"},  {-5.37f, "-5.3"},  {-0.5f, "-0.5"},  {0.06f, "0.0"},
                          {-0.05f, "0.0"},  {99.99f, "99.9"}, {-40.0f, "-40.0"}, {130.0f, "130.0"}};
    for (const Case &c : cases) {
        char out[12];
        format_tenths(out, sizeof out, c.v);
        EXPECT_STREQ(out, c.text) << c.v;
    }
}

TEST(SensorTexts, HundredthsAndTheLeadingNumber) {
    struct Case {
        int v;
        const char *text;
    };
    for (const Case c : {Case{2534, "25.34"}, Case{2505, "25.05"}, Case{-505, "-5.05"}, Case{-5, "-0.05"},
                         Case{5000, "50.00"}, Case{0, "0.00"}, Case{-32768, "-327.68"}}) {
        char out[12];
        format_hundredths(out, sizeof out, c.v);
        EXPECT_STREQ(out, c.text) << c.v;
    }
    struct Lead {
        const char *text;
        int v;
    };
    for (const Lead l : {Lead{"23.4", 23}, Lead{"-5.3", -5}, Lead{"-0.5", 0}, Lead{"-15", -15}, Lead{"abc", 0},
                         Lead{"", 0}, Lead{"99999999999", 2147483647}}) {
        char field[12] = {};
        memcpy(field, l.text, std::min(strlen(l.text), sizeof field));
        EXPECT_EQ(leading_integer(field, sizeof field), l.v) << l.text;
    }
    // A full field without a terminator is read to its end only.
    char full[12];
    memset(full, '7', sizeof full);
    EXPECT_EQ(leading_integer(full, sizeof full), 2147483647);
    char three[12];
    memcpy(three, "-12", 3);
    memset(three + 3, 'x', sizeof three - 3);
    EXPECT_EQ(leading_integer(three, sizeof three), -12);
}

TEST_F(Sht30, ThreadWritesTheTextsOfGoodReadings) {
    struct Step {
        double t, rh;
        const char *tempture, *humidity;
        int tem, hum;
    };
    const Step steps[] = {
        {23.47, 55.04, "23.4", "55.0", 23, 55},
        {-5.37, 40.0, "-5.3", "40.0", -5, 40},
        {-0.55, 40.0, "-0.5", "40.0", 0, 40},
        // Below 1 %RH is a bad reading: the texts stay, the integer parts follow.
        {20.0, 0.6, "-0.5", "40.0", 20, 0},
        {99.0, 99.95, "99.0", "99.9", 99, 99},
    };
    start_thread();
    for (const Step &s : steps) {
        sensor.set_reading(s.t, s.rh);
        run_passes(1);
        EXPECT_EQ(text(device_status.tempture), s.tempture) << s.t;
        EXPECT_EQ(text(device_status.humidity), s.humidity) << s.rh;
        EXPECT_EQ(tem_value, s.tem) << s.t;
        EXPECT_EQ(hum_value, s.hum) << s.rh;
    }
    EXPECT_EQ(output(1).find("sht3x_read_singleshot eRR:0"), output(1).rfind("sht3x_read_singleshot eRR:0"));
    EXPECT_NE(output(1).find("sht3x_read_singleshot eRR:0\x1b[32m[I/control]"), std::string::npos)
        << "printed without a line end, the pass's log line follows on the same line";
}

TEST_F(Sht30, AFailingSensorKeepsTheTextsAndTheThreadRunning) {
    struct Case {
        const char *name;
        bool present;
        Fault fault;
    };
    const Case cases[] = {{"absent", false, Fault::kNone},
                          {"temperature CRC", true, Fault::kBadCrc},
                          {"humidity CRC", true, Fault::kBadCrcRh},
                          {"holds SDA low", true, Fault::kHoldSda}};
    start_thread();
    for (const Case &c : cases) {
        sensor.set_present(c.present);
        sensor.set_fault(c.fault);
        uint64_t resets = sensor.resets();
        run_passes(3);
        EXPECT_EQ(text(device_status.tempture), "-15") << c.name;
        EXPECT_EQ(text(device_status.humidity), "31") << c.name;
        // A sensor that answers at all is sent a soft reset after each failure.
        if (c.fault == Fault::kBadCrc || c.fault == Fault::kBadCrcRh) {
            EXPECT_GE(sensor.resets(), resets + 3) << c.name;
        }
    }
    sensor.set_present(true);
    sensor.set_fault(Fault::kNone);
    sensor.set_reading(21.05, 45.55);  // the words come back a hair above
    run_passes(1);
    EXPECT_EQ(text(device_status.tempture), "21.0");
    EXPECT_EQ(text(device_status.humidity), "45.5");
    EXPECT_EQ(output(1).find("read sht3x fail."), std::string::npos);  // the handle never went away
}

TEST_F(Sht30, WithoutTheBusEachPassRetriesTheDriver) {
    rt_device_t bus = rt_device_find("i2c1");
    ASSERT_NE(bus, nullptr);
    memcpy(bus->parent.name, "i2c_", 5);  // the board without its bus
    sensor.set_reading(22.05, 33.35);
    start_thread();
    run_passes(3);
    EXPECT_EQ(text(device_status.tempture), "-15");
    size_t fails = 0;
    for (size_t at = 0; (at = output(1).find("read sht3x fail.\r\n", at)) != std::string::npos; ++at) ++fails;
    EXPECT_EQ(fails, 3u);
    size_t errors = 0;
    for (const auto &l : log_lines())
        if (l.rfind("\x1b[31m[E/sht3x] ", 0) == 0) ++errors;
    EXPECT_EQ(errors, 4u);  // the first try and one retry per pass
    // The bus is back: the next retry gets a handle, the pass after reads.
    memcpy(bus->parent.name, "i2c1", 5);
    run_passes(2);
    EXPECT_EQ(text(device_status.tempture), "22.0");
    EXPECT_EQ(text(device_status.humidity), "33.3");
}

// ---- day and night ----

TEST_F(Sht30, DayAndNightChangeOnTheTwentiethReadingOfAKind) {
    sensor.set_present(false);
    // One light conversion per pass: 19 bright, 5 dark, 1 bright.
    std::vector<uint32_t> light(19, 501);
    light.insert(light.end(), 5, 500);
    light.push_back(3000);
    size_t at = 0;
    simhw::adc_set_source([&](int ch, uint32_t *count) {
        if (ch != 10) return false;
        *count = light[std::min(at++, light.size() - 1)];
        return true;
    });
    device_status.sun_status = 0;
    start_thread();
    run_passes(24);
    EXPECT_EQ(device_status.sun_status, 0);
    EXPECT_EQ(last_count_line(), "光控计数:19-5\x1b[0m");
    run_passes(1);
    EXPECT_EQ(device_status.sun_status, 1);
    EXPECT_EQ(last_count_line(), "光控计数:0-5\x1b[0m");
    // Fifteen more dark readings make twenty since the night counter last fired.
    light.assign(1, 100);
    at = 0;
    run_passes(14);
    EXPECT_EQ(device_status.sun_status, 1);
    run_passes(1);
    EXPECT_EQ(device_status.sun_status, 0);
    EXPECT_EQ(last_count_line(), "光控计数:0-0\x1b[0m");
}

// ---- temperature alarm ----

TEST_F(Sht30, AlarmRaisesAtTheLimitsAndClearsWellInside) {
    struct Step {
        const char *text;
        uint8_t status;
    };
    struct Case {
        uint8_t tph;
        int8_t tpl;
        uint8_t initial;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {70, 5, 0, {{"70.0", 1}, {"61.9", 1}, {"60.0", 0}, {"6.0", 0}, {"5.9", 1}, {"9.9", 1}, {"10.0", 0}}},
        {70, 5, 0, {{"-3.2", 1}, {"69.9", 1}, {"59.9", 0}, {"69.0", 0}, {"71", 1}}},
        // A signed lower limit: -3 lies above -10 + 4, -8 in the band.
        {70, -10, 1, {{"-3.0", 0}, {"-8.0", 0}, {"-10.0", 1}, {"-8.0", 1}, {"-5.9", 0}}},
        {30, -10, 0, {{"20.9", 0}, {"21.0", 0}, {"30.0", 1}, {"21.0", 1}, {"20.0", 0}}},
    };
    sensor.set_present(false);  // the texts below stay as written
    start_thread();
    for (const Case &c : cases) {
        device_status.tph = c.tph;
        device_status.tpl = c.tpl;
        device_status.temp_status = c.initial;
        for (const Step &s : c.steps) {
            set_text(device_status.tempture, s.text);
            run_passes(1);
            EXPECT_EQ(device_status.temp_status, s.status)
                << "tph " << int(c.tph) << " tpl " << int(c.tpl) << " at " << s.text;
        }
    }
}

// ---- console ----

TEST_F(Sht30, SensorSummaryShowsTheLastGoodReading) {
    set_text(device_status.voltage, "24.08");
    memcpy(device_status.power, "12345678", 8);  // a full field, no terminator
    EXPECT_EQ(shell("Msh_DisplaySensor"), "温度：0\n湿度：0\n电压：24.08\n电流：12345678\n");
    sensor.set_reading(-12.3, 67.8);
    start_thread();
    run_passes(1);
    EXPECT_EQ(shell("Msh_DisplaySensor"), "温度：-12\n湿度：67\n电压：24.08\n电流：12345678\n");
    EXPECT_NE(shell("help").find("Msh_DisplaySensor - Msh_DisplaySensor"), std::string::npos);
}

}  // namespace
