// Report messages to the DTU: JSON texts built with cJSON on the kernel heap.
#include "dtu_report.h"

#include <cJSON.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "device_status.h"
#include "rt_kernel.h"
#include "text_field.h"

#define LOG_TAG "dtu"
#include "rt_log.h"

namespace {

// 1 once the first report after reset is built: the first report never
// claims the lamp is on, whatever the current reads.
uint8_t makejson_sta;

constexpr int kCurrentLampMax = 400;    // above: not the lamp alone
constexpr int kCurrentLampOn = 10;      // above: the lamp draws current
constexpr int kCurrentImplausible = 5000;

// Length of a text field that a writer may have filled to the last byte
// without a terminator.
size_t field_len(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0') ++n;
    return n;
}

// A field's text, always terminated, never longer than the field.
template <size_t N>
struct FieldText {
    char s[N + 1];
    explicit FieldText(const char (&field)[N]) {
        size_t n = field_len(field, N);
        memcpy(s, field, n);
        s[n] = '\0';
    }
};

// Adds item under key; an item the object could not take is freed, so an
// exhausted heap never leaks a member.
void add(cJSON *obj, const char *key, cJSON *item) {
    if (!item) return;
    if (!cJSON_AddItemToObject(obj, key, item)) cJSON_Delete(item);
}

void add_text(cJSON *obj, const char *key, const char *text) { add(obj, key, cJSON_CreateString(text)); }

// Numeric fields travel as decimal text.
void add_int(cJSON *obj, const char *key, int value) {
    char buf[12];
    rt_snprintf(buf, sizeof buf, "%d", value);
    add_text(obj, key, buf);
}

template <size_t N>
void add_field(cJSON *obj, const char *key, const char (&field)[N]) {
    FieldText<N> t(field);
    add_text(obj, key, t.s);
}

// Firmware version tag of each product variant; RT_NULL for the others.
const char *version_tag(int version_type) {
    switch (version_type) {
    case 1: return "1.41.1(ZP)";
    case 4: return "1.46.4(2000W)";
    case 5: return "1.2.5(HK)";
    case 6: return "1.13.6(HK)";
    case 7: return "2.4";
    case 11: return "1.38.1(GK)";
    case 41: return "1.49.41(HK)";
    default: return RT_NULL;
    }
}

// Variants the platform tells apart by "vtype".
bool reports_vtype(int version_type) {
    return version_type == 1 || version_type == 4 || version_type == 5 || version_type == 6 || version_type == 11;
}

// Version text of the report: "<tag>-<DTU version>", with ".485" while the
// RS-485 probe answers. The DTU's version text is cut to what the field has
// room for (never inside a character), and the marker is kept even when that
// text would fill the field.
void rebuild_driver() {
    constexpr size_t kTagMax = 16;  // room for the longest tag and its hyphen
    char text[sizeof device_status.driver];
    memset(text, 0, sizeof text);
    const char *tag = version_tag(device_status.version_type);
    if (tag) {
        FieldText<sizeof device_status.driver_4g> dtu(device_status.driver_4g);
        char joined[kTagMax + sizeof dtu.s];
        rt_snprintf(joined, sizeof joined, "%s-%s", tag, dtu.s);
        copy_text(text, joined);
    }
    if (device_status.sensor_485_sta != 0 && strstr(text, "485") == RT_NULL) {
        static const char kMark[] = ".485";
        size_t n = text_fit(text, sizeof text - sizeof kMark);  // keeps the terminator
        memcpy(text + n, kMark, sizeof kMark);
    }
    memcpy(device_status.driver, text, sizeof text);
}

// Lamp state from the supply current, and the cap of implausible readings.
void update_lamp_and_current() {
    FieldText<sizeof device_status.power> power(device_status.power);
    int current = atoi(power.s);
    if (current < kCurrentLampMax && device_status.work_status == 1 && makejson_sta == 1) {
        LOG_I("Current is:%d", current);
        if (current > kCurrentLampOn) device_status.lamp_status = 1;
    } else {
        device_status.lamp_status = 0;
    }
    if (current > kCurrentImplausible) copy_text(device_status.power, "0.01");
}

void update_stamp() {
    time_t now = time(RT_NULL);
    struct tm tm;
    gmtime_r(&now, &tm);
    char text[sizeof device_status.stamp];
    rt_snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
    copy_text(device_status.stamp, text);
}

// Members 6 to 21: the door cycle's settings and states.
void add_door_members(cJSON *ext) {
    Device_Status_typedef &d = device_status;
    add_int(ext, "tt", d.sunBar);
    add_int(ext, "ts", d.timeSwitch);
    add_int(ext, "tps", d.temp_status);
    add_int(ext, "lps", d.sun_status);
    add_int(ext, "rps", d.rain_status);
    add_int(ext, "batStatus", d.bat_status);
    add_int(ext, "lamp", d.lamp_status);
    add_int(ext, "upds", d.up_status);
    add_int(ext, "dnds", d.down_status);
    // While the thermostat holds, the platform is shown the set point once.
    if (d.run_sta == 10) {
        add_int(ext, "hrt", d.heatvalue);
        d.run_sta = 0;
    } else {
        add_int(ext, "hrt", d.heattem);
    }
    add_int(ext, "hs", d.heat_status);
    add_int(ext, "collt", d.clt_time);
    add_int(ext, "htim", d.heattime);
    add_int(ext, "hst", d.heatvalue);
    add_int(ext, "tph", d.tph);
    add_int(ext, "tpl", d.tpl);
}

// Members 22 to 25.
void add_flow3_members(cJSON *ext) {
    add_int(ext, "ws", device_status.work_status);
    add_field(ext, "fuse_voltage", device_status.fuse_voltage);
    add_int(ext, "st", device_status.startBar);
    add_int(ext, "et", device_status.stopBar);
}

// Members 26 to 39: the window-powered cycle.
void add_flow7_members(cJSON *ext) {
    Device_Status_typedef &d = device_status;
    char windows[3][12];
    rt_snprintf(windows[0], sizeof windows[0], "%d-%d", d.collecting_sh1, d.collecting_eh1);
    rt_snprintf(windows[1], sizeof windows[1], "%d-%d", d.collecting_sh2, d.collecting_eh2);
    rt_snprintf(windows[2], sizeof windows[2], "%d-%d", d.collecting_sh3, d.collecting_eh3);
    rt_kprintf("ct1-ct2:%s\n", windows[0]);

    add_int(ext, "work_sta", d.work_status);
    add_int(ext, "run_sta", d.run_sta);
    add_int(ext, "box_tem", d.box_temp);
    add_int(ext, "cul_time", d.cul_time);
    add_int(ext, "cold_sw", d.cold_sw);
    add_int(ext, "batStatus", d.bat_status);
    add_int(ext, "stay_time", d.stay_time);
    add_int(ext, "wind_sw", d.wind_sw);
    add_int(ext, "pre_temp", d.pre_temp);
    add_text(ext, "imgres", "0");
    add_text(ext, "usb_sta", "0");
    add_int(ext, "rps", d.rain_status);
    // The array is built from this thread's own texts; the scratch entries
    // point at them only meanwhile and are cleared before the texts go out
    // of scope, so nothing is left pointing into a dead stack frame.
    const char *texts[3] = {windows[0], windows[1], windows[2]};
    for (int i = 0; i < 3; ++i) d.coll_time[i] = windows[i];
    add(ext, "coll_time", cJSON_CreateStringArray(texts, 3));
    for (int i = 0; i < 3; ++i) d.coll_time[i] = RT_NULL;
    add_int(ext, "set_temp", d.heatvalue);
}

// Members 41 to 55, common to every variant.
void add_common_members(cJSON *ext) {
    Device_Status_typedef &d = device_status;
    add_int(ext, "shake_sec", d.shake_sec);
    add_field(ext, "gps", d.gps);
    add_int(ext, "ds", d.ds);
    add_field(ext, "ah", d.humidity);
    add_field(ext, "at", d.tempture);
    add_field(ext, "imei", d.imei);
    add_field(ext, "iccid", d.iccid);
    add_field(ext, "stamp", d.stamp);
    add_field(ext, "lng", d.lng);
    add_field(ext, "lat", d.lat);
    add(ext, "rcnt", cJSON_CreateNumber(static_cast<double>(d.rebootcnt)));
    add_field(ext, "current", d.power);
    add_field(ext, "vbat", d.voltage);
    add_int(ext, "dat_f", d.dattim);
    add_field(ext, "csq", d.csq);
}

// Prints and deletes the tree; RT_NULL when the text does not fit the heap.
char *print_and_delete(cJSON *root) {
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

}  // namespace

extern "C" char *makeJson_ReadInfo(void) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return RT_NULL;
    add_text(root, "uart", "getinfo");
    return print_and_delete(root);
}

extern "C" char *makeJson_takephoto(void) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return RT_NULL;
    add_text(root, "cmd", "takephoto");
    return print_and_delete(root);
}

extern "C" char *makeJson_platform(const char *plt) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return RT_NULL;
    add_text(root, "cmd", "platform");
    cJSON *ext = cJSON_CreateObject();
    if (!ext || !cJSON_AddItemToObject(root, "ext", ext)) {
        cJSON_Delete(ext);
        cJSON_Delete(root);
        return RT_NULL;
    }
    add_text(ext, "type", plt ? plt : "");
    return print_and_delete(root);
}

extern "C" char *makeJson_Warn(const char *status, const char *type) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return RT_NULL;
    add_text(root, "cmd", "warn");
    cJSON *ext = cJSON_CreateObject();
    if (!ext || !cJSON_AddItemToObject(root, "ext", ext)) {
        rt_kprintf("cJSON pubstring NULL!!!\n");
        cJSON_Delete(ext);
        cJSON_Delete(root);
        return RT_NULL;
    }
    add_text(ext, "status", status ? status : "");
    add_text(ext, "type", type ? type : "");
    char *text = print_and_delete(root);
    if (!text) rt_kprintf("wJsonRoot cJSON_Delete NULL!!!\n");
    return text;
}

extern "C" char *makeJson(void) {
    Device_Status_typedef &d = device_status;
    update_lamp_and_current();
    makejson_sta = 1;
    update_stamp();

    cJSON *root = cJSON_CreateObject();
    if (!root) {
        rt_kprintf("cJSON pJsonRoot NULL!!!\n");
        return RT_NULL;
    }
    {
        FieldText<sizeof d.project> project(d.project);
        add_text(root, "cmd", strstr(project.s, "MX_GATE_2") ? "read_data" : "data");
    }
    cJSON *ext = cJSON_CreateObject();
    if (!ext) {
        rt_kprintf("cJSON pSubJson NULL!!!\n");
        cJSON_Delete(root);
        return RT_NULL;
    }
    rebuild_driver();
    if (!cJSON_AddItemToObject(root, "ext", ext)) {
        rt_kprintf("cJSON pSubJson NULL!!!\n");
        cJSON_Delete(ext);
        cJSON_Delete(root);
        return RT_NULL;
    }

    add_field(ext, "dver", d.driver);
    add_field(ext, "proj", d.project);
    add_int(ext, "dtype", d.dtype);
    if (reports_vtype(d.version_type)) add_int(ext, "vtype", d.version_type);
    if (d.version_type != 6 && d.dtype != 7) add_door_members(ext);
    if (d.dtype == 3) add_flow3_members(ext);
    if (d.dtype == 7) add_flow7_members(ext);
    if (d.dtype != 7) add_int(ext, "shake", d.shake_ws);
    add_common_members(ext);

    char *text = print_and_delete(root);
    if (!text) rt_kprintf("cJSON_Delete NULL!!!\n");
    return text;
}

extern "C" void Send_Warn(const char *status, const char *type) {
    char *text = makeJson_Warn(status, type);
    if (!text) return;
    DTU_Write("%s", text);
    rt_free(text);
}

extern "C" void UpLoad_Data(void) {
    char *text = makeJson();
    if (!text) return;
    LOG_I("upload data:%d%s", static_cast<int>(rt_strlen(text)), text);
    DTU_Write("%s", text);
    rt_free(text);
    list_mem();
}
