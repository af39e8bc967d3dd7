// Report messages: exact texts of the small messages, member sets and order
// of the status report per work-flow type and variant, the lamp and current
// rules, the version text, and that every text goes back to the kernel heap.
#include <cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "device_status.h"
#include "dtu_report.h"
#include "rt_clock.h"
#include "rt_kernel.h"
#include "sim_fixture.h"
#include "sim_kernel.h"
#include "strict_utf8.h"

#if REPORT_TESTS_CAPTURE_DTU
namespace {
// Filled by the DTU_Write below in place of a real serial line; it lasts across tests, so the
// fixture empties it.
std::vector<std::pair<std::string, std::string>> g_dtu_writes;  // format, text
}
// C linkage lets the firmware's C code link to this function. The format is kept apart from the
// expanded text, so that a test can tell whether the report itself was passed as the format. Text
// beyond 4095 characters would be cut.
extern "C" void DTU_Write(const char *fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_dtu_writes.emplace_back(fmt, buf);
}
#else
#include "dtu_uart2.h"
#endif

namespace {

// The firmware's JSON library allocates from the kernel heap; the tests parse
// on the host heap so they do not disturb the levels they measure.
void *kernel_alloc(size_t n) { return rt_malloc(n); }
// The counterpart of kernel_alloc; the two must be installed as a pair, since a block has to go
// back to the heap it came from.
void kernel_free(void *p) { rt_free(p); }
// Switches cJSON to the host heap for as long as the object lives and then back to the kernel
// heap. The hooks are global to the library, so no report may be built meanwhile, and a tree
// parsed under them must be deleted before the object goes.
struct HostJson {
    HostJson() { cJSON_InitHooks(nullptr); }
    ~HostJson() {
        cJSON_Hooks hooks = {kernel_alloc, kernel_free};
        cJSON_InitHooks(&hooks);
    }
};

using Members = std::vector<std::pair<std::string, std::string>>;

// Strings as they are, numbers as "#n", arrays as "[a,b]".
std::string value_of(const cJSON *item) {
    // The "#" keeps the number 12345 apart from the string "12345", so a member that changes its
    // JSON type fails the comparison. Numbers lose their fraction here. Other kinds, such as null
    // or true, give "?".
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) return "#" + std::to_string(static_cast<long long>(item->valuedouble));
    if (cJSON_IsArray(item)) {
        std::string s = "[";
        // The comma goes before every element but the first, so three strings become
        // "[9-10,14-16,0-0]".
        for (const cJSON *e = item->child; e; e = e->next) s += (e == item->child ? "" : ",") + value_of(e);
        return s + "]";
    }
    return "?";
}

// Members are kept as lists of pairs instead of a map, because the order in the message is part of
// what the tests check and a map would also hide duplicates.
struct Parsed {
    bool ok = false;
    Members root;  // members of the root, "ext" as "{}"
    Members ext;
};

Parsed parse(const std::string &text) {
    // Declared first and therefore destroyed last: the tree is freed with the host functions
    // before the kernel hooks return, on the early exit as well.
    HostJson host;
    Parsed p;
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) return p;
    p.ok = cJSON_IsObject(root);
    for (const cJSON *m = root->child; m; m = m->next) {
        // Members of any object below the root go into the one ext list, which suits messages with
        // a single nested object.
        if (cJSON_IsObject(m)) {
            p.root.emplace_back(m->string, "{}");
            for (const cJSON *e = m->child; e; e = e->next) p.ext.emplace_back(e->string, value_of(e));
        } else {
            p.root.emplace_back(m->string, value_of(m));
        }
    }
    cJSON_Delete(root);
    return p;
}

std::vector<std::string> keys(const Members &m) {
    std::vector<std::string> k;
    for (const auto &e : m) k.push_back(e.first);
    return k;
}

// Gives the first match. A missing member reads "<absent>", which keeps it apart from a member
// that is present but empty.
std::string member(const Members &m, const std::string &key) {
    for (const auto &e : m)
        if (e.first == key) return e.second;
    return "<absent>";
}

bool has(const Members &m, const std::string &key) { return member(m, key) != "<absent>"; }

template <size_t N>
void put(char (&field)[N], const char *text) {
    // Clears the field and then copies at most N - 1 bytes, so the last byte stays zero and
    // nothing of a longer earlier text remains. N comes from the array type, so a pointer does not
    // compile.
    memset(field, 0, N);
    memcpy(field, text, std::min(strlen(text), N - 1));
}

rt_uint32_t heap_used() {
    rt_uint32_t used = 0;
    rt_memory_info(nullptr, &used, nullptr);
    return used;
}

class Reports : public test::SimFixture {
protected:
    // The captured writes are cleared after the boot, so anything sent while starting is not
    // counted as a report.
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
#if REPORT_TESTS_CAPTURE_DTU
        g_dtu_writes.clear();
#endif
    }

    // Distinct values in every field the report reads.
    void fill_state() {
        // dtype, version_type and lamp_status are left alone: they choose the shape of the report
        // or the lamp rule, and the tests set them where they matter. With work_status 0 the lamp
        // is reported as off.
        Device_Status_typedef &d = device_status;
        d.sunBar = 11;
        d.timeSwitch = 1;
        d.temp_status = 1;
        d.sun_status = 1;
        d.rain_status = 1;
        d.bat_status = 1;
        d.up_status = 1;
        d.down_status = 0;
        d.heatvalue = 37;
        d.heattem = 29;
        d.heat_status = 1;
        d.clt_time = 45;
        d.heattime = 12;
        d.tph = 50;
        d.tpl = -5;
        d.work_status = 0;
        d.startBar = 6;
        d.stopBar = 18;
        d.run_sta = 3;
        d.box_temp = 31;
        d.cul_time = 4;
        d.cold_sw = 1;
        d.pre_temp = 27;
        d.collecting_sh1 = 9;
        d.collecting_eh1 = 10;
        d.collecting_sh2 = 14;
        d.collecting_eh2 = 16;
        d.collecting_sh3 = 0;
        d.collecting_eh3 = 0;
        d.shake_ws = 1;
        d.shake_sec = 300;
        d.ds = 1;
        d.rebootcnt = 12345;
        d.dattim = 20;
        // A value of 100 here appends ".485" to the version text; 0 keeps it plain.
        d.sensor_485_sta = 0;
        put(d.fuse_voltage, "12.34");
        put(d.gps, "2");
        put(d.humidity, "55.5");
        put(d.tempture, "21.25");
        put(d.imei, "861234567890123");
        put(d.iccid, "89860000000000000001");
        put(d.lng, "113.1");
        put(d.lat, "23.2");
        put(d.power, "123.00");
        put(d.voltage, "12.50");
        put(d.csq, "25");
        put(d.project, "TRAP");
        put(d.driver_4g, "4G-1.0");
    }

    void set_clock(int y, int mo, int da, int h, int mi, int s) {
        // The setters run in a kernel thread through call. Several tests compare the time stamp to
        // the second, so they build their report straight after this.
        ASSERT_TRUE(call([&] {
            set_date(y, mo, da);
            set_time(h, mi, s);
        }));
    }

    // One builder run in a kernel thread: its text, and whether the heap
    // came back to its level once the text was freed.
    std::string build(const std::function<char *()> &builder, bool *heap_back = nullptr) {
        std::string text;
        bool back = false;
        EXPECT_TRUE(call([&] {
            // The level is taken inside the thread, directly around the builder, so that memory
            // used for the call itself does not enter the comparison.
            rt_uint32_t before = heap_used();
            char *t = builder();
            // A builder that finds no memory gives null, which leaves the text empty. Otherwise
            // the text is copied to the host first and then handed back with rt_free, as the
            // caller owns it.
            if (t) {
                text = t;
                rt_free(t);
            }
            back = heap_used() == before;
        }));
        EXPECT_TRUE(back) << "kernel heap not returned after " << text;
        std::string why;
        // An equal level does not rule out damaged block headers, so the heap's structure is
        // checked as well.
        EXPECT_TRUE(simk::heap_check(&why)) << why;
        if (heap_back) *heap_back = back;
        return text;
    }

    // Every call really runs makeJson, with its effects on device_status: the first run forces the
    // lamp off, a run_sta of 10 is cleared and an implausible current is overwritten. The number
    // and order of calls in a test therefore matter.
    Parsed report() {
        std::string text = build(makeJson);
        Parsed p = parse(text);
        EXPECT_TRUE(p.ok) << text;
        return p;
    }

    std::string console() const { return output(1); }

    // With the DTU line linked in, reports leave on "uart2" once it is open.
    void open_dtu_line() {
#if !REPORT_TESTS_CAPTURE_DTU
        // Output from opening the line is dropped, so that afterwards the line holds the report
        // alone.
        ASSERT_TRUE(call([] { dtu_data_play(); }));
        clear_output(2);
#endif
    }
};

TEST_F(Reports, SmallMessagesAreExactTexts) {
    struct Case {
        const char *name;
        std::function<char *()> builder;
        std::string expected;
    };
    const Case cases[] = {
        {"info request", makeJson_ReadInfo, R"({"uart":"getinfo"})"},
        {"photo request", makeJson_takephoto, R"({"cmd":"takephoto"})"},
        {"big-data platform", [] { return makeJson_platform(PLATFORM_ADDR_BIGDATA); },
         std::string(R"({"cmd":"platform","ext":{"type":")") + PLATFORM_ADDR_BIGDATA + "\"}}"},
        {"four-conditions platform", [] { return makeJson_platform(PLATFORM_ADDR_SIQING); },
         std::string(R"({"cmd":"platform","ext":{"type":")") + PLATFORM_ADDR_SIQING + "\"}}"},
        {"turn-on event", [] { return makeJson_Warn("turnon", "device_stm32"); },
         R"({"cmd":"warn","ext":{"status":"turnon","type":"device_stm32"}})"},
        {"Chinese texts unchanged", [] { return makeJson_Warn("超时", "转盘复位"); },
         R"({"cmd":"warn","ext":{"status":"超时","type":"转盘复位"}})"},
        {"missing texts", [] { return makeJson_Warn(nullptr, nullptr); },
         R"({"cmd":"warn","ext":{"status":"","type":""}})"},
    };
    for (const auto &c : cases) EXPECT_EQ(build(c.builder), c.expected) << c.name;
}

TEST_F(Reports, EventTextsAreEscapedNotSpliced) {
    // Pasted in without escaping, the second text would close its string and the object early. The
    // parsed values must equal the originals, and exactly two members may exist.
    std::string text = build([] { return makeJson_Warn("a\"b\\c", "x\"}"); });
    Parsed p = parse(text);
    ASSERT_TRUE(p.ok) << text;
    EXPECT_EQ(keys(p.ext), (std::vector<std::string>{"status", "type"}));
    EXPECT_EQ(member(p.ext, "status"), "a\"b\\c");
    EXPECT_EQ(member(p.ext, "type"), "x\"}");
}

// The stamp is the clock as year, month, day, hour, minute and second without separators. hrt
// comes from heattem (29) and hst from heatvalue (37), two values that are easily swapped. rcnt is
// the only number; the other members are strings, even numeric ones such as tpl.
TEST_F(Reports, DoorCycleReportHasItsMembersInOrder) {
    fill_state();
    device_status.dtype = 3;
    device_status.version_type = 1;
    set_clock(2024, 5, 6, 7, 8, 9);
    Parsed p = report();
    EXPECT_EQ(p.root, (Members{{"cmd", "data"}, {"ext", "{}"}}));
    const Members expected = {
        {"dver", "1.41.1(ZP)-4G-1.0"}, {"proj", "TRAP"}, {"dtype", "3"}, {"vtype", "1"},
        {"tt", "11"}, {"ts", "1"}, {"tps", "1"}, {"lps", "1"}, {"rps", "1"}, {"batStatus", "1"},
        {"lamp", "0"}, {"upds", "1"}, {"dnds", "0"}, {"hrt", "29"}, {"hs", "1"}, {"collt", "45"},
        {"htim", "12"}, {"hst", "37"}, {"tph", "50"}, {"tpl", "-5"},
        {"ws", "0"}, {"fuse_voltage", "12.34"}, {"st", "6"}, {"et", "18"},
        {"shake", "1"}, {"shake_sec", "300"}, {"gps", "2"}, {"ds", "1"}, {"ah", "55.5"}, {"at", "21.25"},
        {"imei", "861234567890123"}, {"iccid", "89860000000000000001"}, {"stamp", "20240506070809"},
        {"lng", "113.1"}, {"lat", "23.2"}, {"rcnt", "#12345"}, {"current", "123.00"}, {"vbat", "12.50"},
        {"dat_f", "20"}, {"csq", "25"},
    };
    EXPECT_EQ(p.ext, expected);
    // The report also leaves its time stamp in the status record.
    EXPECT_STREQ(device_status.stamp, "20240506070809");
}

// Against the report of variant 1, the 16 members from tt to tpl are gone while ws and what
// follows remain, in the same order.
TEST_F(Reports, DoorCycleOfVariant6LeavesOutTheDoorMembers) {
    fill_state();
    device_status.dtype = 3;
    device_status.version_type = 6;
    Parsed p = report();
    EXPECT_EQ(keys(p.ext), (std::vector<std::string>{"dver", "proj", "dtype", "vtype", "ws", "fuse_voltage", "st",
                                                     "et", "shake", "shake_sec", "gps", "ds", "ah", "at", "imei",
                                                     "iccid", "stamp", "lng", "lat", "rcnt", "current", "vbat",
                                                     "dat_f", "csq"}));
    EXPECT_EQ(member(p.ext, "vtype"), "6");
    EXPECT_EQ(member(p.ext, "dver"), "1.13.6(HK)-4G-1.0");
}

// The three pairs of start and end hours become one array of "start-end" strings. An unused pair
// is still sent, as "0-0", so the array keeps its three places. Here heatvalue goes out as
// set_temp.
TEST_F(Reports, WindowCycleReportHasItsMembersInOrder) {
    fill_state();
    device_status.dtype = 7;
    device_status.version_type = 7;
    set_clock(2025, 12, 31, 23, 59, 58);
    Parsed p = report();
    const Members expected = {
        {"dver", "2.4-4G-1.0"}, {"proj", "TRAP"}, {"dtype", "7"},
        {"work_sta", "0"}, {"run_sta", "3"}, {"box_tem", "31"}, {"cul_time", "4"}, {"cold_sw", "1"},
        {"batStatus", "1"}, {"stay_time", "0"}, {"wind_sw", "0"}, {"pre_temp", "27"}, {"imgres", "0"},
        {"usb_sta", "0"}, {"rps", "1"}, {"coll_time", "[9-10,14-16,0-0]"}, {"set_temp", "37"},
        {"shake_sec", "300"}, {"gps", "2"}, {"ds", "1"}, {"ah", "55.5"}, {"at", "21.25"},
        {"imei", "861234567890123"}, {"iccid", "89860000000000000001"}, {"stamp", "20251231235958"},
        {"lng", "113.1"}, {"lat", "23.2"}, {"rcnt", "#12345"}, {"current", "123.00"}, {"vbat", "12.50"},
        {"dat_f", "20"}, {"csq", "25"},
    };
    EXPECT_EQ(p.ext, expected);
    EXPECT_NE(console().find("ct1-ct2:9-10\n"), std::string::npos);
    // The scratch entries never outlive the texts they pointed to.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device_status.coll_time[i], nullptr);
    // run_sta is only reported here, never reset.
    EXPECT_EQ(device_status.run_sta, 3);
}

// Both the stored lamp state and a current of 250 speak for a lit lamp, yet the first report says
// 0 and clears the stored state. The second one works it out afresh from the current.
TEST_F(Reports, FirstReportAfterResetNeverShowsTheLamp) {
    fill_state();
    device_status.dtype = 3;
    device_status.work_status = 1;
    device_status.lamp_status = 1;
    put(device_status.power, "250.00");
    EXPECT_EQ(member(report().ext, "lamp"), "0");
    EXPECT_EQ(device_status.lamp_status, 0);
    EXPECT_EQ(member(report().ext, "lamp"), "1");
}

TEST_F(Reports, LampFollowsTheCurrentInsideAWindow) {
    struct Case {
        uint8_t work_status;
        const char *power;
        uint8_t lamp_before;
        const char *lamp;
        bool logged;
    };
    // With work_status 1 the integer part of the current decides: 11 to 399 means on, 400 and
    // above means off, and 10 or less keeps the previous state. With work_status 0 the lamp is off
    // whatever the current. The "Current is:" line is expected only where the reading is below 400
    // inside a window.
    const Case cases[] = {
        {1, "250.00", 0, "1", true},   // lamp draws current
        {1, "5.00", 1, "1", true},     // too little to tell: kept
        {1, "5.00", 0, "0", true},
        {1, "10.99", 1, "1", true},    // integer part 10 is not above 10
        {1, "11.00", 0, "1", true},
        {1, "399.99", 0, "1", true},
        {1, "400.00", 1, "0", false},  // more than the lamp alone
        {1, "450.00", 1, "0", false},
        {0, "250.00", 1, "0", false},  // outside a window
    };
    fill_state();
    device_status.dtype = 3;
    // Uses up the report that forces the lamp off; without it the first case would fail.
    report();  // the first one after reset
    for (const auto &c : cases) {
        device_status.work_status = c.work_status;
        device_status.lamp_status = c.lamp_before;
        put(device_status.power, c.power);
        // Only console text after this point is searched, since earlier cases may have logged the
        // same number.
        size_t mark = console().size();
        Parsed p = report();
        std::string what = std::string(c.power) + " ws " + std::to_string(c.work_status);
        EXPECT_EQ(member(p.ext, "lamp"), c.lamp) << what;
        // The decision is stored as well as sent, because the next report falls back on it when
        // the current is too low.
        EXPECT_EQ(device_status.lamp_status, c.lamp[0] - '0') << what;
        std::string line = "Current is:" + std::to_string(atoi(c.power));
        EXPECT_EQ(console().find(line, mark) != std::string::npos, c.logged) << what;
    }
}

TEST_F(Reports, ImplausibleCurrentIsReplaced) {
    struct Case {
        const char *power;
        const char *sent;
    };
    // The integer part decides here too: 5000.99 counts as 5000 and is kept, 5001.00 is replaced.
    const Case cases[] = {{"6000.00", "0.01"}, {"5001.00", "0.01"}, {"5000.99", "5000.99"}, {"0.00", "0.00"}};
    fill_state();
    device_status.dtype = 7;
    for (const auto &c : cases) {
        put(device_status.power, c.power);
        EXPECT_EQ(member(report().ext, "current"), c.sent) << c.power;
        // The replacement is written back into the status record, so a report built later from the
        // same reading also shows 0.01.
        EXPECT_STREQ(device_status.power, c.sent) << c.power;
    }
    put(device_status.power, "6000.00");
    report();
    EXPECT_EQ(member(report().ext, "current"), "0.01");
}

TEST_F(Reports, HoldingThermostatShowsTheSetPointOnce) {
    fill_state();
    device_status.dtype = 3;
    device_status.version_type = 7;
    // With run_sta at 10 the report gives heatvalue (37) for hrt instead of the measured heattem
    // (29), and then sets run_sta to 0. The next report therefore shows 29 again.
    device_status.run_sta = 10;
    EXPECT_EQ(member(report().ext, "hrt"), "37");
    EXPECT_EQ(device_status.run_sta, 0);
    EXPECT_EQ(member(report().ext, "hrt"), "29");
}

TEST_F(Reports, VersionTextAndVariantPerVersionType) {
    struct Case {
        uint8_t version_type;
        uint8_t probe;
        const char *dtu_version;
        const char *dver;
        const char *vtype;
    };
    // The text is the variant's number, a dash and the DTU version. A type without a number of its
    // own, such as 30, drops the DTU version too and leaves an empty text, or just ".485" with the
    // probe. vtype is present only for 1, 4, 5, 6 and 11 in this table.
    const Case cases[] = {
        {1, 0, "V3", "1.41.1(ZP)-V3", "1"},
        {4, 0, "V3", "1.46.4(2000W)-V3", "4"},
        {5, 0, "V3", "1.2.5(HK)-V3", "5"},
        {6, 0, "V3", "1.13.6(HK)-V3", "6"},
        {7, 0, "V3", "2.4-V3", "<absent>"},
        {11, 0, "V3", "1.38.1(GK)-V3", "11"},
        {41, 0, "V3", "1.49.41(HK)-V3", "<absent>"},
        {30, 0, "V3", "", "<absent>"},
        {30, 100, "V3", ".485", "<absent>"},
        {0, 0, "V3", "", "<absent>"},
        {7, 100, "V3", "2.4-V3.485", "<absent>"},
        {7, 100, "V3.485", "2.4-V3.485", "<absent>"},  // marked once
        {7, 0, "", "2.4-", "<absent>"},
    };
    fill_state();
    device_status.dtype = 3;
    for (const auto &c : cases) {
        device_status.version_type = c.version_type;
        device_status.sensor_485_sta = c.probe;
        put(device_status.driver_4g, c.dtu_version);
        // Old content shows that the field is rewritten even when the new version text is empty.
        put(device_status.driver, "stale text");
        Parsed p = report();
        std::string what = "version_type " + std::to_string(c.version_type) + " probe " + std::to_string(c.probe);
        EXPECT_EQ(member(p.ext, "dver"), c.dver) << what;
        EXPECT_STREQ(device_status.driver, c.dver) << what;
        EXPECT_EQ(member(p.ext, "vtype"), c.vtype) << what;
    }
}

// Readers of these fields must stop at the field's size, not at a zero byte, or the following
// fields would run into the message. The version text must also give up room for its marker: it
// fills the driver field up to the terminator and still ends in ".485".
TEST_F(Reports, FullWidthTextFieldsStayInsideTheirFields) {
    fill_state();
    device_status.dtype = 3;
    device_status.version_type = 4;
    device_status.sensor_485_sta = 100;
    // Writers that fill a field to its last byte leave no terminator.
    memset(device_status.driver_4g, 'v', sizeof device_status.driver_4g);
    memset(device_status.imei, '8', sizeof device_status.imei);
    memset(device_status.power, '9', sizeof device_status.power);
    memset(device_status.csq, '3', sizeof device_status.csq);
    Parsed p = report();
    std::string dver = member(p.ext, "dver");
    EXPECT_EQ(dver.size(), sizeof device_status.driver - 1);
    EXPECT_EQ(dver.substr(0, 14), "1.46.4(2000W)-");
    EXPECT_EQ(dver.substr(dver.size() - 4), ".485");
    EXPECT_EQ(std::string(device_status.driver), dver);
    EXPECT_EQ(member(p.ext, "imei"), std::string(sizeof device_status.imei, '8'));
    EXPECT_EQ(member(p.ext, "csq"), std::string(sizeof device_status.csq, '3'));
    // 99999999 mA is no plausible reading.
    EXPECT_EQ(member(p.ext, "current"), "0.01");
}

// The DTU's version text fills its field with characters the version text of
// the report has no room for: it is cut between characters, the probe's
// marker kept.
TEST_F(Reports, VersionTextIsCutBetweenCharacters) {
    // Each of these characters takes three bytes in UTF-8, so a cut at an arbitrary byte would
    // usually split one.
    std::string dtu;
    for (int i = 0; i < 21; ++i) dtu += "版";  // 63 bytes
    struct Case {
        uint8_t probe;
        std::string dver;
    };
    // Without the marker, 4 + 57 = 61 bytes are used and another character would make 64. With it,
    // 4 + 54 + 4 = 62, and one more would make 65.
    const Case cases[] = {
        {0, "2.4-" + dtu.substr(0, 57)},           // 61 of 63 bytes: the 20th character would not fit
        {100, "2.4-" + dtu.substr(0, 54) + ".485"},  // room for 18 before the marker
    };
    fill_state();
    device_status.dtype = 7;
    device_status.version_type = 7;
    put(device_status.driver_4g, dtu.c_str());
    for (const Case &c : cases) {
        device_status.sensor_485_sta = c.probe;
        // Built directly and not through report(), because the raw bytes are needed: the JSON
        // parser may accept a split character that the strict check rejects.
        std::string text = build(makeJson);
        EXPECT_TRUE(test::strict_utf8(text)) << text;
        EXPECT_EQ(member(parse(text).ext, "dver"), c.dver);
        EXPECT_EQ(std::string(device_status.driver), c.dver);
    }
}

TEST_F(Reports, CommandNameFollowsTheProject) {
    struct Case {
        const char *project;
        const char *cmd;
    };
    // The name may stand anywhere in the project text, but its case must match: "XY_MX_GATE_2_B"
    // counts and "mx_gate_2" does not.
    const Case cases[] = {{"MX_GATE_2", "read_data"},   {"XY_MX_GATE_2_B", "read_data"}, {"MX_GATE_1", "data"},
                          {"mx_gate_2", "data"},        {"", "data"}};
    fill_state();
    device_status.dtype = 7;
    for (const auto &c : cases) {
        put(device_status.project, c.project);
        Parsed p = report();
        EXPECT_EQ(member(p.root, "cmd"), c.cmd) << c.project;
        EXPECT_EQ(member(p.ext, "proj"), c.project);
    }
}

TEST_F(Reports, OtherFlowTypesGetOnlyTheirShares) {
    fill_state();
    // Type 5 is neither of the flows 3 and 7, so it gets no ws and no work_sta.
    device_status.dtype = 5;
    device_status.version_type = 7;
    Parsed p = report();
    EXPECT_TRUE(has(p.ext, "tt"));
    EXPECT_TRUE(has(p.ext, "shake"));
    EXPECT_FALSE(has(p.ext, "ws"));
    EXPECT_FALSE(has(p.ext, "work_sta"));
    // Three leading members, the 16 from tt to tpl, shake, and the 15 from shake_sec to csq: 35 in
    // all. Variant 7 adds no vtype.
    EXPECT_EQ(keys(p.ext).size(), 3u + 16u + 1u + 15u);
}

TEST_F(Reports, UploadLogsSendsAndFreesTheReport) {
    fill_state();
    device_status.dtype = 7;
    set_clock(2024, 1, 2, 3, 4, 5);
    open_dtu_line();
    // Serves as the reference for the upload. Both carry the time stamp, so they agree only if
    // they are built within the same second of the simulated clock.
    std::string expected = build(makeJson);  // same state: the same text
    bool back = false;
    ASSERT_TRUE(call([&] {
        rt_uint32_t before = heap_used();
        UpLoad_Data();
        back = heap_used() == before;
    }));
    EXPECT_TRUE(back);
    bool logged = false;
    // The log puts the length directly before the text without a separator; only the first 100
    // bytes of the report are looked for.
    std::string head = "upload data:" + std::to_string(expected.size()) + expected.substr(0, 100);
    for (const auto &l : log_lines())
        if (l.rfind("\x1b[32m[I/dtu] ", 0) == 0 && l.find(head) != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
#if REPORT_TESTS_CAPTURE_DTU
    ASSERT_EQ(g_dtu_writes.size(), 1u);
    EXPECT_EQ(g_dtu_writes[0].first, "%s");  // the report is never the format
    EXPECT_EQ(g_dtu_writes[0].second, expected);
#else
    // The line must carry the report and nothing else, not even a line end.
    EXPECT_EQ(output(2), expected);
#endif
}

TEST_F(Reports, UploadWithAFormatLikeTextSendsItVerbatim) {
    fill_state();
    device_status.dtype = 3;
    // If the report were used as a format, these sequences would be expanded, and %n would even
    // write to memory.
    put(device_status.imei, "%s%n%d");
    open_dtu_line();
    std::string expected = build(makeJson);
    ASSERT_TRUE(call([] { UpLoad_Data(); }));
#if REPORT_TESTS_CAPTURE_DTU
    ASSERT_EQ(g_dtu_writes.size(), 1u);
    EXPECT_EQ(g_dtu_writes[0].second, expected);
#else
    EXPECT_EQ(output(2), expected);
#endif
    // Shows that the percent signs really were in the report; without this, the comparison above
    // could pass on a text that had lost them.
    EXPECT_NE(expected.find("\"imei\":\"%s%n%d\""), std::string::npos);
}

// Every builder with the heap cut short at each size in a range: the result is
// either nothing or a whole JSON text, and every byte comes back.
TEST_F(Reports, ExhaustedHeapLeaksNothing) {
    fill_state();
    device_status.dtype = 7;
    const std::function<char *()> builders[] = {
        makeJson,
        [] { return makeJson_Warn("status", "type"); },
        [] { return makeJson_platform(PLATFORM_ADDR_BIGDATA); },
        makeJson_ReadInfo,
        makeJson_takephoto,
    };
    int failures = 0, successes = 0;
    for (const auto &builder : builders) {
        // Steps of 3 from 0 to 120 give 41 heap sizes for each builder, so the allocation that
        // fails moves through the building of the message.
        for (int room = 0; room <= 120; room += 3) {
            std::string text;
            bool got = false, back = false;
            ASSERT_TRUE(call([&] {
                rt_uint32_t before = heap_used();
                std::vector<void *> big, small;
                // Large blocks take most of the heap, then blocks of 8 bytes fill the gaps that
                // are too small for them. The lists of pointers themselves live on the host heap.
                for (void *p; (p = rt_malloc(64)) != nullptr;) big.push_back(p);
                for (void *p; (p = rt_malloc(8)) != nullptr;) small.push_back(p);
                // Free a run of the last large blocks: one hole of about room x 80 bytes.
                int n = room < static_cast<int>(big.size()) ? room : static_cast<int>(big.size());
                for (int i = 0; i < n; ++i) {
                    rt_free(big.back());
                    big.pop_back();
                }
                char *t = builder();
                if (t) {
                    got = true;
                    text = t;
                    rt_free(t);
                }
                // The filler goes back before the level is read, so a difference can only come
                // from the builder.
                for (void *p : big) rt_free(p);
                for (void *p : small) rt_free(p);
                back = heap_used() == before;
            }));
            EXPECT_TRUE(back) << "room " << room;
            std::string why;
            EXPECT_TRUE(simk::heap_check(&why)) << "room " << room << ": " << why;
            if (got) {
                ++successes;
                // A member missing for lack of memory is tolerated here as long as the text is
                // complete JSON.
                EXPECT_TRUE(parse(text).ok) << text;
            } else {
                ++failures;
            }
        }
    }
    // The range reaches from no room at all to enough for the full report.
    EXPECT_GT(failures, 0);
    // Both counters must move: with only failures or only successes the range of sizes would have
    // missed the point where memory runs out.
    EXPECT_GT(successes, 0);
    // The console must also tell of the case where not even the root object could be allocated.
    EXPECT_NE(console().find("cJSON pJsonRoot NULL!!!\n"), std::string::npos);
}

}  // namespace
