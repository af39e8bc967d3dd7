// The firmware's state record for the control channel's "state" request:
// every field of `device_status` by its name, and `slide_para` as an object.
#include "state_record.h"

#include <cJSON.h>

#include <cstring>
#include <string>

#include "device_status.h"
#include "text.h"
#include "world.h"

namespace sim {
namespace {

// Adds one numeric member to `o`. Whatever arithmetic type the field has, it arrives here
// converted to double: integers stay exact up to 2^53, a float is widened (0.1f becomes about
// 0.100000001), and a one-byte field gives its code, so a stored '1' would show as 49. cJSON
// copies the name and prints a NaN or an infinity as null.
void number(cJSON *o, const char *name, double v) { cJSON_AddNumberToObject(o, name, v); }

// A text field up to its terminator, never past the field, shown as the
// lines' "text" is: UTF-8 as it is, other bytes as \xNN, a backslash as \\;
// the answer stays JSON whatever bytes the firmware holds.
void text(cJSON *o, const char *name, const char *field, size_t size) {
    // The bytes are viewed as unsigned because plain char may be signed: 0xE4 would otherwise read
    // as -28 and not as 228. The view copies nothing, and the field is only read.
    const auto *bytes = reinterpret_cast<const uint8_t *>(field);
    // strnlen stops at the first zero byte or at `size`, whichever comes first. An 8-byte field
    // holding "ab", a zero and old leftovers gives 2; one filled to the last byte without a zero
    // gives 8; one that starts with a zero gives 0. The converted string is a temporary that dies
    // at the end of this statement, which is enough because cJSON keeps its own copy.
    cJSON_AddStringToObject(o, name, bytes_as_text(bytes, strnlen(field, size)).c_str());
}

// Writes the two firmware globals into an object the caller supplies: numbers first, then text
// fields, then the nested slide object. Nothing walks the structs, so a field added to one of them
// shows up only once it gets its own line here. The values are read one after another without a
// lock or a snapshot, so they belong to the same moment only if the firmware stands still
// meanwhile.
void fill(cJSON *state) {
    // The key is a separate literal that the compiler does not compare with the field, so both
    // have to be changed together on a rename, and whoever looks up the old key then no longer
    // finds it. cJSON appends without looking for an existing key: a line repeated by mistake
    // would put the same name into the answer twice. The order of these calls is the order of the
    // members in the output.
    number(state, "iSave", device_status.iSave);
    number(state, "dtype", device_status.dtype);
    number(state, "run_sta", device_status.run_sta);
    number(state, "cul_time", device_status.cul_time);
    number(state, "stay_time", device_status.stay_time);
    number(state, "pre_temp", device_status.pre_temp);
    number(state, "box_temp", device_status.box_temp);
    number(state, "auto_test_sw", device_status.auto_test_sw);
    number(state, "cold_status", device_status.cold_status);
    number(state, "cold_sw", device_status.cold_sw);
    number(state, "wind_sw", device_status.wind_sw);
    number(state, "collect_fan_status", device_status.collect_fan_status);
    number(state, "autotakepic", device_status.autotakepic);
    number(state, "develop_flag", device_status.develop_flag);
    number(state, "cool_fan_status", device_status.cool_fan_status);
    number(state, "fsl_sw", device_status.fsl_sw);
    number(state, "collecting_sh1", device_status.collecting_sh1);
    number(state, "collecting_eh1", device_status.collecting_eh1);
    number(state, "collecting_sh2", device_status.collecting_sh2);
    number(state, "collecting_eh2", device_status.collecting_eh2);
    number(state, "collecting_sh3", device_status.collecting_sh3);
    number(state, "collecting_eh3", device_status.collecting_eh3);
    number(state, "heat_sw", device_status.heat_sw);
    number(state, "photo_ws", device_status.photo_ws);
    number(state, "power_status", device_status.power_status);
    number(state, "sun_test", device_status.sun_test);
    number(state, "heat_status", device_status.heat_status);
    number(state, "lamp_status", device_status.lamp_status);
    number(state, "lamp1_status", device_status.lamp1_status);
    number(state, "lamp2_status", device_status.lamp2_status);
    number(state, "up_status", device_status.up_status);
    number(state, "down_status", device_status.down_status);
    number(state, "clear_status", device_status.clear_status);
    number(state, "shake_ws", device_status.shake_ws);
    number(state, "heatvalue", device_status.heatvalue);
    number(state, "ctr_up_motor", device_status.ctr_up_motor);
    number(state, "ctr_down_motor", device_status.ctr_down_motor);
    number(state, "rain_status", device_status.rain_status);
    number(state, "temp_status", device_status.temp_status);
    number(state, "sun_status", device_status.sun_status);
    number(state, "ds", device_status.ds);
    number(state, "work_status", device_status.work_status);
    number(state, "work_done", device_status.work_done);
    number(state, "bat_status", device_status.bat_status);
    number(state, "heattime", device_status.heattime);
    number(state, "heat_time_min", device_status.heat_time_min);
    number(state, "clt_time", device_status.clt_time);
    number(state, "vol", device_status.vol);
    number(state, "refresh_num", device_status.refresh_num);
    number(state, "refresh_timeout", device_status.refresh_timeout);
    number(state, "sunBar", device_status.sunBar);
    number(state, "startBar", device_status.startBar);
    number(state, "stopBar", device_status.stopBar);
    number(state, "tph", device_status.tph);
    number(state, "tpl", device_status.tpl);
    number(state, "timeSwitch", device_status.timeSwitch);
    number(state, "link_sta", device_status.link_sta);
    number(state, "heattem", device_status.heattem);
    number(state, "hmi_fresh", device_status.hmi_fresh);
    number(state, "update_flag", device_status.update_flag);
    number(state, "photo_type", device_status.photo_type);
    number(state, "version_type", device_status.version_type);
    number(state, "stop_in_bootloader", device_status.stop_in_bootloader);
    number(state, "account_status", device_status.account_status);
    number(state, "test_flag", device_status.test_flag);
    number(state, "sensor_485_sta", device_status.sensor_485_sta);
    number(state, "step_focus", device_status.step_focus);
    number(state, "dattim", device_status.dattim);
    number(state, "shake_sec", device_status.shake_sec);
    number(state, "thsp", device_status.thsp);
    number(state, "num_updata", device_status.num_updata);
    number(state, "rebootcnt", device_status.rebootcnt);
    number(state, "light_over_tim", device_status.light_over_tim);
    number(state, "data_plan", device_status.data_plan);
    number(state, "expiry_date", device_status.expiry_date);
    number(state, "focus_value", device_status.focus_value);
    number(state, "passWord", device_status.passWord);
    // The size has to be taken here, where the member still has its array type; inside `text` it
    // is only a pointer, and sizeof would give the pointer's size. Taken from the member, the
    // limit follows when an array is resized.
    text(state, "mqttcfg1", device_status.mqttcfg1, sizeof device_status.mqttcfg1);
    text(state, "mqttcfg2", device_status.mqttcfg2, sizeof device_status.mqttcfg2);
    text(state, "csq", device_status.csq, sizeof device_status.csq);
    text(state, "net", device_status.net, sizeof device_status.net);
    text(state, "sim", device_status.sim, sizeof device_status.sim);
    text(state, "gps", device_status.gps, sizeof device_status.gps);
    text(state, "tempture", device_status.tempture, sizeof device_status.tempture);
    text(state, "humidity", device_status.humidity, sizeof device_status.humidity);
    text(state, "driver", device_status.driver, sizeof device_status.driver);
    text(state, "driver_4g", device_status.driver_4g, sizeof device_status.driver_4g);
    text(state, "driver_bl", device_status.driver_bl, sizeof device_status.driver_bl);
    text(state, "driver_compile", device_status.driver_compile, sizeof device_status.driver_compile);
    text(state, "project", device_status.project, sizeof device_status.project);
    text(state, "lng", device_status.lng, sizeof device_status.lng);
    text(state, "lat", device_status.lat, sizeof device_status.lat);
    text(state, "stamp", device_status.stamp, sizeof device_status.stamp);
    text(state, "fuse_voltage", device_status.fuse_voltage, sizeof device_status.fuse_voltage);
    text(state, "iccid", device_status.iccid, sizeof device_status.iccid);
    text(state, "imei", device_status.imei, sizeof device_status.imei);
    text(state, "json_w_clock", device_status.json_w_clock, sizeof device_status.json_w_clock);
    text(state, "json_w_reset", device_status.json_w_reset, sizeof device_status.json_w_reset);
    text(state, "json_w_platform", device_status.json_w_platform, sizeof device_status.json_w_platform);
    text(state, "power", device_status.power, sizeof device_status.power);
    text(state, "voltage", device_status.voltage, sizeof device_status.voltage);
    // The new object already belongs to `state` when it is returned, so `slide` is a borrowed
    // pointer that is freed with its parent and must not be deleted here. If cJSON cannot allocate
    // it, `slide` is null and the adds below do nothing.
    cJSON *slide = cJSON_AddObjectToObject(state, "slide_para");
    // From here on the target is `slide`, not `state`: a reader finds this value under slide_para,
    // then xpoint. Passing `state` would compile as well but put the value at the top level among
    // the device_status names.
    number(slide, "xpoint", slide_para.xpoint);
    number(slide, "zpoint", slide_para.zpoint);
    number(slide, "xdis", slide_para.xdis);
    number(slide, "ydis", slide_para.ydis);
    number(slide, "zdis", slide_para.zdis);
    number(slide, "dxdis", slide_para.dxdis);
    number(slide, "dzdis", slide_para.dzdis);
    number(slide, "xdir", slide_para.xdir);
    number(slide, "ydir", slide_para.ydir);
    number(slide, "zdir", slide_para.zdir);
    number(slide, "en_slide", slide_para.en_slide);
    number(slide, "zccwl_on", slide_para.zccwl_on);
    number(slide, "xccwl_on", slide_para.xccwl_on);
    number(slide, "pulse_period", slide_para.pulse_period);
    number(slide, "stop_flag", slide_para.stop_flag);
}

}  // namespace

// Only hands over `fill`; no field is read at this point. The returned number is the handle for
// unregister_state_source: the simulator's run registers before power-on and gives the handle back
// after power-off. `fill` has no state of its own, so nothing else must be kept alive in between.
int register_firmware_state() { return register_state_source(fill); }

}  // namespace sim
