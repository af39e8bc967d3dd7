// The plant: the board's outputs are driven directly from the test (on a quiet
// board) and the switches, positions, currents and converter counts it
// produces are checked in virtual time.
#include "plant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "board_pins.h"
#include "helpers.h"
#include "options.h"
#include "rt_device.h"
#include "world.h"

namespace {

using simtest::Json;

// Sets plant keys as JSON, drives board pins and PWM channels as firmware would, lets virtual time
// pass, and reads back switch levels, positions and converter counts. Copies of the firmware's
// conversion formulas turn counts into volts, degrees and milliamperes, so the plant's encoding is
// judged by what firmware would display. The fixture attaches the plant before booting a board
// without its application, leaving the test as the one driving the outputs. Expected times follow
// from the keys by plain arithmetic, with a millisecond of slack because pins are sampled once per
// millisecond.
constexpr simk::Micros kMs = 1000;
using namespace board_pins::port;

// The firmware's conversions, as it computes them.
int fw_supply(uint32_t raw, int offset) { return static_cast<int>(((raw * 330) >> 12) * 12 + offset); }
// Turns a divider count into a resistance and then into whole degrees by the beta formula. Count
// 2048 gives r = 10000, ratio 1 and logarithm 0, so tk = 1 / 0.003354 = 298.15 and the result is
// 25. The count must not be zero, since it is a divisor. Results outside 0 to 160 become 25, so
// that value may also mean an unusable reading.
int fw_ntc(uint32_t a) {
    int32_t r = 10000 * (4096 - static_cast<int32_t>(a)) / static_cast<int32_t>(a);
    float ratio = static_cast<float>(static_cast<double>(static_cast<float>(r)) / 10000);
    float l = std::log(ratio);
    float q = l / 3950;
    float tk = 1 / (q + 0.003354f);
    float tc = tk - 273.13f;
    int t = static_cast<int>(tc + 0.5f);
    return t >= 0 && t <= 160 ? t : 25;
}
// Scales channel 1 by the reference on channel 17, which must not be zero. With 1489 on the
// reference, 50 counts give c = 4029 and 100.7 mA. One count is worth about 2 mA, which is why the
// current checks allow 3.
double fw_current_ma(uint32_t f1, uint32_t f17) {
    int c = static_cast<int>(f1 * 1.2 / f17 * 100000);
    return c / 100.0 * 2.5;
}
// One count is 0.0008 V, or about 0.19 degrees at 0.0043 V per degree; the 0.3 tolerance in the
// tests covers one count and the cut to hundredths.
double fw_chip_c(uint32_t raw) {
    float v = static_cast<float>(raw) * 0.0008056640625f;
    return static_cast<int16_t>(((1.43 - v) / 0.0043 + 25.0) * 100.0) / 100.0;
}

class PlantTest : public ::testing::Test {
protected:
    void SetUp() override {
        simhw::reset_world();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
        // Attached before the boot, so the plant is in place when the board comes up; without it,
        // plant keys are refused.
        world->attach_plant();
        plant = &world->plant();
        ASSERT_TRUE(simtest::boot_to_prompt(false));
        // Looked up after the boot, and checked here so that the tests can use both without a test
        // for null.
        pwm3 = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm3"));
        pwm8 = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm8"));
        ASSERT_TRUE(pwm3 && pwm8);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the world goes first, then the board it was attached to.
        world.reset();
        simhw::reset_world();
    }
    static void write(int pin, int level) {
        rt_pin_mode(pin, PIN_MODE_OUTPUT);
        rt_pin_write(pin, level);
    }
    // Fractions below a microsecond are cut off, so 0.5 ms becomes 500 microseconds.
    static void run_ms(double ms) { simhw::run_until(simk::now_us() + static_cast<simk::Micros>(ms * kMs)); }
    // Runs until the pin reads level; the instant in ms from now, or -1.
    static double time_to(int pin, int level, double limit_ms) {
        // The level is looked at before any time passes, so a pin already there gives 0. After
        // that it is sampled each millisecond, so an edge is reported up to 1 ms late.
        simk::Micros t0 = simk::now_us();
        for (double ms = 0; ms <= limit_ms; ms += 1) {
            if (simhw::pin_level(pin) == level) return static_cast<double>(simk::now_us() - t0) / kMs;
            run_ms(1);
        }
        return -1;
    }
    // Period and pulse are in nanoseconds and are set before the output is switched. A failed
    // assertion leaves this helper only; the calling test carries on.
    void pwm(rt_device_pwm *dev, int ch, uint32_t period, uint32_t pulse, bool on) {
        ASSERT_EQ(rt_pwm_set(dev, ch, period, pulse), RT_EOK);
        ASSERT_EQ(on ? rt_pwm_enable(dev, ch) : rt_pwm_disable(dev, ch), RT_EOK);
    }
    void set(const std::string &changes) {
        std::string error;
        ASSERT_TRUE(simtest::world_set(*world, changes, &error)) << error;
    }
    // Returns the world's message for the caller to search; a change that is accepted marks the
    // test as failed.
    std::string refused(const std::string &changes) {
        std::string error;
        EXPECT_FALSE(simtest::world_set(*world, changes, &error));
        return error;
    }
    // Takes the counts straight from the plant, bypassing the board's converter; convert covers
    // that path.
    double measured_ma() { return fw_current_ma(plant->count(1), plant->count(17)); }
    // One low-high pulse, which moves a stepper by one step. The line should already be an output
    // resting high, so that the first call is a full pulse too.
    static void step(int line) {
        rt_pin_write(line, 0);
        rt_pin_write(line, 1);
    }

    // One conversion through the board's converter, as the firmware makes it.
    static uint32_t convert(int channel) {
        auto *adc = reinterpret_cast<rt_adc_device_t>(rt_device_find("adc1"));
        // No 12-bit conversion can give this value, so a missing converter cannot pass for a
        // reading.
        if (!adc) return 0xffffffff;
        rt_adc_enable(adc, channel);
        return rt_adc_read(adc, channel);
    }

    std::unique_ptr<sim::World> world;
    // Borrowed from world; whoever replaces the world must fetch this pointer again.
    sim::Plant *plant = nullptr;
    rt_device_pwm *pwm3 = nullptr, *pwm8 = nullptr;
};

// ---- conversions ----

TEST(PlantConversion, SupplyAndFuseCountsReadBackAsTheVoltage) {
    // Readings fall on steps of 12 above the offset. For 24 V, (2400 - 20) / 12 is 198 whole
    // steps, and 198 * 12 + 20 = 2396. 0.2 V equals the offset, so it reads 20 with no steps at
    // all. 40 V is beyond the converter: even count 4095 yields 329 steps, hence 3968.
    struct Case {
        double volts;
        int offset;
        int reads;  // 10 mV, on the firmware's 0.12 V grid
    } cases[] = {{24.0, 20, 2396}, {12.0, 20, 1196}, {14.6, 20, 1460}, {0.2, 20, 20}, {24.0, 8, 2396}, {40, 20, 3968}};
    for (const Case &c : cases) {
        uint32_t raw = sim::Plant::supply_count(c.volts, c.offset);
        EXPECT_EQ(fw_supply(raw, c.offset), c.reads) << c.volts << " V";
    }
}

TEST(PlantConversion, ThermistorCountsReadBackAsTheTemperature) {
    // A round trip through the plant's encoding and the firmware's decoding, including both ends
    // of the accepted range.
    for (int t : {0, 1, 20, 25, 50, 75, 90, 120, 142, 160}) EXPECT_EQ(fw_ntc(sim::Plant::ntc_count(t)), t) << t;
    EXPECT_EQ(fw_ntc(sim::Plant::ntc_count(-13)), 25);  // out of range: the firmware's fallback
}

TEST(PlantConversion, ChipTemperatureReadsBackWithinACount) {
    for (double t : {-10.0, 25.0, 30.0, 60.0}) EXPECT_NEAR(fw_chip_c(sim::Plant::chip_count(t)), t, 0.3) << t;
}

// ---- analog inputs ----

TEST_F(PlantTest, FixedInputsFollowTheirKeys) {
    set(R"({"plant":{"supply_v":14.6,"fuse_v":11.0,"rain":300,"chip_c":40,"light":1234}})");
    // (1460 - 20) / 12 is exactly 120 steps, so this voltage reads back without loss; likewise
    // 1100 with offset 8 is 91 steps.
    EXPECT_EQ(fw_supply(convert(0), 20), 1460);
    EXPECT_EQ(fw_supply(convert(13), 8), 1100);
    EXPECT_EQ(plant->count(11), 300u);
    EXPECT_EQ(convert(10), 1234u);
    EXPECT_NEAR(fw_chip_c(plant->count(16)), 40, 0.3);
    EXPECT_EQ(plant->count(17), 1489u);
    set(R"({"plant":{"box_c":35,"ntc2_c":12}})");
    // Channel 11 carried the rain count a moment ago. The key set last decides what the input
    // shows, and the same holds for light and ntc2_c on channel 10.
    EXPECT_EQ(fw_ntc(plant->count(11)), 35);
    EXPECT_EQ(fw_ntc(plant->count(10)), 12);
}

TEST_F(PlantTest, LightFollowsTheWorldsClock) {
    set(R"({"clock":"2026-06-01T12:00:00","plant":{"light":"auto","light_day":2800,"light_night":90}})");
    EXPECT_EQ(plant->count(10), 2800u);
    set(R"({"clock":"2026-06-01T17:59:59"})");
    EXPECT_EQ(plant->count(10), 2800u);
    // The world's clock follows virtual time, so this second brings it to 18:00:00, where night
    // begins. 05:00 below still counts as night.
    run_ms(1000);
    EXPECT_EQ(plant->count(10), 90u);
    set(R"({"clock":"2026-06-02T05:00:00"})");
    EXPECT_EQ(plant->count(10), 90u);
}

TEST_F(PlantTest, HeaterWarmsTowardsItsCeilingAndCoolsToAmbient) {
    set(R"({"plant":{"ambient_c":20,"heater_ceiling_c":90,"heater_tau_s":100}})");
    EXPECT_EQ(fw_ntc(plant->count(12)), 20);
    write(PB12, 1);
    run_ms(100000);
    // After one time constant the remaining gap has shrunk to 1/e: 90 - 70 * 0.368 = 64.25, which
    // the thermistor shows as 64. Cooling for as long again leaves 20 + 44.25 * 0.368 = 36.28.
    double expect = 90 - 70 * std::exp(-1.0);
    EXPECT_NEAR(plant->heater_c(), expect, 1e-6);
    EXPECT_EQ(fw_ntc(convert(12)), static_cast<int>(expect + 0.5));
    write(PB12, 0);
    run_ms(100000);
    EXPECT_NEAR(plant->heater_c(), 20 + (expect - 20) * std::exp(-1.0), 1e-6);
    // Thirty time constants, after which nothing measurable is left above ambient.
    run_ms(3000000);
    EXPECT_EQ(fw_ntc(plant->count(12)), 20);
}

TEST_F(PlantTest, LoadCurrentIsTheSumOfWhatIsOn) {
    set(R"({"plant":{"base_ma":100,"swing_ma":250,"vibration_ma":600,"loads_ma":{"PB12":1000}}})");
    EXPECT_NEAR(measured_ma(), 100, 3);
    // The swing motor runs when its two legs differ, so 100 + 250 = 350 is expected once PC8 is
    // low.
    write(PC7, 1);
    write(PC8, 0);
    EXPECT_NEAR(measured_ma(), 350, 3);
    write(PB12, 1);
    EXPECT_NEAR(measured_ma(), 1350, 3);
    EXPECT_NEAR(fw_current_ma(convert(1), convert(17)), 1350, 3);
    pwm(pwm3, 4, 200000, 100000, true);
    // 1350 plus 600 for vibration. Braking the swing then takes off 250, leaving 1700.
    EXPECT_NEAR(measured_ma(), 1950, 3);
    write(PC8, 1);  // both legs high: the swing bridge brakes
    EXPECT_NEAR(measured_ma(), 1700, 3);
    set(R"({"plant":{"dead":["vibration"]}})");
    // The vibration output is still on, but a dead load draws nothing: 1700 - 600 = 1100.
    EXPECT_NEAR(measured_ma(), 1100, 3);
}

// ---- mechanisms ----

TEST_F(PlantTest, HatchPositionFollowsTheRunTime) {
    set(R"({"plant":{"hatch_run_ms":10000}})");
    write(PC4, 0);
    write(PC5, 1);  // open
    run_ms(5000);
    // Five of ten seconds give 0.5; two seconds of closing take off 0.2, and with both outputs low
    // the position holds.
    EXPECT_NEAR(plant->hatch_open(true), 0.5, 1e-9);
    write(PC5, 0);
    write(PC4, 1);  // close
    run_ms(2000);
    EXPECT_NEAR(plant->hatch_open(true), 0.3, 1e-9);
    write(PC4, 0);
    run_ms(5000);
    EXPECT_NEAR(plant->hatch_open(true), 0.3, 1e-9);
    write(PB1, 0);
    write(PB0, 1);
    // Twice the full run time, to show that the position stops at 1 and does not run past it.
    run_ms(20000);
    EXPECT_DOUBLE_EQ(plant->hatch_open(false), 1.0);
}

TEST_F(PlantTest, TurntableReachesItsSwitchesAtTheirAngles) {
    set(R"({"plant":{"turntable_dps":36,"turntable_sw1_deg":100,"turntable_sw2_deg":200,)"
        R"("turntable_switch_width_deg":10,"turntable_deg":40,"fitted":["turntable"]}})");
    EXPECT_EQ(simhw::pin_level(PC13), 0);
    EXPECT_EQ(simhw::pin_level(PB9), 0);
    write(PB1, 0);
    write(PB0, 1);
    // A switch closes at its own angle and stays closed for the width after it. From 40 to 100
    // degrees at 36 per second takes 1667 ms, the 10 degrees of width 278 ms, and the way from 110
    // to 200 another 2500 ms.
    EXPECT_NEAR(time_to(PC13, 1, 5000), 60 / 36.0 * 1000, 1.0);
    EXPECT_NEAR(time_to(PC13, 0, 5000), 10 / 36.0 * 1000, 1.0);
    EXPECT_NEAR(time_to(PB9, 1, 5000), 90 / 36.0 * 1000, 1.0);
    write(PB0, 0);  // stop on switch 2
    run_ms(10000);
    EXPECT_EQ(simhw::pin_level(PB9), 1);
    // One sampling step is 0.036 degrees at this speed, well inside the tolerance.
    EXPECT_NEAR(plant->turntable_deg(), 200, 0.1);
}

TEST_F(PlantTest, TurntableMotionNeedsNoPolling) {
    set(R"({"plant":{"fitted":["turntable"],"turntable_deg":30}})");
    write(PB1, 0);
    write(PB0, 1);
    // Ten minutes of turning: the run ends at once, with only the switch
    // edges as events.
    simhw::run_until(simk::now_us() + 600000 * kMs);
    // 600 s at 36 degrees per second are 60 whole turns, so the table ends where it began, at 30
    // degrees.
    EXPECT_NEAR(plant->turntable_deg(), std::fmod(30 + 36 * 600.0, 360.0), 1e-6);
}

TEST_F(PlantTest, TapeReelPassesSwitchOneOncePerPeriod) {
    set(R"({"plant":{"reel_period_ms":20000,"reel_dwell_ms":1000,"fitted":["reel"]}})");
    pwm(pwm8, 2, 200000, 100000, true);
    // The switch is closed for the last 1000 ms of each 20000 ms period, which leaves 19000 ms
    // open.
    EXPECT_NEAR(time_to(PC13, 1, 30000), 19000, 1);
    EXPECT_NEAR(time_to(PC13, 0, 30000), 1000, 1);
    EXPECT_NEAR(time_to(PC13, 1, 30000), 19000, 1);
    pwm(pwm8, 2, 200000, 100000, false);
    run_ms(5000);
    EXPECT_EQ(simhw::pin_level(PC13), 1);  // stopped on the switch
}

TEST_F(PlantTest, BrushTravelsBetweenTheSwitchesWithItsCurrent) {
    set(R"({"plant":{"brush_travel_ms":6000,"brush_switch_fraction":0.05,"brush":0.5,"base_ma":0,)"
        R"("brush_ma":400,"brush_stall_ma":2500,"fitted":["brush"],"loads_ma":{}}})");
    pwm(pwm8, 3, 200000, 150000, true);  // towards switch 2
    EXPECT_NEAR(measured_ma(), 400, 3);
    // Switch 2 closes at 1 - 0.05 = 0.95, and (0.95 - 0.5) * 6000 = 2700 ms. A further 300 ms
    // reach the end stop, where the stall current takes over.
    EXPECT_NEAR(time_to(PB9, 1, 10000), 2700, 1);
    run_ms(300);
    EXPECT_NEAR(measured_ma(), 2500, 3);  // against the end
    // One direction is switched off before the other comes on, so the two are not driven together.
    pwm(pwm8, 3, 200000, 150000, false);
    pwm(pwm8, 2, 200000, 150000, true);  // back towards switch 1
    EXPECT_NEAR(time_to(PB9, 0, 10000), 300, 1);
    // From 0.95 down to 0.05 is 0.9 of the travel, or 5400 ms.
    EXPECT_NEAR(time_to(PC13, 1, 10000), 5400, 1);
    pwm(pwm8, 2, 200000, 150000, false);
    EXPECT_NEAR(measured_ma(), 0, 3);
}

TEST_F(PlantTest, TranslationStepperRunsToItsLimit) {
    set(R"({"plant":{"translation_travel_steps":20000,"translation_steps":10000,"fitted":["translation"]}})");
    EXPECT_EQ(simhw::pin_level(PB5), 0);
    write(PB14, 1);
    write(PB15, 1);
    // A period of 1000000 ns is one step per millisecond, so the 10000 steps left to the limit
    // take 10000 ms.
    pwm(pwm3, 1, 1000000, 500000, true);  // 1000 steps per second
    EXPECT_NEAR(time_to(PB5, 1, 20000), 10000, 1);
    // Reversing the direction line frees the switch with the first step back; the whole travel to
    // the opposite switch follows.
    write(PB15, 0);
    EXPECT_NEAR(time_to(PB5, 0, 20000), 1, 1);
    EXPECT_NEAR(time_to(PB8, 1, 30000), 20000, 1);
    write(PB14, 0);  // disabled: no motion
    double at = plant->translation_steps();
    run_ms(1000);
    EXPECT_EQ(plant->translation_steps(), at);
}

// Ties an axis to the pin that selects it and the pin on which its origin switch appears.
struct AxisCase {
    char axis;
    int select;
    int origin;
};

class SlideAxis : public PlantTest, public ::testing::WithParamInterface<AxisCase> {};

TEST_P(SlideAxis, StepsOnTheSelectedAxisAndFindsTheOrigin) {
    const AxisCase &c = GetParam();
    set(R"({"plant":{"fitted":["slide"],"x":500,"y":500,"z":500,"x_max":1000,"y_max":1000,"z_max":1000}})");
    write(PB14, 1);
    // Drives all three select lines, so that exactly one axis is chosen whatever their earlier
    // levels were.
    for (int sel : {PC9, PB10, PB2}) write(sel, sel == c.select);
    // Both step lines rest high before any pulse; a line held low would block steps on the other.
    write(PC6, 1);
    write(PB15, 1);
    for (int k = 0; k < 100; ++k) step(PB15);  // towards the origin
    EXPECT_EQ(plant->axis(c.axis), 400);
    for (char other : {'x', 'y', 'z'}) {
        if (other != c.axis) {
            EXPECT_EQ(plant->axis(other), 500);
        }
    }
    for (int k = 0; k < 30; ++k) step(PC6);  // away
    EXPECT_EQ(plant->axis(c.axis), 430);
    EXPECT_EQ(simhw::pin_level(c.origin), 0);
    // From 430, these 429 steps stop at position 1, where the switch is still open. The next step
    // reaches 0 and closes it, and one more must not go below 0.
    for (int k = 0; k < 429; ++k) step(PB15);
    EXPECT_EQ(simhw::pin_level(c.origin), 0);
    step(PB15);
    EXPECT_EQ(simhw::pin_level(c.origin), 1);
    step(PB15);
    EXPECT_EQ(plant->axis(c.axis), 0);
    // More steps than the travel has, so the axis must stop at x_max, y_max or z_max and not at
    // 1200.
    for (int k = 0; k < 1200; ++k) step(PC6);
    EXPECT_EQ(plant->axis(c.axis), 1000);  // the travel limit
    EXPECT_EQ(simhw::pin_level(c.origin), 0);
}

INSTANTIATE_TEST_SUITE_P(Axes, SlideAxis,
                         ::testing::Values(AxisCase{'x', PC9, PB9}, AxisCase{'y', PB10, PB8},
                                           AxisCase{'z', PB2, PC13}));

TEST_F(PlantTest, NoStepsWithoutEnableOrWithBothLinesPulsing) {
    set(R"({"plant":{"fitted":["slide"],"x":500}})");
    write(PC9, 1);
    write(PB14, 0);
    write(PC6, 1);
    write(PB15, 1);
    // Held back by the low enable line alone, as both step lines are high.
    step(PB15);
    EXPECT_EQ(plant->axis('x'), 500);
    // Now the enable is on, but the other step line is low during the pulse, which must block the
    // step as well.
    write(PC6, 0);
    write(PB14, 1);
    step(PB15);
    EXPECT_EQ(plant->axis('x'), 500);
}

TEST_F(PlantTest, FocusHasOnePeakAndRepeatableNoise) {
    set(R"({"plant":{"focus_peak_y":4000,"focus_width":600,"focus_max":1000,"focus_floor":50,"focus_noise":0}})");
    EXPECT_DOUBLE_EQ(plant->focus_at(4000), 1000);
    // With the noise at zero the curve must rise strictly to 4000 and fall strictly beyond it;
    // prev carries the peak value into the second loop.
    double prev = plant->focus_at(0);
    for (int y = 100; y <= 4000; y += 100) {
        EXPECT_GT(plant->focus_at(y), prev) << y;
        prev = plant->focus_at(y);
    }
    for (int y = 4100; y <= 9000; y += 100) {
        EXPECT_LT(plant->focus_at(y), prev) << y;
        prev = plant->focus_at(y);
    }
    set(R"({"plant":{"focus_noise":5,"focus_seed":7}})");
    double a = plant->focus_at(3900);
    // A bell curve above the floor: 100 away with width 600 gives (1/6)^2 / 2 = 0.5 / 36, so about
    // 986.9, give or take the noise of 5.
    EXPECT_NEAR(a, 1000 * 0 + 50 + 950 * std::exp(-0.5 / 36), 5);
    // The noise depends on position and seed, not on how often it is asked for.
    EXPECT_EQ(plant->focus_at(3900), a);
    set(R"({"plant":{"focus_seed":8}})");
    EXPECT_NE(plant->focus_at(3900), a);
    set(R"({"plant":{"y":3900}})");
    EXPECT_EQ(plant->focus_now(), plant->focus_at(3900));
}

TEST_F(PlantTest, TheSameScenarioGivesTheSameEdges) {
    auto scenario = [this] {
        simhw::reset_world();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
        world->attach_plant();
        // The old pointer belonged to the world just replaced.
        plant = &world->plant();
        EXPECT_TRUE(simtest::boot_to_prompt(false));
        set(R"({"plant":{"turntable_dps":17.3}})");
        simk::Micros t0 = simk::now_us();
        write(PB1, 0);
        write(PB0, 1);
        run_ms(60000);
        std::vector<std::pair<simk::Micros, int>> edges;
        // Keeps the changes the board did not drive itself, and packs pin and level into one
        // number. Times are relative to t0, so the length of the boot does not enter the
        // comparison.
        for (const simhw::PinChange &c : simhw::pin_history())
            if (!c.output && c.t >= t0 && (c.pin == PC13 || c.pin == PB9))
                edges.emplace_back(c.t - t0, c.pin * 2 + c.level);
        return edges;
    };
    auto first = scenario();
    // 60 s at 17.3 degrees per second is 1038 degrees, nearly three turns; two full turns alone
    // give two edges on each of two switches, eight in all.
    EXPECT_GE(first.size(), 8u);
    EXPECT_EQ(scenario(), first);
}

TEST_F(PlantTest, AProcessorResetStopsTheMotors) {
    set(R"({"plant":{"fitted":["turntable","reel"]}})");
    write(PB1, 0);
    write(PB0, 1);
    pwm(pwm8, 2, 200000, 100000, true);
    run_ms(1000);
    int boots = simhw::boot_count();
    simk::request_reset("test");
    // Carries out the requested reset and leaves ample time for the new boot. The positions are
    // sampled after it, so movement before the reset does not count.
    run_ms(60000);
    ASSERT_EQ(simhw::boot_count(), boots + 1);
    double angle = plant->turntable_deg(), reel = plant->reel_run_ms();
    run_ms(10000);
    EXPECT_EQ(plant->turntable_deg(), angle);
    EXPECT_EQ(plant->reel_run_ms(), reel);
}

// ---- faults ----

TEST_F(PlantTest, SwitchesStuckOpenOrClosed) {
    set(R"({"plant":{"fitted":["turntable"],"turntable_deg":30,"switches":{"PC13":"closed","PB9":"open"}}})");
    // The table stands away from the switches, so this level comes from the fault and not from the
    // angle.
    EXPECT_EQ(simhw::pin_level(PC13), 1);
    set(R"({"plant":{"turntable_deg":15}})");  // on both switches
    EXPECT_EQ(simhw::pin_level(PB9), 0);
    set(R"({"plant":{"switches":{"PB9":"ok"}}})");
    // Clearing the fault shows the true state at once, without the table having to move.
    EXPECT_EQ(simhw::pin_level(PB9), 1);
}

TEST_F(PlantTest, StuckMechanismsDoNotMove) {
    set(R"({"plant":{"fitted":["turntable","slide"],"stuck":["turntable","x"],"turntable_deg":30,"x":100}})");
    write(PB1, 0);
    write(PB0, 1);
    run_ms(5000);
    EXPECT_DOUBLE_EQ(plant->turntable_deg(), 30);
    // A jammed motor still loads the supply, so firmware watching the current alone would not
    // notice that nothing turns.
    EXPECT_GT(measured_ma(), 300);  // the motor still draws
    write(PB14, 1);
    write(PC9, 1);
    write(PC6, 1);
    write(PB15, 1);
    step(PB15);
    EXPECT_EQ(plant->axis('x'), 100);
}

// ---- world keys ----

TEST_F(PlantTest, KeysAreCheckedAndDescribed) {
    // The message must name the full dotted key, so that whoever wrote the change can find the
    // culprit.
    EXPECT_NE(refused(R"({"plant":{"nonsense":1}})").find("plant.nonsense"), std::string::npos);
    EXPECT_NE(refused(R"({"plant":{"supply_v":"x"}})").find("plant.supply_v"), std::string::npos);
    EXPECT_NE(refused(R"({"plant":{"switches":{"PA1":"open"}}})").find("plant.switches"), std::string::npos);
    EXPECT_NE(refused(R"({"plant":{"dead":["rocket"]}})").find("rocket"), std::string::npos);
    // All or nothing.
    refused(R"({"plant":{"supply_v":13,"rain":-1}})");
    // Puts cJSON's allocations on the host heap for this scope, so it stands before the first
    // cJSON call.
    sim::HostJson scope;
    cJSON *out = cJSON_CreateObject();
    world->describe(out);
    char *text = cJSON_PrintUnformatted(out);
    Json j(text);
    // The parser copies what it needs, so j stays usable after the text and the tree are freed.
    cJSON_free(text);
    cJSON_Delete(out);
    // Still the default, although the refused change above held a valid 13 for this key: one bad
    // value discards the whole change.
    EXPECT_EQ(j.num("plant.supply_v"), 24);
    EXPECT_EQ(j.str("plant.light"), "auto");
    EXPECT_EQ(j.str("plant.switches.PC13"), "ok");
    EXPECT_EQ(j.num("plant.state.y"), 3000);
    // describe's "state" may be given back.
    set(R"({"plant":{"state":{"y":1}}})");
}

// A world made without attach_plant refuses plant keys with an error instead of ignoring them.
TEST(PlantWorld, PlantKeysNeedAnAttachedPlant) {
    simhw::reset_world();
    sim::World world(sim::kVirtualClockDefault);
    std::string error;
    EXPECT_FALSE(simtest::world_set(world, R"({"plant":{"rain":1}})", &error));
    EXPECT_EQ(error, "plant is not attached");
}

}  // namespace
