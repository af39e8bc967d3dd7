// Settings load at boot (first-boot and load branches), the boot flow up to
// the first report, the resets to factory values and the save confirmation.
// Every setting is stored as the raw little-endian bytes of its state-record
// field; a read copies at most the field's size and leaves it alone when the
// key is missing.
#include "settings.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "build_settings.h"
#include "actuators.h"
#include "slide.h"
#include "device_status.h"
#include "easyflash.h"
#include "beep.h"
#include "dtu_report.h"
#include "dtu_uart2.h"
#include "hmi.h"
#include "sample_mb_master.h"
#include "sht30_collect.h"
#include "text_field.h"
#include "ymodem_ota.h"
#include "rt_clock.h"

#define LOG_TAG "hmi"
#include "rt_log.h"

namespace {

void get(const char *key, void *field, size_t n) { ef_get_env_blob(key, field, n, RT_NULL); }
void put(const char *key, const void *field, size_t n) { ef_set_env_blob(key, field, n); }

Device_Status_typedef &d = device_status;

// The cycle settings, in the order every writer of them stores them.
void store_cycle_settings() {
    put("stime", &d.clt_time, 1);
    put("startBar", &d.startBar, 1);
    put("stopBar", &d.stopBar, 1);
    put("timeSwitch", &d.timeSwitch, 1);
    put("sunBar", &d.sunBar, 1);
    put("jtime", &d.heattime, 1);
    put("jheat", &d.heatvalue, 1);
    put("tph", &d.tph, 1);
    put("tpl", &d.tpl, 1);
    put("shake_ws", &d.shake_ws, 1);
    put("shake_sec", &d.shake_sec, 2);
}

void load_branch() {
    get("dtype", &d.dtype, 1);
    get("dattim", &d.dattim, 2);
    get("stime", &d.clt_time, 1);
    get("startBar", &d.startBar, 1);
    get("stopBar", &d.stopBar, 1);
    get("timeSwitch", &d.timeSwitch, 1);
    get("sunBar", &d.sunBar, 1);
    get("jtime", &d.heattime, 1);
    get("jheat", &d.heatvalue, 1);
    get("shake_ws", &d.shake_ws, 1);
    get("shake_sec", &d.shake_sec, 2);
    get("tph", &d.tph, 1);
    get("tpl", &d.tpl, 1);
    get("dattim", &d.dattim, 2);
    get("thsp", &d.thsp, 2);
    get("passWord", &d.passWord, 4);
    get("imei", d.imei, 32);
    get("iccid", d.iccid, 32);
    get("lat", d.lat, 32);
    get("lng", d.lng, 32);
    get("ds", &d.ds, 1);
    get("env_t", d.tempture, 12);
    get("env_h", d.humidity, 12);
    get("json_w_clock", d.json_w_clock, 128);
    get("json_w_reset", d.json_w_reset, 128);
    get("json_w_platform", d.json_w_platform, 128);
    get("version_type", &d.version_type, 1);
    get("driver_bl", d.driver_bl, 64);
    get("platform", d.mqttcfg1, 64);
    get("cul_time", &d.cul_time, 1);
    get("cold_sw", &d.cold_sw, 1);
    get("heat_sw", &d.heat_sw, 1);
    get("collecting_sh1", &d.collecting_sh1, 1);
    get("collecting_eh1", &d.collecting_eh1, 1);
    get("collecting_sh2", &d.collecting_sh2, 1);
    get("collecting_eh2", &d.collecting_eh2, 1);
    get("collecting_sh3", &d.collecting_sh3, 1);
    get("collecting_eh3", &d.collecting_eh3, 1);
    get("run_sta", &d.run_sta, 1);
    get("step_focus", &d.step_focus, 1);
    // Texts read from the store need not carry their terminator (the
    // bootloader and older firmware wrote some of them): every text field
    // ends in one whatever was stored, without half a character before it.
    terminate_text(d.imei);
    terminate_text(d.iccid);
    terminate_text(d.lat);
    terminate_text(d.lng);
    terminate_text(d.tempture);
    terminate_text(d.humidity);
    terminate_text(d.json_w_clock);
    terminate_text(d.json_w_reset);
    terminate_text(d.json_w_platform);
    terminate_text(d.driver_bl);
    terminate_text(d.mqttcfg1);

    d.light_over_tim = static_cast<uint32_t>(d.sunBar) * 3600u;
    d.work_done = 0;
    if (d.dattim == 0) d.dattim = 20;
    d.dtype = 7;
    d.version_type = 7;
    copy_text(d.driver, "2.4");
    // A second window that ends where the first does was stored by an older
    // screen: it runs two hours from its start.
    if (d.collecting_eh1 == d.collecting_eh2 && d.collecting_eh2 != d.collecting_sh2)
        d.collecting_eh2 = static_cast<uint8_t>(d.collecting_sh2 + 2);

    LOG_I("SOFTWARE VERSION:%s-imei:%s--iccid:%s", d.driver, d.imei, d.iccid);
    LOG_I("read flash paramconfis:%d-%s-%s", d.version_type, d.driver_bl, d.driver_compile);
    LOG_I("开机次数:%d", static_cast<int>(d.rebootcnt));
    LOG_I("收集时间:%d", d.clt_time);
    LOG_I("定时开始时间:%d", d.startBar);
    LOG_I("定时结束时间:%d", d.stopBar);
    LOG_I("timeSwitch:%d", d.timeSwitch);
    LOG_I("光控定时时长:%d", d.sunBar);
    LOG_I("加热温度:%d", d.heatvalue);
    LOG_I("震动开关:%d", d.shake_ws);
    LOG_I("震动时间:%d", d.shake_sec);
    LOG_I("高温保护:%d", d.tph);
    LOG_I("低温保护:%d", d.tpl);
    LOG_I("thsp:%d", d.thsp);
    LOG_I("数据上传间隔:%d", d.dattim);
    LOG_I("温湿度数据:%d-%d", atoi(d.tempture), atoi(d.humidity));
    LOG_I("上传平台:%s", d.mqttcfg1);
    LOG_I("孢子仪运行状态:%d", d.run_sta);
    LOG_I("孢子仪采集时间:[%d-%d,%d-%d]", d.collecting_sh1, d.collecting_eh1, d.collecting_sh2, d.collecting_eh2);
}

void first_boot_branch() {
    d.iSave = 2;
    d.dtype = 3;
    d.vol = 7;
    d.update_flag = 0;
    d.cold_sw = d.heat_sw = d.run_sta = d.step_focus = 0;
    copy_text(d.driver, "1.49.41(HK)");
    copy_text(d.tempture, "-15");
    copy_text(d.humidity, "31");
    copy_text(d.mqttcfg1, PLATFORM_ADDR_BIGDATA);
    d.dattim = 20;
    d.clt_time = 10;
    d.startBar = 20;
    d.stopBar = 0;
    d.timeSwitch = 0;
    d.sunBar = 9;
    d.heattime = 10;
    d.heatvalue = 100;
    d.shake_ws = 1;
    d.shake_sec = 1;
    d.tph = 70;
    d.tpl = 5;
    d.thsp = 300;
    d.passWord = atoi(FACTORY_SCREEN_PASSWORD);
    d.ds = 1;
    d.version_type = 4;
    d.cul_time = 1;
    d.collecting_sh1 = 9;
    d.collecting_eh1 = 10;
    d.collecting_sh2 = 14;
    d.collecting_eh2 = 16;

    put("iSave", &d.iSave, 1);
    put("ds", &d.ds, 1);
    store_cycle_settings();
    put("thsp", &d.thsp, 2);
    put("passWord", &d.passWord, 4);
    put("dattim", &d.dattim, 2);
    put("version_type", &d.version_type, 1);
    put("env_t", d.tempture, 12);
    put("env_h", d.humidity, 12);
    put("platform", d.mqttcfg1, 64);
    put("cul_time", &d.cul_time, 1);
    put("cold_sw", &d.cold_sw, 1);
    put("heat_sw", &d.heat_sw, 1);
    put("collecting_sh1", &d.collecting_sh1, 1);
    put("collecting_eh1", &d.collecting_eh1, 1);
    put("collecting_sh2", &d.collecting_sh2, 1);
    put("collecting_eh2", &d.collecting_eh2, 1);
    put("run_sta", &d.run_sta, 1);
    put("step_focus", &d.step_focus, 1);

    LOG_I("SOFTWARE VERSION:%s", d.driver);
    LOG_I("Default paramconf is:");
    LOG_I("stime:%d", d.clt_time);
    LOG_I("startBar:%d", d.startBar);
    LOG_I("stopBar:%d", d.stopBar);
    LOG_I("timeSwitch:%d", d.timeSwitch);
    LOG_I("sunBar:%d", d.sunBar);
    LOG_I("jtime:%d", d.heattime);
    LOG_I("jheat:%d", d.heatvalue);
    LOG_I("thsp:%d", d.thsp);
}

}  // namespace

extern "C" void settings_load(void) {
    if (easyflash_init() != EF_NO_ERR) {
        LOG_E("easyflash init ERRPR!!!");
    } else {
        get("reboot_time", &d.rebootcnt, 4);
        get("update_flag", &d.update_flag, 1);
        get("iSave", &d.iSave, 1);
        d.rebootcnt++;
        put("reboot_time", &d.rebootcnt, 4);
        LOG_I("REBOOT_TIME:%d-%d-%d", static_cast<int>(d.rebootcnt), d.iSave, d.update_flag);
    }
    if (d.iSave == 2)
        load_branch();
    else
        first_boot_branch();
}

extern "C" void settings_clear_update_flag(void) {
    d.update_flag = 0;
    put("update_flag", &d.update_flag, 1);
}

extern "C" void ResetParamDefault(void) {
    copy_text(d.tempture, "-15");
    d.thsp = 300;
    d.passWord = atoi(FACTORY_SCREEN_PASSWORD);
    d.dattim = 30;
    d.collecting_sh1 = 9;
    d.collecting_eh1 = 10;
    d.collecting_sh2 = 14;
    d.collecting_eh2 = 16;
    d.ds = 1;
    if (d.dtype == 3) {
        d.clt_time = 10;
        d.heattime = 10;
        d.sunBar = 8;
        d.tph = 70;
        d.dattim = 20;
        d.startBar = 20;
        d.tpl = -5;
        d.stopBar = 5;
        d.timeSwitch = 0;
        d.heatvalue = 100;
        d.shake_ws = 1;
        d.shake_sec = 1;
        store_cycle_settings();
    } else if (d.dtype == 7) {
        d.run_sta = 0;
        d.heatvalue = 25;
        put("run_sta", &d.run_sta, 1);
        put("collecting_sh1", &d.collecting_sh1, 1);
        put("collecting_eh1", &d.collecting_eh1, 1);
        put("collecting_sh2", &d.collecting_sh2, 1);
        put("collecting_eh2", &d.collecting_eh2, 1);
        put("jheat", &d.heatvalue, 1);
    }
    put("ds", &d.ds, 1);
    put("thsp", &d.thsp, 2);
    put("passWord", &d.passWord, 4);
    HMI_WRITE("play %d,%d,%d", 1, 5, 0);
    DTU_Write("%s", "reset.mp3");
    rt_thread_mdelay(1000);
}

extern "C" void ResetParamDefault_DC(void) {
    copy_text(d.tempture, "-15");
    d.startBar = 20;
    d.dattim = 20;
    d.stopBar = 0;
    d.timeSwitch = 0;
    d.heatvalue = 100;
    d.thsp = 300;
    d.clt_time = 10;
    d.heattime = 10;
    d.tph = 70;
    d.tpl = -5;
    d.passWord = atoi(FACTORY_SCREEN_PASSWORD);
    d.shake_ws = 1;
    d.sunBar = 4;
    d.ds = 1;
    d.shake_sec = 1;
    put("ds", &d.ds, 1);
    store_cycle_settings();
    put("thsp", &d.thsp, 2);
    put("passWord", &d.passWord, 4);
    DTU_Write("%s", "reset.mp3");
    rt_thread_mdelay(1000);
}

extern "C" void MA_save(void) {
    HMI_WRITE("play %d,%d,%d", 1, 4, 0);
    DTU_Write("%s", "save");
}
