// Platform commands whose work the focus and test-motion thread does: the
// test photo, the autofocus request and the one-key test, end to end from
// the DTU line to the stage, the camera trigger and the final reports.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "motion.h"
#include "slide.h"
#include "device_status.h"
#include "hmi.h"
#include "platform_line.h"

namespace cmds {
namespace {

class MotionCommands : public PlatformLine {
protected:
    bool with_dtu() const override { return true; }
    void SetUp() override {
        PlatformLine::SetUp();
        fit({"slide", "carriage"});
        set(R"({"plant":{"focus_noise":0,"focus_peak_y":6500,"focus_width":500}})");
        ASSERT_TRUE(call([] { slidelock(); }));
        spawn("Ctr motor", [] { Ctr_Mortor_entry(nullptr); }, 18);
        run_for_ms(200);
        mark_line();
    }
};

TEST_F(MotionCommands, TakephotoRunsTheTestPhoto) {
    deliver(R"({"cmd":"takephoto"})");
    EXPECT_EQ(device_status.photo_ws, 1);
    ASSERT_TRUE(run_until([] { return device_status.photo_ws == 0; }, 60, 10));
    EXPECT_TRUE(dtu_has("takephoto.mp3"));
    EXPECT_TRUE(dtu_has(R"({"cmd":"takephoto"})"));
    EXPECT_EQ(edges(mech::PA11, 0).size(), 2u);  // the trigger pulse
    EXPECT_EQ(level(mech::PA15), 0);
}

// The platform asks for the autofocus; the camera reports while it focuses
// and the stage ends at the sharpest place.
TEST_F(MotionCommands, AutoTakephotoFocusesAndReports) {
    set(R"({"uart2":{"focus_stream":true}})");
    deliver(R"({"cmd":"ctrl","ext":{"type":"auto_takephoto"}})");
    EXPECT_EQ(device_status.step_focus, 1);
    ASSERT_TRUE(run_until([] { return device_status.autotakepic == 0; }, 900, 100));
    auto json = sent_json();
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.front(), warn_json("send cmd success:auto_takephoto", "control"));
    EXPECT_NE(json.back().find(R"("type":"takephoto_done")"), std::string::npos);
    EXPECT_LE(std::abs(plant().axis('y') - 6500), 10);
    EXPECT_FALSE(dtu->streaming());  // the final report ends the camera's reports
}

// However large the sharpness the camera reports, the final report carries
// its whole "%f" text, which reads back as the same number.
TEST_F(MotionCommands, FinalReportCarriesTheWholeSharpness) {
    for (double value : {1e40, 1e300, -DBL_MAX}) {
        char sent[32], whole[400];
        snprintf(sent, sizeof sent, "%.17g", value);
        snprintf(whole, sizeof whole, "%f", value);
        SCOPED_TRACE(sent);
        mark_line();
        ASSERT_TRUE(deliver(R"({"cmd":"ctrl","ext":{"type":"auto_takephoto"}})").done());
        send(2, std::string(R"({"focus":)") + sent + "}");
        ASSERT_TRUE(run_until([] { return device_status.autotakepic == 0; }, 900, 100));
        auto json = sent_json();
        ASSERT_FALSE(json.empty());
        EXPECT_EQ(json.back(), warn_json(whole, "takephoto_done"));
        EXPECT_EQ(strtod(whole, nullptr), value);
    }
}

TEST_F(MotionCommands, AutotestRunsTheOneKeyTestThenTheAutofocus) {
    deliver(R"({"cmd":"autotest"})");
    ASSERT_TRUE(run_until([] { return device_status.auto_test_sw == 0; }, 30, 10));
    EXPECT_EQ(device_status.autotakepic, 1);
    ASSERT_TRUE(run_until([] { return device_status.autotakepic == 0; }, 900, 100));
    auto json = sent_json();
    ASSERT_GE(json.size(), 2u);
    EXPECT_EQ(json.front(), warn_json("translate", "done"));
    EXPECT_NE(json.back().find(R"("type":"takephoto_done")"), std::string::npos);
}

}  // namespace
}  // namespace cmds
