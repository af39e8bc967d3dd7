// Platform commands through the DTU line: the switches and requests of the
// independent words, the exclusive words with their replies and waits, the
// slide-stage request carried out by the stage thread, the platform switch,
// the restart, the power state, the environment values and hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "actuators.h"
#include "board_pins.h"
#include "device_status.h"
#include "platform_line.h"
#include "rt_device.h"

namespace cmds {
namespace {

using mech::PA15;
using mech::PB11;
using mech::PB13;
using mech::PB2;
using mech::PA8;

// The word goes into the JSON text unescaped, so it must hold no quote or backslash. Several words
// separated by spaces make one message: cmd("ledon windon") gives {"cmd":"ledon windon"}.
std::string cmd(const std::string &word) { return R"({"cmd":")" + word + R"("})"; }
// ext is pasted in as raw JSON, so a text value has to bring its own quotes: R"("turn_left")"
// gives "ext":"turn_left". This lets the tests send a number, an array or a bare text where an
// object is expected.
std::string cmd(const std::string &word, const std::string &ext) {
    return R"({"cmd":")" + word + R"(","ext":)" + ext + "}";
}

// Common fixture for the command tests: the simulated board of PlatformLine with the slide stage
// fitted and its step lines at rest. Tests that need another mechanism, such as the carriage or
// the turntable, fit it themselves before sending their command.
class Commands : public PlatformLine {
protected:
    // The base set-up has to come first, because fitting the stage and running pin calls through
    // call() both work on the board it prepares. ASSERT_TRUE stops the set-up if the pin calls do
    // not complete, since the step counts expected later would then be off.
    void SetUp() override {
        PlatformLine::SetUp();
        fit({"slide"});
        // Both step lines idle high, as after the first move: the stage
        // thread does not raise the line it steps on before its first
        // pulse, so from power-up the first step of each line is lost.
        ASSERT_TRUE(call([] {
            rt_pin_mode(board_pins::kSlideStepA, PIN_MODE_OUTPUT);
            rt_pin_mode(board_pins::kSlideStepB, PIN_MODE_OUTPUT);
            rt_pin_write(board_pins::kSlideStepA, PIN_HIGH);
            rt_pin_write(board_pins::kSlideStepB, PIN_HIGH);
        }));
    }
};

// ---- independent words ----

TEST_F(Commands, SwitchesAndTheSelfTestRequestAreSetWithoutReply) {
    // One row checks one pin, so a message with two words takes two rows. The word member may hold
    // several words.
    struct Case {
        const char *word;
        int pin, level;
    };
    // The order of the rows matters. Each "off" row follows its "on" row, so the level really has
    // to change, and both outputs are low again before "ledon windon". A high level on PB11 and
    // PA8 after that can come only from the combined message.
    const Case cases[] = {
        {"ledon", PB11, 1},  {"ledoff", PB11, 0},       {"windon", PA8, 1},
        {"windoff", PA8, 0}, {"ledon windon", PB11, 1}, {"ledon windon", PA8, 1},
    };
    // The rows share one board and run in sequence, so a level left by one row is the starting
    // point of the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        Held h = deliver(cmd(c.word));
        ASSERT_TRUE(h.done());
        EXPECT_LT(h.seconds(), 0.1);
        EXPECT_EQ(level(c.pin), c.level);
    }
    // The last row switched PA8 on, and the status field has to agree with the pin.
    EXPECT_EQ(device_status.cold_status, 1);
    // Checked as 0 first, so that the 1 below is known to come from the autotest command.
    EXPECT_EQ(device_status.auto_test_sw, 0);
    ASSERT_TRUE(deliver(cmd("autotest")).done());
    EXPECT_EQ(device_status.auto_test_sw, 1);  // for the focus and test-motion thread
    EXPECT_TRUE(sent_json().empty());
}

// Unlike a slide request, which returns within 0.1 s, this command does its motion before the
// receive thread is released. PB2 has to be low again by then.
TEST_F(Commands, TranslateRunsTheTranslationInTheReceiveThread) {
    fit({"carriage"});
    Held h = deliver(cmd("translate"));
    ASSERT_TRUE(h.done());
    EXPECT_GT(h.seconds(), 1.0);  // the run holds the thread up to its end
    EXPECT_EQ(level(PB2), 0);
}

// One message carries three words and a single ext, which belongs to "slide". The fan output and
// the power state are already checked when the receive thread is released, while the slide move
// still has to be waited for.
TEST_F(Commands, IndependentWordsAllActThenTheExclusiveTest) {
    const int x0 = static_cast<int>(plant().axis('x'));
    Held h = deliver(cmd("windon slide poweroff", R"({"movx":"b200"})"));
    ASSERT_TRUE(h.done());
    EXPECT_EQ(level(PA8), 1);
    EXPECT_EQ(device_status.ds, 0);
    EXPECT_EQ(stored_u8("ds"), 0);
    // Both conditions are needed: en_slide returns to 0 when the move ends, but the report goes
    // out about a second later. Waiting for en_slide alone could compare an empty list of
    // warnings.
    ASSERT_TRUE(run_until([&] { return slide_para.en_slide == 0 && !warnings().empty(); }, 30));
    EXPECT_EQ(plant().axis('x'), x0 - 100);
    EXPECT_EQ(warnings(), (std::vector<mech::Warn>{{"movx", "takephoto_done", 0}}));
}

// ---- slide stage ----

struct SlideCase {
    // Shown by PrintTo in place of the row's contents, to tell which row failed.
    const char *name;
    const char *ext;
    // Matters for a request without a direction letter, which keeps the current direction: "x40"
    // moves +20 from direction 0 and -20 from direction 1. With a letter the request sets it, "b"
    // to 1 and "f" to 0.
    uint8_t xdir0;                 // direction before the request
    // Signed and half the number in the request, with an odd remainder dropped: "b200" gives -100,
    // "b201f" also -100 and "b9999" -4999. Not used for an axis whose home flag below is set.
    int dx, dy, dz;                // moves of the axes (steps)
    // x and z share one flag because a home request for either brings both to 0; y is homed
    // separately.
    bool home_xz, home_y;          // axes brought to their origin
    // Empty for homing, for y moves and for refused requests. With several axes in one request it
    // names the axis that was carried out last, so "x_then_z" expects movz and no movx.
    std::vector<mech::Warn> done;  // what the stage thread reports
};
// googletest finds this overload through the parameter's namespace and uses it to print the row,
// so it has to stay in the same namespace as the struct. The other case structs below follow the
// same pattern.
void PrintTo(const SlideCase &c, std::ostream *os) { *os << c.name; }

class SlideCases : public Commands, public ::testing::WithParamInterface<SlideCase> {};

TEST_P(SlideCases, StageThreadCarriesOutTheRequest) {
    const SlideCase &c = GetParam();
    // Set before the request is sent, since the handler may either overwrite it or rely on it.
    slide_para.xdir = c.xdir0;
    // Moves are checked against the positions read here, so a row does not depend on where the
    // plant starts. Homed axes are compared with 0 instead.
    const int64_t x0 = plant().axis('x'), y0 = plant().axis('y'), z0 = plant().axis('z');
    Held h = deliver(cmd("slide", c.ext));
    ASSERT_TRUE(h.done());
    EXPECT_LT(h.seconds(), 0.1);  // the receive thread does not wait for the stage
    // Gives the stage thread time to act on the request before its end is awaited. For a refused
    // request the wait below can be met at once; a real move has 120 s to finish.
    run_for(0.2);
    ASSERT_TRUE(run_until([] { return slide_para.en_slide == 0; }, 120));
    run_for(1.5);  // the report follows a second after the move
    EXPECT_EQ(plant().axis('x'), c.home_xz ? 0 : x0 + c.dx);
    EXPECT_EQ(plant().axis('z'), c.home_xz ? 0 : z0 + c.dz);
    EXPECT_EQ(plant().axis('y'), c.home_y ? 0 : y0 + c.dy);
    // The whole list is compared, so an extra or late report fails too. That is why the 1.5 s
    // above are also run for rows that expect no report.
    EXPECT_EQ(warnings(), c.done);
}

// The plant counts direction 1 towards the origin.
INSTANTIATE_TEST_SUITE_P(
    Table, SlideCases,
    ::testing::Values(
        SlideCase{"x_back", R"({"movx":"b200"})", 0, -100, 0, 0, false, false, {{"movx", "takephoto_done", 0}}},
        SlideCase{"x_forward", R"({"movx":"f200"})", 1, 100, 0, 0, false, false, {{"movx", "takephoto_done", 0}}},
        SlideCase{"b_wins", R"({"movx":"b201f"})", 0, -100, 0, 0, false, false, {{"movx", "takephoto_done", 0}}},
        SlideCase{"no_letter_keeps_0", R"({"movx":"x40"})", 0, 20, 0, 0, false, false, {{"movx", "takephoto_done", 0}}},
        SlideCase{
            "no_letter_keeps_1", R"({"movx":"x40"})", 1, -20, 0, 0, false, false, {{"movx", "takephoto_done", 0}}},
        SlideCase{"four_digits", R"({"movx":"b9999"})", 0, -4999, 0, 0, false, false, {{"movx", "takephoto_done", 0}}},
        SlideCase{"x_home", R"({"movx":"o"})", 0, 0, 0, 0, true, false, {}},
        SlideCase{"z_back", R"({"movz":"b400"})", 0, 0, 0, -200, false, false, {{"movz", "takephoto_done", 0}}},
        SlideCase{"z_home", R"({"movz":"0"})", 0, 0, 0, 0, true, false, {}},
        SlideCase{"y_forward", R"({"movy":"f100"})", 0, 0, 50, 0, false, false, {}},
        SlideCase{"y_home", R"({"movy":"h"})", 0, 0, 0, 0, false, true, {}},
        // Several axes: each is written, the last code is the one carried out.
        SlideCase{"x_then_z",
                  R"({"movx":"b200","movz":"f200"})",
                  0,
                  0,
                  0,
                  100,
                  false,
                  false,
                  {{"movz", "takephoto_done", 0}}},
        SlideCase{"y_then_x_home", R"({"movx":"o","movy":"f100"})", 0, 0, 50, 0, false, false, {}},
        // More digits than a distance may carry, a number, an empty text: no move.
        SlideCase{"five_digits", R"({"movx":"b12345"})", 0, 0, 0, 0, false, false, {}},
        SlideCase{"number", R"({"movx":200,"movz":["b2"]})", 0, 0, 0, 0, false, false, {}},
        SlideCase{"empty", R"({"movx":""})", 0, 0, 0, 0, false, false, {}},
        SlideCase{"ext_not_an_object", R"("b200")", 0, 0, 0, 0, false, false, {}},
        SlideCase{"refused_x_then_z",
                  R"({"movx":"b12345","movz":"b20"})",
                  0,
                  0,
                  0,
                  -10,
                  false,
                  false,
                  {{"movz", "takephoto_done", 0}}}));

// Checks what the handler writes, not just the resulting motion. The x values are filled in from
// "b200" although z, the later axis, is the one that moves: direction 1, distance 200 / 2 = 100.
TEST_F(Commands, SlideRequestWritesDirectionDistanceAndSpeed) {
    ASSERT_TRUE(deliver(cmd("slide", R"({"movx":"b200","movz":"f200","speed":3})")).done());
    EXPECT_EQ(slide_para.xdir, 1);
    EXPECT_EQ(slide_para.xdis, 100);
    EXPECT_EQ(slide_para.pulse_period, 3);
    EXPECT_TRUE(logged("MOVX:4"));
    EXPECT_TRUE(logged("MOVZ:4"));
    EXPECT_TRUE(logged("设置滑台速度:3"));
    EXPECT_TRUE(console_has("步进x:100\n"));
    EXPECT_TRUE(console_has("步进z:100\n"));
    // The stage has to be at rest before the next request, because one that arrives during a move
    // is dropped, and the speed checks below would then fail for the wrong reason.
    ASSERT_TRUE(run_until([] { return slide_para.en_slide == 0; }, 30));

    // Speed as a text changes nothing but is still logged; the low 8 bits of a number.
    ASSERT_TRUE(deliver(cmd("slide", R"({"speed":"9"})")).done());
    // Still the 3 of the first request: the text "9" is not converted to a number.
    EXPECT_EQ(slide_para.pulse_period, 3);
    ASSERT_TRUE(deliver(cmd("slide", R"({"speed":258})")).done());
    // 258 is 0x102, and its low byte is 2.
    EXPECT_EQ(slide_para.pulse_period, 2);
    EXPECT_TRUE(logged("设置滑台速度:2"));
    // A request that carries just a speed starts no move.
    EXPECT_EQ(slide_para.en_slide, 0);
}

// Uses "b2000", a move of 1000 steps, so that the stage is still busy when the second request
// arrives 1.5 s after en_slide was seen at 1.
TEST_F(Commands, RequestWhileTheStageMovesIsRefusedAndTheMoveCompletes) {
    const int64_t x0 = plant().axis('x'), z0 = plant().axis('z');
    ASSERT_TRUE(deliver(cmd("slide", R"({"movx":"b2000"})")).done());
    ASSERT_TRUE(run_until([] { return slide_para.en_slide == 1; }, 1));
    run_for(1.5);  // the stage is moving
    ASSERT_TRUE(deliver(cmd("slide", R"({"movz":"b200"})")).done());
    EXPECT_TRUE(logged("slide busy (1), request dropped"));
    // The z distance is still 0, so the request was dropped before any of its values were written;
    // writing them first could disturb the running move.
    EXPECT_EQ(slide_para.zdis, 0);
    ASSERT_TRUE(run_until([] { return slide_para.en_slide == 0; }, 30));
    // The refused request neither shortens the x move, 2000 / 2 = 1000 steps, nor gets carried out
    // afterwards on z.
    EXPECT_EQ(plant().axis('x'), x0 - 1000);
    EXPECT_EQ(plant().axis('z'), z0);
}

// ---- exclusive words: replies and waits ----

struct ReplyCase {
    const char *name;
    std::string message;
    // Holds just the "warn" messages. Other traffic, such as a camera command or the reset
    // trailer, is looked for in check.
    std::vector<std::string> replies;  // JSON sent on the line, in order
    // In seconds, and compared only when the row expects a reply. Time spent before the reply,
    // such as the 3 s of vibration, is not part of it.
    double wait_s;                     // from the last reply out to the thread's release
    // Runs after SetUp and before the message is sent, to put the device into the state the row
    // needs. It may be nullptr, as may check; the test looks before calling, because calling an
    // empty std::function throws.
    std::function<void(PlatformLine &)> arrange;
    // Runs once the receive thread is released and the replies have been compared. The fixture is
    // passed in because these lambdas are not members of it and reach the pins, the store and the
    // output through this reference.
    std::function<void(PlatformLine &)> check;
};
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class Replies : public Commands, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, ReplyOnTheLineThenTheWait) {
    const ReplyCase &c = GetParam();
    if (c.arrange) c.arrange(*this);
    Held h = deliver(c.message);
    ASSERT_TRUE(h.done());
    // rfind with position 0 is a "starts with" test. Keeping just the warn messages lets a row
    // state its replies without listing whatever else the command sends on the line.
    std::vector<std::string> warns;
    for (const std::string &j : sent_json())
        if (j.rfind(R"({"cmd":"warn")", 0) == 0) warns.push_back(j);
    EXPECT_EQ(warns, c.replies);
    // Without a reply there is no moment to measure from, and back() on an empty vector is
    // undefined. The 0 in the wait column of such rows is therefore not checked.
    if (!c.replies.empty()) {
        double out = sent_at(c.replies.back());
        EXPECT_NEAR(h.end - out, c.wait_s, 0.05);
    }
    if (c.check) c.check(*this);
}

// A sample record for the clock query. Its UTF-8 text takes 100 bytes, so with the terminator it
// fits the 128-byte field it is copied into. It has no quote or backslash, so it can stand in the
// JSON reply unchanged.
const std::string kRecord = "平台操作:修改工作时间：开始-20,结束-5,模式-1(0-光控,1-时控)-2024-06-15 12:00:00";

// Columns are name, message, replies, wait, arrange and check. The stored-record queries hold the
// thread for 1 s after their reply, and the control commands for 0, 2 or 10 s. The last three rows
// send a "ctrl" that names no usable type, and must give no warning reply and still release the
// thread.
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    ::testing::Values(
        ReplyCase{"takephoto",
                  cmd("takephoto"),
                  {warn_json("takephoto", "control")},
                  2.0,
                  nullptr,
                  [](PlatformLine &) { EXPECT_EQ(device_status.photo_ws, 1); }},
        ReplyCase{"query_clock",
                  cmd("json_w_clock"),
                  {warn_json(kRecord, "主动查询")},
                  1.0,
                  [](PlatformLine &) { strcpy(device_status.json_w_clock, kRecord.c_str()); },
                  [](PlatformLine &t) { EXPECT_TRUE(t.console_has("查询时间配置!\n")); }},
        // The reset record is answered; nothing is reset.
        ReplyCase{"query_reset",
                  cmd("json_w_reset"),
                  {warn_json("reset by screen", "主动查询")},
                  1.0,
                  [](PlatformLine &) {
                      // ds is set to 0 because a real reset brings it to 1, as the "reset" row
                      // shows. If it is still 0 afterwards, the query has only read the record.
                      strcpy(device_status.json_w_reset, "reset by screen");
                      device_status.ds = 0;
                      device_status.dattim = 45;
                  },
                  [](PlatformLine &t) {
                      EXPECT_TRUE(t.console_has("查询重置配置!\n"));
                      EXPECT_EQ(device_status.ds, 0);
                      EXPECT_EQ(device_status.dattim, 45);
                      // The reset command sends this text on the line, so its absence is a second
                      // sign that no reset ran.
                      EXPECT_FALSE(t.dtu_has("reset.mp3"));
                  }},
        ReplyCase{"query_platform",
                  cmd("json_w_platform"),
                  {warn_json("", "主动查询")},
                  1.0,
                  nullptr,
                  [](PlatformLine &t) { EXPECT_TRUE(t.console_has("查询平台配置!\n")); }},
        // A record that fills its field to the last byte is answered whole.
        ReplyCase{
            "query_full_record",
            cmd("json_w_platform"),
            {warn_json(std::string(128, 'r'), "主动查询")},
            1.0,
            [](PlatformLine &) { memset(device_status.json_w_platform, 'r', sizeof device_status.json_w_platform); },
            nullptr},
        // Vibration for 30 x 100 ms in the door-and-heating cycle, then the reply.
        ReplyCase{"shake",
                  cmd("shake"),
                  {warn_json("shake", "control")},
                  2.0,
                  [](PlatformLine &) {
                      device_status.dtype = 3;
                      device_status.shake_ws = 1;
                  },
                  [](PlatformLine &t) {
                      // The whole history of the pin is returned, and earlier edges may be in it,
                      // so just the last two are used. The size check has to come first, since
                      // e.size() - 2 would wrap round on a shorter list.
                      auto e = t.edges(PB2);
                      ASSERT_GE(e.size(), 2u);
                      const auto on = e[e.size() - 2], off = e.back();
                      EXPECT_EQ(on.second, 1);
                      // With the last two edges known to be a rise and then a fall, their distance
                      // is the length of the vibration. Times are in microseconds, hence the
                      // division by 1e6.
                      EXPECT_EQ(off.second, 0);
                      // 30 x 100 ms and a current reading after each.
                      EXPECT_NEAR(static_cast<double>(off.first - on.first) / 1e6, 3.0, 0.2);
                      // The reply has to go out as the vibration ends: its sending time minus that
                      // of the falling edge is at most 0.05 s either way.
                      EXPECT_NEAR(t.sent_at(warn_json("shake", "control")) - static_cast<double>(off.first) / 1e6, 0,
                                  0.05);
                  }},
        ReplyCase{"mvs_photo",
                  cmd("mvs_photo"),
                  {warn_json("mvs_takephoto", "control")},
                  2.0,
                  nullptr,
                  [](PlatformLine &t) {
                      // The camera request goes out on the same line, but it is no warn message,
                      // so the reply list of the row does not cover it.
                      EXPECT_TRUE(t.dtu_has(R"({"cmd":"takephoto"})"));
                      // The command waits 60 s between the camera request and its reply. The 2 s
                      // of the wait column come on top of that.
                      EXPECT_NEAR(
                          t.sent_at(warn_json("mvs_takephoto", "control")) - t.sent_at(R"({"cmd":"takephoto"})"), 60,
                          0.1);
                      EXPECT_EQ(t.level(PA15), 0);
                  }},
        ReplyCase{"ctrl_auto_takephoto",
                  cmd("ctrl", R"({"type":"auto_takephoto"})"),
                  {warn_json("send cmd success:auto_takephoto", "control")},
                  0.0,
                  nullptr,
                  [](PlatformLine &) {
                      // The reply confirms only that the request was accepted; the work itself is
                      // requested through these two fields.
                      EXPECT_EQ(device_status.autotakepic, 1);
                      EXPECT_EQ(device_status.step_focus, 1);
                  }},
        ReplyCase{"ctrl_takephoto",
                  cmd("ctrl", R"({"type":"takephoto"})"),
                  {warn_json("takephoto", "control")},
                  2.0,
                  nullptr,
                  [](PlatformLine &t) {
                      EXPECT_TRUE(t.dtu_has(R"({"cmd":"takephoto"})"));
                      EXPECT_EQ(device_status.photo_ws, 0);  // the photo sequence here, not the test photo
                  }},
        // The reply goes first, then the turntable runs to position 2.
        ReplyCase{"ctrl_turn",
                  cmd("ctrl", R"({"type":"turn"})"),
                  {warn_json("send cmd success:turn_zp", "control")},
                  10.0,
                  [](PlatformLine &t) { t.fit({"turntable"}); },
                  [](PlatformLine &t) { EXPECT_NEAR(t.plant().turntable_deg(), 30.2, 0.4); }},
        // The reset reply carries "reset": the reset trailer follows it.
        ReplyCase{"reset",
                  cmd("reset"),
                  {warn_json("sysrem will reset", "control")},
                  2.0,
                  [](PlatformLine &) {
                      // Values that differ from those expected after the reset: ds goes from 0 to
                      // 1 and collecting_sh1 from 3 to a stored 9. Without them the checks could
                      // pass on values that were there before.
                      device_status.dtype = 7;
                      device_status.ds = 0;
                      device_status.collecting_sh1 = 3;
                  },
                  [](PlatformLine &t) {
                      // The explicit length of 4 keeps the zero bytes; built from the bare
                      // literal, the string would end after its first byte. The 13 in the next
                      // check is the same: 9 characters of text and 4 bytes of trailer.
                      EXPECT_TRUE(t.dtu_has(warn_json("sysrem will reset", "control") + std::string("\x07\0\0\0", 4)));
                      EXPECT_TRUE(t.dtu_has(std::string("reset.mp3\x07\0\0\0", 13)));
                      EXPECT_EQ(device_status.ds, 1);
                      // Memory and store are checked separately, because the value has to survive
                      // a restart as well.
                      EXPECT_EQ(t.stored_u8("ds"), 1);
                      EXPECT_EQ(t.stored_u8("collecting_sh1"), 9);
                      EXPECT_EQ(t.stored_u8("jheat"), 25);
                  }},
        ReplyCase{"unknown_ctrl_type", cmd("ctrl", R"({"type":"open_door"})"), {}, 0, nullptr, nullptr},
        ReplyCase{"ctrl_type_not_text", cmd("ctrl", R"({"type":["turn"]})"), {}, 0, nullptr, nullptr},
        ReplyCase{"ctrl_ext_text", cmd("ctrl", R"("turn")"), {}, 0, nullptr, nullptr}));

TEST_F(Commands, DtuPowerCycleHoldsTheThreadFiveSeconds) {
    // The supply has to be on first, otherwise switching it off would leave no falling edge to
    // find.
    ASSERT_TRUE(call([] { ctr_RTU_DTU(1); }));  // on, as start-up leaves it
    // Taken after switching on, so that this rising edge is not counted among the two below.
    const simk::Micros from = simk::now_us();
    Held h = deliver(cmd("ctrl", R"({"type":"rtu_off_on"})"));
    ASSERT_TRUE(h.done());
    EXPECT_TRUE(logged("DTU 12V Power down"));
    auto e = edges(PB13, from);
    // Exactly one fall and one rise. ASSERT, because both entries are read next.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].second, 0);
    EXPECT_EQ(e[1].second, 1);
    EXPECT_NEAR(static_cast<double>(e[1].first - e[0].first) / 1e6, 5.0, 0.01);
    // The receive thread itself waits out the off time, so no other command is handled meanwhile.
    EXPECT_NEAR(h.seconds(), 5.0, 0.1);
    EXPECT_TRUE(sent_json().empty());
}

// The report takes two steps: "read" only asks the DTU for its data and sets hmi_fresh to 2, and
// the synchronisation that comes back sends the report and returns hmi_fresh to 0.
TEST_F(Commands, ReadAsksTheDtuAndArmsTheReportOfTheNextSync) {
    Held h = deliver(cmd("read"));
    ASSERT_TRUE(h.done());
    // The whole list is compared, so this also shows that no report has gone out yet.
    EXPECT_EQ(sent_json(), std::vector<std::string>{R"({"uart":"getinfo"})"});
    EXPECT_TRUE(console_has("{\"uart\":\"getinfo\"}\n"));
    EXPECT_EQ(device_status.hmi_fresh, 2);
    EXPECT_EQ(device_status.refresh_num, 15);
    // The synchronisation that answers sends the report.
    ASSERT_TRUE(deliver(R"({"cmd":"synchronization","ext":{"net":"0"}})").done());
    EXPECT_EQ(reports(), 1u);
    EXPECT_EQ(device_status.hmi_fresh, 0);
}

TEST_F(Commands, PowerStateIsStoredAndReported) {
    // Off comes first, so that "poweron" has a real change to make whatever the state at start-up.
    for (int ds : {0, 1}) {
        SCOPED_TRACE(ds);
        // Reports add up over the loop, so each pass looks for one more than before.
        size_t before = reports();
        ASSERT_TRUE(deliver(cmd(ds ? "poweron" : "poweroff")).done());
        EXPECT_EQ(device_status.ds, ds);
        // The store holds the raw byte, not a digit. For 0 this is a string of length 1 with a
        // zero byte, which is different from an empty string, the result of a missing key.
        EXPECT_EQ(stored("ds"), std::string(1, static_cast<char>(ds)));
        ASSERT_EQ(reports(), before + 1);
        // In the report the same value is text, "ds":"0" or "ds":"1".
        EXPECT_NE(sent_json().back().find("\"ds\":\"" + std::to_string(ds) + "\""), std::string::npos);
    }
}

// Of the values tried, only the text "turn_left" sets run_sta to 5. An unknown text, an object, a
// number and a missing ext each leave a warning in the log instead.
TEST_F(Commands, ColourTurnSetsTheRunState) {
    device_status.run_sta = 0;
    ASSERT_TRUE(deliver(cmd("color", R"("turn_left")")).done());
    EXPECT_EQ(device_status.run_sta, 5);
    for (const char *ext : {R"("red")", R"({"type":"turn"})", "5"}) {
        // Set again before each message, so that a change by any one of them shows up.
        device_status.run_sta = 1;
        ASSERT_TRUE(deliver(cmd("color", ext)).done());
        EXPECT_EQ(device_status.run_sta, 1) << ext;
    }
    ASSERT_TRUE(deliver(cmd("color")).done());
    size_t warned = 0;
    for (const auto &l : log_lines())
        if (l.rfind("\x1b[33m[W/dtu] ", 0) == 0 && l.find("Unknow cmd value!") != std::string::npos) ++warned;
    // Three from the loop and one from the message without ext; "turn_left" adds none.
    EXPECT_EQ(warned, 4u);
    EXPECT_TRUE(sent_json().empty());
}

// ---- platform switch ----

struct SwitchCase {
    const char *name;
    // The requested text, which may hold more than the address: in "siqing_offline" the address
    // stands between a prefix and a path and is still recognised.
    std::string type;
    // "0" is the online state, in which the record is also sent; with "1" it is just stored.
    const char *net;
    // The bare address that has to be stored and passed on, not the text as requested.
    const char *target;  // nullptr: ignored
    std::string record;
};
void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

class PlatformSwitch : public Commands, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(PlatformSwitch, AddressRecordAndMessages) {
    const SwitchCase &c = GetParam();
    strcpy(device_status.net, c.net);
    // The record ends with this time, so it is fixed here to make the expected text predictable.
    strcpy(device_status.stamp, "2024-06-15 12:00:00");
    // A marker that is no valid address: an ignored request has to leave it in place.
    strcpy(device_status.mqttcfg1, "old");
    const std::string platform_before = stored("platform");
    Held h = deliver(cmd("platform", R"({"type":")" + c.type + R"("})"));
    ASSERT_TRUE(h.done());
    if (!c.target) {
        EXPECT_STREQ(device_status.mqttcfg1, "old");
        EXPECT_EQ(stored("platform"), platform_before);
        // Not a single byte may go out on the DTU line, which is stricter than finding no JSON.
        EXPECT_TRUE(output(2).empty());
        // The checks below build a string from c.target and must not be reached with a null
        // pointer.
        return;
    }
    EXPECT_STREQ(device_status.mqttcfg1, c.target);
    std::string field(c.target);
    // The store holds the field at its full 64 bytes, so the expected text is padded with zeros.
    // Remains of a longer earlier address behind the new one would fail the comparison. The record
    // below is treated the same way at 128 bytes.
    field.resize(64, '\0');
    EXPECT_EQ(stored("platform"), field);
    EXPECT_STREQ(device_status.json_w_platform, c.record.c_str());
    std::string record = c.record;
    record.resize(128, '\0');
    EXPECT_EQ(stored("json_w_platform"), record);

    const std::string select = std::string(R"({"cmd":"platform","ext":{"type":")") + c.target + R"("}})";
    std::vector<std::string> expected{select};
    // The selection message goes out in either case; only the record depends on being online.
    if (strcmp(c.net, "0") == 0) expected.push_back(warn_json(c.record, "切换平台"));
    EXPECT_EQ(sent_json(), expected);
    // 1 s after the selection the record; 1 s later the save confirmation.
    EXPECT_EQ(sent_texts(), std::vector<std::string>{"save"});
    // Two waits of 1 s each. The total is the same offline, where no record is sent after the
    // first.
    EXPECT_NEAR(h.end - sent_at(select), 2.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlatformSwitch,
    ::testing::Values(SwitchCase{"bigdata_online", PLATFORM_ADDR_BIGDATA, "0", PLATFORM_ADDR_BIGDATA,
                                 "平台操作:切换平台>大数据,操作时间:2024-06-15 12:00:00"},
                      SwitchCase{"siqing_offline", std::string("mqtt://") + PLATFORM_ADDR_SIQING + "/x", "1",
                                 PLATFORM_ADDR_SIQING, "平台操作:切换平台>四情,操作时间:2024-06-15 12:00:00"},
                      SwitchCase{"siqing_online", PLATFORM_ADDR_SIQING, "0", PLATFORM_ADDR_SIQING,
                                 "平台操作:切换平台>四情,操作时间:2024-06-15 12:00:00"},
                      SwitchCase{"unknown", "other.example:1883", "0", nullptr, ""},
                      SwitchCase{"empty", "", "0", nullptr, ""}));

// A type that is a number, an ext that is a text or an array, and an object without type: each
// must release the thread and put nothing on the line.
TEST_F(Commands, PlatformWithoutATextTypeIsIgnored) {
    for (const char *ext : {R"({"type":5})", R"("x")", R"({})", "[1]"}) {
        ASSERT_TRUE(deliver(cmd("platform", ext)).done()) << ext;
    }
    EXPECT_TRUE(output(2).empty());
}

// ---- restart ----

TEST_F(Commands, RebootPrintsTheReplySendsItTwoSecondsLaterAndRestarts) {
    // Only puts the command on the line. The test then follows the console and the list of resets
    // itself, because this command ends in a restart instead of an ordinary return.
    const std::string reply = warn_json("sysrem will restart", "control");
    send(2, cmd("reboot"));
    ASSERT_TRUE(run_until([&] { return console_has(reply + "\n"); }, 5));
    // Taken as soon as the line appears on the console, since the 2 s before sending are measured
    // from here.
    const double printed = now_s();
    ASSERT_TRUE(run_until([&] { return !resets.empty(); }, 10));
    EXPECT_NEAR(sent_at(reply) - printed, 2.0, 0.05);
    // The restart follows within 0.05 s of the reply, so there is no further wait after sending.
    EXPECT_NEAR(now_s() - sent_at(reply), 0, 0.05);
}

// ---- environment values ----

struct EnvCase {
    const char *name;
    std::string ext;
    // Goes into sensor_485_sta. With 0 the platform's values may be used; with 100 the probe is
    // answering and both are refused, even if they are in range.
    uint8_t probe;
    const char *humidity, *tempture;  // the fields afterwards
    // Success prints the value read as a whole number, so "20.5" gives 20 and "00000000025" gives
    // 25; failure prints the text as received.
    std::vector<std::string> prints;  // console lines, in order
    // False also for a value accepted but equal to the present one: the "unchanged" row prints
    // success without a save line and leaves the store as it was.
    bool hum_stored, tem_stored;
};
void PrintTo(const EnvCase &c, std::ostream *os) { *os << c.name; }

class Environment : public Commands, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(Environment, ValuesAreJudgedStoredAndPrinted) {
    const EnvCase &c = GetParam();
    // Set in memory only. The stored values may differ from 50 and 20, which is why they are read
    // separately below and used as the expectation where nothing is to be saved.
    strcpy(device_status.humidity, "50");
    strcpy(device_status.tempture, "20");
    device_status.sensor_485_sta = c.probe;
    const std::string h0 = stored("env_h"), t0 = stored("env_t");
    // Skips the lines printed before the message, so that start-up output cannot get into the
    // comparison.
    size_t from = console_lines().size();
    ASSERT_TRUE(deliver(cmd("sensor", c.ext)).done());
    EXPECT_STREQ(device_status.humidity, c.humidity);
    EXPECT_STREQ(device_status.tempture, c.tempture);
    std::vector<std::string> prints;
    auto lines = console_lines();
    // Keeps the lines that mention humidity or temperature, in their order, and leaves out other
    // console output.
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find("湿度") != std::string::npos || lines[i].find("温度") != std::string::npos)
            prints.push_back(lines[i]);
    EXPECT_EQ(prints, c.prints);
    // Both fields are stored at their full 12 bytes, so the expected text is padded with zeros to
    // that width.
    auto field = [](const char *s) {
        std::string f(s);
        f.resize(12, '\0');
        return f;
    };
    EXPECT_EQ(stored("env_h"), c.hum_stored ? field(c.humidity) : h0);
    EXPECT_EQ(stored("env_t"), c.tem_stored ? field(c.tempture) : t0);
}

// The rows probe the limits: humidity 31 and 100 are taken, 30 and -1 refused; temperature -49 and
// 0 are taken, -50 and 101 refused. The two are judged separately, so one may be stored while the
// other fails. In "too_long" the 12 characters leave no room for a terminator in the 12-byte
// field, while 11 characters fit and are kept with their zeros. Unless both values are present as
// text, neither is judged and nothing is printed.
INSTANTIATE_TEST_SUITE_P(
    Table, Environment,
    ::testing::Values(EnvCase{"both_taken",
                              R"({"new_hum":"31","new_tem":"-49"})",
                              0,
                              "31",
                              "-49",
                              {"保存湿度成功:31", "设置湿度成功:31", "保存温度成功:-49", "设置温度成功:-49"},
                              true,
                              true},
                      EnvCase{"hum_30_tem_minus_50",
                              R"({"new_hum":"30","new_tem":"-50"})",
                              0,
                              "50",
                              "20",
                              {"设置湿度失败:30!!!", "设置温度失败:-50!!!"},
                              false,
                              false},
                      EnvCase{"upper_ends",
                              R"({"new_hum":"100","new_tem":"101"})",
                              0,
                              "100",
                              "20",
                              {"保存湿度成功:100", "设置湿度成功:100", "设置温度失败:101!!!"},
                              true,
                              false},
                      EnvCase{"below_zero_humidity",
                              R"({"new_hum":"-1","new_tem":"0"})",
                              0,
                              "50",
                              "0",
                              {"设置湿度失败:-1!!!", "保存温度成功:0", "设置温度成功:0"},
                              false,
                              true},
                      EnvCase{"probe_answers",
                              R"({"new_hum":"31","new_tem":"10"})",
                              100,
                              "50",
                              "20",
                              {"设置湿度失败:31!!!", "设置温度失败:10!!!"},
                              false,
                              false},
                      EnvCase{"unchanged",
                              R"({"new_hum":"50","new_tem":"20.5"})",
                              0,
                              "50",
                              "20",
                              {"设置湿度成功:50", "设置温度成功:20"},
                              false,
                              false},
                      EnvCase{"empty",
                              R"({"new_hum":"","new_tem":""})",
                              0,
                              "50",
                              "20",
                              {"设置湿度失败:!!!", "设置温度失败:!!!"},
                              false,
                              false},
                      // Longer than the field: refused rather than cut to another value.
                      EnvCase{"too_long",
                              R"({"new_hum":"000000000045","new_tem":"00000000025"})",
                              0,
                              "50",
                              "00000000025",
                              {"设置湿度失败:000000000045!!!", "保存温度成功:25", "设置温度成功:25"},
                              false,
                              true},
                      EnvCase{"one_missing", R"({"new_hum":"31"})", 0, "50", "20", {}, false, false},
                      EnvCase{"numbers", R"({"new_hum":31,"new_tem":10})", 0, "50", "20", {}, false, false},
                      EnvCase{"ext_text", R"("31")", 0, "50", "20", {}, false, false}));

}  // namespace
}  // namespace cmds
