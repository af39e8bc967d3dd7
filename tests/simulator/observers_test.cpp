// The board's observer lists and its device models' resets: a test's own
// monitor, the control channel, the recorder and the world's models listen
// side by side, each removed by its own handle; a new world starts every
// model afresh.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control_channel.h"
#include "helpers.h"
#include "options.h"
#include "sim_board.h"
#include "sim_fixture.h"
#include "text.h"
#include "world.h"

namespace {

std::string hex(const std::string &s) { return sim::to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

class BoardObservers : public test::SimFixture {};

TEST_F(BoardObservers, TheTestsMonitorAndAControlChannelHearTheSameTraffic) {
    sim::World world(sim::kVirtualClockDefault);
    auto control = std::make_unique<sim::Control>(world);
    boot(false);
    control->handle(R"({"op":"read","line":"uart1"})");  // what the boot printed
    clear_output(1);

    std::string answer = shell("version");
    EXPECT_FALSE(answer.empty());
    simtest::Json read(control->handle(R"({"op":"read","line":"uart1"})"));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.str("hex"), hex(output(1)));

    // The channel goes with its handle; the test's monitor stays.
    control.reset();
    clear_output(1);
    EXPECT_EQ(shell("version"), answer);
}

class ObserverLists : public ::testing::Test {
protected:
    void SetUp() override { simhw::reset_world(); }
    void TearDown() override { simhw::reset_world(); }
    // A line monitor that notes "who:bytes" of every chunk.
    simhw::LineMonitor note(const char *who) {
        return [this, who](int, bool, const uint8_t *d, size_t n, simk::Micros, simk::Micros) {
            heard.push_back(std::string(who) + ":" + std::string(reinterpret_cast<const char *>(d), n));
        };
    }
    std::vector<std::string> heard;
};

TEST_F(ObserverLists, EachHandleRemovesItsOwnObserverOnly) {
    simhw::ObserverId a = simhw::add_line_monitor(note("a"));
    simhw::ObserverId b = simhw::add_line_monitor(note("b"));
    simhw::ObserverId pin = simhw::add_pin_monitor([](int, int, bool, simk::Micros) {});
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, pin);
    simhw::line_send(3, "1");
    simhw::remove_observer(a);
    simhw::line_send(3, "2");
    simhw::remove_observer(a);    // gone already: nothing happens
    simhw::remove_observer(pin);  // of another list
    simhw::ObserverId c = simhw::add_line_monitor(note("c"));
    EXPECT_NE(c, a);  // a handle is never given out again
    simhw::line_send(3, "3");
    EXPECT_EQ(heard, (std::vector<std::string>{"a:1", "b:1", "b:2", "b:3", "c:3"}));

    // A new world has nobody watching; the old handles are stale.
    simhw::reset_world();
    heard.clear();
    simhw::line_send(3, "4");
    EXPECT_TRUE(heard.empty());
    simhw::remove_observer(b);
    simhw::ObserverId d = simhw::add_line_monitor(note("d"));
    simhw::line_send(3, "5");
    EXPECT_EQ(heard, (std::vector<std::string>{"d:5"}));
    simhw::remove_observer(d);
}

TEST_F(ObserverLists, AnObserverMayAddAndRemoveObserversWhileItIsCalled) {
    std::vector<std::string> order;
    simhw::ObserverId first = 0, second = 0, added = 0;
    first = simhw::add_pin_monitor([&](int, int level, bool, simk::Micros) {
        order.push_back("first:" + std::to_string(level));
        // Itself and the one after it go; the one it adds hears the next change.
        simhw::remove_observer(first);
        simhw::remove_observer(second);
        added = simhw::add_pin_monitor(
            [&](int, int level, bool, simk::Micros) { order.push_back("added:" + std::to_string(level)); });
    });
    second = simhw::add_pin_monitor(
        [&](int, int level, bool, simk::Micros) { order.push_back("second:" + std::to_string(level)); });
    simhw::pin_drive(5, 1);
    simhw::pin_drive(5, 0);
    simhw::pin_drive(5, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"first:1", "added:0", "added:1"}));
    simhw::remove_observer(added);
}

TEST_F(ObserverLists, ResetObserversHearEveryProcessorResetInTheirOrder) {
    std::vector<std::string> heard;
    simhw::ObserverId a = simhw::add_reset_observer([&](const std::string &why) { heard.push_back("a " + why); });
    simhw::add_reset_observer([&](const std::string &why) { heard.push_back("b " + why); });
    ASSERT_TRUE(simtest::boot_to_prompt(false));
    simk::request_reset("test");
    ASSERT_TRUE(simtest::run_to_prompt());
    simhw::remove_observer(a);
    simk::request_reset("again");
    ASSERT_TRUE(simtest::run_to_prompt());
    EXPECT_EQ(heard, (std::vector<std::string>{"a test", "b test", "b again"}));
}

// What the last world's firmware left in the peripherals is gone in a new
// world, before any boot.
TEST_F(ObserverLists, ANewWorldStartsEveryDeviceModelAfresh) {
    ASSERT_TRUE(simtest::boot_to_prompt(false));
    auto *pwm = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm3"));
    ASSERT_NE(pwm, nullptr);
    ASSERT_EQ(rt_pwm_set(pwm, 4, 1000000, 500000), RT_EOK);
    ASSERT_EQ(rt_pwm_enable(pwm, 4), RT_EOK);
    rt_device_t wdt = rt_device_find("wdt");
    ASSERT_NE(wdt, nullptr);
    ASSERT_EQ(rt_device_control(wdt, RT_DEVICE_CTRL_WDT_START, nullptr), RT_EOK);
    simhw::pin_drive(20, 1);
    simhw::adc_set(4, 1234);
    ASSERT_TRUE(simhw::pwm_state(3, 4).enabled);
    ASSERT_TRUE(simhw::wdt_state().started);
    ASSERT_NE(simhw::board_regs().sysclk_hz, 0u);

    simhw::reset_world();
    simhw::PwmChannel ch = simhw::pwm_state(3, 4);
    EXPECT_FALSE(ch.enabled);
    EXPECT_EQ(ch.period_ns, 0u);
    EXPECT_FALSE(simhw::wdt_state().started);
    EXPECT_EQ(simhw::wdt_state().reload, 0u);
    EXPECT_EQ(simhw::board_regs().sysclk_hz, 0u);
    EXPECT_EQ(simhw::board_regs().vtor, 0x08000000u);
    EXPECT_EQ(simhw::adc_get(4), 0u);
    EXPECT_EQ(simhw::adc_calibrations(), 0u);
    EXPECT_EQ(simhw::pin_state(20).driven, 0);
    EXPECT_EQ(simhw::pin_state(20).mode, 0xff);
    EXPECT_TRUE(simhw::pin_history().empty());
    EXPECT_TRUE(simhw::adc_history().empty());
    EXPECT_EQ(simhw::boot_count(), 0);
}

}  // namespace
