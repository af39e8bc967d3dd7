// Nothing the peers send is lost: the operator's touches and the platform's
// commands at uneven instants, through the control channel, against the whole
// firmware with the screen polling and the DTU answering as they do by
// default. Wherever the serial driver's ring stands and however busy the
// receiving threads are, every touch and every command takes effect.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board_pins.h"
#include "control_channel.h"
#include "helpers.h"
#include "options.h"
#include "sim_board.h"

namespace {

using simtest::Json;

using board_pins::kFillLight;
using board_pins::kLamp1;

std::string json_text(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

class WholeMessages : public ::testing::Test {
protected:
    void SetUp() override {
        simhw::reset_world();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
        // The default world: the peers' models and the plant.
        for (int line = 1; line <= simhw::kLines; ++line) world->set_model(line, sim::peer_model(line));
        world->attach_plant();
        world->attach_sht30();
        for (int line : {2, 4, 5}) world->attach_model(line);
        control = std::make_unique<sim::Control>(*world);
        ASSERT_TRUE(simtest::boot_to_prompt(true));
        run_ms(20000);  // start-up: the DTU's network, the announcement, the self-check
        acknowledged();
    }
    void TearDown() override {
        control.reset();
        simhw::reset_world();
    }
    // As the control channel serves a client: the world's models answer
    // their own requests, the channel the rest.
    std::string ask(const std::string &request) {
        std::optional<std::string> own = world->answer(request);
        std::string a = own ? *own : control->handle(request);
        EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << request << " -> " << a;
        return a;
    }
    void run_ms(int ms) { ask(R"({"op":"run","ms":)" + std::to_string(ms) + "}"); }
    void press(const std::string &event) { ask(R"({"op":"screen","press":")" + json_text(event) + "\"}"); }
    void platform(const std::string &message) {
        ask(R"({"op":"send","line":"uart2","text":")" + json_text(message) + "\"}");
    }
    // The levels an output took since the instant, in order.
    static std::vector<int> levels_since(int pin, simk::Micros since) {
        std::vector<int> out;
        for (const auto &c : simhw::pin_history())
            if (c.pin == pin && c.output && c.t >= since) out.push_back(c.level);
        return out;
    }
    // A "save" reached the DTU since the last call.
    bool acknowledged() {
        Json r(ask(R"({"op":"dtu","from":)" + std::to_string(next_dtu_) + "}"));
        next_dtu_ = static_cast<int>(r.num("next"));
        bool saved = false;
        const cJSON *messages = r.at("messages");
        const cJSON *m = nullptr;
        cJSON_ArrayForEach(m, messages) {
            const cJSON *text = cJSON_GetObjectItemCaseSensitive(m, "text");
            if (cJSON_IsString(text) && std::string(text->valuestring) == "save") saved = true;
        }
        return saved;
    }
    int next_dtu_ = 0;
    std::string console() {
        Json r(ask(R"({"op":"read","line":"uart1"})"));
        return r.str("text");
    }
    std::unique_ptr<sim::World> world;
    std::unique_ptr<sim::Control> control;
};

TEST_F(WholeMessages, TwoHundredTouchesAndTwoHundredPlatformCommandsAllTakeEffect) {
    std::mt19937 rng(20261224);
    std::uniform_int_distribution<int> gap_ms(1, 900);
    std::uniform_int_distribution<int> length(40, 511);
    const simk::Micros start = simk::now_us();
    console();  // what start-up printed

    std::vector<int> led_sent, lamp_sent, datt_sent;
    int led = 0, lamp = 0;
    for (int i = 0; i < 200; ++i) {
        // A touch: the fill light and lamp 1 switched in turn, each press a
        // change the pin shows.
        if (i % 2 == 0) {
            led ^= 1;
            led_sent.push_back(led);
            press("putTest.switchLed=" + std::to_string(led));
        } else {
            lamp ^= 1;
            lamp_sent.push_back(lamp);
            press("putTest.switchLamp=" + std::to_string(lamp));
        }
        run_ms(gap_ms(rng));
        // A platform command of 40 to 511 bytes setting the upload interval.
        const int datt = 1 + i % 120;
        datt_sent.push_back(datt);
        std::string message = R"({"cmd":"paramconf","ext":{"datt":)" + std::to_string(datt) + R"(,"pad":")";
        const size_t tail = 4;  // "}}
        size_t want = static_cast<size_t>(length(rng));
        if (want > message.size() + tail) message += std::string(want - message.size() - tail, 'p');
        message += "\"}}";
        ASSERT_LE(message.size(), 511u);
        // The platform sends its next command once this one is acknowledged
        // ("save"); meanwhile the link thread is still busy with it.
        platform(message);
        for (int waited = 0; !acknowledged() && waited < 10000; waited += 10) run_ms(10);
        run_ms(gap_ms(rng));
    }
    run_ms(10000);

    EXPECT_EQ(levels_since(kFillLight, start), led_sent);
    EXPECT_EQ(levels_since(kLamp1, start), lamp_sent);
    // Each command's value, logged as it is set, in the order sent.
    const std::string out = console();
    std::vector<int> datt_set;
    const std::string mark = "数据上传间隔datt:";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        datt_set.push_back(std::stoi(out.substr(at + mark.size())));
    EXPECT_EQ(datt_set, datt_sent);
    EXPECT_EQ(out.find("message queue full"), std::string::npos);
}

// The screen's poll and a touch at the same instant are two frames: the
// touch is not swallowed by the poll.
TEST_F(WholeMessages, ATouchAtTheInstantOfAPollStillActs) {
    Json s(ask(R"({"op":"screen"})"));
    const double polls = s.num("polls");
    // Run to just after the next poll leaves the screen, then touch.
    for (int ms = 0; ms < 1100; ++ms) {
        run_ms(1);
        if (Json(ask(R"({"op":"screen"})")).num("polls") > polls) break;
    }
    press("putTest.switchLed=1");
    run_ms(300);
    EXPECT_EQ(simhw::pin_state(kFillLight).out, 1);
}


// The synchronisation reply sets the clock: with the screen polling as it
// does, the firmware's time is the world's, to the second.
TEST_F(WholeMessages, TheClockIsTheWorldsAfterSynchronisation) {
    run_ms(120000);
    console();
    ask(R"({"op":"send","line":"uart1","text":"date\r"})");
    run_ms(200);
    const std::string out = console();
    Json w(ask(R"({"op":"world"})"));
    const std::string world_clock = w.str("world.clock");  // YYYY-MM-DDThh:mm:ss
    auto seconds = [](const std::string &t) {
        std::tm tm{};
        if (sscanf(t.c_str(), "%d-%d-%d%*c%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                   &tm.tm_sec) != 6)
            return int64_t{-1};
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        return static_cast<int64_t>(timegm(&tm));
    };
    const size_t at = out.find("20");
    ASSERT_NE(at, std::string::npos) << out;
    const int64_t firmware = seconds(out.substr(at, 19)), world_now = seconds(world_clock);
    ASSERT_GT(firmware, 0) << out;
    // The world's clock was read 200 ms after the command.
    EXPECT_LE(world_now - firmware, 1) << out << " vs " << world_clock;
    EXPECT_GE(world_now - firmware, 0) << out << " vs " << world_clock;
}

}  // namespace
