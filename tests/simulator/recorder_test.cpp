// Recorded runs: line logs in both directions and the pin dump, in virtual
// time, gzip-compressed, readable by any VCD viewer; or only some of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "helpers.h"
#include "recorder.h"
#include "rt_device.h"
#include "sim_board.h"
#include "text.h"

namespace {

using simtest::read_gzip;

// Splits at newlines and drops them. A final newline adds no empty entry, but an empty line inside
// the text does: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

class RecorderTest : public ::testing::Test {
protected:
    // The simulated world is shared by the whole process, so it is reset on both sides of a test
    // and nothing carries over.
    void SetUp() override { simhw::reset_world(); }
    void TearDown() override { simhw::reset_world(); }
    // Opens a recorder two directory levels deep, neither of which exists yet. Tests call it
    // before booting, so the records cover the start-up. The result is null on failure: the check
    // here is an EXPECT, since an ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<sim::Recorder> open(const sim::RecordSelection &selection = sim::RecordSelection()) {
        std::string error;
        auto r = sim::Recorder::open(dir / "rec/sub", &error, selection);
        EXPECT_TRUE(r) << error;
        return r;
    }
    simtest::TempDir dir;
};

TEST_F(RecorderTest, LineLogHasOneEntryPerChunkBothWays) {
    auto rec = open();
    ASSERT_TRUE(simtest::boot_to_prompt());
    // Virtual time stands still between here and the send, so the input's log entry must carry
    // exactly this time.
    simk::Micros typed_at = simk::now_us();
    simhw::line_send(1, "help\r");
    simhw::run_until(typed_at + 500000);
    // One byte for each way of writing: plain, the escape character itself, a control code, and a
    // value above ASCII.
    const uint8_t odd[] = {'a', '\\', 0x01, 0xff};
    simhw::line_send(3, odd, sizeof odd);
    simhw::run_until(typed_at + 600000);
    // Destroying the recorder completes the files, so this has to come before they are read.
    rec.reset();

    std::string log = read_gzip(dir / "rec/sub/uart1.log.gz");
    // Seconds with six decimals, the direction, then at least one character of data.
    const std::regex entry(R"(^\d+\.\d{6} fw[<>] .+$)");
    auto entries = lines_of(log);
    ASSERT_GT(entries.size(), 5u);
    double last_out = -1;
    bool typed = false;
    for (const auto &e : entries) {
        ASSERT_TRUE(std::regex_match(e, entry)) << e;
        ASSERT_EQ(e.find('\x1b'), std::string::npos) << "raw escape in " << e;
        if (e.find(" fw< ") != std::string::npos) {
            EXPECT_EQ(e, sim::seconds_text(typed_at) + " fw< help\\x0d");
            typed = true;
        } else {
            // stod stops at the first character that is not part of the number, so "1.250000 fw>
            // x" gives 1.25. Equal times are allowed, since several chunks can leave at one
            // instant.
            double t = std::stod(e);
            EXPECT_GE(t, last_out);
            last_out = t;
        }
    }
    EXPECT_TRUE(typed);
    EXPECT_NE(log.find(" fw> \\x1b[33m[W/main]"), std::string::npos);
    EXPECT_NE(log.find("shell commands:\\x0a"), std::string::npos);
    // The whole file is compared, as this line carried a single chunk. The backslash is doubled
    // and the last two bytes become \x01 and \xff. The time is that of the second send, 500000 us
    // after the first.
    EXPECT_EQ(read_gzip(dir / "rec/sub/uart3.log.gz"), sim::seconds_text(typed_at + 500000) + " fw< a\\\\\\x01\\xff\n");
    // The start-up asks the DTU for its information, once a second.
    std::string dtu = read_gzip(dir / "rec/sub/uart2.log.gz");
    EXPECT_NE(dtu.find(" fw> {"), std::string::npos) << dtu;
    // Nothing is connected to answer on this line, so no input may be logged.
    EXPECT_EQ(dtu.find(" fw< "), std::string::npos) << dtu;
}

// A parsed dump: the declared variables by name, and the value changes in file order.
struct Vcd {
    std::map<std::string, std::string> ids;  // "pins.PB3" -> id
    std::vector<std::pair<uint64_t, std::string>> changes;  // time, "1!" / "b101 #"
    bool defs_done = false;
};

// Reads a dump in two phases: declarations up to $enddefinitions, then time stamps and values.
// Format errors are reported as test failures on the way, so callers only look at the result.
Vcd parse_vcd(const std::string &text) {
    Vcd v;
    // The open scopes, innermost last. Only the innermost name becomes the prefix of a variable.
    std::vector<std::string> scope;
    uint64_t t = 0;
    bool have_t = false;
    for (const auto &l : lines_of(text)) {
        std::stringstream s(l);
        std::string w;
        s >> w;
        if (!v.defs_done) {
            if (w == "$scope") {
                std::string kind, name;
                s >> kind >> name;
                scope.push_back(name);
            } else if (w == "$upscope") {
                scope.pop_back();
            } else if (w == "$var") {
                std::string type, width, id, name;
                // For "$var wire 1 ! PB3 $end" inside the scope pins this stores "!" under
                // "pins.PB3".
                s >> type >> width >> id >> name;
                v.ids[scope.back() + "." + name] = id;
            } else if (w == "$enddefinitions") {
                v.defs_done = true;
                EXPECT_TRUE(scope.empty());
            }
            continue;
        }
        // Only the section markers are skipped. The values between them count as changes at the
        // current time stamp.
        if (w.empty() || w == "$dumpvars" || w == "$end") continue;
        if (w[0] == '#') {
            uint64_t nt = std::stoull(w.substr(1));
            // Strictly increasing, so changes of the same instant have to share one stamp.
            EXPECT_TRUE(!have_t || nt > t) << "time stamps must increase: " << nt << " after " << t;
            t = nt;
            have_t = true;
            continue;
        }
        EXPECT_TRUE(have_t) << "value before any time stamp: " << l;
        v.changes.emplace_back(t, l);
    }
    return v;
}

// Value of a variable (by its id) at the end, and when it last changed.
std::pair<std::string, uint64_t> last_value(const Vcd &v, const std::string &id) {
    // The "?" remains if the variable has no entry, which keeps that case apart from a real "0".
    std::pair<std::string, uint64_t> out{"?", 0};
    // Later entries overwrite earlier ones. An entry that repeats the old value also moves the
    // time forward.
    for (const auto &c : v.changes) {
        const std::string &l = c.second;
        if (l[0] == 'b') {
            auto sp = l.find(' ');
            // For "b101 #" the space is at index 4, so the value is the 3 characters after the b,
            // "101", and the id is "#".
            if (l.substr(sp + 1) == id) out = {l.substr(1, sp - 1), c.first};
        } else if (l.substr(1) == id) {
            // A single-bit entry has no space: "1!" is the value "1" of the id "!".
            out = {l.substr(0, 1), c.first};
        }
    }
    return out;
}

TEST_F(RecorderTest, PinDumpDeclaresEveryPinAndChannelAndFollowsChanges) {
    auto rec = open();
    ASSERT_TRUE(simtest::boot_to_prompt());
    simk::Micros t0 = simk::now_us();
    simhw::pin_drive(simhw::pin_from_name("PB9"), 1);
    simhw::run_until(t0 + 50000);
    auto *pwm = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm3"));
    ASSERT_NE(pwm, nullptr);
    // Period and pulse are in nanoseconds. The call happens at t0 + 50000, which the dump must
    // show as the time of the change.
    ASSERT_EQ(rt_pwm_set(pwm, 1, 1000000, 250000), RT_EOK);
    ASSERT_EQ(rt_pwm_enable(pwm, 1), RT_EOK);
    rt_pin_mode(simhw::pin_from_name("PB3"), PIN_MODE_OUTPUT);
    for (int i = 0; i < 4; ++i) {
        // Writes 1, 0, 1, 0 at 100, 200, 300 and 400 ms after t0, so that each level lasts long
        // enough to have its own stamp.
        simhw::run_until(t0 + 100000 * (i + 1));
        rt_pin_write(simhw::pin_from_name("PB3"), (i + 1) % 2);
    }
    simhw::run_until(t0 + 3000000);
    rec.reset();

    std::string text = read_gzip(dir / "rec/sub/pins.vcd.gz");
    EXPECT_NE(text.find("$timescale 1 us $end"), std::string::npos);
    Vcd v = parse_vcd(text);
    ASSERT_TRUE(v.defs_done);
    // Seven ports of 16 pins make 112; two timers with four channels of three values add 24, so
    // 136 in all. This must run before the lookups with [] below, which would insert a missing
    // name and change the count.
    EXPECT_EQ(v.ids.size(), 112u + 2 * 4 * 3);
    for (const char *name : {"pins.PA0", "pins.PB3", "pins.PG15", "pwm3.ch1_period_ns", "pwm8.ch4_enabled"})
        EXPECT_TRUE(v.ids.count(name)) << name;
    EXPECT_NE(text.find("$var integer 32 " + v.ids["pwm3.ch1_period_ns"] + " ch1_period_ns $end"), std::string::npos);
    EXPECT_NE(text.find("$var wire 1 " + v.ids["pins.PB3"] + " PB3 $end"), std::string::npos);

    auto pb9 = last_value(v, v.ids["pins.PB9"]);
    EXPECT_EQ(pb9.first, "1");
    EXPECT_EQ(pb9.second, t0);
    auto period = last_value(v, v.ids["pwm3.ch1_period_ns"]);
    // Binary without leading zeros: 20 digits here although the variable is declared 32 wide.
    EXPECT_EQ(period.first, "11110100001001000000");  // 1000000 ns
    EXPECT_EQ(period.second, t0 + 50000);
    EXPECT_EQ(last_value(v, v.ids["pwm3.ch1_pulse_ns"]).first, "111101000010010000");  // 250000 ns
    EXPECT_EQ(last_value(v, v.ids["pwm3.ch1_enabled"]).first, "1");
    // Output changes the firmware makes appear in the dump.
    int led_changes = 0;
    // Comparing everything after the first character with the id matches single-bit entries only;
    // the text of a vector still contains a space there.
    for (const auto &c : v.changes)
        if (c.second.substr(1) == v.ids["pins.PB3"]) ++led_changes;
    EXPECT_GT(led_changes, 2);
}

TEST_F(RecorderTest, AResetIsSeenInTheDump) {
    auto rec = open();
    // Tells the recorder about the reset. The lambda holds a reference to rec, so rec has to exist
    // for as long as a reset can happen.
    simhw::add_reset_observer([&](const std::string &) { rec->after_reset(); });
    ASSERT_TRUE(simtest::boot_to_prompt());
    auto *pwm = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm8"));
    ASSERT_NE(pwm, nullptr);
    ASSERT_EQ(rt_pwm_enable(pwm, 2), RT_EOK);
    simk::Micros at = simk::now_us() + 100000;
    // Runs on for 100 ms with the channel enabled, so that the dump has an on state to change
    // from.
    simhw::run_until(at);
    simk::request_reset("test");
    // The request is made while time stands still; the reset and the new boot take place within
    // this run.
    simhw::run_until(at + 3000000);
    rec.reset();
    Vcd v = parse_vcd(read_gzip(dir / "rec/sub/pins.vcd.gz"));
    auto en = last_value(v, v.ids["pwm8.ch2_enabled"]);
    // The new boot starts with the channel off; the board does not report it,
    // the dump shows it by the next change it does report.
    EXPECT_EQ(en.first, "0");
    // An earlier time would mean that the off state was written before the reset was even
    // requested.
    EXPECT_GE(en.second, at);
    EXPECT_LT(en.second, at + 3000000);
}

// Each file is gzip, in members that zlib reads back as one text.
TEST_F(RecorderTest, FilesAreCompressedAsTheyAreWritten) {
    auto rec = open();
    ASSERT_TRUE(simtest::boot_to_prompt());
    rec->flush();  // a member ends here; the file reads whole in between
    std::string early = read_gzip(dir / "rec/sub/uart1.log.gz");
    EXPECT_NE(early.find("msh >"), std::string::npos);
    simhw::line_send(1, "help\r");
    simhw::run_until(simk::now_us() + 500000);
    rec.reset();
    for (const char *name : {"uart1.log.gz", "pins.vcd.gz"}) {
        std::string raw = simtest::read_file(dir / (std::string("rec/sub/") + name));
        ASSERT_GE(raw.size(), 2u) << name;
        // The two bytes with which a gzip file begins.
        EXPECT_EQ(static_cast<uint8_t>(raw[0]), 0x1f) << name;
        EXPECT_EQ(static_cast<uint8_t>(raw[1]), 0x8b) << name;
    }
    std::string log = read_gzip(dir / "rec/sub/uart1.log.gz");
    // The text read at the flush must be an unchanged beginning of the final text, so nothing was
    // lost or rewritten when writing went on.
    EXPECT_EQ(log.compare(0, early.size(), early), 0);
    EXPECT_NE(log.find("shell commands:"), std::string::npos);
    // The unpacked text has to be longer than the file, which shows that the data was really
    // compressed.
    EXPECT_GT(log.size(), simtest::read_file(dir / "rec/sub/uart1.log.gz").size());
}

// A pin whose level moves without a report (its mode changed) shows with the
// next change the board reports, as the dump of every pin at that instant.
TEST_F(RecorderTest, AnUnreportedChangeShowsWithTheNextReportedOne) {
    auto rec = open();
    ASSERT_TRUE(simtest::boot_to_prompt());
    const int quiet = simhw::pin_from_name("PG7"), loud = simhw::pin_from_name("PG8");
    rt_pin_mode(quiet, PIN_MODE_INPUT);
    rt_pin_write(quiet, 1);  // an input: the latch moves, the level does not
    rt_pin_mode(loud, PIN_MODE_OUTPUT);
    simk::Micros t0 = simk::now_us();
    simhw::run_until(t0 + 1000);
    rt_pin_mode(quiet, PIN_MODE_OUTPUT);  // now it drives its latch: high, unreported
    simhw::run_until(t0 + 2000);
    rt_pin_write(loud, 1);
    simhw::run_until(t0 + 3000);
    rec.reset();
    Vcd v = parse_vcd(read_gzip(dir / "rec/sub/pins.vcd.gz"));
    // The level moved at t0 + 1000, but its entry has the time of the other pin's write, t0 +
    // 2000.
    EXPECT_EQ(last_value(v, v.ids["pins.PG7"]), std::make_pair(std::string("1"), t0 + 2000));
    EXPECT_EQ(last_value(v, v.ids["pins.PG8"]), std::make_pair(std::string("1"), t0 + 2000));
}

TEST_F(RecorderTest, ASelectionRecordsOnlyItsLinesPinsAndTimers) {
    sim::RecordSelection selection;
    std::string error;
    // One item of each kind: a line, a pin and a timer.
    ASSERT_TRUE(sim::RecordSelection::parse("uart2,PB3,pwm8", &selection, &error)) << error;
    auto rec = open(selection);
    ASSERT_TRUE(simtest::boot_to_prompt());
    rt_pin_mode(simhw::pin_from_name("PB3"), PIN_MODE_OUTPUT);
    rt_pin_write(simhw::pin_from_name("PB3"), 1);
    // This pin is not selected, so its change must leave no trace in the dump.
    simhw::pin_drive(simhw::pin_from_name("PB9"), 1);
    simhw::run_until(simk::now_us() + 2000000);
    rec.reset();
    EXPECT_FALSE(std::filesystem::exists(dir / "rec/sub/uart1.log.gz"));
    EXPECT_NE(read_gzip(dir / "rec/sub/uart2.log.gz").find(" fw> {"), std::string::npos);
    Vcd v = parse_vcd(read_gzip(dir / "rec/sub/pins.vcd.gz"));
    // One pin, and four channels of pwm8 with three values each: 13 variables.
    EXPECT_EQ(v.ids.size(), 1u + 4 * 3);
    EXPECT_TRUE(v.ids.count("pins.PB3"));
    EXPECT_TRUE(v.ids.count("pwm8.ch2_enabled"));
    EXPECT_FALSE(v.ids.count("pins.PB9"));
    EXPECT_EQ(last_value(v, v.ids["pins.PB3"]).first, "1");
    // Every change is of a declared variable.
    std::set<std::string> declared;
    for (const auto &id : v.ids) declared.insert(id.second);
    for (const auto &c : v.changes) {
        const std::string &l = c.second;
        // The id follows the space in a vector entry and the first character in a single-bit one.
        EXPECT_TRUE(declared.count(l[0] == 'b' ? l.substr(l.find(' ') + 1) : l.substr(1))) << l;
    }
}

TEST(RecordSelection, NamesWhatItDoesNotKnow) {
    struct Case {
        // A list to parse, whether it is accepted, and the text its error must contain. The
        // accepted ones mix group names with single items and lower case with upper; the refused
        // ones include a pin number above 15 and an empty item between two commas.
        const char *list;
        bool ok;
        const char *error;
    } cases[] = {
        {"uart1,uart5", true, ""},      {"pins,pwm", true, ""},     {"PA0,pg15,pwm3", true, ""},
        {"uart6", false, "'uart6'"},    {"PB16", false, "'PB16'"}, {"uart1,,uart2", false, "''"},
        {"pwm4", false, "'pwm4'"},
    };
    for (const Case &c : cases) {
        sim::RecordSelection s;
        std::string error;
        EXPECT_EQ(sim::RecordSelection::parse(c.list, &s, &error), c.ok) << c.list;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.list << ": " << error;
        }
    }
    sim::RecordSelection s;
    std::string error;
    ASSERT_TRUE(sim::RecordSelection::parse("uart5,PA0", &s, &error));
    // The indexes start at zero: uart5 is lines[4] and PA0 is pins[0]. The neighbouring entries
    // show that nothing else was switched on.
    EXPECT_TRUE(s.lines[4]);
    EXPECT_FALSE(s.lines[0]);
    EXPECT_TRUE(s.pins[0]);
    EXPECT_FALSE(s.pins[1]);
    EXPECT_FALSE(s.pwm3 || s.pwm8);
}

TEST_F(RecorderTest, UnwritableDirectoryIsAnError) {
    // A path below a regular file cannot be created whatever the user's permissions are, so the
    // failure does not depend on who runs the test.
    simtest::write_file(dir / "file", "x");
    std::string error;
    EXPECT_FALSE(sim::Recorder::open(dir / "file/rec", &error));
    EXPECT_NE(error.find(dir / "file/rec"), std::string::npos) << error;
}

}  // namespace
