// Messages from the DTU. Every text is checked for its JSON type and copied
// into its field cut to the field's size; texts from the line never act as
// format strings.
#include "dtu_parse.h"

#include <cJSON.h>
#include <string.h>

#include "beep.h"
#include "build_settings.h"
#include "device_status.h"
#include "dtu_json.h"
#include "dtu_report.h"
#include "settings_table.h"
#include "dtu_uart2.h"
#include "firmware_update.h"
#include "hmi.h"
#include "rt_clock.h"
#include "rt_init.h"
#include "rt_kernel.h"

#define LOG_TAG "dtu"
#include "rt_log.h"

using namespace dtu;

namespace {

// The messages nest three deep at most; the parser recurses once per level on
// a 2 KiB thread stack, so deeper texts are refused before parsing.
constexpr int kMaxNesting = 6;

bool nesting_within(const char *s, int limit) {
    int depth = 0;
    bool in_text = false;
    for (; *s; ++s) {
        char c = *s;
        if (in_text) {
            if (c == '\\' && s[1])
                ++s;
            else if (c == '"')
                in_text = false;
        } else if (c == '"') {
            in_text = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// ---- synchronisation ----

// IMEI and ICCID: the received text, cut to the field, replaces the field;
// it is stored only when the field did not already contain it.
template <size_t N>
void sync_identity(char (&field)[N], const char *text, Setting key, bool imei) {
    if (!text) return;
    char received[N];
    copy_text(received, text);
    terminate_text(field);
    if (strstr(field, received)) {
        copy_text(field, received);
        if (imei)
            rt_kprintf("IMEI not change:%s-%s", received, field);
        else
            rt_kprintf("ICCID not change:%s-%s", received, field);
        return;
    }
    if (imei)
        rt_kprintf("Change IMEI:new:%s-old:%s", received, field);
    else
        rt_kprintf("Change ICCID:new:%s-old:%s", received, field);
    copy_text(field, received);
    setting_store(key);
}

// "datetime" YYYYMMDDhhmmss; the clock is set only while the DTU reports
// the network up, so a modem without network time never sets it.
void sync_clock(const char *datetime, const char *net) {
    if (!datetime) return;
    LOG_I("DTU时间:%s", datetime);
    char digits[15] = {};
    for (size_t i = 0; i < 14 && datetime[i]; ++i) digits[i] = datetime[i];
    auto part = [&](size_t at, size_t len) {
        char s[5] = {};
        memcpy(s, digits + at, len);
        return decimal_of(s);
    };
    int year = part(0, 4), month = part(4, 2), day = part(6, 2);
    int hour = part(8, 2), minute = part(10, 2), second = part(12, 2);
    if (!between(year, 2022, 2999) || !between(month, 1, 12) || !between(day, 1, 31)) return;
    if (!net || strcmp(net, "0") != 0) {
        LOG_E("网络连接失败,同步时间失败!");
        return;
    }
    if (set_date(static_cast<rt_uint32_t>(year), static_cast<rt_uint32_t>(month), static_cast<rt_uint32_t>(day)) !=
        RT_EOK) {
        LOG_E("set_date failed!");
        rt_hw_rtc_init();
        return;
    }
    LOG_I("设置日期:%d年%d月%d日", year, month, day);
    // Hour 0 keeps the time of day; 24 and 60 carry into the next unit.
    if (between(hour, 1, 24) && between(minute, 0, 60) && between(second, 0, 60)) {
        LOG_I("设置时间:%d时%d分%d秒", hour, minute, second);
        set_time(static_cast<rt_uint32_t>(hour), static_cast<rt_uint32_t>(minute), static_cast<rt_uint32_t>(second));
    }
}

// Position: taken only with both texts present. Without a fix (gps 0) it is
// held in memory only; with a fix it is stored when it changed.
void sync_position(int gps, const char *lat, const char *lng) {
    if (!lat || !lng) return;
    char new_lat[sizeof device_status.lat], new_lng[sizeof device_status.lng];
    copy_text(new_lat, lat);
    copy_text(new_lng, lng);
    if (gps == 0) {
        copy_text(device_status.lat, new_lat);
        copy_text(device_status.lng, new_lng);
        return;
    }
    terminate_text(device_status.lat);
    if (strstr(device_status.lat, new_lat)) {
        LOG_I("经纬度信息同步：lat-%s,lng-%s", new_lat, new_lng);
        return;
    }
    copy_text(device_status.lat, new_lat);
    copy_text(device_status.lng, new_lng);
    setting_store(Setting::lat);
    setting_store(Setting::lng);
}

// The DTU names its platform; only the two known addresses are taken.
void sync_platform(const char *reported) {
    if (!reported) return;
    if (strstr(PLATFORM_ADDR_BIGDATA, reported))
        copy_text(device_status.mqttcfg1, PLATFORM_ADDR_BIGDATA);
    else if (strstr(PLATFORM_ADDR_SIQING, reported))
        copy_text(device_status.mqttcfg1, PLATFORM_ADDR_SIQING);
    else
        copy_text(device_status.mqttcfg1, PLATFORM_ADDR_BIGDATA);
    LOG_I("当前平台1:%s", reported);
}

}  // namespace

void dtu::synchronization(const cJSON *ext) {
    if (!cJSON_IsObject(ext)) ext = nullptr;  // then every member counts as missing
    device_status.refresh_timeout = 0;

    if (const char *t = text_of(ext, "photo_sta")) HMI_WRITE("menu.eth1_sta.val=%d", decimal_of(t));
    if (const char *t = text_of(ext, "cpu_tmp")) {
        int milli = decimal_of(t);
        HMI_WRITE("menu.cpu_temp.txt=\"%d.%d℃\"", milli / 1000, milli % 1000);
    }

    sync_identity(device_status.imei, text_of(ext, "imei"), Setting::imei, true);
    sync_identity(device_status.iccid, text_of(ext, "iccid"), Setting::iccid, false);

    const char *net = text_of(ext, "net");
    sync_clock(text_of(ext, "datetime"), net);

    const char *lat = text_of(ext, "lat");
    const char *lng = text_of(ext, "lng");
    LOG_I("参数同步:lat:%s lng:%s", lat ? lat : "", lng ? lng : "");

    const char *csq = text_of(ext, "csq");
    copy_text(device_status.csq, csq && between(decimal_of(csq), 0, 31) ? csq : "0");

    if (const char *t = text_of(ext, "link_sta"); t && between(decimal_of(t), 0, 1)) {
        device_status.link_sta = static_cast<uint8_t>(decimal_of(t));
        LOG_I(">>>>>>>>>>>>>有线接入状态>>>>>>>>>>>>>>:%d", device_status.link_sta);
    }

    if (const char *t = text_of(ext, "volume"); t && between(decimal_of(t), 0, 31)) {
        device_status.vol = static_cast<uint8_t>(decimal_of(t));
        LOG_I("设置音量:%d", device_status.vol);
    } else {
        device_status.vol = 7;
    }

    if (net && between(decimal_of(net), 0, 1)) {
        LOG_I("网络状态:%s", net);
        copy_text(device_status.net, net);
    } else {
        copy_text(device_status.net, "1");
    }

    const char *sim = text_of(ext, "sim");
    copy_text(device_status.sim, sim && between(decimal_of(sim), 0, 1) ? sim : "1");

    if (const char *t = text_of(ext, "gps"); t && between(decimal_of(t), 0, 3)) {
        copy_text(device_status.gps, t);
        sync_position(decimal_of(t), lat, lng);
    }

    if (const char *t = text_of(ext, "dver")) copy_text(device_status.driver_4g, t);
    if (const char *t = text_of(ext, "proj")) copy_text(device_status.project, t);
    sync_platform(text_of(ext, "mqttcfg1"));
    if (const char *t = text_of(ext, "mqttcfg2")) {
        copy_text(device_status.mqttcfg2, t);
        LOG_I("当前平台2:%s", device_status.mqttcfg2);
    }

    // Before the first report of the boot the sync is only acknowledged with
    // a beep; a pending "read" gets its report now.
    if (device_status.num_updata == 0) {
        Beep_Tip(100);
    } else if (device_status.hmi_fresh == 2) {
        if (!contains(device_status.project, "MX_GATE_2") && !contains(device_status.project, "Android11"))
            rt_thread_mdelay(2000);
        UpLoad_Data();
    }
    device_status.hmi_fresh = 0;
}

namespace {

// ---- command dispatch ----

using Handler = void (*)(const cJSON *ext);

// "update": arm the download and restart into it, whether or not the reply
// reaches the platform.
void firmware_update_command(const cJSON *) {
    rt_kprintf("准备升级!!!");
    firmware_update_arm();
    char *reply = makeJson_Warn("system will update", "control");
    if (reply) rt_kprintf("%s\n", reply);
    rt_thread_mdelay(2000);
    if (reply) {
        DTU_Write("%s", reply);
        rt_free(reply);
    }
    firmware_update_restart(20);
}

struct Command {
    const char *word;
    Handler run;
    bool restarts;  // never returns once carried out
};

// Every word found in "cmd" acts, in this order.
const Command kIndependent[] = {
    {"autotest", auto_test, false},  {"ledon", led_on, false},     {"ledoff", led_off, false},
    {"windon", wind_on, false},      {"windoff", wind_off, false}, {"translate", translate, false},
    {"slide", slide_request, false},
};

// The first word found in "cmd" acts. The json_w_ queries come before
// "reset" and "platform", which their names contain.
const Command kExclusive[] = {
    {"takephoto", test_photo, false},
    {"json_w_clock", query_clock, false},
    {"json_w_reset", query_reset, false},
    {"json_w_platform", query_platform, false},
    {"shake", shake, false},
    {"ctrl", control, false},
    {"platform", platform_switch, false},
    {"mvs_photo", mvs_photo, false},
    {"reboot", reboot, true},
    {"reset", reset_defaults, false},
    {"update", firmware_update_command, true},
    {"read", read_info, false},
    {"poweron", power_on, false},
    {"poweroff", power_off, false},
    {"sensor", environment_values, false},
    {"color", color, false},
    {"synchronization", synchronization, false},
};

void dispatch(const char *cmd, const cJSON *ext) {
    for (const Command &c : kIndependent)
        if (contains(cmd, c.word)) c.run(ext);
    for (const Command &c : kExclusive) {
        if (!contains(cmd, c.word)) continue;
        c.run(ext);
        if (c.restarts) return;
        break;
    }
    if (ext && contains(cmd, "paramconf")) parameter_configuration(ext);
}

}  // namespace

extern "C" int parseDtu(char *text) {
    if (!text) return -1;
    rt_kprintf("%s\n", text);
    cJSON *root = nesting_within(text, kMaxNesting) ? cJSON_Parse(text) : nullptr;
    if (!root) {
        rt_kprintf("parse json err:%s", text);
        return -1;
    }
    const cJSON *cmd = cJSON_GetObjectItem(root, "cmd");
    const cJSON *ext = cJSON_GetObjectItem(root, "ext");
    const cJSON *focus = cJSON_GetObjectItem(root, "focus");
    if (focus) device_status.focus_value = cJSON_IsNumber(focus) ? focus->valuedouble : 0;
    // A command word that is not a text is no command.
    if (cJSON_IsString(cmd) && cmd->valuestring) dispatch(cmd->valuestring, ext);
    cJSON_Delete(root);
    return 0;
}

// The DTU link hands its messages here from start-up on.
extern "C" int dtu_parse_register(void) {
    dtu_set_message_handler(parseDtu);
    return 0;
}
INIT_APP_EXPORT(dtu_parse_register);
