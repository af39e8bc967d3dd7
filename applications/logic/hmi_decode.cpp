// Screen events: the screen thread hands every event text here. An event is
// recognised by the first of a fixed list of literal texts that it contains
// (so a longer literal comes before any literal it contains) and is acted on
// at once, in the screen thread: test switches and motions, the settings
// strings of the settings pages, the clock, the platform, factory resets,
// the product variant and the service events.
#include "hmi_decode.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "beep.h"
#include "build_settings.h"
#include "actuators.h"
#include "mechanics.h"
#include "device_status.h"
#include "dtu_report.h"
#include "settings_table.h"
#include "firmware_update.h"
#include "hmi.h"
#include "hmi_refresh.h"
#include "rt_clock.h"
#include "rt_init.h"
#include "rt_kernel.h"
#include "settings.h"

#define LOG_TAG "hmi"
#include "rt_log.h"

namespace {

Device_Status_typedef &d = device_status;

// The time the current event was taken; the refresh and the operation
// records show it.
struct tm g_event_tm;

// The network is up when the DTU last reported "0".
bool network_up() { return hmi_field_int(d.net) == 0; }

// ---- settings strings ----
// The characters after the first '=' are numbered from 1; a field is a
// fixed run of them. Characters past the end of the text read as empty, and
// the value is what atoi makes of the run (empty: 0).
class Fields {
public:
    explicit Fields(const char *text) {
        const char *eq = strchr(text, '=');
        args_ = eq ? eq + 1 : RT_NULL;
    }
    bool present() const { return args_ != RT_NULL; }
    int at(int pos, int width) const {
        char buf[8] = {0};
        if (!args_ || width <= 0 || width >= static_cast<int>(sizeof buf)) return 0;
        const char *p = args_;
        for (int i = 1; i < pos && *p; ++i) ++p;
        for (int i = 0; i < width && p[i]; ++i) buf[i] = p[i];
        return atoi(buf);
    }

private:
    const char *args_;
};

bool within(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Takes v into a field kept in memory when it lies in lo..hi. False
// (nothing changed) otherwise.
template <typename T>
bool take(int v, int lo, int hi, T &field) {
    if (!within(v, lo, hi)) return false;
    field = static_cast<T>(v);
    return true;
}

// Takes v into a stored setting when it lies in lo..hi and stores it. False
// (nothing changed) otherwise.
bool take(int v, int lo, int hi, Setting s) {
    if (!within(v, lo, hi)) return false;
    setting_assign(s, v);
    setting_store(s);
    return true;
}

void print_time(char *buf, size_t size, const struct tm *t) {
    rt_snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour,
                t->tm_min, t->tm_sec);
}

// An operation record: kept in the store whatever the network does, told
// to the platform only while it is reachable.
void record_operation(Setting key, const char *type) {
    const SettingRow &row = setting_row(key);
    char *record = static_cast<char *>(row.field);
    record[row.bytes - 1] = '\0';
    setting_store(key);
    if (network_up()) Send_Warn(record, type);
}

// ---- work-time settings ----

void save_clock_window_trap(const Fields &f) {
    if (!take(f.at(1, 2), 0, 23, Setting::collecting_sh1)) LOG_E("Set collecting_sh1 Failed!");
    if (!take(f.at(3, 2), 0, 23, Setting::collecting_eh1)) LOG_E("Set collecting_eh1 Failed!");
    if (!take(f.at(5, 2), 0, 23, Setting::collecting_sh2)) LOG_E("Set collecting_sh2 Failed!");
    if (!take(f.at(7, 2), 0, 23, Setting::collecting_eh2)) LOG_E("Set collecting_eh2 Failed!");
    if (!take(f.at(9, 2), 0, 23, Setting::shake_sec)) LOG_E("Set shake_sec Failed!");
    if (!take(f.at(11, 2), 1, 24, Setting::cul_time)) LOG_E("Set cul_time Failed!");
    MA_save();
    LOG_I("参数已保存:%d-%d-%d-%d-%d-%d", d.collecting_sh1, d.collecting_eh1, d.collecting_sh2, d.collecting_eh2,
          d.shake_sec, d.cul_time);
}

void save_clock_other(const Fields &f) {
    LOG_I("时间设置!");
    // The photo trap's page sets its vibration time where the others set the
    // light-controlled duration.
    int first = f.at(1, 2);
    bool ok =
        d.version_type == 6 ? take(first, 1, 59, Setting::shake_sec) : take(first, 1, 59, Setting::sunBar);
    if (!ok) LOG_E("参数设置异常(光控时长):%d!!!", first);
    int start = f.at(3, 2);
    if (!take(start, 0, 23, Setting::startBar)) LOG_E("参数设置异常(开始):%d!!!", start);
    int stop = f.at(5, 2);
    if (!take(stop, 0, 23, Setting::stopBar)) LOG_E("参数设置异常(结束):%d!!!", stop);
    int mode = f.at(7, 2);
    if (!take(mode, 0, 1, Setting::timeSwitch)) {
        if (d.version_type == 6 && take(mode, 2, 99, Setting::dattim)) {
            // ...and carries the upload interval in the mode field, always on time.
            d.timeSwitch = 1;
            setting_store(Setting::timeSwitch);
        } else {
            LOG_E("参数设置异常(模式):%d!!!", mode);
        }
    }

    rt_snprintf(d.json_w_clock, sizeof d.json_w_clock,
                "屏幕操作:修改工作时间：开始-%d,结束-%d,模式-%d(0-光控,1-时控)操作时间:%.*s", d.startBar, d.stopBar,
                d.timeSwitch, HMI_FIELD(d.stamp));
    record_operation(Setting::json_w_clock, "修改工作时间");
    rt_thread_mdelay(2000);
    MA_save();
    rt_kprintf("工作时间参数已保存:模式-%d,光控时间-%d,时控开始时间-%d,时控结束时间-%d\n", d.timeSwitch, d.sunBar,
               d.startBar, d.stopBar);
}

void on_save_clock(const char *text) {
    Fields f(text);
    if (d.dtype == 7)
        save_clock_window_trap(f);
    else
        save_clock_other(f);
}

// ---- system settings ----

void save_system_window_trap(const Fields &f) {
    LOG_I("系统设置,孢子仪!");
    if (!take(f.at(1, 2), 0, 1, Setting::cold_sw)) LOG_E("制冷开关参数设置错误！");
    if (!take(f.at(3, 2), 0, 7, d.vol)) LOG_E("音量参数设置错误！");
    if (!take(f.at(5, 2), 10, 50, Setting::jheat)) LOG_E("培养温度参数设置失败！");
    if (!take(f.at(7, 2), 1, 60, Setting::dattim)) LOG_E("数据上传间隔参数设置失败！");
    if (!take(f.at(9, 2), 1, 30, Setting::thsp)) LOG_E("数据息屏间隔参数设置失败！");
    LOG_I("制冷开关:%d", d.cold_sw);
    LOG_I("系统设置已保存:\n自动熄屏-%d\n音量-%d\n培养温度-%d\n数据上传间隔-%d", d.thsp, d.vol, d.heatvalue, d.dattim);
    MA_save();
}

void save_system_other(const Fields &f) {
    take(f.at(1, 2), 1, 30, Setting::stime);
    int heat_time = f.at(3, 2);
    if (within(heat_time, 1, 30)) {
        rt_kprintf("加热时间:%d\n", heat_time);
        take(heat_time, 1, 30, Setting::jtime);
    }
    take(f.at(5, 3), 1, 130, Setting::jheat);
    if (take(f.at(8, 3), 1, 7, d.vol)) DTU_Write("volume=");  // the trailer carries the new level
    if (!take(f.at(11, 4), 1, 3599, d.thsp)) rt_kprintf("参数设置失败!!!\n");
    rt_thread_mdelay(1000);
    MA_save();
    rt_kprintf("系统设置已保存:收集时间-%d,加热时间-%d,加热温度-%d,音量-%d,自动关屏-%d\n", d.clt_time, d.heattime,
               d.heatvalue, d.vol, d.thsp);
}

void on_save_system(const char *text) {
    LOG_I("系统设置!");
    Fields f(text);
    if (!f.present()) return;
    if (d.dtype == 7)
        save_system_window_trap(f);
    else
        save_system_other(f);
}

// ---- clock, upload interval, vibration time ----

// Hours up to 23: an hour of 24 would carry the clock into the next day.
void on_rtc_h(const char *text) {
    int v = Fields(text).at(1, 2);
    if (within(v, 0, 23)) set_time(static_cast<rt_uint32_t>(v), 99, 99);
}
void on_rtc_m(const char *text) {
    int v = Fields(text).at(1, 2);
    if (within(v, 0, 59)) set_time(99, static_cast<rt_uint32_t>(v), 99);
}
void on_rtc_s(const char *text) {
    int v = Fields(text).at(1, 2);
    if (within(v, 0, 59)) set_time(99, 99, static_cast<rt_uint32_t>(v));
}

void on_save_upload(const char *text) {
    rt_kprintf("上传间隔设置!\n");
    if (take(Fields(text).at(1, 2), 1, 120, Setting::dattim)) {
        MA_save();
    } else {
        rt_kprintf("设置失败!!!\n");
    }
    rt_kprintf("数据上传设置:%d\n", d.dattim);
}

void on_shake_time(const char *text) {
    LOG_I("震动时间设置!");
    int v = Fields(text).at(1, 2);
    if (within(v, 0, 10))
        d.shake_sec = static_cast<uint16_t>(v * 10);
    else
        LOG_E("设置失败!!!");
    LOG_D("震动时间设置:%d", d.shake_sec);
}

// ---- platform switch and factory resets ----

void switch_platform(const char *address, bool bigdata) {
    memset(d.json_w_platform, 0, sizeof d.json_w_platform);
    hmi_set_text(d.mqttcfg1, address);
    setting_store(Setting::platform);
    if (hmi_field_has(d.project, "DTU_LQN")) {
        char *msg = makeJson_platform(address);
        if (msg) {
            DTU_Write("%s", msg);
            rt_free(msg);
        }
        rt_thread_mdelay(1000);
    }
    char when[32];
    if (bigdata)
        rt_snprintf(when, sizeof when, "%.*s", HMI_FIELD(d.stamp));
    else
        print_time(when, sizeof when, &g_event_tm);
    rt_snprintf(d.json_w_platform, sizeof d.json_w_platform, "屏幕操作:切换平台：%s,操作时间:%s", address, when);
    record_operation(Setting::json_w_platform, "切换平台");
    rt_thread_mdelay(1000);
    MA_save();
}

void on_platform_bigdata(const char *) { switch_platform(PLATFORM_ADDR_BIGDATA, true); }
void on_platform_siqing(const char *) { switch_platform(PLATFORM_ADDR_SIQING, false); }

void factory_reset(bool battery) {
    if (battery)
        ResetParamDefault_DC();
    else
        ResetParamDefault();
    rt_thread_mdelay(1000);
    char when[32];
    print_time(when, sizeof when, &g_event_tm);
    rt_snprintf(d.json_w_reset, sizeof d.json_w_reset, "屏幕操作:系统重置：%s,操作时间:%s",
                battery ? "电池供电" : "交流供电", when);
    record_operation(Setting::json_w_reset, "系统重置");
}

// ---- product variant ----

enum class Guard : uint8_t {
    kFlowThreeThenSameVariant,  // dtype 3 first; nothing more when already this variant
    kSameVariant,               // nothing at all when already this variant
    kFlowSeven,                 // nothing at all when the flow type is 7 already
};

struct Variant {
    const char *event;
    Guard guard;
    uint8_t dtype;  // 0: unchanged
    uint8_t version_type;
    const char *driver;  // RT_NULL: unchanged
    bool dtype_first;    // the flow type is stored before the variant
    bool store_dtype;
    const char *to_dtu;  // RT_NULL: nothing
};

const Variant kVariants[] = {
    {"SwversionV11", Guard::kFlowThreeThenSameVariant, 3, 11, "1.41.1(ZP)", false, true, RT_NULL},
    {"SwversionV1", Guard::kSameVariant, 3, 1, "1.41.1(ZP)", false, true, RT_NULL},
    {"SwversionV41", Guard::kFlowThreeThenSameVariant, 3, 41, "1.49.41(HK)", false, true, "SwversionV41"},
    // The DTU knows this variant by the text of 41.
    {"SwversionV48", Guard::kFlowThreeThenSameVariant, 3, 48, "1.48.48(HK)", false, true, "SwversionV41"},
    {"SwversionV4", Guard::kFlowThreeThenSameVariant, 3, 4, "1.46.4(2000W)", false, true, "SwversionV4"},
    {"SwversionV5", Guard::kFlowThreeThenSameVariant, 3, 5, "1.2.5(HK)", false, true, RT_NULL},
    {"SwversionV6", Guard::kFlowThreeThenSameVariant, 3, 6, "1.13.6(HK)", false, true, RT_NULL},
    {"SwversionV30", Guard::kSameVariant, 0, 30, "1.0(robot)", false, false, RT_NULL},
    {"SwversionV7", Guard::kFlowSeven, 7, 7, RT_NULL, true, true, "SwversionV7"},
};

void select_variant(const Variant &v) {
    switch (v.guard) {
        case Guard::kFlowThreeThenSameVariant:
            d.dtype = 3;
            if (d.version_type == v.version_type) return;
            break;
        case Guard::kSameVariant:
            if (d.version_type == v.version_type) return;
            break;
        case Guard::kFlowSeven:
            if (d.dtype == 7) return;
            LOG_D("设置版本类型:7");
            break;
    }
    if (v.dtype) d.dtype = v.dtype;
    d.version_type = v.version_type;
    if (v.driver) hmi_set_text(d.driver, v.driver);
    if (v.store_dtype && v.dtype_first) setting_store(Setting::dtype);
    setting_store(Setting::version_type);
    if (v.store_dtype && !v.dtype_first) setting_store(Setting::dtype);
    if (v.to_dtu) DTU_Write("%s", v.to_dtu);
    MA_save();
}

// The variant whose text the event holds, longer texts first.
const Variant *variant_in(const char *text) {
    for (const Variant &v : kVariants)
        if (strstr(text, v.event)) return &v;
    return RT_NULL;
}

// ---- test page ----

void on_button(const char *) {
    DTU_Write("button");
    LOG_D("button!");
}
void on_photo(const char *) { d.photo_ws = 1; }
void on_turn_init(const char *) {
    LOG_I("转仓复位!");
    ctr_turn(0, 0);
}
void on_turn(const char *) {
    LOG_I("转仓!");
    ctr_turn(90, 0);
}
void on_drop_on(const char *) {
    LOG_I("开始滴液!");
    ctr_shake(1, d.shake_sec);
}
void on_drop_off(const char *) {
    LOG_I("停止滴液!");
    ctr_shake(0, 0);
}
void on_led_on(const char *) {
    LOG_I("打开补光!!");
    ctr_led(1);
}
void on_led_off(const char *) {
    LOG_I("关闭补光!!!");
    ctr_led(0);
}
void on_heat_off(const char *) {
    LOG_I("Close Heat!");
    d.heat_status = 0;
    ctr_Heat(0);
}
void on_heat_on(const char *) {
    LOG_I("Open Heat!");
    d.heat_status = 1;
    ctr_Heat(1);
}
void on_cold_on(const char *) {
    LOG_I("Open Cold!");
    ctr_Cold(1);
}
void on_cold_off(const char *) {
    LOG_I("Close Cold!");
    ctr_Cold(0);
}
void on_collect_on(const char *) {
    LOG_I("采集风机已打开!");
    ctr_Collect_Fan(1);
}
void on_collect_off(const char *) {
    LOG_I("采集风机已关闭!");
    ctr_Collect_Fan(0);
}
void on_cool_on(const char *) {
    LOG_I("散热风机已打开!");
    ctr_Cool_Fan(1);
}
void on_cool_off(const char *) {
    LOG_I("散热风机已关闭!");
    ctr_Cool_Fan(0);
}
void on_autopic_on(const char *) {
    d.autotakepic = 1;
    rt_kprintf("开始对焦拍照!\n");
}
void on_autopic_off(const char *) { d.autotakepic = 0; }
void on_fsl_on(const char *) {
    d.fsl_sw = 1;
    rt_kprintf("粘附测试开!\n");
}
// Both coating pumps off; a coating run in progress keeps its request.
void on_fsl_off(const char *) {
    pwm_off(2, 0);
    pwm_off(3, 0);
    rt_kprintf("粘附测试关!\n");
}
void on_autotest(const char *) {
    d.auto_test_sw = 1;
    LOG_I("开始一键测试!!!");
}
void on_clear(const char *) {
    rt_kprintf("\n清扫!\n");
    switch (d.version_type) {
        case 4:
        case 41:
            d.clear_status = 1;
            break;
        case 1:
            turnzp();
            break;
        case 6:
            ctr_JD_Clear(1);
            break;
        default:
            break;
    }
}
void on_shake(const char *) {
    LOG_I("震动!");
    if (d.version_type == 6)
        Motor_shake(1, d.shake_sec);
    else
        ctr_shake(1, d.shake_sec);
}
void on_fill_on(const char *) {
    rt_kprintf("\n打开补光!!!\n");
    ctr_led(1);
}
void on_fill_off(const char *) {
    rt_kprintf("\n关闭补光!!!\n");
    ctr_led(0);
}
void on_lamp_on(const char *) {
    rt_kprintf("Open Lamp!\n");
    d.test_flag = 1;
    ctr_lamp(1, 1);
}
void on_lamp_off(const char *) {
    rt_kprintf("Close Lamp1!\n");
    d.test_flag = 0;
    ctr_lamp(0, 1);
}
// On the window-powered trap the up and down switches drive the stepper;
// elsewhere they ask for a hatch run after stopping the hatch.
void on_up_on(const char *) {
    if (d.dtype == 7) {
        ctr_lamp(1, 1);
        ctr_Motor_Driver(1, 0, 1000000, 500);
        LOG_I("开始步进上行!");
    } else {
        rt_kprintf("Open UP!\n");
        ctr_cangmen_up(0);
        d.ctr_up_motor = 1;
    }
}
void on_up_off(const char *) {
    if (d.dtype == 7) {
        LOG_I("停止步进上行!");
        ctr_lamp(0, 0);
        ctr_Motor_Driver(0, 0, 0, 0);
    } else {
        rt_kprintf("CLOSE UP!\n");
        ctr_cangmen_up(0);
        d.ctr_up_motor = 2;
    }
}
void on_down_on(const char *) {
    if (d.dtype == 7) {
        LOG_I("开始步进下行!");
        ctr_lamp(1, 1);
        ctr_Motor_Driver(1, 1, 1000000, 500);
    } else {
        ctr_cangmen_down(0);
        d.ctr_down_motor = 1;
        rt_kprintf("Open down!\n");
    }
}
void on_down_off(const char *) {
    if (d.dtype == 7) {
        ctr_lamp(0, 0);
        ctr_Motor_Driver(0, 0, 0, 0);
        rt_kprintf("停止步进下行!\n");
    } else {
        ctr_cangmen_down(0);
        d.ctr_down_motor = 2;
        rt_kprintf("CLOSE down!\n");
    }
}
void on_sun_test(const char *) {
    rt_kprintf("光控测试!!!");
    ctr_lamp(1, 1);
    d.sun_test = 1;
}
void on_fan_put_on(const char *) { ctr_Fan_PUT(1); }
void on_fan_put_off(const char *) { ctr_Fan_PUT(0); }
void on_fan_in_on(const char *) { ctr_Fan_IN(1); }
void on_fan_in_off(const char *) { ctr_Fan_IN(0); }

// ---- refresh, system and service events ----

void on_full_data(const char *) { hmi_refresh_full(&g_event_tm); }
void on_clock_data(const char *) { hmi_refresh_clock(); }
void on_reset_dc(const char *) { factory_reset(true); }
void on_reset_ac(const char *) { factory_reset(false); }
void on_get_sim(const char *) { DTU_Write("getsiminfo"); }
void on_debug_on(const char *) { Debug_log_ON(); }
void on_debug_off(const char *) { Debug_log_OFF(); }
void on_display_power(const char *) { HMI_WRITE("sysTest.sysTest_power.txt=\"%.*s\"", HMI_FIELD(d.power)); }
void on_upload(const char *) { UpLoad_Data(); }

void on_check_update(const char *) {
    time_t now = time(RT_NULL);
    struct tm t;
    gmtime_r(&now, &t);
    char when[32];
    print_time(when, sizeof when, &t);
    HMI_WRITE("hardcheck.tip_rtc.txt=\"%s\"", when);
    HMI_WRITE("hardcheck.p0.pic=%d", 70);
    if (t.tm_year + 1900 <= 2019) {
        rt_kprintf("时间未设置:%s\n", when);
        HMI_WRITE("hardcheck.tip_rtc.txt=%s", when);
    }
}

void on_bootloader(const char *) {
    d.stop_in_bootloader = 1;
    setting_store(Setting::stop_in_bootloader);
    rt_hw_cpu_reset();
}
void on_reboot(const char *) { rt_hw_cpu_reset(); }

// The download runs at the next start.
void on_hmi_update(const char *) { hmi_update_event(); }

struct Event {
    const char *literal;
    void (*act)(const char *text);
};

// In matching order: the first literal the text contains decides.
const Event kEvents[] = {
    {"getFullData", on_full_data},
    {"getClockData", on_clock_data},
    {"button", on_button},
    {"putTest.switchPhoto=1", on_photo},
    {"putTest.switchPic=1", on_photo},
    {"turn_init", on_turn_init},
    {"turn", on_turn},
    {"putTest.switchDrop=1", on_drop_on},
    {"putTest.switchDrop=0", on_drop_off},
    {"putTest.switchLed=1", on_led_on},
    {"putTest.switchLed=0", on_led_off},
    {"putTest.switchHeat=0", on_heat_off},
    {"putTest.switchHeat=1", on_heat_on},
    {"putTest.switchCold=1", on_cold_on},
    {"putTest.switchCold=0", on_cold_off},
    {"putTest.switchCollect=1", on_collect_on},
    {"putTest.switchCollect=0", on_collect_off},
    {"putTest.switchCool=1", on_cool_on},
    {"putTest.switchCool=0", on_cool_off},
    {"putTest.switchAutopic=1", on_autopic_on},
    {"putTest.switchAutopic=0", on_autopic_off},
    {"putTest.switchFsl=1", on_fsl_on},
    {"putTest.switchFsl=0", on_fsl_off},
    {"putTest.switchAutotest=1", on_autotest},
    {"clear", on_clear},
    {"putTest.switchShake=1", on_shake},
    {"putTest.switchFill=1", on_fill_on},
    {"putTest.switchFill=0", on_fill_off},
    {"putTest.switchLamp=1", on_lamp_on},
    {"putTest.switchLamp=0", on_lamp_off},
    {"putTest.switchUp=1", on_up_on},
    {"putTest.switchUp=0", on_up_off},
    {"putTest.switchDown=1", on_down_on},
    {"putTest.switchDown=0", on_down_off},
    {"saveClockSet=", on_save_clock},
    {"saveSystemSet", on_save_system},
    {"rtc_h=", on_rtc_h},
    {"rtc_m=", on_rtc_m},
    {"rtc_s=", on_rtc_s},
    {"saveUploadSet=", on_save_upload},
    {"putTest.switchSun=1", on_sun_test},
    {"setshake_sec=", on_shake_time},
    {PLATFORM_ADDR_BIGDATA, on_platform_bigdata},
    {PLATFORM_ADDR_SIQING, on_platform_siqing},
    {"resetdcDefault", on_reset_dc},
    {"resetDefault", on_reset_ac},
    {"getSim", on_get_sim},
    {"DebugEnable", on_debug_on},
    {"DebugDisable", on_debug_off},
    {RT_NULL, RT_NULL},  // the variant texts, in their own order
    {"putTest.switchFAN_PU=1", on_fan_put_on},
    {"putTest.switchFAN_PU=0", on_fan_put_off},
    {"putTest.switchFAN_IN=1", on_fan_in_on},
    {"putTest.switchFAN_IN=0", on_fan_in_off},
    {"DisplayPower", on_display_power},
    {"uploaddata", on_upload},
    {"checkupdate", on_check_update},
    {"bootloader", on_bootloader},
    {"reboot", on_reboot},
    {"hmi_update", on_hmi_update},
};

}  // namespace

extern "C" void HMI_Decode(char *text) {
    time_t now = time(RT_NULL);
    gmtime_r(&now, &g_event_tm);
    if (d.refresh_num == 0) d.refresh_num = 10;
    if (!text) return;
    for (const Event &e : kEvents) {
        if (!e.literal) {
            if (const Variant *v = variant_in(text)) {
                select_variant(*v);
                return;
            }
            continue;
        }
        // An empty platform address is in every text: it names no event.
        if (e.literal[0] && strstr(text, e.literal)) {
            e.act(text);
            return;
        }
    }
}

// The screen link hands its events here from start-up on.
extern "C" int hmi_decode_register(void) {
    hmi_set_event_handler(HMI_Decode);
    return 0;
}
INIT_APP_EXPORT(hmi_decode_register);
