// Parameter configuration from the platform ("paramconf"): every member is
// judged alone against its range, written to its field and stored at once;
// then the status report, the work-time record of the door-and-heating
// cycle, and the save confirmation.
#include <cJSON.h>
#include <string.h>

#include "device_status.h"
#include "dtu_json.h"
#include "dtu_report.h"
#include "rt_kernel.h"
#include "settings.h"

#define LOG_TAG "dtu"
#include "rt_log.h"

namespace dtu {
namespace {

constexpr Device_Status_typedef &d = device_status;

enum class Line { kNone, kInfo, kError, kPrint };

// How a member is reported: the success line takes the field's new value;
// a refusal may be reported differently for a number and for a text.
struct Lines {
    Line ok_kind;
    const char *ok;
    Line number_fail_kind, text_fail_kind;
    const char *fail;
};

// Where an accepted value goes: the setting, written and then stored as
// wide as its field.
struct Field {
    Setting setting;

    void write(int v) const {
        setting_assign(setting, v);
        setting_store(setting);
    }
    int read() const { return setting_value(setting); }
};

struct Member {
    const char *name;
    bool numbers, texts;   // the JSON types taken; any other is ignored silently
    int lo, hi;            // accepted range
    int text_lo, text_hi;  // accepted range of a text, where it differs
    Field field;
    Lines lines;
};

// Log lines are constant texts of this file; only the value is formatted.
// A success line shows the field's new value.
void say_taken(Line kind, const char *fmt, int value) {
    if (kind == Line::kInfo)
        rt_log_output(LOG_LVL_INFO, LOG_TAG, fmt, value);
    else if (kind == Line::kPrint)
        rt_kprintf(fmt, value);
}

void say_refused(Line kind, const char *text) {
    if (kind == Line::kError)
        rt_log_output(LOG_LVL_ERROR, LOG_TAG, "%s", text);
    else if (kind == Line::kPrint)
        rt_kprintf("%s\n", text);
}

// Applies one member when it is present and of a type the row takes; true
// when its value was taken.
bool apply(const cJSON *ext, const Member &m) {
    const cJSON *item = cJSON_GetObjectItem(ext, m.name);
    bool number = cJSON_IsNumber(item), text = cJSON_IsString(item) && item->valuestring;
    if (!(number && m.numbers) && !(text && m.texts)) return false;
    int v = number ? item->valueint : decimal_of(item->valuestring);
    bool ok = number ? between(v, m.lo, m.hi) : between(v, m.text_lo, m.text_hi);
    if (!ok) {
        say_refused(number ? m.lines.number_fail_kind : m.lines.text_fail_kind, m.lines.fail);
        return false;
    }
    m.field.write(v);
    say_taken(m.lines.ok_kind, m.lines.ok, m.field.read());
    return true;
}

constexpr Lines info_error(const char *ok, const char *fail) {
    return {Line::kInfo, ok, Line::kError, Line::kError, fail};
}
constexpr Lines printed(const char *ok, const char *fail) {
    return {Line::kPrint, ok, Line::kPrint, Line::kPrint, fail};
}

// Number-and-text members with one range.
constexpr Member both(const char *name, int lo, int hi, Field f, Lines l) {
    return {name, true, true, lo, hi, lo, hi, f, l};
}

// ---- collection windows ----

struct Window {
    Setting start, end;
};

const Window kWindows[] = {
    {Setting::collecting_sh1, Setting::collecting_eh1},
    {Setting::collecting_sh2, Setting::collecting_eh2},
    {Setting::collecting_sh3, Setting::collecting_eh3},
};

constexpr size_t kItemMax = 5;  // characters of one window item

// Digits from s: how many (stopping at 3), and their value.
size_t hour_digits(const char *s, int *value) {
    size_t n = 0;
    *value = 0;
    while (n < 3 && s[n] >= '0' && s[n] <= '9') *value = *value * 10 + (s[n++] - '0');
    return n;
}

// "h-h", each hour one or two digits: both hours taken. A hyphen second or
// third after one or two digits with no proper end hour: the start alone.
// Anything else, and an item longer than an item may be, changes nothing.
void set_window(const Window &w, const char *item) {
    if (strlen(item) > kItemMax) return;
    int start = 0, end = 0;
    size_t n = hour_digits(item, &start);
    if ((n != 1 && n != 2) || item[n] != '-') return;
    setting_assign(w.start, start);
    setting_store(w.start);
    const char *rest = item + n + 1;
    size_t m = hour_digits(rest, &end);
    if ((m != 1 && m != 2) || rest[m] != '\0') return;
    setting_assign(w.end, end);
    setting_store(w.end);
}

void collection_windows(const cJSON *array) {
    int size = cJSON_GetArraySize(array);
    for (int i = 0; i < size; ++i) {
        const cJSON *item = cJSON_GetArrayItem(array, i);
        if (!item) break;
        if (!cJSON_IsString(item) || !item->valuestring) continue;
        if (i < 3) {
            const Window &w = kWindows[i];
            set_window(w, item->valuestring);
            LOG_I("开始结束时间%d:%d-%d", i + 1, setting_value(w.start), setting_value(w.end));
        }
        char text[kItemMax + 1];
        copy_text(text, item->valuestring);
        LOG_I("下发设置收集:%d-%s", i, text);
    }
}

// The work-time record of the door-and-heating cycle, with the stamp of the
// report just sent.
void work_time_record() {
    FieldCopy<sizeof d.stamp> stamp(d.stamp);
    rt_memset(d.json_w_clock, 0, sizeof d.json_w_clock);
    rt_snprintf(d.json_w_clock, sizeof d.json_w_clock,
                "平台操作:修改工作时间：开始-%d,结束-%d,模式-%d(0-光控,1-时控)-%s", d.startBar, d.stopBar, d.timeSwitch,
                stamp.s);
    char *event = makeJson_Warn(d.json_w_clock, "修改时间");
    setting_store(Setting::json_w_clock);
    if (!event) return;
    if (strcmp(d.net, "0") == 0) DTU_Write("%s", event);
    rt_free(event);
}

}  // namespace

// Runs whenever "ext" is present: an "ext" that is no object holds no
// member, but the report and the save confirmation still follow, and the
// platform takes them as the acknowledgement of its set.
void parameter_configuration(const cJSON *given) {
    const cJSON *ext = cJSON_IsObject(given) ? given : nullptr;
    const uint8_t dtype = d.dtype;  // names the cycle-specific members
    const bool door = dtype == 3, window = dtype == 7;

    // The drop and culture times take numbers only and refuse silently.
    static constexpr Member drop_time{"drop_time",
                                      true,
                                      false,
                                      1,
                                      300,
                                      1,
                                      300,
                                      {Setting::shake_sec},
                                      {Line::kInfo, "下发设置滴液时间:%d", Line::kNone, Line::kNone, ""}};
    static constexpr Member cul_time{"cul_time",
                                     true,
                                     false,
                                     1,
                                     24,
                                     1,
                                     24,
                                     {Setting::cul_time},
                                     {Line::kInfo, "下发设置培养时间:%d", Line::kNone, Line::kNone, ""}};
    static constexpr Member heat_door{"hst",
                                      true,
                                      true,
                                      10,
                                      150,
                                      11,
                                      149,
                                      {Setting::jheat},
                                      info_error("加热温度hst:%d", "加热温度hst设置失败参数错误!!!")};
    static constexpr Member heat_other{"set_temp",
                                       true,
                                       true,
                                       10,
                                       150,
                                       11,
                                       149,
                                       {Setting::jheat},
                                       info_error("加热温度hst:%d", "加热温度hst设置失败参数错误!!!")};
    const Member &heat = door ? heat_door : heat_other;
    static constexpr Member st =
        both("st", 0, 23, {Setting::startBar}, info_error("开始时间st:%d", "开始时间st设置失败参数错误!!!"));
    static constexpr Member et =
        both("et", 0, 23, {Setting::stopBar}, info_error("结束时间et:%d", "结束时间et设置失败参数错误!!!"));
    static constexpr Member collt_door =
        both("collt", 1, 60, {Setting::stime}, info_error("收集时间collt:%d", "收集时间collt设置失败参数错误!!!"));
    static constexpr Member collt_other =
        both("coll_time", 1, 60, {Setting::stime}, info_error("收集时间collt:%d", "收集时间collt设置失败参数错误!!!"));
    const Member &collt = door ? collt_door : collt_other;
    static constexpr Member datt = both("datt", 1, 120, {Setting::dattim},
                                        info_error("数据上传间隔datt:%d", "数据上传间隔datt设置失败参数错误!!!"));
    static constexpr Member shake_sec =
        both("shake_sec", 1, 1000, {Setting::shake_sec},
             info_error("震动时间shake_sec:%d", "震动时间shake_sec设置失败参数错误!!!"));
    static constexpr Member shake =
        both("shake", 0, 1, {Setting::shake_ws}, info_error("震动开关shake:%d", "震动开关shake设置失败参数错误!!!"));
    static constexpr Member tt =
        both("tt", 1, 10, {Setting::sunBar},
             {Line::kPrint, "光控定时tt:%d\n", Line::kPrint, Line::kError, "光控定时tt设置失败参数错误!!!"});
    static constexpr Member htim =
        both("htim", 1, 30, {Setting::jtime}, info_error("加热时长htim:%d", "加热时长htim设置失败参数错误!!!"));
    static constexpr Member ts =
        both("ts", 0, 1, {Setting::timeSwitch}, info_error("定时模式ts:%d", "定时模式ts设置失败参数错误!!!"));
    static constexpr Member tpl =
        both("tpl", -50, 50, {Setting::tpl}, printed("低温保护tpl:%d\n", "低温保护tpl设置失败参数错误!!!"));
    static constexpr Member tph =
        both("tph", 50, 80, {Setting::tph}, printed("高温保护tph:%d\n", "高温保护tph设置失败参数错误!!!"));
    static constexpr Member vt{"vt",
                               false,
                               true,
                               0,
                               100,
                               0,
                               100,
                               {Setting::version_type},
                               printed("版本类型vt:%d\n", "版本类型设置失败参数错误!!!")};

    apply(ext, drop_time);
    apply(ext, cul_time);
    if (door || window) apply(ext, heat);
    apply(ext, st);
    apply(ext, et);
    if (door || window) {
        const cJSON *coll = cJSON_GetObjectItem(ext, collt.name);
        if (window && cJSON_IsArray(coll))
            collection_windows(coll);
        else
            apply(ext, collt);
    }
    apply(ext, datt);
    apply(ext, shake_sec);
    apply(ext, shake);
    apply(ext, tt);
    apply(ext, htim);
    apply(ext, ts);
    apply(ext, tpl);
    apply(ext, tph);
    if (door || window) {
        // Given as text, the power state's line ends with an extra line feed.
        const char *name = door ? "ds" : "on_off";
        const bool as_text = cJSON_IsString(cJSON_GetObjectItem(ext, name));
        apply(ext, both(name, 0, 1, {Setting::ds},
                        info_error(as_text ? "开关机状态:%d\n" : "开关机状态:%d", "开关机状态设置失败参数错误!!!")));
    }
    // Variant 7 is the window-powered cycle: the next configuration uses
    // its member names.
    if (apply(ext, vt) && d.version_type == 7) {
        d.dtype = 7;
        setting_store(Setting::dtype);
    }

    UpLoad_Data();
    rt_thread_mdelay(2000);
    if (d.dtype == 3) work_time_record();
    rt_thread_mdelay(1000);
    MA_save();
    rt_thread_mdelay(1000);
}

}  // namespace dtu
