// A day of the window-powered instrument, end to end: the whole firmware with
// the DTU (network, clock, camera) and the plant, windows 9-10 and 14-16.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "device_status.h"
#include "machine.h"

namespace mech {
namespace {

constexpr int64_t kHour = 3600;

class WindowDay : public Machine {
protected:
    bool whole_firmware() const override { return true; }
    void SetUp() override {
        Machine::SetUp();
        fit({"carriage", "slide"});
        set(R"({"plant":{"focus_noise":0,"focus_peak_y":6600}})");
        ASSERT_TRUE(window_powered_boot());
        ASSERT_EQ(device_status.dtype, 7);
        Device_Status_typedef &d = device_status;
        d.collecting_sh1 = 9;
        d.collecting_eh1 = 10;
        d.collecting_sh2 = 14;
        d.collecting_eh2 = 16;
        d.collecting_sh3 = d.collecting_eh3 = 0;
    }
    // Seconds of the world's day at virtual time t.
    double clock_h(simk::Micros t) const {
        return static_cast<double>(((world->true_time(t) % 86400) + 86400) % 86400) / 3600.0;
    }
};

TEST_F(WindowDay, RouterInTheWindowsThenTheEndOfDayAutofocusOnce) {
    int64_t start = world->true_time(simk::now_us());
    // On to 08:00 of the next day.
    int64_t until = (start / 86400 + 1) * 86400 + 8 * kHour;
    run_for(static_cast<double>(until - start));

    // The router: on through each window, off between.
    auto router = edges(PA8, 0);
    std::vector<std::pair<double, int>> seen;
    for (auto [t, lv] : router) seen.emplace_back(clock_h(t), lv);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].second, 1);
    EXPECT_NEAR(seen[0].first, 9.0, 0.01);
    EXPECT_NEAR(seen[1].first, 10.0, 0.01);
    EXPECT_NEAR(seen[2].first, 14.0, 0.01);
    EXPECT_NEAR(seen[3].first, 16.0, 0.01);

    // After the last window: translation run, X/Z homing, the autofocus
    // request and its result, once.
    auto w = warnings();
    std::vector<std::string> types;
    for (const Warn &x : w)
        if (x.type != "device_stm32") types.push_back(x.status + "/" + x.type);
    ASSERT_EQ(types.size(), 3u) << ::testing::PrintToString(types);
    EXPECT_EQ(types[0], "translate/done");
    EXPECT_EQ(types[1], "start/autofocus");
    const Warn &done = w.back();
    EXPECT_EQ(done.type, "takephoto_done");
    char *end = nullptr;
    double reported = strtod(done.status.c_str(), &end);
    EXPECT_EQ(*end, '\0');
    EXPECT_NEAR(clock_h(w[w.size() - 2].t), 16.0, 0.05);
    EXPECT_EQ(plant().axis('x'), 0);
    EXPECT_EQ(plant().axis('z'), 0);
    EXPECT_LE(std::abs(plant().axis('y') - 6600), 10);
    EXPECT_NEAR(reported, plant().focus_now(), 1e-3);
    EXPECT_EQ(device_status.autotakepic, 0);
    EXPECT_FALSE(dtu->streaming());

    // The DTU's daily power cycle at 07:19:50: off for ten seconds, once.
    auto power = edges(PB13, 0);
    int offs = 0;
    for (size_t i = 0; i + 1 < power.size(); ++i)
        if (power[i].second == 0 && power[i + 1].second == 1) {
            ++offs;
            // The controller's clock, set from the DTU at boot, may be a second
            // behind the world's.
            EXPECT_NEAR(clock_h(power[i].first), 7 + 19.0 / 60 + 50.0 / 3600, 2.0 / 3600);
            EXPECT_NEAR(static_cast<double>(power[i + 1].first - power[i].first) / 1e6, 10.0, 0.2);
        }
    EXPECT_EQ(offs, 1);
}

}  // namespace
}  // namespace mech
