// DTU messages: the envelope (JSON or not, "focus", the command word and its
// dispatch order) and the DTU's "synchronization" with its clock gate,
// fall-backs, identity and position rules, platform selection and follow-up;
// and hostile input: missing members, wrong JSON types, over-long texts,
// deep nesting, huge texts.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "board_pins.h"
#include "build_settings.h"
#include "device_status.h"
#include "dtu_parse.h"
#include "easyflash.h"
#include "rt_clock.h"
#include "rt_device.h"
#include "sim_fixture.h"
#include "sim_kernel.h"
#include "strict_utf8.h"

namespace {

// A calendar time as people write it: full year, month and day counted from 1. The defaulted
// comparison and the stream operator below let EXPECT_EQ compare two stamps and print them when
// they differ.
struct Stamp {
    int year, month, day, hour, minute, second;
    bool operator==(const Stamp &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Stamp &s) {
    char b[32];
    snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", s.year, s.month, s.day, s.hour, s.minute, s.second);
    return os << b;
}

// Runs parseDtu on a simulated board and looks at what it leaves behind: device_status, the flash
// entries, the clock, the log, the serial output and the buzzer pin. TearDown adds a kernel heap
// check to each test, so a message that is refused or cut short must also free what it took.
class DtuParse : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
        // The inner assertion only leaves the lambda, so a failed flash start is recorded there
        // without ending SetUp; the outer one covers the call itself.
        ASSERT_TRUE(call([] { ASSERT_EQ(easyflash_init(), EF_NO_ERR); }));
        // With 0 here a synchronization would take its start-up path, which beeps and sends no
        // report.
        device_status.num_updata = 1;  // start-up has reported
        // Taken last, so that whatever boot and the flash start allocated belongs to the baseline
        // and is not counted as a leak of the parse.
        heap_before_ = simk::heap_info().used;
    }
    void TearDown() override {
        // Every parse gives its tree back to the kernel heap.
        EXPECT_EQ(simk::heap_info().used, heap_before_);
        // Equal usage alone would not show a damaged heap, so its structure is checked too; the
        // reason for a failure comes back in the text.
        std::string why;
        EXPECT_TRUE(simk::heap_check(&why)) << why;
        SimFixture::TearDown();
    }

    // As the DTU receive thread calls it: priority 6, 2 KiB stack.
    int parse(const std::string &text, double limit_s = 30) {
        // The buffer, result and flag are shared with the thread, not borrowed from this frame: if
        // the wait below runs out, parse returns while the thread may still be using them.
        auto buf = std::make_shared<std::vector<char>>(text.begin(), text.end());
        // parseDtu takes a C string, and the vector copied from the text has no terminator of its
        // own.
        buf->push_back('\0');
        // Neither 0 nor -1, the two results the tests expect, so a parse that never finished
        // cannot pass for one that did.
        auto result = std::make_shared<int>(-99);
        auto done = std::make_shared<bool>(false);
        spawn("dtu_recv", [buf, result, done] {
            *result = parseDtu(buf->data());
            *done = true;
        }, 6, 2048);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(run_until([&] { return *done; }, limit_s));
        return *result;
    }
    // Takes the members of ext as raw JSON text without the outer braces, so a test can also pass
    // wrong types; an empty text gives an empty ext object.
    int sync(const std::string &members) {
        return parse("{\"cmd\":\"synchronization\",\"ext\":{" + members + "}}");
    }

    // The date and the time of day are set by separate calls, each keeping the other half; both
    // run through call, in the simulated system.
    void set_clock(Stamp s) {
        ASSERT_TRUE(call([s] {
            set_date(s.year, s.month, s.day);
            set_time(s.hour, s.minute, s.second);
        }));
    }
    // Reads the RTC device directly and splits the seconds with gmtime_r, so no time zone shifts
    // the result. struct tm counts years from 1900 and months from 0, hence the two corrections.
    Stamp clock() {
        time_t t = 0;
        EXPECT_EQ(rt_device_control(rt_device_find("rtc"), RT_DEVICE_CTRL_RTC_GET_TIME, &t), RT_EOK);
        struct tm tm;
        gmtime_r(&t, &tm);
        return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    }

    // Keeps the bytes after the terminator as well, which a plain string conversion would drop;
    // the flash entries hold whole fields, so the tail has to be compared too.
    static std::string field_bytes(const char *p, size_t n) { return std::string(p, n); }

    // Looks through all the lines log_lines() returns, including those of earlier cases in a loop.
    // To show that a line is absent from one case, a test has to remember the line count first.
    bool logged(const std::string &text) const {
        for (const auto &l : log_lines())
            if (l.find(text) != l.npos) return true;
        return false;
    }
    bool printed(const std::string &text) const { return output(1).find(text) != std::string::npos; }
    // Screen commands as they left on the screen line.
    std::vector<std::string> screen() const { return frames(4, "\xff\xff\xff"); }
    // Status reports sent: the report builder logs each one.
    size_t reports() const {
        // Counts over the whole log, so a test that sends several reports compares with the count
        // it took before.
        size_t n = 0;
        for (const auto &l : log_lines())
            if (l.find("upload data:") != l.npos) ++n;
        return n;
    }
    // Buzzer pulses on PB4, in milliseconds.
    std::vector<int> beeps() const {
        // Pairs each rising edge with the next falling one: up at 5000000 us and down at 5100000
        // us gives 100. A fall without a remembered rise is skipped, and a pulse still high at the
        // end is not listed.
        std::vector<int> out;
        simk::Micros rise = 0;
        for (const auto &c : pin_changes(board_pins::kBuzzer)) {
            if (c.level)
                rise = c.t;
            else if (rise)
                out.push_back(static_cast<int>((c.t - rise) / 1000)), rise = 0;
        }
        return out;
    }

    // Kernel heap in use at the end of SetUp; TearDown expects exactly this figure again.
    uint32_t heap_before_ = 0;
};

// ---- envelope ----

TEST_F(DtuParse, TextThatIsNotJsonIsReportedAndRefused) {
    // The text is echoed as it came and then repeated after the error words, so the log shows what
    // was refused.
    EXPECT_EQ(parse("hello dtu"), -1);
    EXPECT_TRUE(printed("hello dtu\n"));
    EXPECT_TRUE(printed("parse json err:hello dtu"));
}

TEST_F(DtuParse, EveryMessageIsEchoedAndJsonGivesZero) {
    EXPECT_EQ(parse("{\"cmd\":\"nothing known\"}"), 0);
    EXPECT_TRUE(printed("{\"cmd\":\"nothing known\"}\n"));
    EXPECT_FALSE(printed("parse json err"));
}

struct FocusCase {
    const char *message;
    // The values are exact in binary, which is why the test can compare them with EXPECT_EQ
    // instead of a tolerance.
    double expected;
};

TEST_F(DtuParse, FocusIsTakenFromEveryMessage) {
    const FocusCase cases[] = {
        {"{\"focus\":123.5}", 123.5},                      // no command at all
        {"{\"cmd\":\"whatever\",\"focus\":42}", 42},       // unknown command
        {"{\"cmd\":5,\"focus\":7.25}", 7.25},              // command not a text
        {"{\"FOCUS\":9}", 9},                              // member names ignore case
        {"{\"focus\":\"88\"}", 0},                         // not a number
        {"{\"focus\":null}", 0},
        {"{\"focus\":[1,2]}", 0},
    };
    for (const auto &c : cases) {
        // A marker that no case expects. It separates a "focus" that is not a number, which writes
        // 0, from a field that was left alone.
        device_status.focus_value = -1;
        EXPECT_EQ(parse(c.message), 0) << c.message;
        EXPECT_EQ(device_status.focus_value, c.expected) << c.message;
    }
    device_status.focus_value = 5;
    EXPECT_EQ(parse("{\"cmd\":\"x\"}"), 0);
    EXPECT_EQ(device_status.focus_value, 5);  // no "focus": kept
}

TEST_F(DtuParse, CommandThatIsNotATextRunsNothing) {
    // The last four messages have no command at all, and three of them are not even objects. They
    // are still valid JSON, so the result is 0 and not -1.
    const char *cases[] = {
        "{\"cmd\":[\"synchronization\"],\"ext\":{}}",
        "{\"cmd\":{\"synchronization\":1},\"ext\":{}}",
        "{\"cmd\":1,\"ext\":{}}",
        "{\"cmd\":null,\"ext\":{}}",
        "{\"cmd\":true,\"ext\":{}}",
        "{\"ext\":{}}",
        "[\"synchronization\"]",
        "\"synchronization\"",
        "17",
    };
    for (const char *m : cases) {
        // A synchronization sets this counter to 0, so a 9 that survives proves that it did not
        // run.
        device_status.refresh_timeout = 9;
        EXPECT_EQ(parse(m), 0) << m;
        EXPECT_EQ(device_status.refresh_timeout, 9) << m;
    }
}

TEST_F(DtuParse, ExclusiveWordsEarlierInTheOrderWinOverSynchronization) {
    // "read" is tested before "synchronization": the sync does not run.
    device_status.refresh_timeout = 9;
    // The command words are searched for inside the text, so one "cmd" can hold several; among the
    // exclusive ones, the order of the tests decides which runs.
    EXPECT_EQ(parse("{\"cmd\":\"read synchronization\",\"ext\":{}}"), 0);
    EXPECT_EQ(device_status.refresh_timeout, 9);
    // Independent words do not stop the exclusive tests.
    EXPECT_EQ(parse("{\"cmd\":\"windon slide synchronization\",\"ext\":{}}"), 0);
    // "windon" and "slide" are handled and the search goes on, so the synchronization still runs
    // and clears the counter.
    EXPECT_EQ(device_status.refresh_timeout, 0);
}

TEST_F(DtuParse, EveryKnownCommandWordParsesWithAndWithoutExt) {
    // The restarting words ("reboot", "update") have their own tests.
    const char *words[] = {"autotest", "ledon", "ledoff", "windon", "windoff", "translate", "slide",
                           "takephoto", "json_w_clock", "json_w_reset", "json_w_platform", "shake", "ctrl",
                           "platform", "mvs_photo", "reset", "read", "poweron",
                           "poweroff", "sensor", "color", "paramconf"};
    // Each word is sent in four shapes: no ext, an empty object, a text and an array. No handler
    // may rely on ext being an object or on its members being there. The limit of 300 is ten times
    // the default before a command counts as stuck.
    for (const char *w : words) {
        std::string cmd = std::string("\"cmd\":\"") + w + "\"";
        EXPECT_EQ(parse("{" + cmd + "}", 300), 0) << w;
        EXPECT_EQ(parse("{" + cmd + ",\"ext\":{}}", 300), 0) << w;
        EXPECT_EQ(parse("{" + cmd + ",\"ext\":\"turn\"}", 300), 0) << w;
        EXPECT_EQ(parse("{" + cmd + ",\"ext\":[1,{\"type\":2}]}", 300), 0) << w;
    }
    // None of these words may restart the board, whatever the shape of ext.
    EXPECT_TRUE(resets.empty());
}

// ---- synchronisation: clock ----

struct ClockCase {
    const char *members;
    // The clock after the message, exact to the second, so it is read straight after the parse.
    Stamp expected;
    const char *line;  // a log line that must appear, or "" for none
};

TEST_F(DtuParse, ClockIsSetOnlyFromAValidDateWhileTheNetworkIsUp) {
    // The clock before each case. Its 10:20:30 shows up again in the cases where only the date is
    // taken.
    const Stamp before{2023, 6, 15, 10, 20, 30};
    // The text is year, month, day, hour, minute and second, 14 digits in all. Sixty is accepted
    // as a minute or second and carried: 10:60:60 becomes 11:00:60 and then 11:01:00. 2024 is a
    // leap year, so 31 February is two days past the 29th, 2 March. "net" must be the text "0";
    // the number 0 counts as not reported.
    const ClockCase cases[] = {
        // date and time
        {"\"datetime\":\"20240615123456\",\"net\":\"0\"", {2024, 6, 15, 12, 34, 56}, "设置时间:12时34分56秒"},
        // hour 0: the date only
        {"\"datetime\":\"20240101003000\",\"net\":\"0\"", {2024, 1, 1, 10, 20, 30}, "设置日期:2024年1月1日"},
        // year 2021 and other invalid dates: nothing
        {"\"datetime\":\"20211231235959\",\"net\":\"0\"", before, ""},
        {"\"datetime\":\"30000101120000\",\"net\":\"0\"", before, ""},
        {"\"datetime\":\"20241301120000\",\"net\":\"0\"", before, ""},
        {"\"datetime\":\"20240100120000\",\"net\":\"0\"", before, ""},
        {"\"datetime\":\"20240132120000\",\"net\":\"0\"", before, ""},
        {"\"datetime\":\"\",\"net\":\"0\"", before, ""},
        {"\"datetime\":\"2024\",\"net\":\"0\"", before, ""},
        {"\"datetime\":\"abcdefghijklmn\",\"net\":\"0\"", before, ""},
        // valid date while the network is down, or not reported
        {"\"datetime\":\"20240615123456\",\"net\":\"1\"", before, "网络连接失败,同步时间失败!"},
        {"\"datetime\":\"20240615123456\"", before, "网络连接失败,同步时间失败!"},
        {"\"datetime\":\"20240615123456\",\"net\":0", before, "网络连接失败,同步时间失败!"},
        // carries: hour 24 into the next day, day 31 of February into March
        {"\"datetime\":\"20240131240000\",\"net\":\"0\"", {2024, 2, 1, 0, 0, 0}, "设置时间:24时0分0秒"},
        {"\"datetime\":\"20240231100000\",\"net\":\"0\"", {2024, 3, 2, 10, 0, 0}, "设置日期:2024年2月31日"},
        {"\"datetime\":\"20240615106060\",\"net\":\"0\"", {2024, 6, 15, 11, 1, 0}, "设置时间:10时60分60秒"},
        // minute or second out of range: the date only
        {"\"datetime\":\"20240615106100\",\"net\":\"0\"", {2024, 6, 15, 10, 20, 30}, "设置日期:2024年6月15日"},
        // only the first 14 characters are read
        {"\"datetime\":\"20240615123456999999999999999999999999999999\",\"net\":\"0\"",
         {2024, 6, 15, 12, 34, 56}, "DTU时间:2024061512345699"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.members);
        // Cases that change the clock would otherwise leak into the next one.
        set_clock(before);
        // Earlier cases have already logged the date and network lines, so the check for their
        // absence starts at this index.
        size_t logs = log_lines().size();
        EXPECT_EQ(sync(c.members), 0);
        EXPECT_EQ(clock(), c.expected);
        // An invalid date must be dropped before the network state is looked at, so neither the
        // date line nor the network failure may appear.
        if (*c.line) {
            EXPECT_TRUE(logged(c.line));
        } else {
            auto now = log_lines();
            for (size_t i = logs; i < now.size(); ++i) {
                EXPECT_EQ(now[i].find("设置日期"), std::string::npos) << now[i];
                EXPECT_EQ(now[i].find("网络连接失败"), std::string::npos) << now[i];
            }
        }
    }
}

TEST_F(DtuParse, DtuTimeIsLoggedWithTheReceivedText) {
    // The date is refused and no network state is given, yet the received text is logged. The
    // colour reset right behind it shows that the text is complete.
    EXPECT_EQ(sync("\"datetime\":\"20211231235959\""), 0);
    EXPECT_TRUE(logged("[I/dtu] "));
    EXPECT_TRUE(logged(" DTU时间:20211231235959\x1b[0m"));
}

// ---- synchronisation: fall-backs ----

TEST_F(DtuParse, MissingOrOutOfRangeStateFallsBackToOffline) {
    struct Case {
        const char *members;
        const char *csq, *net, *sim;
        int vol;
    };
    // Accepted ranges are 0 to 31 for "csq" and "volume" and 0 or 1 for "net" and "sim". Both ends
    // are tried, then the first value beyond each. A member that is missing or out of range gives
    // "0", "1", "1" and 7.
    const Case cases[] = {
        {"", "0", "1", "1", 7},
        {"\"csq\":\"17\",\"net\":\"0\",\"sim\":\"0\",\"volume\":\"12\"", "17", "0", "0", 12},
        {"\"csq\":\"31\",\"net\":\"1\",\"sim\":\"1\",\"volume\":\"31\"", "31", "1", "1", 31},
        {"\"csq\":\"0\",\"volume\":\"0\"", "0", "1", "1", 0},
        {"\"csq\":\"32\",\"net\":\"2\",\"sim\":\"2\",\"volume\":\"32\"", "0", "1", "1", 7},
        {"\"csq\":\"-1\",\"net\":\"-1\",\"sim\":\"-1\",\"volume\":\"-1\"", "0", "1", "1", 7},
        // numbers instead of texts count as missing
        {"\"csq\":17,\"net\":0,\"sim\":0,\"volume\":12", "0", "1", "1", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.members);
        // None of these four values is a fall-back, so a case that expects the fall-back proves
        // that it was written and not just left over.
        strcpy(device_status.csq, "9");
        strcpy(device_status.net, "0");
        strcpy(device_status.sim, "0");
        device_status.vol = 3;
        EXPECT_EQ(sync(c.members), 0);
        EXPECT_STREQ(device_status.csq, c.csq);
        EXPECT_STREQ(device_status.net, c.net);
        EXPECT_STREQ(device_status.sim, c.sim);
        EXPECT_EQ(device_status.vol, c.vol);
    }
    EXPECT_TRUE(logged("设置音量:12"));
    EXPECT_TRUE(logged("网络状态:0"));
}

TEST_F(DtuParse, WiredStateIsTakenOnlyInRange) {
    // Unlike "net" and "sim", this state has no fall-back: an out-of-range or missing value keeps
    // the last valid one.
    device_status.link_sta = 5;
    EXPECT_EQ(sync("\"link_sta\":\"1\""), 0);
    EXPECT_EQ(device_status.link_sta, 1);
    EXPECT_TRUE(logged(">>>>>>>>>>>>>有线接入状态>>>>>>>>>>>>>>:1"));
    EXPECT_EQ(sync("\"link_sta\":\"2\""), 0);
    EXPECT_EQ(device_status.link_sta, 1);
    EXPECT_EQ(sync(""), 0);
    EXPECT_EQ(device_status.link_sta, 1);
}

TEST_F(DtuParse, SynchronizationResetsTheRefreshTimeout) {
    device_status.refresh_timeout = 29;
    EXPECT_EQ(sync(""), 0);
    EXPECT_EQ(device_status.refresh_timeout, 0);
}

// ---- synchronisation: identity ----

struct IdentityCase {
    // The member name in the message and the name of the flash entry.
    const char *member, *key;
    // Points into device_status itself, so the checks see the field as the parse left it.
    char *field;
};

TEST_F(DtuParse, IdentityIsStoredOnlyWhenItChanged) {
    const IdentityCase cases[] = {{"imei", "imei", device_status.imei}, {"iccid", "iccid", device_status.iccid}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        // The printed lines use the name in capitals, while the echoed message has it in lower
        // case. That lets the search at the end of the loop tell the two apart.
        const std::string upper = std::strcmp(c.member, "imei") == 0 ? "IMEI" : "ICCID";
        // What the flash holds before any change. The current value is put into memory only, so an
        // unwanted store would show as a difference from this.
        const std::string factory = stored(c.key);

        // Equal to the current one: the not-changed line, nothing stored.
        strcpy(c.field, "861234567890123");
        EXPECT_EQ(sync(std::string("\"") + c.member + "\":\"861234567890123\""), 0);
        EXPECT_STREQ(c.field, "861234567890123");
        EXPECT_TRUE(printed(upper + " not change:861234567890123-861234567890123"));
        EXPECT_EQ(stored(c.key), factory);

        // Empty: counts as unchanged and empties the field in memory.
        EXPECT_EQ(sync(std::string("\"") + c.member + "\":\"\""), 0);
        EXPECT_STREQ(c.field, "");
        EXPECT_EQ(stored(c.key), factory);

        // Different: the change line, the field stored whole (32 bytes).
        strcpy(c.field, "111");
        EXPECT_EQ(sync(std::string("\"") + c.member + "\":\"222\""), 0);
        EXPECT_TRUE(printed("Change " + upper + ":new:222-old:111"));
        EXPECT_STREQ(c.field, "222");
        EXPECT_EQ(stored(c.key), field_bytes(c.field, 32));
        // Three characters and 29 zero bytes make up the 32-byte field; the check above alone
        // would accept any tail that memory and flash share.
        EXPECT_EQ(stored(c.key), std::string("222") + std::string(29, '\0'));

        // Missing or not a text: nothing happens.
        clear_output(1);
        EXPECT_EQ(sync(std::string("\"") + c.member + "\":222"), 0);
        EXPECT_EQ(sync(""), 0);
        EXPECT_STREQ(c.field, "222");
        EXPECT_FALSE(printed(upper));
    }
}

TEST_F(DtuParse, OverlongIdentityIsCutAndStoredOnce) {
    strcpy(device_status.json_w_clock, "record");
    const std::string longer(100, '7');
    EXPECT_EQ(sync("\"imei\":\"" + longer + "\""), 0);
    // The field has 32 bytes: 31 characters and the terminator.
    EXPECT_EQ(std::string(device_status.imei), std::string(31, '7'));
    EXPECT_STREQ(device_status.json_w_clock, "record");  // the next field is untouched
    EXPECT_EQ(stored("imei"), std::string(31, '7') + '\0');
    clear_output(1);
    // The same text again is recognised as unchanged: no second store.
    EXPECT_EQ(sync("\"imei\":\"" + longer + "\""), 0);
    EXPECT_TRUE(printed("IMEI not change:"));
    EXPECT_FALSE(printed("Change IMEI"));
}

// ---- synchronisation: position ----

TEST_F(DtuParse, PositionWithAFixIsStoredWhenItChanged) {
    const std::string factory_lat = stored("lat");
    strcpy(device_status.lat, "34.123456");
    strcpy(device_status.lng, "113.654321");
    // The stored latitude contains the received one: kept.
    EXPECT_EQ(sync("\"gps\":\"1\",\"lat\":\"34.1234\",\"lng\":\"113.6\""), 0);
    EXPECT_STREQ(device_status.gps, "1");
    EXPECT_STREQ(device_status.lat, "34.123456");
    EXPECT_STREQ(device_status.lng, "113.654321");
    EXPECT_TRUE(logged("经纬度信息同步：lat-34.1234,lng-113.6"));
    EXPECT_EQ(stored("lat"), factory_lat);
    // A different one replaces both and stores both.
    EXPECT_EQ(sync("\"gps\":\"3\",\"lat\":\"35.5\",\"lng\":\"114.25\""), 0);
    EXPECT_STREQ(device_status.gps, "3");
    EXPECT_STREQ(device_status.lat, "35.5");
    EXPECT_STREQ(device_status.lng, "114.25");
    // The whole 32-byte fields are stored: 4 characters and 28 zeros here, 6 and 26 for the
    // longitude.
    EXPECT_EQ(stored("lat"), std::string("35.5") + std::string(28, '\0'));
    EXPECT_EQ(stored("lng"), std::string("114.25") + std::string(26, '\0'));
    EXPECT_TRUE(logged("参数同步:lat:35.5 lng:114.25"));
}

TEST_F(DtuParse, PositionWithoutAFixIsKeptInMemoryOnly) {
    const std::string factory_lat = stored("lat");
    strcpy(device_status.lat, "34.1");
    strcpy(device_status.lng, "113.6");
    // Fix state "0" still replaces both texts, but the position stored last stays in the flash.
    EXPECT_EQ(sync("\"gps\":\"0\",\"lat\":\"0.0\",\"lng\":\"0.0\""), 0);
    EXPECT_STREQ(device_status.gps, "0");
    EXPECT_STREQ(device_status.lat, "0.0");
    EXPECT_STREQ(device_status.lng, "0.0");
    EXPECT_EQ(stored("lat"), factory_lat);
}

TEST_F(DtuParse, PositionStaysWithoutAValidFixStateOrBothTexts) {
    const char *cases[] = {
        "\"lat\":\"1\",\"lng\":\"2\"",                    // no gps
        "\"gps\":\"4\",\"lat\":\"1\",\"lng\":\"2\"",      // out of range
        "\"gps\":2,\"lat\":\"1\",\"lng\":\"2\"",          // not a text
        "\"gps\":\"2\",\"lat\":\"1\"",                    // no lng
        "\"gps\":\"2\",\"lat\":1,\"lng\":\"2\"",          // lat not a text
        "\"gps\":\"2\",\"lat\":{\"x\":1},\"lng\":[1]",
    };
    for (const char *m : cases) {
        SCOPED_TRACE(m);
        // No case sends this value, so the check after the loop can tell a state that was taken
        // from one left over.
        strcpy(device_status.gps, "9");
        strcpy(device_status.lat, "34.1");
        strcpy(device_status.lng, "113.6");
        EXPECT_EQ(sync(m), 0);
        EXPECT_STREQ(device_status.lat, "34.1");
        EXPECT_STREQ(device_status.lng, "113.6");
    }
    // From the last case: its position is refused for its types, but the valid fix state beside it
    // is kept.
    EXPECT_STREQ(device_status.gps, "2");  // the fix state itself is taken
}

// ---- synchronisation: DTU and platform texts ----

TEST_F(DtuParse, PlatformAddressIsOneOfTheKnownOnes) {
    struct Case {
        const char *reported, *selected;
    };
    // The reported text only selects. The field gets one of the known addresses, and the default
    // when none contains the text, so a message cannot bring in an address of its own.
    const Case cases[] = {
        {"", PLATFORM_ADDR_BIGDATA},
        {PLATFORM_ADDR_SIQING, PLATFORM_ADDR_SIQING},
        {PLATFORM_ADDR_BIGDATA, PLATFORM_ADDR_BIGDATA},
        {"unknown.example", PLATFORM_ADDR_BIGDATA},
        {PLATFORM_ADDR_SIQING "/extra", PLATFORM_ADDR_BIGDATA},  // the known address must contain it
    };
    const std::string platform_before = stored("platform");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reported);
        // Matches no address, so each case shows that the field was really written.
        strcpy(device_status.mqttcfg1, "old");
        EXPECT_EQ(sync(std::string("\"mqttcfg1\":\"") + c.reported + "\""), 0);
        EXPECT_STREQ(device_status.mqttcfg1, c.selected);
        // The log line carries the text as reported, not the address selected; the escape
        // character behind it marks its end.
        EXPECT_TRUE(logged(std::string("当前平台1:") + c.reported + "\x1b"));
    }
    EXPECT_EQ(stored("platform"), platform_before);  // the selection is never stored
    strcpy(device_status.mqttcfg1, "old");
    // A number is no report, so even the default is not applied.
    EXPECT_EQ(sync("\"mqttcfg1\":5"), 0);
    EXPECT_STREQ(device_status.mqttcfg1, "old");
}

TEST_F(DtuParse, DtuTextsAreCopiedAndCutToTheirFields) {
    // Two fields the message does not address, filled in advance to show that the over-long texts
    // below spill into neither.
    strcpy(device_status.fuse_voltage, "fuse");
    strcpy(device_status.driver_bl, "bl");
    EXPECT_EQ(sync("\"dver\":\"V2.1\",\"proj\":\"GATE\",\"mqttcfg2\":\"cfg2\""), 0);
    EXPECT_STREQ(device_status.driver_4g, "V2.1");
    EXPECT_STREQ(device_status.project, "GATE");
    EXPECT_STREQ(device_status.mqttcfg2, "cfg2");
    EXPECT_TRUE(logged("当前平台2:cfg2"));

    const std::string huge(300, 'x');
    EXPECT_EQ(sync("\"dver\":\"" + huge + "\",\"proj\":\"" + huge + "\",\"mqttcfg2\":\"" + huge + "\",\"csq\":\"" +
                   "00000000000017\",\"net\":\"0000000000000\",\"sim\":\"00000000001\",\"gps\":\"0000000000002\"," +
                   "\"lat\":\"" + huge + "\",\"lng\":\"" + huge + "\",\"iccid\":\"" + huge + "\""),
              0);
    // Each field keeps its size less one byte for the terminator: 63 of 64 here, 31 of 32 and 7 of
    // 8 further down.
    EXPECT_EQ(std::string(device_status.driver_4g), std::string(63, 'x'));
    EXPECT_EQ(std::string(device_status.mqttcfg2), std::string(63, 'x'));
    EXPECT_EQ(std::string(device_status.project), std::string(31, 'x'));
    EXPECT_EQ(std::string(device_status.lat), std::string(31, 'x'));
    EXPECT_EQ(std::string(device_status.lng), std::string(31, 'x'));
    EXPECT_EQ(std::string(device_status.iccid), std::string(31, 'x'));
    EXPECT_EQ(std::string(device_status.csq), "0000000");
    EXPECT_EQ(std::string(device_status.net), "0000000");
    EXPECT_EQ(std::string(device_status.sim), "0000000");
    EXPECT_EQ(std::string(device_status.gps), "0000000");
    EXPECT_STREQ(device_status.fuse_voltage, "fuse");
    EXPECT_STREQ(device_status.driver_bl, "bl");
}

// A text cut to its field keeps whole characters: the reports built from
// the field stay UTF-8.
TEST_F(DtuParse, DtuTextsAreCutBetweenCharacters) {
    // At three bytes a character, a 32-byte field with room for 31 bytes holds ten of them, 30
    // bytes.
    const std::string chinese = "孢子捕捉仪田间监测站一号";  // 12 characters, 36 bytes
    const std::string emoji = "\xf0\x9f\x8c\xbe";        // 4 bytes
    std::string emojis;
    // Sixteen of them are 64 bytes, one more than a 64-byte field can hold, so the last one has to
    // go as a whole.
    for (int i = 0; i < 16; ++i) emojis += emoji;
    struct Case {
        const char *member;
        std::string text;
        const char *field;
        size_t size;
        std::string kept;
    };
    // The leading letters move the cut. "1" and ten characters fill all 31 bytes; with "12" the
    // tenth would end at byte 32, so nine stay and 29 bytes are used. "abc" and fifteen emojis
    // come to exactly 63.
    const Case cases[] = {
        {"proj", chinese, device_status.project, sizeof device_status.project, chinese.substr(0, 30)},
        {"imei", "1" + chinese, device_status.imei, sizeof device_status.imei, "1" + chinese.substr(0, 30)},
        {"iccid", "12" + chinese, device_status.iccid, sizeof device_status.iccid, "12" + chinese.substr(0, 27)},
        {"dver", emojis, device_status.driver_4g, sizeof device_status.driver_4g, emojis.substr(0, 60)},
        {"mqttcfg2", "abc" + emojis, device_status.mqttcfg2, sizeof device_status.mqttcfg2,
         "abc" + emojis.substr(0, 60)},
        // Whole characters that fill the field exactly are kept.
        {"proj", "a" + chinese.substr(0, 30), device_status.project, sizeof device_status.project,
         "a" + chinese.substr(0, 30)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.member) + " of " + std::to_string(c.text.size()) + " bytes");
        EXPECT_EQ(sync("\"" + std::string(c.member) + "\":\"" + c.text + "\""), 0);
        EXPECT_EQ(std::string(c.field), c.kept);
        EXPECT_TRUE(test::strict_utf8(c.field));
        // The rest of the field must be zero, so no half character or piece of an older text stays
        // behind the terminator, where a store of the whole field would carry it into the flash.
        EXPECT_EQ(field_bytes(c.field, c.size), c.kept + std::string(c.size - c.kept.size(), '\0'));
    }
    EXPECT_EQ(stored("imei"), "1" + chinese.substr(0, 30) + '\0');
    // Position texts with a fix, cut the same way, are stored as held.
    EXPECT_EQ(sync("\"gps\":\"1\",\"lat\":\"" + chinese + "\",\"lng\":\"x" + chinese + "\""), 0);
    EXPECT_EQ(std::string(device_status.lat), chinese.substr(0, 30));
    EXPECT_EQ(std::string(device_status.lng), "x" + chinese.substr(0, 30));
    EXPECT_EQ(stored("lat"), chinese.substr(0, 30) + std::string(2, '\0'));
}

TEST_F(DtuParse, ScreenShowsPhotoStateAndDtuTemperature) {
    EXPECT_EQ(sync("\"photo_sta\":\"3\",\"cpu_tmp\":\"45012\""), 0);
    EXPECT_EQ(screen(), (std::vector<std::string>{"menu.eth1_sta.val=3", "menu.cpu_temp.txt=\"45.12℃\""}));
    // The commands of the first message would otherwise still be there for the check that nothing
    // was sent.
    clear_output(4);
    EXPECT_EQ(sync("\"photo_sta\":1,\"cpu_tmp\":45012"), 0);  // numbers: not shown
    EXPECT_TRUE(output(4).empty());
    // Format characters are plain data: the text reads as 0 and is not expanded. The over-long
    // number stops at 2147483647, which is shown as 2147483 and 647.
    EXPECT_EQ(sync("\"photo_sta\":\"%s%s%n\",\"cpu_tmp\":\"99999999999999999999\""), 0);
    EXPECT_EQ(screen(), (std::vector<std::string>{"menu.eth1_sta.val=0", "menu.cpu_temp.txt=\"2147483.647℃\""}));
}

// ---- synchronisation: follow-up ----

TEST_F(DtuParse, BeforeTheFirstReportTheSyncOnlyBeeps) {
    // A read is pending as well, but the start-up path wins: one pulse of 100 ms, no report, and
    // the pending mark is cleared all the same.
    device_status.num_updata = 0;
    device_status.hmi_fresh = 2;
    EXPECT_EQ(sync(""), 0);
    EXPECT_EQ(beeps(), std::vector<int>{100});
    EXPECT_EQ(reports(), 0u);
    EXPECT_EQ(device_status.hmi_fresh, 0);
}

TEST_F(DtuParse, PendingReadGetsAReportAfterTwoSeconds) {
    device_status.hmi_fresh = 2;
    // A project name that does not count as a gateway, so the delayed report is the one under
    // test.
    strcpy(device_status.project, "OTHER");
    double t0 = now_s();
    EXPECT_EQ(sync(""), 0);
    EXPECT_EQ(reports(), 1u);
    // The wait happens inside parseDtu, so the calling thread is held for these two seconds.
    EXPECT_GE(now_s() - t0, 2.0);  // virtual time: the wait before the report
    EXPECT_TRUE(beeps().empty());
    EXPECT_EQ(device_status.hmi_fresh, 0);
}

TEST_F(DtuParse, GatewayProjectsGetTheReportAtOnce) {
    for (const char *proj : {"MX_GATE_2", "box-Android11"}) {
        SCOPED_TRACE(proj);
        // The log keeps the report of the first project, so only the increase counts.
        size_t before = reports();
        device_status.hmi_fresh = 2;
        double t0 = now_s();
        // The name comes in the same message that triggers the report, so it has to be taken over
        // before the delay is decided.
        EXPECT_EQ(sync(std::string("\"proj\":\"") + proj + "\""), 0);
        EXPECT_EQ(reports(), before + 1);
        EXPECT_LT(now_s() - t0, 2.0);
    }
}

TEST_F(DtuParse, WithoutPendingReadNoReport) {
    // Only 2 stands for a pending read. Lower values are cleared without a report, and without a
    // beep because start-up is over.
    for (uint8_t fresh : {0, 1}) {
        device_status.hmi_fresh = fresh;
        EXPECT_EQ(sync(""), 0);
        EXPECT_EQ(device_status.hmi_fresh, 0);
    }
    EXPECT_EQ(reports(), 0u);
    EXPECT_TRUE(beeps().empty());
}

// ---- hostile input ----

TEST_F(DtuParse, SynchronizationWithoutAnObjectExtUsesTheFallBacks) {
    // Each of these must act like an empty ext: the identity stays, the network state and volume
    // fall back, and the timeout is still cleared.
    for (const char *ext : {"", ",\"ext\":null", ",\"ext\":\"text\"", ",\"ext\":[\"imei\",\"1\"]", ",\"ext\":3"}) {
        SCOPED_TRACE(ext);
        strcpy(device_status.imei, "kept");
        strcpy(device_status.net, "0");
        device_status.refresh_timeout = 5;
        EXPECT_EQ(parse(std::string("{\"cmd\":\"synchronization\"") + ext + "}"), 0);
        EXPECT_STREQ(device_status.imei, "kept");
        EXPECT_STREQ(device_status.net, "1");
        EXPECT_EQ(device_status.vol, 7);
        EXPECT_EQ(device_status.refresh_timeout, 0);
    }
}

TEST_F(DtuParse, MembersOfTheWrongTypeAreIgnored) {
    strcpy(device_status.imei, "imei0");
    strcpy(device_status.iccid, "iccid0");
    strcpy(device_status.driver_4g, "d0");
    strcpy(device_status.project, "p0");
    strcpy(device_status.mqttcfg2, "m0");
    set_clock({2023, 6, 15, 10, 20, 30});
    // The last value would be a valid date if it were a text, so the clock check below also shows
    // that the type is tested and not just the digits.
    for (const char *v : {"1", "null", "true", "[\"x\"]", "{\"a\":\"b\"}", "20240615123456"}) {
        std::string m;
        // One message gives all 17 members the same wrong value, so no handler is spared.
        for (const char *name : {"photo_sta", "cpu_tmp", "imei", "iccid", "datetime", "net", "lat", "lng", "csq",
                                 "link_sta", "volume", "sim", "gps", "dver", "proj", "mqttcfg1", "mqttcfg2"})
            m += std::string(m.empty() ? "" : ",") + "\"" + name + "\":" + v;
        SCOPED_TRACE(m);
        EXPECT_EQ(sync(m), 0);
    }
    // Checked once after all six messages: the fields were set only before the loop, so a write by
    // any of them would still show.
    EXPECT_STREQ(device_status.imei, "imei0");
    EXPECT_STREQ(device_status.iccid, "iccid0");
    EXPECT_STREQ(device_status.driver_4g, "d0");
    EXPECT_STREQ(device_status.project, "p0");
    EXPECT_STREQ(device_status.mqttcfg2, "m0");
    // Only the year is compared, since the clock may have run on meanwhile.
    EXPECT_EQ(clock().year, 2023);
    EXPECT_TRUE(output(4).empty());
}

TEST_F(DtuParse, DeepNestingIsRefusedWithoutRecursion) {
    // The message object and ext make two levels; six in all are accepted.
    EXPECT_EQ(parse("{\"cmd\":\"synchronization\",\"ext\":" + std::string(5, '[') + std::string(5, ']') + "}"), 0);
    // At the larger depths a parser that recursed per bracket would run out of the 2 KiB stack
    // that parse gives the thread.
    for (int depth : {6, 50, 2000, 100000}) {
        SCOPED_TRACE(depth);
        std::string m = "{\"cmd\":\"synchronization\",\"ext\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
        // Each depth has to print its own error line.
        clear_output(1);
        EXPECT_EQ(parse(m), -1);
        EXPECT_TRUE(printed("parse json err:"));
    }
    // Braces inside texts are no nesting.
    std::string texts = "{\"cmd\":\"synchronization\",\"ext\":{\"dver\":\"" + std::string(40, '[') + "\\\"{{{{{{{{\"}}";
    EXPECT_EQ(parse(texts), 0);
    EXPECT_EQ(std::string(device_status.driver_4g), std::string(40, '[') + "\"{{{{{{{{");
    // Depths the messages use are accepted.
    EXPECT_EQ(parse("{\"cmd\":\"paramconf\",\"ext\":{\"coll_time\":[\"9-10\",[[[1]]]]}}"), 0);
}

TEST_F(DtuParse, HugeTextsNeitherCrashNorLeak) {
    std::string array = "[";
    // Builds 40000 short texts, each a node of its own in the tree. "imei" is then an array and is
    // ignored, so the load lies on the allocation alone.
    for (int i = 0; i < 40000; ++i) array += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    array += "]";
    int r = parse("{\"cmd\":\"synchronization\",\"ext\":{\"imei\":" + array + ",\"dver\":\"v\"}}", 120);
    // Either result will do, but TearDown still demands the memory back, also for a tree given up
    // half-built.
    EXPECT_TRUE(r == 0 || r == -1);  // the kernel heap may be too small to hold the tree
    std::string big_text(200000, 'a');
    r = parse("{\"cmd\":\"synchronization\",\"ext\":{\"proj\":\"" + big_text + "\"}}", 120);
    EXPECT_TRUE(r == 0 || r == -1);
    if (r == 0) {
        EXPECT_EQ(std::string(device_status.project), std::string(31, 'a'));
    }
}

TEST_F(DtuParse, EveryCutOfASynchronizationIsSafe) {
    const std::string full =
        "{\"cmd\":\"synchronization\",\"ext\":{\"photo_sta\":\"1\",\"cpu_tmp\":\"41000\",\"imei\":\"8612\","
        "\"iccid\":\"8986\",\"datetime\":\"20240615123456\",\"net\":\"0\",\"lat\":\"34.1\",\"lng\":\"113.6\","
        "\"csq\":\"20\",\"link_sta\":\"0\",\"volume\":\"5\",\"sim\":\"0\",\"gps\":\"1\",\"dver\":\"V1\","
        "\"proj\":\"P\",\"mqttcfg1\":\"\",\"mqttcfg2\":\"c\"},\"focus\":1.5}";
    // Runs from the empty text to the full message. Each shorter piece lacks at least the closing
    // brace, so only the last length may give 0; the cuts fall inside names, texts, numbers and
    // between members.
    for (size_t n = 0; n <= full.size(); ++n) {
        int r = parse(full.substr(0, n));
        EXPECT_EQ(r, n == full.size() ? 0 : -1) << n;
    }
    // The final, complete message must still work normally after all the refused ones.
    EXPECT_STREQ(device_status.csq, "20");
    EXPECT_EQ(device_status.focus_value, 1.5);
}

}  // namespace
