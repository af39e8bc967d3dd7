// The simulator's screen on uart4 in front of the screen thread: its polls
// fill its variables, and the operator's touches (direct or through the
// control channel) act on the controller.
#include <gtest/gtest.h>

#include <memory>

#include "device_status.h"
#include "easyflash.h"
#include "hmi.h"
#include "options.h"
#include "screen_model.h"
#include "sim_fixture.h"
#include "world.h"

namespace {

class ScreenPeer : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
        world->set_model(4, sim::peer_model(4));
        world->attach_model(4);
        screen = static_cast<sim::ScreenModel *>(world->model(4));
        boot(false);
        ASSERT_TRUE(call([] {
            easyflash_init();
            Hmi_Fresh();
        }));
        device_status.dtype = 7;
        device_status.version_type = 7;
    }
    void TearDown() override {
        // The world goes before the base fixture is torn down; screen points into it and must not
        // be used afterwards.
        world.reset();
        SimFixture::TearDown();
    }
    std::string value(const std::string &name) const {
        const std::string *v = screen->value(name);
        return v ? *v : "<none>";
    }
    std::unique_ptr<sim::World> world;
    sim::ScreenModel *screen = nullptr;
};

TEST_F(ScreenPeer, PollsFillTheScreensVariables) {
    device_status.passWord = 2468;
    device_status.heatvalue = 27;
    run_for(3.5);
    EXPECT_GE(screen->polls_sent(), 3u);
    EXPECT_EQ(value("sysSet.jheat.val"), "27");
    EXPECT_EQ(value("inputPasswd.pwdData.txt"), "2468");
    // Only the date is compared, because the time of day moves on during the run.
    EXPECT_EQ(value("menu.rtc.txt").substr(0, 10), "2018-01-01");
    EXPECT_EQ(screen->rejected(), 0u);
    // The expected count falls by one per poll from 10, so three polls leave 7.
    EXPECT_EQ(device_status.refresh_num, static_cast<uint8_t>(10 - screen->polls_sent()));
}

TEST_F(ScreenPeer, OperatorTouchesActOnTheController) {
    screen->press("putTest.switchLamp=1");
    run_for(0.2);
    EXPECT_EQ(value("sysTest.switchLamp.val"), "1");
    EXPECT_EQ(simhw::pin_state(41).out, 1);  // PC9

    std::optional<std::string> a = world->answer(R"({"op":"screen","press":"saveUploadSet=45"})");
    ASSERT_TRUE(a);
    // The count is the length of the pressed text: 13 characters of name, the equals sign and two
    // digits.
    EXPECT_EQ(*a, R"({"ok":true,"bytes":16})");
    run_for(0.2);
    EXPECT_EQ(device_status.dattim, 45);
    // back() on an empty list is undefined, hence the fatal check first.
    ASSERT_FALSE(screen->instructions().empty());
    EXPECT_EQ(screen->instructions().back(), "play 1,4,0");
}

TEST_F(ScreenPeer, PressRequestIsChecked) {
    for (const char *bad : {R"({"op":"screen","press":""})", R"({"op":"screen","press":5})"}) {
        std::optional<std::string> a = world->answer(bad);
        ASSERT_TRUE(a) << bad;
        EXPECT_NE(a->find("\"ok\":false"), std::string::npos) << *a;
    }
    // The JSON is well formed, so the 513-character length is what must get it refused.
    std::optional<std::string> a = world->answer(R"({"op":"screen","press":")" + std::string(513, 'a') + "\"}");
    ASSERT_TRUE(a);
    EXPECT_NE(a->find("\"ok\":false"), std::string::npos);
}

}  // namespace
