// The power check thread: the under-voltage cut and the battery flag at the
// supply's steps of 12, the texts (current with its 8-byte field, voltages),
// the thermistors by flow type, the rain flag with its 60-pass dry
// confirmation and the overrun when the confirmation fails, and a missing
// converter.
#include <cstring>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "actuators.h"
#include "board_pins.h"
#include "device_status.h"
#include "rt_device.h"
#include "sensing.h"
#include "sht30_collect.h"
#include "sim_fixture.h"

namespace {

using namespace board_pins;
constexpr int kCamera = kPhotoPower;
constexpr int kFill = kFillLight;
constexpr int kLamps[3] = {kLamp1, kLamp2, kLamp3};
constexpr int kHatchPins[4] = {kUpperHatchA, kUpperHatchB, kLowerHatchA, kLowerHatchB};

// The lowest supply count that the firmware reads as this result.
uint32_t supply_raw(int result) {
    for (uint32_t raw = 0; raw < 4096; ++raw)
        if (static_cast<int>(((raw * 330) >> 12) * 12 + 20) == result) return raw;
    ADD_FAILURE() << "no count gives " << result;
    return 0;
}

using sensing::text;

class Power : public test::SimFixture {
protected:
    struct Pass {
        simk::Micros t;
        uint8_t rain_status, bat_status;
    };
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
        // Converter inputs: channel -> count; rain conversions may be scripted.
        simhw::adc_set_source([this](int ch, uint32_t *count) {
            if (ch == 11 && !rain.empty()) {
                *count = rain.front();
                rain.pop_front();
                return true;
            }
            auto it = counts.find(ch);
            if (it == counts.end()) return false;
            *count = it->second;
            // The fuse input is read once, last in each pass.
            if (ch == 13) passes.push_back({simk::now_us(), device_status.rain_status, device_status.bat_status});
            return true;
        });
    }
    void start() {
        spawn(
            "Power Check thread", [] { Power_ReadCheck(nullptr); }, 13, 4096);
    }
    void run_passes(size_t n) {
        size_t want = passes.size() + n;
        ASSERT_TRUE(run_until([&] { return passes.size() >= want; }, 3.0 * static_cast<double>(n) + 1, 5));
    }
    void outputs(const std::function<void()> &fn) { ASSERT_TRUE(call(fn, 10, 12)); }
    size_t log_count(const std::string &text) const {
        size_t n = 0;
        for (const auto &l : log_lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

    std::map<int, uint32_t> counts = {
        {0, supply_raw(2408)}, {1, 0}, {17, 1489}, {13, 2050}, {12, 2048}, {11, 0}, {10, 3000}};
    std::deque<uint32_t> rain;
    std::vector<Pass> passes;
};

// ---- supply ----

struct SupplyCase {
    int supply;
    bool cut;
    uint8_t bat_status;
    int camera_before, camera_after;
};

std::ostream &operator<<(std::ostream &o, const SupplyCase &c) {
    return o << "supply " << c.supply << ", camera " << c.camera_before;
}

class PowerSupply : public Power, public ::testing::WithParamInterface<SupplyCase> {};

TEST_P(PowerSupply, CutAndBatteryFlagAtTheThresholds) {
    const SupplyCase c = GetParam();
    outputs([&] {
        ctr_Heat(1);
        ctr_Cold(1);
        ctr_led(1);
        ctr_photo(c.camera_before);
    });
    counts[0] = supply_raw(c.supply);
    start();
    run_passes(3);
    EXPECT_EQ(simhw::pin_level(kHeater), c.cut ? 0 : 1);
    EXPECT_EQ(simhw::pin_level(kCooler), c.cut ? 0 : 1);
    EXPECT_EQ(simhw::pin_level(kFill), c.cut ? 0 : 1);
    EXPECT_EQ(simhw::pin_level(kCamera), c.camera_after);
    for (int pin : kHatchPins) EXPECT_EQ(simhw::pin_level(pin), c.cut ? 1 : 0) << simhw::pin_name(pin);  // braked
    EXPECT_EQ(device_status.bat_status, c.bat_status);
    EXPECT_EQ(device_status.heat_status, c.cut ? 0 : 1);
    // The two hatch stops hold the thread a second each, on every pass.
    double pass_s = static_cast<double>(passes[2].t - passes[1].t) / 1e6;
    if (c.cut) {
        EXPECT_GE(pass_s, 2.0);
    } else {
        EXPECT_LT(pass_s, 0.3);
    }
}

INSTANTIATE_TEST_SUITE_P(StepsOfTwelve, PowerSupply,
                         ::testing::Values(SupplyCase{1196, true, 1, 1, 0}, SupplyCase{1208, false, 1, 1, 1},
                                           SupplyCase{1208, false, 1, 0, 0}, SupplyCase{2096, false, 1, 0, 0},
                                           SupplyCase{2108, false, 0, 0, 1}));

TEST_F(Power, CutRepeatsEveryPassWhileTheSupplyIsLow) {
    counts[0] = supply_raw(1196);
    start();
    run_passes(1);
    outputs([] { ctr_Heat(1); });  // a work thread switches the heater on again
    EXPECT_EQ(simhw::pin_level(kHeater), 1);
    run_passes(1);
    EXPECT_EQ(simhw::pin_level(kHeater), 0);
    // Back above 21 V: the camera supply comes back, the heater stays off.
    counts[0] = supply_raw(2108);
    run_passes(2);
    EXPECT_EQ(simhw::pin_level(kCamera), 1);
    EXPECT_EQ(simhw::pin_level(kHeater), 0);
    EXPECT_EQ(device_status.bat_status, 0);
}

// ---- texts ----

TEST_F(Power, TextsOfCurrentAndVoltages) {
    struct Case {
        uint32_t ch1, ch17;
        const char *power;
        int supply;
        const char *voltage;
        uint32_t fuse_raw;
        const char *fuse;
    };
    const Case cases[] = {
        {100, 1200, "250.00", 1460, "14.60", 0, "0.08"},
        {0, 1489, "0.00", 2408, "24.08", 1490, "14.48"},
        {1241, 1489, "2500.32", 1196, "11.96", 4095, "39.56"},
        // The largest sense voltage: the figure is cut to the field's 7 characters.
        {4095, 1, "1228500", 3968, "39.68", 2050, "19.88"},
    };
    start();
    for (const Case &c : cases) {
        counts[1] = c.ch1;
        counts[17] = c.ch17;
        counts[0] = supply_raw(c.supply);
        counts[13] = c.fuse_raw;
        run_passes(2);
        EXPECT_EQ(text(device_status.power), c.power) << c.ch1 << "/" << c.ch17;
        EXPECT_EQ(text(device_status.voltage), c.voltage) << c.supply;
        EXPECT_EQ(text(device_status.fuse_voltage), c.fuse) << c.fuse_raw;
    }
}

TEST_F(Power, WithoutTheConverterEveryPassCutsAndFlags) {
    outputs([] { ctr_Heat(1); });
    // The board without its converter device: every measurement gives 1.
    rt_device_t adc = rt_device_find("adc1");
    ASSERT_NE(adc, nullptr);
    memcpy(adc->parent.name, "adc_", 5);
    start();
    run_for(5);
    EXPECT_EQ(text(device_status.power), "0.03");
    EXPECT_EQ(text(device_status.voltage), "0.01");
    EXPECT_EQ(text(device_status.fuse_voltage), "0.01");
    EXPECT_EQ(device_status.bat_status, 1);
    EXPECT_EQ(simhw::pin_level(kHeater), 0);
    EXPECT_NE(output(1).find("adc sample run failed! can't find adc1 device!"), std::string::npos);
    memcpy(adc->parent.name, "adc1", 5);
}

// ---- thermistors by flow type ----

TEST_F(Power, ThermistorsByFlowType) {
    device_status.dtype = 3;
    counts[12] = 3000;
    start();
    run_passes(1);
    EXPECT_EQ(device_status.heattem, 50);
    // Type 7: the rain and light inputs carry thermistors, there is no rain
    // sensing and the heater input is not read.
    device_status.dtype = 7;
    device_status.rain_status = 0;
    counts[11] = 2048;
    counts[10] = 3000;
    counts[12] = 4000;
    run_passes(2);
    EXPECT_EQ(device_status.box_temp, 25);
    EXPECT_EQ(device_status.pre_temp, 50);
    EXPECT_EQ(device_status.heattem, 50);
    EXPECT_EQ(device_status.rain_status, 0);
    device_status.rain_status = 1;
    counts[11] = 10;  // would be dry for 60 passes
    run_passes(70);
    EXPECT_EQ(device_status.rain_status, 1);
    EXPECT_EQ(device_status.box_temp, 25);  // count 10 is no plausible thermistor reading
}

// ---- rain ----

// Pass r, its logged fresh reading, and on the 60th dry pass the confirming one.
std::deque<uint32_t> dry_passes(int n, uint32_t r, uint32_t confirm) {
    std::deque<uint32_t> d;
    for (int i = 1; i <= n; ++i) {
        d.push_back(r);
        d.push_back(r);
        if (i == 60) d.push_back(confirm);
    }
    return d;
}

struct ConfirmCase {
    uint32_t confirm;
    bool clears;
};
std::ostream &operator<<(std::ostream &o, const ConfirmCase &c) { return o << "confirming reading " << c.confirm; }
class RainConfirm : public Power, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(RainConfirm, SixtiethDryPassConfirms) {
    const ConfirmCase c = GetParam();
    device_status.dtype = 3;
    outputs([] {
        for (int lamp = 1; lamp <= 3; ++lamp) ctr_lamp(1, lamp);
    });
    rain = {101};
    for (uint32_t v : dry_passes(60, 100, c.confirm)) rain.push_back(v);
    counts[11] = 100;
    start();
    run_passes(62);
    ASSERT_GE(passes.size(), 62u);
    EXPECT_EQ(passes[0].rain_status, 1);
    for (int lamp : kLamps) EXPECT_EQ(simhw::pin_level(lamp), 0) << simhw::pin_name(lamp);
    EXPECT_EQ(passes[59].rain_status, 1);  // 59 dry passes
    EXPECT_EQ(passes[60].rain_status, c.clears ? 0 : 1);
    EXPECT_EQ(log_count("rain_cnt:60-value:100"), 1u);
    if (c.clears) {
        EXPECT_EQ(log_count("rain_cnt:1-value:100"), 2u);  // counting again from 0
    } else {
        EXPECT_EQ(log_count("rain_cnt:61-value:100"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Readings, RainConfirm,
                         ::testing::Values(ConfirmCase{50, true}, ConfirmCase{99, true}, ConfirmCase{100, false},
                                           ConfirmCase{4095, false}));

TEST_F(Power, AfterAFailedConfirmationOnlyAWetPassRestartsTheCount) {
    device_status.dtype = 3;
    rain = {101};
    for (uint32_t v : dry_passes(60, 100, 100)) rain.push_back(v);
    counts[11] = 0;  // bone dry from here on
    start();
    run_passes(200);
    EXPECT_EQ(device_status.rain_status, 1);
    EXPECT_EQ(log_count("rain_cnt:150-value:0"), 1u);
    // One wet reading, then sixty dry passes clear the flag.
    rain = {500};
    size_t wet = passes.size();
    run_passes(61);
    EXPECT_EQ(passes[wet].rain_status, 1);
    EXPECT_EQ(passes[wet + 59].rain_status, 1);
    EXPECT_EQ(passes[wet + 60].rain_status, 0);
}

TEST_F(Power, AWetReadingAmongDryOnesRestartsTheCount) {
    device_status.dtype = 3;
    rain = {101};
    for (uint32_t v : dry_passes(30, 100, 0)) rain.push_back(v);
    rain.push_back(101);
    for (uint32_t v : dry_passes(60, 100, 0)) rain.push_back(v);
    counts[11] = 100;
    start();
    run_passes(93);
    EXPECT_EQ(passes[60].rain_status, 1);  // 60 passes after the first wet one
    EXPECT_EQ(passes[90].rain_status, 1);
    EXPECT_EQ(passes[91].rain_status, 0);  // 60 dry passes after the second
}

}  // namespace
