// Command line: accepted forms and their meaning, refused forms with the
// message and exit code the program gives.
#include <gtest/gtest.h>

#include "options.h"
#include "simulator.h"

namespace {

using sim::LineKind;
using sim::Options;
using sim::Pace;

// Takes the arguments without a program name; the tests that go through simulator_main put
// "spore-sim" in front themselves.
sim::ParseResult parse(std::vector<std::string> args) { return sim::parse_options(args); }

// An empty command line is valid. run_for_us and clock are tested for being unset, which is
// different from zero: further down the same fields are dereferenced to get their value.
TEST(Options, DefaultsFollowTheWallClockWithTheConsoleOnTheTerminal) {
    auto r = parse({});
    ASSERT_TRUE(r.ok) << r.error;
    const Options &o = r.options;
    EXPECT_EQ(o.pace, Pace::kRealtime);
    EXPECT_FALSE(o.run_for_us);
    EXPECT_FALSE(o.clock);
    EXPECT_TRUE(o.flash_path.empty());
    EXPECT_TRUE(o.record_dir.empty());
    EXPECT_EQ(o.control_port, 0);
    EXPECT_EQ(o.lines[0].kind, LineKind::kStdio);
    // The array counts from zero while the names count from one, so lines[i] belongs to uart i+1
    // and lines[0] is the console line.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(o.lines[i].kind, LineKind::kModel) << "uart" << i + 1;
}

// A command line that must parse, with the check to run on the options it gave. The check is
// called only after the parse has succeeded.
struct Good {
    std::vector<std::string> args;
    std::function<void(const Options &)> check;
};

TEST(Options, AcceptedCommandLines) {
    const Good cases[] = {
        {{"--pace", "virtual"}, [](const Options &o) { EXPECT_EQ(o.pace, Pace::kVirtual); }},
        {{"--pace=realtime"}, [](const Options &o) { EXPECT_EQ(o.pace, Pace::kRealtime); }},
        {{"--pace", "x10"},
         [](const Options &o) {
             // The x form sets two fields: the pace becomes kScaled and the number after the x
             // becomes the factor. Fractions such as x0.5 are accepted, so the factor is compared
             // as a double.
             EXPECT_EQ(o.pace, Pace::kScaled);
             EXPECT_DOUBLE_EQ(o.factor, 10);
         }},
        {{"--pace", "x0.5"}, [](const Options &o) { EXPECT_DOUBLE_EQ(o.factor, 0.5); }},
        {{"--for", "90s"}, [](const Options &o) { EXPECT_EQ(*o.run_for_us, 90000000u); }},
        {{"--for=500ms"}, [](const Options &o) { EXPECT_EQ(*o.run_for_us, 500000u); }},
        {{"--clock", "2026-06-01T08:00:00"}, [](const Options &o) { EXPECT_EQ(*o.clock, 1780300800); }},
        {{"--flash", "/tmp/x.img"}, [](const Options &o) { EXPECT_EQ(o.flash_path, "/tmp/x.img"); }},
        {{"--record", "out"}, [](const Options &o) { EXPECT_EQ(o.record_dir, "out"); }},
        {{"--control", "tcp:7001"}, [](const Options &o) { EXPECT_EQ(o.control_port, 7001); }},
        {{"--line", "uart2=tcp:5000"},
         [](const Options &o) {
             EXPECT_EQ(o.lines[1].kind, LineKind::kTcp);
             EXPECT_EQ(o.lines[1].port, 5000);
         }},
        {{"--line", "uart3=dev:/dev/ttyUSB0"},
         [](const Options &o) {
             EXPECT_EQ(o.lines[2].kind, LineKind::kDev);
             EXPECT_EQ(o.lines[2].path, "/dev/ttyUSB0");
         }},
        {{"--line", "uart5=pty", "--line", "uart4=none", "--line", "uart1=model"},
         [](const Options &o) {
             // Three --line options in one command, given out of order, each set their own entry:
             // uart5 is lines[4], uart4 is lines[3] and uart1 is lines[0].
             EXPECT_EQ(o.lines[4].kind, LineKind::kPty);
             EXPECT_EQ(o.lines[3].kind, LineKind::kNone);
             EXPECT_EQ(o.lines[0].kind, LineKind::kModel);
         }},
        // Another line on the terminal moves it off the console.
        {{"--line", "uart2=stdio"},
         [](const Options &o) {
             EXPECT_EQ(o.lines[1].kind, LineKind::kStdio);
             EXPECT_EQ(o.lines[0].kind, LineKind::kNone);
         }},
        {{"--help"}, [](const Options &o) { EXPECT_TRUE(o.help); }},
    };
    for (const Good &c : cases) {
        auto r = parse(c.args);
        std::string shown;
        for (auto &a : c.args) shown += a + " ";
        // A refused line ends the test here, because the checks would otherwise judge options from
        // a failed parse.
        ASSERT_TRUE(r.ok) << shown << ": " << r.error;
        // The checks fail inside lambdas that don't know their arguments; the trace adds the
        // command line to such a message.
        SCOPED_TRACE(shown);
        c.check(r.options);
    }
}

// A command line that must be refused. The message is searched for as a substring, so a row may
// name only the part of the error that matters to it.
struct Bad {
    std::vector<std::string> args;
    const char *message;  // part of the error
};

// Shared by the parser test and the whole-program test, so a new row is checked in both. Several
// rows sit just outside a limit: 40000d is well formed but about 109.5 years, above the 100
// allowed, while 200y already fails because y is not a unit. 2026 is not a leap year, so February
// 29 is refused. Ports 0 and 70000 lie on either side of the TCP range, and a port may not be
// shared between two lines or between a line and --control.
const Bad kBad[] = {
    {{"--bogus"}, "unknown option '--bogus'"},
    {{"stray"}, "unexpected argument 'stray'"},
    {{"--pace"}, "--pace needs a value"},
    {{"--pace", "fast"}, "--pace takes virtual, realtime or xN"},
    {{"--pace", "x0"}, "--pace takes"},
    {{"--pace", "x-2"}, "--pace takes"},
    {{"--pace", "x"}, "--pace takes"},
    {{"--for", "10"}, "'10' is not a duration"},
    {{"--for", "5y"}, "is not a duration"},
    {{"--for", "-1s"}, "is not a duration"},
    {{"--for", "200y"}, "is not a duration"},
    {{"--for", "40000d"}, "longer than 100 years"},
    {{"--clock", "2026-13-01T00:00:00"}, "out of range"},
    {{"--clock", "2026-02-29T00:00:00"}, "the month has 28 days"},
    {{"--clock", "2026-06-01 08:00:00"}, "is not a date and time"},
    {{"--flash", ""}, "--flash needs a file name"},
    {{"--line", "uart6=model"}, "with N from 1 to 5"},
    {{"--line", "uart2"}, "--line takes uartN="},
    {{"--line", "uart2=serial"}, "unknown attachment 'serial'"},
    {{"--line", "uart2=tcp:0"}, "is not a TCP port"},
    {{"--line", "uart2=tcp:70000"}, "is not a TCP port"},
    {{"--line", "uart2=tcp:http"}, "is not a TCP port"},
    {{"--line", "uart2=dev:"}, "dev: needs a device path"},
    {{"--line", "uart2=pty", "--line", "uart2=none"}, "--line uart2 is given twice"},
    {{"--line", "uart1=stdio", "--line", "uart3=stdio"}, "only one line can be on stdio"},
    {{"--line", "uart2=tcp:5000", "--line", "uart3=tcp:5000"}, "TCP port 5000 is given twice"},
    {{"--control", "tcp:5000", "--line", "uart3=tcp:5000"}, "TCP port 5000 is given twice"},
    {{"--control", "5000"}, "--control takes tcp:PORT"},
    {{"--for", "1s", "--for", "2s"}, "--for is given twice"},
    {{"--record", ""}, "--record needs a directory"},
};

TEST(Options, RefusedCommandLinesNameTheProblem) {
    for (const Bad &c : kBad) {
        auto r = parse(c.args);
        std::string shown;
        for (auto &a : c.args) shown += a + " ";
        // Failures here don't stop the loop, so the remaining rows are still tried after one goes
        // wrong.
        EXPECT_FALSE(r.ok) << shown;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << shown << ": " << r.error;
    }
}

TEST(Options, OutsideTextInMessagesIsBoundedAndEscaped) {
    // The value is 505 bytes long: 500 letters, a control byte and two printf conversions. It
    // starts with x, so it looks like a scaled pace until the rest fails to be a number. An error
    // below 200 bytes proves that the argument is not quoted whole.
    auto r = parse({"--pace", std::string(500, 'x') + "\x01%s%n"});
    ASSERT_FALSE(r.ok);
    EXPECT_LT(r.error.size(), 200u);
    EXPECT_EQ(r.error.find('\x01'), std::string::npos);
}

TEST(Options, ProgramExitsTwoWithUsageOnBadArguments) {
    for (const Bad &c : kBad) {
        // The argument list must be complete before the pointers are taken, since argv points into
        // these strings and a later insertion could move them. Both vectors have to outlive the
        // call to simulator_main.
        std::vector<std::string> args = {"spore-sim"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        // Google Test allows one stderr capture at a time, so each row has to collect its own
        // before the next one starts.
        testing::internal::CaptureStderr();
        int code = sim::simulator_main(static_cast<int>(argv.size()), argv.data());
        std::string err = testing::internal::GetCapturedStderr();
        // args[0] is the program name, so args[1] is the first argument of the row.
        EXPECT_EQ(code, 2) << args[1];
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("usage: spore-sim"), std::string::npos) << err;
    }
}

TEST(Options, HelpPrintsUsageAndExitsZero) {
    std::string a0 = "spore-sim", a1 = "--help";
    char *argv[] = {a0.data(), a1.data()};
    // Requested help is expected on stdout with code 0, whereas the usage text after an error goes
    // to stderr with code 2.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sim::simulator_main(2, argv), 0);
    std::string out = testing::internal::GetCapturedStdout();
    for (const char *opt : {"--pace", "--for", "--clock", "--flash", "--line", "--record", "--control"})
        EXPECT_NE(out.find(opt), std::string::npos) << opt;
}

// Durations come out in microseconds, and the larger ones need 64 bits: 1.5h is 5400 s, or
// 5400000000 us, which no longer fits in 32 bits.
TEST(Duration, UnitsAndDecimals) {
    const std::pair<const char *, uint64_t> cases[] = {
        {"500ms", 500000},        {"90s", 90000000},        {"15m", 900000000},
        {"2h", 7200000000},       {"3d", 259200000000},     {"1.5h", 5400000000},
        {"0s", 0},                {"0.25s", 250000},        {"1ms", 1000},
    };
    for (auto &c : cases) {
        // Starts at 1 so that the 0 expected for "0s" can only come from the parser having written
        // it.
        uint64_t us = 1;
        std::string error;
        EXPECT_TRUE(sim::parse_duration(c.first, &us, &error)) << c.first << ": " << error;
        EXPECT_EQ(us, c.second) << c.first;
    }
    // The grammar is strict: digits first, at most one decimal point, then a lower-case unit
    // directly after the number. Signs, exponents, spaces, longer unit names and a missing unit
    // are refused.
    for (const char *bad : {"", "s", "10", "1.2.3s", "1e3s", "-1s", "5 s", "5S", "5sec", ".s"}) {
        uint64_t us = 0;
        std::string error;
        EXPECT_FALSE(sim::parse_duration(bad, &us, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// Times are seconds since 1970 in UTC, so the results must not depend on the time zone of the
// host. The last case is 2 to the power 31, one more than a signed 32-bit time can hold.
TEST(Clock, CalendarDatesAndRoundTrip) {
    const std::pair<const char *, int64_t> cases[] = {
        {"1970-01-01T00:00:00", 0},
        {"2026-06-01T08:00:00", sim::kVirtualClockDefault},
        {"2000-02-29T12:34:56", 951827696},
        {"2024-12-31T23:59:59", 1735689599},
        {"2038-01-19T03:14:08", 2147483648},
    };
    for (auto &c : cases) {
        // Starts at -1 so that the expected 0 of the first case shows a real write.
        int64_t t = -1;
        std::string error;
        ASSERT_TRUE(sim::parse_clock(c.first, &t, &error)) << c.first << ": " << error;
        EXPECT_EQ(t, c.second) << c.first;
        // Formatting must give back the very same text, which fixes the zero padding and the T
        // separator.
        EXPECT_EQ(sim::format_clock(t), c.first);
    }
    // 2100 is no leap year, although 2000 in the cases above is one. Hour 24 and second 60 are
    // refused, and so is the last second before 1970. The other rows break the fixed layout: short
    // fields, a trailing Z, a lower-case t, and a sign in place of a year digit.
    for (const char *bad : {"2100-02-29T00:00:00", "2026-04-31T00:00:00", "2026-06-01T24:00:00",
                            "2026-06-01T08:60:00", "2026-06-01T08:00:60", "1969-12-31T23:59:59",
                            "2026-6-1T8:0:0", "2026-06-01T08:00:00Z", "2026-06-01t08:00:00", "+026-06-01T08:00:00"}) {
        int64_t t = 0;
        std::string error;
        EXPECT_FALSE(sim::parse_clock(bad, &t, &error)) << bad;
    }
}

// The first directory counts only when it is an absolute path; null, empty or relative, it gives
// way to .local/share under the home directory. With neither directory the result is an empty
// path.
TEST(FlashPath, DataDirectoryOfTheUser) {
    EXPECT_EQ(sim::default_flash_path("/x/data", "/home/u"), "/x/data/spore-sim/flash.img");
    EXPECT_EQ(sim::default_flash_path(nullptr, "/home/u"), "/home/u/.local/share/spore-sim/flash.img");
    EXPECT_EQ(sim::default_flash_path("", "/home/u"), "/home/u/.local/share/spore-sim/flash.img");
    EXPECT_EQ(sim::default_flash_path("relative", "/home/u"), "/home/u/.local/share/spore-sim/flash.img");
    EXPECT_EQ(sim::default_flash_path(nullptr, nullptr), "");
}

}  // namespace
