// The screen model: the variables it keeps from the controller's commands
// (terminators split anywhere, bad input), its polls in virtual time, its
// world keys and the control-channel request.
#include "screen_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.h"
#include "options.h"
#include "sim_board.h"
#include "world.h"

namespace {

using simtest::Json;

constexpr simk::Micros kMs = 1000;
// Three 0xFF bytes end a command on this line; fewer than three in a row are ordinary data.
const std::string kEnd = "\xff\xff\xff";

class ScreenModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        simhw::reset_world();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
        world->set_model(4, sim::peer_model(4));
        world->attach_model(4);
        // The world owns the model; this pointer is good only until TearDown resets the world.
        screen = static_cast<sim::ScreenModel *>(world->model(4));
        tap = simhw::add_line_monitor(
            [this](int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0, simk::Micros) {
                if (line == 4 && !from_fw) {
                    events.emplace_back(reinterpret_cast<const char *>(d), n);
                    times.push_back(t0);
                }
            });
    }
    void TearDown() override {
        // The monitor's callback holds this fixture, so it is removed before the world and the
        // fixture go away.
        simhw::remove_observer(tap);
        world.reset();
        simhw::reset_world();
    }
    void feed(const std::string &bytes) {
        screen->from_firmware(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    // The marker tells a variable that was never written from one holding an empty text.
    std::string value(const std::string &name) {
        const std::string *v = screen->value(name);
        return v ? *v : "<none>";
    }
    bool set(const std::string &changes, std::string *error) { return simtest::world_set(*world, changes, error); }

    std::unique_ptr<sim::World> world;
    sim::ScreenModel *screen = nullptr;
    simhw::ObserverId tap = 0;
    std::vector<std::string> events;
    std::vector<simk::Micros> times;
};

TEST_F(ScreenModelTest, KeepsEveryVariableWithTerminatorsSplitAcrossChunks) {
    // Seven commands give five variables: envHum is written twice and the last value wins, and
    // "play" has no '=' and is kept as an instruction. The result text shows that the split is at
    // the first '=' and that inner backslashes stay as they came.
    std::string all = "menu.rtc.txt=\"2026-06-01 08:00:00\"" + kEnd + "workSta.envHum.val=55" + kEnd + "thsp=12" +
                      kEnd + "menu.cpu_temp.txt=\"41.250\xe2\x84\x83\"" + kEnd + "play 1,4,0" + kEnd +
                      "sysTest.result.txt=\"a=b \\\"q\\\"\"" + kEnd + "workSta.envHum.val=56" + kEnd;
    // Every way of cutting the stream in two gives the same variables.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        // Cuts at 0 and at the full size are included, so an empty chunk must do no harm. Each cut
        // gets a new model, because the counters checked below add up over a model's life.
        SCOPED_TRACE(cut);
        sim::ScreenModel s;
        s.from_firmware(reinterpret_cast<const uint8_t *>(all.data()), cut);
        s.from_firmware(reinterpret_cast<const uint8_t *>(all.data()) + cut, all.size() - cut);
        ASSERT_EQ(s.variables().size(), 5u);
        EXPECT_EQ(*s.value("menu.rtc.txt"), "2026-06-01 08:00:00");
        EXPECT_EQ(*s.value("workSta.envHum.val"), "56");
        EXPECT_EQ(*s.value("thsp"), "12");
        EXPECT_EQ(*s.value("menu.cpu_temp.txt"), "41.250\xe2\x84\x83");
        EXPECT_EQ(*s.value("sysTest.result.txt"), "a=b \\\"q\\\"");
        EXPECT_EQ(s.instructions(), std::deque<std::string>{"play 1,4,0"});
        EXPECT_EQ(s.commands(), 7u);
        EXPECT_EQ(s.rejected(), 0u);
        EXPECT_EQ(s.pending(), 0u);
    }
    // Byte by byte as well.
    for (char c : all) feed(std::string(1, c));
    EXPECT_EQ(value("workSta.envHum.val"), "56");
    EXPECT_EQ(screen->commands(), 7u);
}

TEST_F(ScreenModelTest, UnterminatedCommandsWaitAndBadOnesAreRefused) {
    feed("menu.a.val=1");
    EXPECT_EQ(value("menu.a.val"), "<none>");  // no terminator yet
    // The 12 bytes of "menu.a.val=1" are held until the terminator is complete; two of its three
    // bytes are not enough.
    EXPECT_EQ(screen->pending(), 12u);
    feed("\xff\xff");
    EXPECT_EQ(value("menu.a.val"), "<none>");
    feed("\xff");
    EXPECT_EQ(value("menu.a.val"), "1");
    feed(kEnd);  // an empty command changes nothing
    EXPECT_EQ(screen->variables().size(), 1u);
    // Refused are a missing name, an empty part beside a dot, and a space or control byte in the
    // name, as well as text without '=' that is no instruction either. In the last one, two 0xFF
    // bytes followed by a dot do not end the command, so they end up inside the name. Each counts
    // as exactly one refusal.
    for (const char *bad : {"=5", ".a=1", "a.=1", "a b=1", "a\x01=1", "12345", "\x01\x02\x03", "a\xff\xff.b=2"}) {
        uint64_t before = screen->rejected();
        feed(std::string(bad) + kEnd);
        EXPECT_EQ(screen->rejected(), before + 1) << bad;
    }
    EXPECT_EQ(screen->variables().size(), 1u);
    // Log text in front of a command (the console moved onto this line).
    feed("\x1b[32m[I/hmi] 2026-06-01 08:00:00 hello\x1b[0m\nmenu.b.val=2" + kEnd);
    EXPECT_EQ(value("menu.b.val"), "2");
}

// Input without end must not grow the model: the waiting bytes, the variables and the instructions
// each have a limit. The junk comes from a fixed seed, so each run feeds the same 1048576 bytes.
TEST_F(ScreenModelTest, AHugeBurstStaysBounded) {
    std::string junk;
    uint32_t x = 99;
    for (int i = 0; i < 1 << 20; ++i) {
        x = x * 1103515245u + 12345u;
        char c = static_cast<char>(x >> 24);
        junk.push_back(c == '\xff' || c == '\n' || c == '\r' ? 'x' : c);  // no terminator, no line end
    }
    feed(junk);
    EXPECT_LE(screen->pending(), sim::ScreenModel::kMaxCommand);
    feed(kEnd);
    EXPECT_EQ(screen->rejected(), 1u);  // too long: refused whole
    EXPECT_EQ(screen->variables().size(), 0u);
    std::string many;
    // 6000 names and 400 instructions are more than the model keeps. Of the instructions the
    // newest survive, as "page 399" at the back shows.
    for (int i = 0; i < 6000; ++i) many += "p.o" + std::to_string(i) + ".val=" + std::to_string(i) + kEnd;
    for (int i = 0; i < 400; ++i) many += "page " + std::to_string(i) + kEnd;
    feed(many);
    EXPECT_EQ(screen->variables().size(), sim::ScreenModel::kMaxVariables);
    EXPECT_EQ(screen->instructions().size(), sim::ScreenModel::kMaxInstructions);
    EXPECT_EQ(screen->instructions().back(), "page 399");
    feed("p.o0.val=7" + kEnd);  // known names still change
    EXPECT_EQ(value("p.o0.val"), "7");
    // Long console text without terminators, then a command after its line end.
    uint64_t rejected = screen->rejected();
    std::string log;
    while (log.size() < 3 * sim::ScreenModel::kMaxCommand) log += "\x1b[0m[D/hmi] 2026-06-01 08:00:00 recv\x1b[0m\n";
    feed(log + "p.o1.val=9" + kEnd);
    EXPECT_EQ(value("p.o1.val"), "9");
    EXPECT_EQ(screen->rejected(), rejected);
    // The same in pieces of any size, and with the line end on the last byte
    // a full command holds: the command after it is whole.
    std::string edge = std::string(sim::ScreenModel::kMaxCommand - 1, 'x') + "\n";
    for (const std::string &text : {log, edge}) {
        // The last size exceeds the whole input, since the command and its terminator add only 13
        // bytes to the text; everything then arrives in one call.
        for (size_t piece : {size_t{1}, size_t{37}, sim::ScreenModel::kMaxCommand, text.size() + 20}) {
            SCOPED_TRACE(piece);
            sim::ScreenModel s;
            std::string all = text + "p.o2.val=3" + kEnd;
            for (size_t at = 0; at < all.size(); at += piece)
                s.from_firmware(reinterpret_cast<const uint8_t *>(all.data()) + at, std::min(piece, all.size() - at));
            ASSERT_TRUE(s.value("p.o2.val"));
            EXPECT_EQ(*s.value("p.o2.val"), "3");
            EXPECT_EQ(s.rejected(), 0u);
            EXPECT_EQ(s.pending(), 0u);
        }
    }
}

// A changed period counts from the moment of the change, and 0 stops that poll. After the change
// at 3500 ms, 400 ms gives polls at 3900 and 4300, the next being past 4500; after the change at
// 4500 ms, 250 ms gives 4750 and 5000.
TEST_F(ScreenModelTest, PollsAtItsPeriod) {
    simk::run_until(3500 * kMs);
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i], "getFullData");
        EXPECT_EQ(times[i], (i + 1) * 1000 * kMs);
    }
    std::string error;
    ASSERT_TRUE(set(R"({"uart4":{"poll_ms":0,"clock_poll_ms":400}})", &error)) << error;
    simk::run_until(4500 * kMs);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], "getClockData");
    EXPECT_EQ(times[3], 3900 * kMs);
    EXPECT_EQ(times[4], 4300 * kMs);
    ASSERT_TRUE(set(R"({"uart4":{"poll_ms":250,"clock_poll_ms":0}})", &error)) << error;
    simk::run_until(5000 * kMs);
    // The poll due at exactly 5000 ms is included: run_until also runs what falls on its end.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[5], "getFullData");
    EXPECT_EQ(times[5], 4750 * kMs);
    EXPECT_EQ(times[6], 5000 * kMs);
    EXPECT_EQ(screen->polls_sent(), 7u);
}

TEST_F(ScreenModelTest, WorldKeysAreChecked) {
    // A negative number, a fraction, a number given as text, and one millisecond more than the
    // 86400000 of a day.
    for (const char *bad : {R"({"uart4":{"poll_ms":-1}})", R"({"uart4":{"poll_ms":2.5}})",
                            R"({"uart4":{"clock_poll_ms":"1"}})", R"({"uart4":{"poll_ms":86400001}})"}) {
        std::string error;
        EXPECT_FALSE(set(bad, &error)) << bad;
        EXPECT_NE(error.find("must be a whole number of milliseconds"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(set(R"({"uart4":{"mode":"echo"}})", &error));
    EXPECT_EQ(error, "unknown key 'uart4.mode'");
    // The refused changes have left both periods at their starting values; the clock poll is off
    // by default.
    EXPECT_EQ(screen->poll_ms(), sim::ScreenModel::kDefaultPollMs);
    EXPECT_EQ(screen->clock_poll_ms(), 0u);
}

TEST_F(ScreenModelTest, ControlChannelShowsTheVariables) {
    feed("menu.va_csq.val=24" + kEnd + "menu.csq_value.txt=\"24\"" + kEnd + "menu.t.txt=\"-\"" + kEnd +
         "play 1,4,0" + kEnd);
    Json a(*world->answer(R"({"op":"screen"})"));
    ASSERT_TRUE(a.ok());
    const cJSON *vars = a.at("variables");
    ASSERT_TRUE(vars);
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(vars, "menu.va_csq.val");
    ASSERT_TRUE(cJSON_IsNumber(n));
    EXPECT_EQ(n->valuedouble, 24);
    // Written as text, a number still reads as one: the screen keeps no type.
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(vars, "menu.csq_value.txt")));
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(vars, "menu.t.txt")->valuestring, "-");
    EXPECT_EQ(cJSON_GetArraySize(a.at("instructions")), 1);
    // Three assignments and one instruction: the count covers both.
    EXPECT_EQ(a.num("commands"), 4);
    Json one(*world->answer(R"({"op":"screen","name":"menu.t.txt"})"));
    EXPECT_EQ(one.str("value"), "-");
    // Asking for a variable that was never written is no error and gives null; a name that is not
    // a string is refused.
    Json none(*world->answer(R"({"op":"screen","name":"menu.x.val"})"));
    EXPECT_TRUE(cJSON_IsNull(none.at("value")));
    Json bad(*world->answer(R"({"op":"screen","name":3})"));
    EXPECT_FALSE(bad.ok());
}

// Quotes are removed only as a pair around the value, and an empty value is still an assignment.
// Without '=' there is nothing to split, and the function returns false.
TEST(ScreenAssignment, SplitsNameAndValue) {
    std::string name, value;
    ASSERT_TRUE(sim::parse_screen_assignment("a.b.txt=\"x=y\"", &name, &value));
    EXPECT_EQ(name, "a.b.txt");
    EXPECT_EQ(value, "x=y");
    ASSERT_TRUE(sim::parse_screen_assignment("rtc0=", &name, &value));
    EXPECT_EQ(value, "");
    ASSERT_TRUE(sim::parse_screen_assignment("t.txt=\"", &name, &value));
    EXPECT_EQ(value, "\"");  // a lone quote is the value itself
    EXPECT_FALSE(sim::parse_screen_assignment("play 1,4,0", &name, &value));
}

}  // namespace
