// Platform commands: the switches, the requests to the other threads, the
// routines run here in the receive thread, the queries of the operation
// records, the platform switch, the restart, the power state and the
// environment values. Replies are event messages; the waits after them
// hold up reception, the bytes that arrive meanwhile wait in the driver.
#include <cJSON.h>
#include <string.h>

#include "build_settings.h"
#include "actuators.h"
#include "mechanics.h"
#include "slide.h"
#include "work_routines.h"
#include "device_status.h"
#include "dtu_json.h"
#include "dtu_report.h"
#include "rt_kernel.h"
#include "settings.h"

#define LOG_TAG "dtu"
#include "rt_log.h"

namespace dtu {
namespace {

constexpr int kReplyWaitMs = 2000;
constexpr int kQueryWaitMs = 1000;
constexpr int kDtuOffMs = 5000;
constexpr size_t kAxisDigits = 4;   // the longest distance an axis text may carry
constexpr size_t kEnvTextMax = 11;  // characters of the humidity and temperature fields

void reply(const char *status, int wait_ms) {
    Send_Warn(status, "control");
    if (wait_ms) rt_thread_mdelay(wait_ms);
}

// An operation record, answered as it is stored.
template <size_t N>
void answer_record(const char (&record)[N]) {
    FieldCopy<N> text(record);
    Send_Warn(text.s, "主动查询");
    rt_thread_mdelay(kQueryWaitMs);
}

// ---- slide stage ----

// One axis of a stage request: 'f' moves direction 0, 'b' direction 1 (b
// wins when both occur, neither keeps the current direction); the digits
// after the letter are twice the distance in steps. One character returns
// the axis to its origin.
struct Axis {
    const char *member;
    char letter;
    uint8_t move_code, home_code;  // stage codes of the move and of the return
    uint8_t *dir;
    uint16_t *dis;
    uint8_t new_dir = 0;
    uint16_t new_dis = 0;
    bool moves = false;
};

enum class AxisText { kNone, kMove, kHome, kRefused };

// A text with more digits than a distance may have is refused rather than
// moved to a distance nobody asked for.
AxisText read_axis(const char *text, Axis &axis) {
    if (text[0] == '\0') return AxisText::kNone;
    if (text[1] == '\0') return AxisText::kHome;
    axis.new_dir = *axis.dir;
    if (strchr(text, 'f')) axis.new_dir = 0;
    if (strchr(text, 'b')) axis.new_dir = 1;
    unsigned n = 0;
    size_t digits = 0;
    for (const char *p = text + 1; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits == kAxisDigits) return AxisText::kRefused;
        n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    axis.new_dis = static_cast<uint16_t>(n / 2);
    axis.moves = true;
    return AxisText::kMove;
}

// The stage code the member asks for, 0 for none.
uint8_t axis_request(const cJSON *ext, Axis &axis) {
    const char *text = text_of(ext, axis.member);
    if (!text) return 0;
    switch (read_axis(text, axis)) {
        case AxisText::kHome:
            return axis.home_code;
        case AxisText::kMove:
            rt_kprintf("步进%c:%d\n", axis.letter, axis.new_dis);
            return axis.move_code;
        case AxisText::kRefused:
            LOG_W("%s: more than %d digits, refused", axis.member, static_cast<int>(kAxisDigits));
            return 0;
        case AxisText::kNone:
            break;
    }
    return 0;
}

}  // namespace

// ---- independent commands ----

void auto_test(const cJSON *) { device_status.auto_test_sw = 1; }
void led_on(const cJSON *) { ctr_Cold(1); }
void led_off(const cJSON *) { ctr_Cold(0); }
void wind_on(const cJSON *) { ctr_router(1); }
void wind_off(const cJSON *) { ctr_router(0); }
void translate(const cJSON *) { turnlimit(); }

// The whole request is read first and posted at once, parameters before the
// code, so the stage thread never sees half of it; of several axes the last
// one's code is carried out. A stage that is still busy would wipe a request
// written now when it finishes: it is refused.
void slide_request(const cJSON *ext) {
    if (!cJSON_IsObject(ext)) return;
    Device_slide_typedef &p = slide_para;
    Axis x{"movx", 'x', SLIDE_MOVE_X, SLIDE_HOME_XZ, &p.xdir, &p.xdis};
    Axis y{"movy", 'y', SLIDE_MOVE_Y, SLIDE_HOME_Y, &p.ydir, &p.ydis};
    Axis z{"movz", 'z', SLIDE_MOVE_Z, SLIDE_HOME_XZ, &p.zdir, &p.zdis};

    uint8_t code = 0;
    if (const char *t = text_of(ext, "movx")) LOG_D("MOVX:%d", static_cast<int>(strlen(t)));
    if (uint8_t c = axis_request(ext, x)) code = c;
    if (const cJSON *speed = cJSON_GetObjectItem(ext, "speed")) {
        if (cJSON_IsNumber(speed)) p.pulse_period = static_cast<uint8_t>(speed->valueint);
        LOG_D("设置滑台速度:%d", p.pulse_period);
    }
    if (text_of(ext, "movy")) LOG_D("MOVY:%d", 4);
    if (uint8_t c = axis_request(ext, y)) code = c;
    if (text_of(ext, "movz")) LOG_D("MOVZ:%d", 4);
    if (uint8_t c = axis_request(ext, z)) code = c;

    if (!code) return;
    if (p.en_slide != SLIDE_IDLE) {
        LOG_W("slide busy (%d), request dropped", p.en_slide);
        return;
    }
    Axis *axes[] = {&x, &y, &z};
    for (Axis *a : axes) {
        if (!a->moves) continue;
        *a->dir = a->new_dir;
        *a->dis = a->new_dis;
    }
    slide_post(code);
}

// ---- exclusive commands ----

void test_photo(const cJSON *) {
    device_status.photo_ws = 1;
    reply("takephoto", kReplyWaitMs);
}

void query_clock(const cJSON *) {
    rt_kprintf("查询时间配置!\n");
    answer_record(device_status.json_w_clock);
}

void query_reset(const cJSON *) {
    rt_kprintf("查询重置配置!\n");
    answer_record(device_status.json_w_reset);
}

void query_platform(const cJSON *) {
    rt_kprintf("查询平台配置!\n");
    answer_record(device_status.json_w_platform);
}

void shake(const cJSON *) {
    ctr_shake(1, 30);
    reply("shake", kReplyWaitMs);
}

void control(const cJSON *ext) {
    const char *type = cJSON_IsObject(ext) ? text_of(ext, "type") : nullptr;
    if (!type) return;
    if (contains(type, "rtu_off_on")) {
        LOG_W("DTU 12V Power down");
        ctr_RTU_DTU(0);
        rt_thread_mdelay(kDtuOffMs);
        ctr_RTU_DTU(1);
    } else if (contains(type, "auto_takephoto")) {
        device_status.autotakepic = 1;
        device_status.step_focus = 1;
        reply("send cmd success:auto_takephoto", 0);
    } else if (contains(type, "takephoto")) {
        HK_TakePhoto();
        reply("takephoto", kReplyWaitMs);
    } else if (contains(type, "turn")) {
        reply("send cmd success:turn_zp", 0);
        ctr_turn(90, 0);
    }
}

void platform_switch(const cJSON *ext) {
    const char *type = cJSON_IsObject(ext) ? text_of(ext, "type") : nullptr;
    if (!type) return;
    const char *target;
    const char *record_format;
    if (contains(type, PLATFORM_ADDR_BIGDATA)) {
        target = PLATFORM_ADDR_BIGDATA;
        record_format = "平台操作:切换平台>大数据,操作时间:%s";
    } else if (contains(type, PLATFORM_ADDR_SIQING)) {
        target = PLATFORM_ADDR_SIQING;
        record_format = "平台操作:切换平台>四情,操作时间:%s";
    } else {
        return;
    }
    Device_Status_typedef &d = device_status;
    copy_text(d.mqttcfg1, target);
    setting_store(Setting::platform);
    if (char *select = makeJson_platform(target)) {
        DTU_Write("%s", select);
        rt_free(select);
    }
    rt_thread_mdelay(1000);

    FieldCopy<sizeof d.stamp> stamp(d.stamp);
    rt_memset(d.json_w_platform, 0, sizeof d.json_w_platform);
    rt_snprintf(d.json_w_platform, sizeof d.json_w_platform, record_format, stamp.s);
    char *event = makeJson_Warn(d.json_w_platform, "切换平台");
    setting_store(Setting::json_w_platform);
    if (event) {
        if (strcmp(d.net, "0") == 0) DTU_Write("%s", event);
        rt_free(event);
    }
    rt_thread_mdelay(1000);
    MA_save();
}

void mvs_photo(const cJSON *) {
    HK_TakePhoto();
    reply("mvs_takephoto", kReplyWaitMs);
}

void reboot(const cJSON *) {
    char *text = makeJson_Warn("sysrem will restart", "control");
    if (text) rt_kprintf("%s\n", text);
    rt_thread_mdelay(kReplyWaitMs);
    if (text) {
        DTU_Write("%s", text);
        rt_free(text);
    }
    rt_hw_cpu_reset();
}

// The reply holds "reset": the line adds the reset trailer after it.
void reset_defaults(const cJSON *) {
    ResetParamDefault();
    reply("sysrem will reset", kReplyWaitMs);
}

void read_info(const cJSON *) {
    if (char *request = makeJson_ReadInfo()) {
        DTU_Write("%s", request);
        rt_kprintf("%s\n", request);
        rt_free(request);
    }
    device_status.hmi_fresh = 2;  // the next synchronisation sends a report
    device_status.refresh_num = 15;
}

namespace {

void set_power_state(uint8_t ds) {
    device_status.ds = ds;
    setting_store(Setting::ds);
    UpLoad_Data();
}

// One environment value as the platform sets it while no probe answers.
// A text longer than the field is refused: cut, it could read as another
// value than the one judged.
template <size_t N>
void set_environment(const char *text, char (&field)[N], Setting key, int lo, int hi, bool humidity) {
    int value = decimal_of(text);
    bool ok = text[0] != '\0' && strlen(text) <= kEnvTextMax && between(value, lo, hi) && !(humidity && value == 30) &&
              device_status.sensor_485_sta == 0;
    if (!ok) {
        rt_kprintf(humidity ? "设置湿度失败:%s!!!\n" : "设置温度失败:%s!!!\n", text);
        return;
    }
    field[N - 1] = '\0';
    if (value != decimal_of(field)) {
        copy_text(field, text);
        setting_store(key);
        rt_kprintf(humidity ? "保存湿度成功:%d\n" : "保存温度成功:%d\n", decimal_of(field));
    }
    rt_kprintf(humidity ? "设置湿度成功:%d\n" : "设置温度成功:%d\n", decimal_of(field));
}

}  // namespace

void power_on(const cJSON *) { set_power_state(1); }
void power_off(const cJSON *) { set_power_state(0); }

void environment_values(const cJSON *ext) {
    if (!cJSON_IsObject(ext)) return;
    const char *hum = text_of(ext, "new_hum");
    const char *tem = text_of(ext, "new_tem");
    if (!hum || !tem) return;
    set_environment(hum, device_status.humidity, Setting::env_h, 0, 100, true);
    set_environment(tem, device_status.tempture, Setting::env_t, -49, 100, false);
}

void color(const cJSON *ext) {
    if (cJSON_IsString(ext) && contains(ext->valuestring, "turn"))
        device_status.run_sta = 5;
    else
        LOG_W("Unknow cmd value!");
}

}  // namespace dtu
