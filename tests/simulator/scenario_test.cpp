// Scenario files: what a line means on the timeline, the refusals of a bad
// file, and runs of the program that pass, fail an expectation, or meet a
// safety violation the file did or did not expect.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "helpers.h"
#include "progress.h"
#include "scenario.h"

namespace {

using simtest::Child;
using simtest::TempDir;

// The power-on instant that the times of day in these files are measured from: a step written
// 14:00 on day 1 is six hours later and lands at 6 * 3600 s.
constexpr int64_t kClock0 = 1780300800;  // 2026-06-01T08:00:00
constexpr simk::Micros kS = 1000000;

// Parses a text as s.scn. On success the error is emptied; on a refusal the steps are cleared, so
// a caller that checks the number of steps fails and prints the reason.
std::vector<sim::ScenarioStep> parse(const std::string &text, std::string *error = nullptr) {
    std::vector<sim::ScenarioStep> steps;
    std::string e;
    bool ok = sim::parse_scenario("s.scn", text, kClock0, &steps, &e);
    if (error) *error = ok ? std::string() : e;
    if (!ok) steps.clear();
    return steps;
}

// A +DURATION counts from the step before it: +90s, then +1.5m, gives 180 s. A bare time of day
// belongs to the day the timeline has reached: after day 2 06:30 (22 h 30 min from power-on) and
// +1h, 07:45 is still day 2, so 23 h 45 min.
TEST(ScenarioFile, TimesLandOnTheTimelineFromPowerOn) {
    std::string error;
    auto steps = parse(
        "# comment\n"
        "\n"
        "+90s console ps\n"
        "+1.5m console free\n"
        "14:00 reset\n"
        "14:00:30 reset\n"
        "day 2 06:30 reset\n"
        "+1h reset\n"
        "07:45 reset\n",
        &error);
    ASSERT_EQ(steps.size(), 7u) << error;
    const simk::Micros expected[] = {90 * kS, 180 * kS, 6 * 3600 * kS, (6 * 3600 + 30) * kS,
                                     (22 * 3600 + 1800) * kS, (23 * 3600 + 1800) * kS, (23 * 3600 + 2700) * kS};
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].at, expected[i]) << steps[i].written;
    EXPECT_EQ(steps[0].where, "s.scn:3");
    EXPECT_EQ(steps[6].where, "s.scn:9");
}

// Requests are compared as exact text, so the order of keys and the escaping matter too. Dotted
// world keys become nested objects, console text gets a carriage return that platform text does
// not, and a send with raw bytes goes out as hex: \x01\x03ok\" becomes 01 03 6f 6b 22.
TEST(ScenarioFile, ActionsBecomeControlRequests) {
    struct Case {
        const char *line, *request;
    } cases[] = {
        {"+1s world plant.rain=3000 uart2.online=false sht30.fault=nack",
         R"({"op":"world","set":{"plant":{"rain":3000},"uart2":{"online":false},"sht30":{"fault":"nack"}}})"},
        {R"(+1s world {"plant":{"supply_v":11.5}})", R"({"op":"world","set":{"plant":{"supply_v":11.5}}})"},
        {"+1s press putTest.switchLed=1", R"({"op":"screen","press":"putTest.switchLed=1"})"},
        {R"(+1s platform {"cmd":"read"})", R"({"op":"send","line":"uart2","text":"{\"cmd\":\"read\"}"})"},
        {"+1s console ps", R"({"op":"send","line":"uart1","text":"ps\r"})"},
        {R"(+1s send probe "\x01\x03ok\"")", R"({"op":"send","line":"uart5","hex":"01036f6b22"})"},
        {"+1s pin PB9 1", R"({"op":"pin","name":"PB9","level":1})"},
        {"+1s reset", R"({"op":"reset"})"},
    };
    for (const Case &c : cases) {
        std::string error;
        auto steps = parse(c.line, &error);
        ASSERT_EQ(steps.size(), 1u) << c.line << ": " << error;
        EXPECT_EQ(steps[0].kind, sim::ScenarioStep::Kind::kRequest) << c.line;
        EXPECT_EQ(steps[0].request, c.request) << c.line;
    }
}

TEST(ScenarioFile, BadLinesAreRefusedWithTheirLineAndReason) {
    struct Case {
        const char *text, *error;
    } cases[] = {
        {"+5s frobnicate", "s.scn:1: unknown action 'frobnicate'"},
        {"\n\n+5x console ps", "s.scn:3: "},
        {"25:00 reset", "s.scn:1: '25:00' is no time"},
        {"14:5 reset", "s.scn:1: '14:5' is no time"},
        {"07:00 reset", "s.scn:1: 07:00 on day 1 is before power-on (2026-06-01T08:00:00)"},
        {"09:00 reset\n08:30 reset", "s.scn:2: 08:30 on day 1 is before the step before it (2026-06-01T09:00:00); "
                                     "write 'day 2 08:30' for the next day"},
        {"day 0 09:00 reset", "s.scn:1: 'day' takes a day number from 1"},
        {"+1s world", "s.scn:1: world takes KEY=VALUE"},
        {"+1s world plant", "s.scn:1: 'plant' is no KEY=VALUE"},
        {"+1s world a.b=1 a.b=2", "s.scn:1: world key 'a.b' is given twice"},
        {"+1s expect console ok", "s.scn:1: a text in double quotes is wanted here"},
        {"+1s expect console \"ok", "s.scn:1: the text's closing double quote is missing"},
        {"+1s expect console \"ok\" within", "s.scn:1: 'within' takes a duration"},
        {"+1s expect console \"ok\" soon", "s.scn:1: unexpected 'soon'"},
        {"+1s expect no console \"ok\"", "s.scn:1: 'for DURATION' is wanted at the end"},
        {"+1s expect uart9 \"ok\"", "s.scn:1: expect takes a line, no, pin, state, screen, boot or safety"},
        {"+1s expect pin PA15 2", "s.scn:1: a pin's level is 0 or 1"},
        {"+1s expect safety rain", "s.scn:1: unknown safety kind 'rain'"},
        {"+1s expect boot 0", "s.scn:1: expect boot takes a boot number from 1"},
        {"+1s send uart2 \"\\q\"", "s.scn:1: unknown escape \\q"},
        {"+1s ymodem dtu", "s.scn:1: ymodem takes LINE FILE"},
        {"+1s ymodem dtu /nonexistent/image.bin", "s.scn:1: /nonexistent/image.bin: No such file or directory"},
        {"+1s reset now", "s.scn:1: reset takes nothing"},
    };
    for (const Case &c : cases) {
        std::string error;
        parse(c.text, &error);
        // Found at position 0 means the message starts with the expected text. A line accepted by
        // mistake leaves the error empty, which fails here as well.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n  gave: " << error;
    }
}

// Six virtual hours of 24 in 2.0 s of real time are 21600 / 2 = 10800 times real time; the 18
// hours left, 64800 s, then take 6 s. With an end of 0 there is no share or time left to tell.
TEST(ScenarioProgress, TheLineTellsWhereTheRunStands) {
    EXPECT_EQ(sim::Progress::line(6 * 3600 * kS, 24 * 3600 * kS, 2.0),
              "virtual 6h00m of 1d00h (25%), x10800 real time, about 6s left");
    EXPECT_EQ(sim::Progress::line(90 * kS, 0, 0.0), "virtual 1m30s");
}

// The program with a scenario file of the test's own.
struct ScenarioResult {
    int code;
    std::string err;
    // Whether the flash image exists after the program has ended; a file refused early must leave
    // none behind.
    bool flash_made;
};

// Runs the program to its end on a scenario in a fresh directory, so that no run sees another's
// flash image. Arguments in more come after the fixed ones. The image is looked for only once the
// program has finished.
ScenarioResult run_scenario(const std::string &text, const std::vector<std::string> &more = {}) {
    TempDir d;
    simtest::write_file(d / "s.scn", text);
    std::vector<std::string> args = {"--scenario", d / "s.scn", "--flash", d / "f.img", "--line", "uart1=none"};
    args.insert(args.end(), more.begin(), more.end());
    Child c(args, Child::Stdin::kDevNull);
    int code = c.finish(std::chrono::seconds(120));
    struct stat st {};
    return {code, c.err(), stat((d / "f.img").c_str(), &st) == 0};
}

// The first run meets four expectations and then one that cannot hold, which shows that a single
// failure decides the exit code. The second run is the same without that failure and must end with
// 0.
TEST(ScenarioProgram, EveryExpectationHoldsAndTheRunEndsWithTheScenario) {
    ScenarioResult r = run_scenario(
        "+20s console ps\n"
        "+0s expect console \"Hmi_Fresh_thread\" within 5s\n"
        "+1s press putTest.switchLed=1\n"
        "+0s expect pin PA15 1 within 3s\n"
        "+0s expect screen nosuch.var \"x\" within 0s\n");
    // The last line cannot hold: a variable that was never written.
    EXPECT_EQ(r.code, sim::kScenarioFailed) << r.err;
    // A failure names the file and line, repeats the step as written, and then says what was found
    // instead.
    EXPECT_NE(r.err.find("s.scn:5: +0s expect screen nosuch.var \"x\" within 0s: nosuch.var was never written"),
              std::string::npos)
        << r.err;

    r = run_scenario(
        "+20s console ps\n"
        "+0s expect console \"Hmi_Fresh_thread\" within 5s\n"
        "+1s press putTest.switchLed=1\n"
        "+0s expect pin PA15 1 within 3s\n"
        "+1s press putTest.switchLed=0\n"
        "+0s expect pin PA15 0 within 3s\n");
    EXPECT_EQ(r.code, 0) << r.err;
    // The steps fall at 20, 20, 21, 21, 22 and 22 s. The run ends when the last expectation is
    // met, 0.2 s after its step, and does not wait for the deadline at 25 s.
    EXPECT_NE(r.err.find("scenario: 6 steps, every expectation held (22.200 s of virtual time)"), std::string::npos)
        << r.err;
}

// One case for each way to fail: text that never comes, text that comes although forbidden, a
// wrong state value, pin level or boot number, and a step the run never reaches. In the second
// case the help command at 21 s brings the prompt back inside the 30 s watched, and the expected
// text stops at "21." to leave the fraction open.
TEST(ScenarioProgram, AFailedExpectationExitsThreeWithItsLineAndWhatWasSeen) {
    struct Case {
        const char *text, *run_for, *seen;
    } cases[] = {
        {"+5s expect console \"NO SUCH TEXT\" within 2s\n", "1m",
         "s.scn:1: +5s expect console \"NO SUCH TEXT\" within 2s: the firmware wrote '"},
        {"+20s expect no console \"msh >\" for 30s\n+1s console help\n", "1m",
         "s.scn:1: +20s expect no console \"msh >\" for 30s: the firmware wrote it on uart1 at 21."},
        {"+5s expect state dtype 7\n", "1m", "s.scn:1: +5s expect state dtype 7: dtype is 3"},
        {"+20s expect pin PA12 0 within 1s\n", "1m", "s.scn:1: +20s expect pin PA12 0 within 1s: PA12 is 1"},
        {"+5s expect boot 2 within 1s\n", "1m", "s.scn:1: +5s expect boot 2 within 1s: the processor is in boot 1"},
        // --for ends the run before the step's time.
        {"+10s console ps\n", "8s", "s.scn:1: +10s console ps: not reached: the run ended at 8.000000 s"},
    };
    for (const Case &c : cases) {
        ScenarioResult r = run_scenario(c.text, {"--for", c.run_for});
        EXPECT_EQ(r.code, sim::kScenarioFailed) << c.text << r.err;
        EXPECT_NE(r.err.find(c.seen), std::string::npos) << c.text << r.err;
    }
    // A file the world cannot take is refused before anything is opened.
    ScenarioResult r = run_scenario("+5s world plant.nosuch=1\n");
    // The line parses, but the world does not know the key. That gives exit code 2, which keeps a
    // refused file apart from a run whose expectations failed.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("spore-sim: scenario: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("s.scn:1: unknown key 'plant.nosuch'"), std::string::npos) << r.err;
    EXPECT_FALSE(r.flash_made);
}

// A text expectation looks at what the line carries from its own instant
// on, however long nobody watched the line before: minutes of the console's
// log (far more than the firmware's heap) do not hide the answer, and an
// answer written before the step does not count.
TEST(ScenarioProgram, ATextExpectationSeesAllThatComesAfterItsStepAndNothingBefore) {
    // The greeting is set at 9 s and asked for at 11.7 s; the expectations below are placed around
    // that answer.
    const std::string asked =
        "+9s console setenv greeting hello\n"
        "+2700ms console getvalue greeting\n";
    const std::string answered = "+0s expect console \"The greeting value is hello.\" within 5s\n";
    // The second question comes five minutes later. Its expectation must be met by the second
    // answer, since the first one was written before that step.
    ScenarioResult r = run_scenario(asked + answered + "+5m console getvalue greeting\n" + answered);
    EXPECT_EQ(r.code, 0) << r.err;
    // Here the expectation starts at 21.7 s, ten seconds after the only answer, so it finds
    // nothing in its 2 s and fails.
    r = run_scenario(asked + "+10s expect console \"The greeting value is hello.\" within 2s\n");
    EXPECT_EQ(r.code, sim::kScenarioFailed) << r.err;
    EXPECT_NE(r.err.find("s.scn:3: +10s expect console"), std::string::npos) << r.err;
}

TEST(ScenarioProgram, AViolationFailsTheRunUnlessTheScenarioExpectsIt) {
    // The fill light switched on twelve times within a minute: the safety
    // watch notes the load switched too often.
    std::string touches;
    // Even turns switch on and odd ones off, 2 s apart. The twelve switch-ons are thus 4 s apart
    // and span 44 s, well inside a minute.
    for (int i = 0; i < 24; ++i) touches += std::string("+2s press putTest.switchLed=") + (i % 2 ? "0" : "1") + "\n";
    ScenarioResult r = run_scenario("+20s console ps\n" + touches + "+5s console ps\n");
    EXPECT_EQ(r.code, sim::kScenarioFailed) << r.err;
    EXPECT_NE(r.err.find("safety: the safety watch noted "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("toggling fill_light"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(no step of the scenario expects it)"), std::string::npos) << r.err;

    // The last switch-on is at 66 s and this step at 68 s, so the violation is noted before the
    // step. Unlike a text expectation, a safety expectation also accepts what came earlier.
    r = run_scenario("+20s console ps\n" + touches + "+0s expect safety toggling fill_light within 5s\n");
    EXPECT_EQ(r.code, 0) << r.err;

    r = run_scenario("+20s console ps\n" + touches + "+5s expect safety none\n");
    EXPECT_EQ(r.code, sim::kScenarioFailed) << r.err;
    EXPECT_NE(r.err.find("s.scn:26: +5s expect safety none: the safety watch noted "), std::string::npos) << r.err;
}

// Options that exclude each other end with code 2, as a refused scenario file does, and not with
// the code of a failed scenario.
TEST(ScenarioProgram, ScenarioAndControlChannelDoNotMix) {
    ScenarioResult r = run_scenario("+1s reset\n", {"--control", "tcp:7999"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("--scenario and --control cannot be combined"), std::string::npos) << r.err;
}

}  // namespace
