// Parameter sets from the platform through the DTU line: every member with
// its types and range, the field and the stored key, its log line; the
// collection windows; the report, the work-time record and the waits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_status.h"
#include "easyflash.h"
#include "platform_line.h"

namespace cmds {
namespace {

// This is an alias of the firmware's live state, not a copy. A value written here stays from case
// to case until a test or a message changes it, so each test sets the fields its result depends
// on.
Device_Status_typedef &d = device_status;

enum class Width { kU8, kI8, kU16 };

// Lets one table hold fields of different types: the pointer loses the type and `width` brings it
// back. The two must agree, since kU16 on a one-byte field would also read and write the byte
// after it.
struct FieldRef {
    void *at;
    Width width;
    // Widens by the field's own type so that the sign survives: the byte 0xCE reads as -50 through
    // kI8 but would read as 206 through kU8.
    int get() const {
        switch (width) {
            case Width::kU8:
                return *static_cast<uint8_t *>(at);
            case Width::kI8:
                return *static_cast<int8_t *>(at);
            case Width::kU16:
                return *static_cast<uint16_t *>(at);
        }
        return 0;
    }
    // The cast cuts a value that does not fit, so a case's `before` must lie in the field's range:
    // 300 put in a kU8 field would become 44.
    void set(int v) const {
        switch (width) {
            case Width::kU8:
                *static_cast<uint8_t *>(at) = static_cast<uint8_t>(v);
                break;
            case Width::kI8:
                *static_cast<int8_t *>(at) = static_cast<int8_t>(v);
                break;
            case Width::kU16:
                *static_cast<uint16_t *>(at) = static_cast<uint16_t>(v);
                break;
        }
    }
};

// The width stands by hand beside each address, and the compiler cannot check it through the void
// pointer. When a field changes its type, its entry here must follow, and with it the way the
// stored key is read.
const FieldRef kShakeSec{&d.shake_sec, Width::kU16}, kCulTime{&d.cul_time, Width::kU8}, kHeat{&d.heatvalue, Width::kU8},
    kStart{&d.startBar, Width::kU8}, kStop{&d.stopBar, Width::kU8}, kCollect{&d.clt_time, Width::kU8},
    kDatt{&d.dattim, Width::kU16}, kShake{&d.shake_ws, Width::kU8}, kSun{&d.sunBar, Width::kU8},
    kHeatTime{&d.heattime, Width::kU8}, kTimeSwitch{&d.timeSwitch, Width::kU8}, kTpl{&d.tpl, Width::kI8},
    kTph{&d.tph, Width::kU8}, kDs{&d.ds, Width::kU8}, kVersion{&d.version_type, Width::kU8};

// A line the member leaves: 'I' info, 'E' error (tag "dtu"), 'P' a plain
// print; '-' nothing that holds `line`.
struct Said {
    char kind;
    // For 'I' and 'E' the message alone, without tag, time and colour codes; for 'P' the complete
    // line; for '-' a part that must not turn up, so a bare label rules out the success and the
    // failure text together.
    std::string line;
};

// One set and what it must leave behind. `dtype` decides which member names are looked at, so the
// same text can be taken in one row and ignored in another: "hst":40 is in range, yet does nothing
// under dtype 7.
struct MemberCase {
    uint8_t dtype;
    std::string members;
    FieldRef field;
    // The storage key need not resemble the field's name: heatvalue is kept under "jheat" and
    // clt_time under "stime".
    const char *key;
    int before, after;  // the field; the key is stored only when they differ
    Said said;
};

// PrintToString uses this for the failure trace. Without the int cast the uint8_t dtype would
// print as a control character.
std::ostream &operator<<(std::ostream &os, const MemberCase &c) {
    return os << "dtype " << int(c.dtype) << " {" << c.members << "}";
}

class Paramconf : public PlatformLine {
protected:
    // `members` is the inside of the "ext" object without its braces. The call returns only after
    // the thread is free again or a wait has run out, so check done() before looking at fields or
    // keys.
    Held configure(const std::string &members) { return deliver(R"({"cmd":"paramconf","ext":{)" + members + "}}"); }
    // Reads the key by the field's width. A missing key or one of the wrong size gives -1000,
    // which none of the three types can hold, so it never equals an expected value by chance.
    int stored_as(const FieldRef &f, const char *key) {
        switch (f.width) {
            case Width::kU8:
                return stored_u8(key);
            case Width::kI8:
                return stored_i8(key);
            case Width::kU16:
                return stored_u16(key);
        }
        return -1000;
    }
    // For 'I' and 'E' the line must start with the coloured tag and hold the message just before
    // its last 4 bytes, the colour reset. In a 40-byte line a 12-byte message is compared at
    // offset 24. The size test comes first because the unsigned subtraction would wrap on a
    // shorter line.
    void expect_said(const Said &s) {
        const std::string tag = s.kind == 'I' ? "\x1b[32m[I/dtu] " : "\x1b[31m[E/dtu] ";
        bool found = false;
        for (const std::string &l : console_lines()) {
            if (s.kind == '-') {
                EXPECT_EQ(l.find(s.line), std::string::npos) << l;
            } else if (s.kind == 'P') {
                found = found || l == s.line;
            } else if (l.rfind(tag, 0) == 0 && l.size() > s.line.size() + 4 &&
                       l.compare(l.size() - s.line.size() - 4, s.line.size(), s.line) == 0) {
                found = true;  // "...time <message>\x1b[0m"
            }
        }
        // With '-' the loop has already judged each line, and `found` stays false, so it must not
        // be checked here.
        if (s.kind != '-') {
            EXPECT_TRUE(found) << s.kind << " " << s.line;
        }
    }
};

// Each row is judged four ways: the message is handled, the field holds `after`, the key is stored
// or absent to match, and the console says what it should.
TEST_F(Paramconf, EveryMemberIsJudgedByTypeAndRange) {
    // In the rows that are taken, `before` differs from `after`, so an unchanged field cannot pass
    // for a success. Ranges are tried at the limit and one step past it, as with "collt" 60 and
    // "61". Fractions are cut ("st":12.9 gives 12), and numbers too large for an int, such as
    // 1e20, are refused and do not wrap into the range.
    const MemberCase cases[] = {
        {3, R"("drop_time":300)", kShakeSec, "shake_sec", 1, 300, {'I', "下发设置滴液时间:300"}},
        {3, R"("drop_time":301)", kShakeSec, "shake_sec", 1, 1, {'-', "滴液时间"}},
        {3, R"("drop_time":"5")", kShakeSec, "shake_sec", 1, 1, {'-', "滴液时间"}},
        {3, R"("cul_time":24)", kCulTime, "cul_time", 1, 24, {'I', "下发设置培养时间:24"}},
        {3, R"("cul_time":0)", kCulTime, "cul_time", 1, 1, {'-', "培养时间"}},
        {3, R"("cul_time":"5")", kCulTime, "cul_time", 1, 1, {'-', "培养时间"}},
        // Heating: numbers 10 to 150, texts 11 to 149.
        {3, R"("hst":10)", kHeat, "jheat", 100, 10, {'I', "加热温度hst:10"}},
        {3, R"("hst":150)", kHeat, "jheat", 100, 150, {'I', "加热温度hst:150"}},
        {3, R"("hst":9)", kHeat, "jheat", 100, 100, {'E', "加热温度hst设置失败参数错误!!!"}},
        {3, R"("hst":151)", kHeat, "jheat", 100, 100, {'E', "加热温度hst设置失败参数错误!!!"}},
        {3, R"("hst":"10")", kHeat, "jheat", 100, 100, {'E', "加热温度hst设置失败参数错误!!!"}},
        {3, R"("hst":"150")", kHeat, "jheat", 100, 100, {'E', "加热温度hst设置失败参数错误!!!"}},
        {3, R"("hst":"11")", kHeat, "jheat", 100, 11, {'I', "加热温度hst:11"}},
        {3, R"("hst":"149")", kHeat, "jheat", 100, 149, {'I', "加热温度hst:149"}},
        {3, R"("hst":true)", kHeat, "jheat", 100, 100, {'-', "加热温度"}},
        {7, R"("set_temp":40)", kHeat, "jheat", 25, 40, {'I', "加热温度hst:40"}},
        {7, R"("hst":40)", kHeat, "jheat", 25, 25, {'-', "加热温度"}},
        {3, R"("set_temp":40)", kHeat, "jheat", 25, 25, {'-', "加热温度"}},
        {0, R"("hst":40,"set_temp":40)", kHeat, "jheat", 25, 25, {'-', "加热温度"}},
        {3, R"("st":23)", kStart, "startBar", 20, 23, {'I', "开始时间st:23"}},
        {3, R"("st":24)", kStart, "startBar", 20, 20, {'E', "开始时间st设置失败参数错误!!!"}},
        {3, R"("st":"7")", kStart, "startBar", 20, 7, {'I', "开始时间st:7"}},
        {3, R"("st":12.9)", kStart, "startBar", 20, 12, {'I', "开始时间st:12"}},
        {3, R"("st":-1)", kStart, "startBar", 20, 20, {'E', "开始时间st设置失败参数错误!!!"}},
        {3, R"("st":1e20)", kStart, "startBar", 20, 20, {'E', "开始时间st设置失败参数错误!!!"}},
        {3, R"("st":"99999999999999999999")", kStart, "startBar", 20, 20, {'E', "开始时间st设置失败参数错误!!!"}},
        {3, R"("et":0)", kStop, "stopBar", 5, 0, {'I', "结束时间et:0"}},
        {3, R"("et":"24")", kStop, "stopBar", 5, 5, {'E', "结束时间et设置失败参数错误!!!"}},
        {3, R"("collt":60)", kCollect, "stime", 10, 60, {'I', "收集时间collt:60"}},
        {3, R"("collt":"61")", kCollect, "stime", 10, 10, {'E', "收集时间collt设置失败参数错误!!!"}},
        {3, R"("collt":0)", kCollect, "stime", 10, 10, {'E', "收集时间collt设置失败参数错误!!!"}},
        {3, R"("coll_time":30)", kCollect, "stime", 10, 10, {'-', "收集时间"}},
        {7, R"("coll_time":"30")", kCollect, "stime", 10, 30, {'I', "收集时间collt:30"}},
        {7, R"("collt":30)", kCollect, "stime", 10, 10, {'-', "收集时间"}},
        {7, R"("datt":120)", kDatt, "dattim", 20, 120, {'I', "数据上传间隔datt:120"}},
        {7, R"("datt":121)", kDatt, "dattim", 20, 20, {'E', "数据上传间隔datt设置失败参数错误!!!"}},
        {7, R"("shake_sec":1000)", kShakeSec, "shake_sec", 1, 1000, {'I', "震动时间shake_sec:1000"}},
        {7, R"("shake_sec":"1001")", kShakeSec, "shake_sec", 1, 1, {'E', "震动时间shake_sec设置失败参数错误!!!"}},
        // Both set the vibration time; "shake_sec" comes later and wins.
        {7, R"("shake_sec":7,"drop_time":9)", kShakeSec, "shake_sec", 1, 7, {'I', "下发设置滴液时间:9"}},
        // A text without digits reads as 0.
        {3, R"("shake":"abc")", kShake, "shake_ws", 1, 0, {'I', "震动开关shake:0"}},
        {3, R"("shake":2)", kShake, "shake_ws", 1, 1, {'E', "震动开关shake设置失败参数错误!!!"}},
        {3, R"("tt":10)", kSun, "sunBar", 9, 10, {'P', "光控定时tt:10"}},
        {3, R"("tt":11)", kSun, "sunBar", 9, 9, {'P', "光控定时tt设置失败参数错误!!!"}},
        {3, R"("tt":"0")", kSun, "sunBar", 9, 9, {'E', "光控定时tt设置失败参数错误!!!"}},
        {3, R"("htim":30)", kHeatTime, "jtime", 10, 30, {'I', "加热时长htim:30"}},
        {3, R"("htim":31)", kHeatTime, "jtime", 10, 10, {'E', "加热时长htim设置失败参数错误!!!"}},
        {3, R"("ts":"5")", kTimeSwitch, "timeSwitch", 0, 0, {'E', "定时模式ts设置失败参数错误!!!"}},
        {3, R"("ts":1)", kTimeSwitch, "timeSwitch", 0, 1, {'I', "定时模式ts:1"}},
        {3, R"("tpl":-50)", kTpl, "tpl", 5, -50, {'P', "低温保护tpl:-50"}},
        {3, R"("tpl":-51)", kTpl, "tpl", 5, 5, {'P', "低温保护tpl设置失败参数错误!!!"}},
        {3, R"("tpl":"50")", kTpl, "tpl", 5, 50, {'P', "低温保护tpl:50"}},
        {3, R"("tpl":51)", kTpl, "tpl", 5, 5, {'P', "低温保护tpl设置失败参数错误!!!"}},
        {3, R"("tph":50)", kTph, "tph", 70, 50, {'P', "高温保护tph:50"}},
        {3, R"("tph":80)", kTph, "tph", 70, 80, {'P', "高温保护tph:80"}},
        {3, R"("tph":49)", kTph, "tph", 70, 70, {'P', "高温保护tph设置失败参数错误!!!"}},
        {3, R"("tph":"81")", kTph, "tph", 70, 70, {'P', "高温保护tph设置失败参数错误!!!"}},
        {3, R"("ds":0)", kDs, "ds", 1, 0, {'I', "开关机状态:0"}},
        {3, R"("ds":2)", kDs, "ds", 1, 1, {'E', "开关机状态设置失败参数错误!!!"}},
        {3, R"("on_off":0)", kDs, "ds", 1, 1, {'-', "开关机状态"}},
        {7, R"("on_off":0)", kDs, "ds", 1, 0, {'I', "开关机状态:0"}},
        {7, R"("ds":0)", kDs, "ds", 1, 1, {'-', "开关机状态"}},
        {7, R"("vt":"4")", kVersion, "version_type", 7, 4, {'P', "版本类型vt:4"}},
        {7, R"("vt":"101")", kVersion, "version_type", 7, 7, {'P', "版本类型设置失败参数错误!!!"}},
        {7, R"("vt":4)", kVersion, "version_type", 7, 7, {'-', "版本类型"}},
    };
    for (const MemberCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        d.dtype = c.dtype;
        // The field is set directly, without the key, so a key found later can only come from the
        // message.
        c.field.set(c.before);
        ASSERT_TRUE(call([&] { ef_del_env(c.key); }));  // nothing stored before
        clear_output(1);
        ASSERT_TRUE(configure(c.members).done());
        EXPECT_EQ(c.field.get(), c.after);
        // An accepted value must reach both the field and the storage; a refused or ignored one
        // must leave the key absent, not stored again with the old value.
        if (c.after != c.before) {
            EXPECT_EQ(stored_as(c.field, c.key), c.after);
        } else {
            EXPECT_EQ(stored(c.key), "");
        }
        expect_said(c.said);
    }
}

// In the text form the line feed comes before the colour reset, so the message is not followed
// directly by the reset as expect_said() needs. This test therefore searches the raw output, and
// the table above gives the power state as numbers only.
TEST_F(Paramconf, PowerStateAsTextEndsItsLineWithAnExtraLineFeed) {
    d.dtype = 3;
    d.ds = 0;
    ASSERT_TRUE(configure(R"("ds":"1")").done());
    EXPECT_EQ(d.ds, 1);
    EXPECT_TRUE(output(1).find("开关机状态:1\n\x1b[0m\n") != std::string::npos);
    clear_output(1);
    ASSERT_TRUE(configure(R"("ds":0)").done());
    EXPECT_TRUE(output(1).find("开关机状态:0\x1b[0m\n") != std::string::npos);
}

// "vt":"7" arrives while dtype is 3 and changes two fields and two keys: version_type and dtype
// both become 7. The names accepted by the next message change with it.
TEST_F(Paramconf, VersionSevenSelectsTheWindowPoweredNames) {
    d.dtype = 3;
    d.version_type = 4;
    ASSERT_TRUE(configure(R"("vt":"7")").done());
    EXPECT_EQ(d.version_type, 7);
    EXPECT_EQ(d.dtype, 7);
    EXPECT_EQ(stored_u8("version_type"), 7);
    EXPECT_EQ(stored_u8("dtype"), 7);
    EXPECT_TRUE(console_has("版本类型vt:7\n"));
    // The next set uses them.
    d.heatvalue = 100;
    // Both heating names are sent with different values to show which one is read: 60 comes from
    // "set_temp", while "hst" with 50 would have won under dtype 3.
    ASSERT_TRUE(configure(R"("hst":50,"set_temp":60)").done());
    EXPECT_EQ(d.heatvalue, 60);
}

// Refused and accepted members alternate, so a set that stopped at the first bad value would leave
// stopBar at 5, and one that stopped at "tph" would lose "tpl".
TEST_F(Paramconf, RefusedMembersDoNotStopTheOthers) {
    d.dtype = 3;
    d.startBar = 20;
    d.stopBar = 5;
    d.tph = 70;
    ASSERT_TRUE(configure(R"("st":24,"et":6,"tph":90,"tpl":-3)").done());
    EXPECT_EQ(d.startBar, 20);
    EXPECT_EQ(d.stopBar, 6);
    EXPECT_EQ(d.tph, 70);
    EXPECT_EQ(d.tpl, -3);
    // The key holds one byte, 0xFD, which is -3 only when read as signed; stored_u8() would give
    // 253.
    EXPECT_EQ(stored_i8("tpl"), -3);
}

// ---- collection windows ----

struct WindowCase {
    std::string items;
    uint8_t windows[6];              // sh1, eh1, sh2, eh2, sh3, eh3 afterwards
    // An empty list means the log is not checked for that case, not that nothing may be logged.
    std::vector<std::string> lines;  // info lines of the windows, in order
};

TEST_F(Paramconf, CollectionWindowsFromTheArray) {
    // The two log lines count differently: the first numbers the windows from 1, the second the
    // items from 0. The first shows the fields as they stand after the item, so "abc" logs 7-8,
    // the old window, while the second shows the item's own text.
    const WindowCase cases[] = {
        {R"(["9-10","14-16","0-0"])",
         {9, 10, 14, 16, 0, 0},
         {"开始结束时间1:9-10", "下发设置收集:0-9-10", "开始结束时间2:14-16", "下发设置收集:1-14-16",
          "开始结束时间3:0-0", "下发设置收集:2-0-0"}},
        // Neither range nor order is checked.
        {R"(["10-9"])", {10, 9, 1, 2, 3, 4}, {"开始结束时间1:10-9", "下发设置收集:0-10-9"}},
        {R"(["23-99","5-1"])", {23, 99, 5, 1, 3, 4}, {}},
        // No hyphen second or third: nothing changes.
        {R"(["abc","123-4","-5"])",
         {7, 8, 1, 2, 3, 4},
         {"开始结束时间1:7-8", "下发设置收集:0-abc", "开始结束时间2:1-2", "下发设置收集:1-123-4", "开始结束时间3:3-4",
          "下发设置收集:2--5"}},
        // Without a proper end hour only the start is taken.
        {R"(["9-","10-x","7-8x"])", {9, 8, 10, 2, 7, 4}, {}},
        // Longer than an item: nothing; the log shows its first 5 characters.
        {R"(["10-123","1-2"])", {7, 8, 1, 2, 3, 4}, {"开始结束时间1:7-8", "下发设置收集:0-10-12"}},
        // Items after the third are only logged; other types are skipped.
        {R"(["1-2","3-4","5-6","7-8"])", {1, 2, 3, 4, 5, 6}, {"下发设置收集:3-7-8"}},
        {R"([5,"3-4",null])", {7, 8, 3, 4, 3, 4}, {"开始结束时间2:3-4", "下发设置收集:1-3-4"}},
        {R"([])", {7, 8, 1, 2, 3, 4}, {}},
    };
    // `fields`, `keys`, `before` and the `windows` of a case share one index: start and end hour
    // of window 1, then 2, then 3. Keep the order the same in all four.
    uint8_t *fields[6] = {&d.collecting_sh1, &d.collecting_eh1, &d.collecting_sh2,
                          &d.collecting_eh2, &d.collecting_sh3, &d.collecting_eh3};
    const char *keys[6] = {"collecting_sh1", "collecting_eh1", "collecting_sh2",
                           "collecting_eh2", "collecting_sh3", "collecting_eh3"};
    // Six different values, so an hour that was kept can be told from one put in the wrong place:
    // "9-" must give 9 and 8, the new start beside the old end.
    const uint8_t before[6] = {7, 8, 1, 2, 3, 4};
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.items);
        d.dtype = 7;
        for (int i = 0; i < 6; ++i) {
            *fields[i] = before[i];
            ASSERT_TRUE(call([&] { ef_del_env(keys[i]); }));
        }
        clear_output(1);
        ASSERT_TRUE(configure(R"("coll_time":)" + c.items).done());
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(keys[i]);
            EXPECT_EQ(*fields[i], c.windows[i]);
            // Only changed hours are looked up in the storage; for the others the field alone is
            // checked.
            if (c.windows[i] != before[i]) {
                EXPECT_EQ(stored_u8(keys[i]), c.windows[i]);
            }
        }
        std::vector<std::string> lines;
        // Keeps the text from the label on and drops the last 4 bytes, the colour reset, so the
        // lines compare equal to the plain texts in the cases.
        for (const std::string &l : log_lines())
            for (const char *label : {"开始结束时间", "下发设置收集"})
                if (size_t at = l.find(label); at != std::string::npos)
                    lines.push_back(l.substr(at, l.size() - at - 4));
        if (!c.lines.empty()) {
            // The expected lines, in order, among those logged.
            size_t at = 0;
            // Other window lines may stand between the expected ones, which is why a case can name
            // only the line for its fourth item. After a miss `at` is at the end, so the wanted
            // lines that follow fail as well.
            for (const std::string &want : c.lines) {
                while (at < lines.size() && lines[at] != want) ++at;
                EXPECT_LT(at, lines.size()) << want;
            }
        }
    }
    // The door-and-heating cycle takes no windows.
    d.dtype = 3;
    ASSERT_TRUE(configure(R"("coll_time":["1-2"])").done());
    // 7 is what the last case, the empty array, left in the field; a window taken here would make
    // it 1.
    EXPECT_EQ(d.collecting_sh1, 7);
}

// ---- report, record, waits ----

TEST_F(Paramconf, DoorCycleEndsWithTheWorkTimeRecord) {
    // With net "0" the record also goes out as a message of its own; with "1" it is only written
    // to the field and the storage. The timing of "save" must be the same in both.
    for (const char *net : {"0", "1"}) {
        SCOPED_TRACE(net);
        d.dtype = 3;
        strcpy(d.net, net);
        d.startBar = 20;
        d.stopBar = 5;
        d.timeSwitch = 1;
        mark_line();
        // Any set, with or without a work-time member.
        Held h = configure(R"("tph":60)");
        ASSERT_TRUE(h.done());
        // The stamp is read after the set, since the record carries the one the firmware has by
        // then; the hours and the mode are the values given above.
        const std::string record =
            std::string("平台操作:修改工作时间：开始-20,结束-5,模式-1(0-光控,1-时控)-") + d.stamp;
        // Without this check an empty stamp would go unnoticed, because the expected record is
        // built from the same field.
        EXPECT_GT(strlen(d.stamp), 0u);
        EXPECT_STREQ(d.json_w_clock, record.c_str());
        // The key holds the whole 128-byte field, not just the text, so the expected record is
        // filled up with zero bytes before the comparison.
        std::string field = record;
        field.resize(128, '\0');
        EXPECT_EQ(stored("json_w_clock"), field);

        auto sent = sent_json();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].rfind(R"({"cmd":"data")", 0), 0u);  // the status report first
        const double report = sent_at(sent[0]);
        if (strcmp(net, "0") == 0) {
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[1], warn_json(record, "修改时间"));
            EXPECT_NEAR(sent_at(sent[1]) - report, 2.0, 0.05);
        } else {
            EXPECT_EQ(sent.size(), 1u);
        }
        // 2 s after the report, 1 s more to the save confirmation, 1 s to the end.
        ASSERT_EQ(sent_texts(), std::vector<std::string>{"save"});
        // Counted from the report: the record at 2 s if it is sent, "save" at 3 s, the thread free
        // at 4 s. The second check takes its end from the marker in deliver(), so it measures how
        // long the set keeps the thread busy.
        const double save = sent_at("save");
        EXPECT_NEAR(save - report, 3.0, 0.05);
        EXPECT_NEAR(h.end - save, 1.0, 0.05);
    }
}

// "st" is one of the values the record is made of, yet under dtype 7 the old text must survive.
// One JSON message that is also one report leaves no room for a record on the line.
TEST_F(Paramconf, WindowCycleSendsNoRecord) {
    d.dtype = 7;
    strcpy(d.json_w_clock, "old record");
    ASSERT_TRUE(configure(R"("st":8)").done());
    EXPECT_STREQ(d.json_w_clock, "old record");
    EXPECT_EQ(sent_json().size(), 1u);
    EXPECT_EQ(reports(), 1u);
}

// The platform takes the report and "save" as the acknowledgement of its
// set: they follow whenever "ext" is present, even when it holds no member.
TEST_F(Paramconf, AnyExtIsAcknowledgedWithTheReportAndSave) {
    struct Case {
        uint8_t dtype;
        const char *message;
        bool acknowledged;
    };
    // The first two rows have no "ext" and must send nothing; the others carry a text, null,
    // arrays, a number and an empty object, and all must be answered.
    const Case cases[] = {
        {3, R"({"cmd":"paramconf"})", false},
        {7, R"({"cmd":"paramconf"})", false},
        {3, R"({"cmd":"paramconf","ext":"st"})", true},
        {3, R"({"cmd":"paramconf","ext":null})", true},
        {3, R"({"cmd":"paramconf","ext":[]})", true},
        {3, R"({"cmd":"paramconf","ext":[{"st":3}]})", true},
        {7, R"({"cmd":"paramconf","ext":5})", true},
        {7, R"({"cmd":"paramconf","ext":{}})", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.dtype) + " " + c.message);
        d.dtype = c.dtype;
        d.startBar = 20;
        strcpy(d.json_w_clock, "old record");
        // With the key gone and the field at 20, a search that went into the array's inner object
        // would show up as startBar 3 and a stored key.
        ASSERT_TRUE(call([] { ef_del_env("startBar"); }));
        mark_line();
        ASSERT_TRUE(deliver(c.message).done());
        EXPECT_EQ(d.startBar, 20);  // no member is found in what is no object
        EXPECT_EQ(stored("startBar"), "");
        if (!c.acknowledged) {
            EXPECT_TRUE(sent_json().empty());
            EXPECT_TRUE(sent_texts().empty());
            EXPECT_STREQ(d.json_w_clock, "old record");
            continue;
        }
        EXPECT_EQ(reports(), 1u);
        EXPECT_EQ(sent_texts(), std::vector<std::string>{"save"});
        ASSERT_FALSE(sent_json().empty());
        // The order matters as well as the presence: the report has to be out before "save".
        EXPECT_LT(sent_at(sent_json().front()), sent_at("save"));
        // The door cycle's work-time record comes with every set.
        if (c.dtype == 3) {
            // Only the start of the record is compared, because this test sets startBar but
            // neither the stop hour nor the mode, and the stamp varies.
            EXPECT_EQ(std::string(d.json_w_clock).rfind("平台操作:修改工作时间：开始-20,", 0), 0u) << d.json_w_clock;
        } else {
            EXPECT_STREQ(d.json_w_clock, "old record");
        }
    }
    // Words of the command table before it still act on their own.
    ASSERT_TRUE(deliver(R"({"cmd":"paramconf poweroff","ext":{"st":3}})").done());
    // The command text holds two command words, and both take effect: the power state goes to 0
    // and the parameters are still read.
    EXPECT_EQ(d.ds, 0);
    // dtype is still 7 from the last case, so this also shows "st" being taken in the window
    // cycle.
    EXPECT_EQ(d.startBar, 3);
}

}  // namespace
}  // namespace cmds
