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
#include "settings_table.h"
#include "sht30_collect.h"
#include "text_field.h"
#include "ymodem_ota.h"
#include "rt_clock.h"

#define LOG_TAG "hmi"
#include "rt_log.h"

namespace {

Device_Status_typedef &d = device_status;
using S = Setting;

// Settings read or stored one after the other, in the order given.
template <size_t N>
void read_all(const Setting (&list)[N]) {
    for (Setting s : list) setting_read(s);
}
template <size_t N>
void store_all(const Setting (&list)[N]) {
    for (Setting s : list) setting_store(s);
}

// The cycle settings, in the order every writer of them stores them.
void store_cycle_settings() {
    store_all({S::stime, S::startBar, S::stopBar, S::timeSwitch, S::sunBar, S::jtime, S::jheat, S::tph, S::tpl,
               S::shake_ws, S::shake_sec});
}

void load_branch() {
    read_all({S::dtype,
              S::dattim,
              S::stime,
              S::startBar,
              S::stopBar,
              S::timeSwitch,
              S::sunBar,
              S::jtime,
              S::jheat,
              S::shake_ws,
              S::shake_sec,
              S::tph,
              S::tpl,
              S::dattim,
              S::thsp,
              S::passWord,
              S::imei,
              S::iccid,
              S::lat,
              S::lng,
              S::ds,
              S::env_t,
              S::env_h,
              S::json_w_clock,
              S::json_w_reset,
              S::json_w_platform,
              S::version_type,
              S::driver_bl,
              S::platform,
              S::cul_time,
              S::cold_sw,
              S::heat_sw,
              S::collecting_sh1,
              S::collecting_eh1,
              S::collecting_sh2,
              S::collecting_eh2,
              S::collecting_sh3,
              S::collecting_eh3,
              S::run_sta,
              S::step_focus});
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
    // The variant the trap was set up for, and its flow type, survive a
    // restart: a stored flow type of 3 or 7 stands, otherwise the variant
    // decides (7 the window-powered cycle, any other the door cycle). Only a
    // variant the store cannot hold (above 100) falls back to the
    // window-powered product.
    if (d.version_type > 100) {
        d.dtype = 7;
        d.version_type = 7;
    } else if (d.dtype != 3 && d.dtype != 7) {
        d.dtype = d.version_type == 7 ? 7 : 3;
    }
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

    setting_store(Setting::iSave);
    setting_store(Setting::ds);
    store_cycle_settings();
    store_all({S::thsp, S::passWord, S::dattim, S::version_type, S::env_t, S::env_h, S::platform, S::cul_time,
               S::cold_sw, S::heat_sw, S::collecting_sh1, S::collecting_eh1, S::collecting_sh2, S::collecting_eh2,
               S::run_sta, S::step_focus});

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
        setting_read(Setting::reboot_time);
        setting_read(Setting::update_flag);
        setting_read(Setting::iSave);
        d.rebootcnt++;
        setting_store(Setting::reboot_time);
        LOG_I("REBOOT_TIME:%d-%d-%d", static_cast<int>(d.rebootcnt), d.iSave, d.update_flag);
    }
    if (d.iSave == 2)
        load_branch();
    else
        first_boot_branch();
}

extern "C" void settings_clear_update_flag(void) {
    d.update_flag = 0;
    setting_store(Setting::update_flag);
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
        store_all({S::run_sta, S::collecting_sh1, S::collecting_eh1, S::collecting_sh2, S::collecting_eh2, S::jheat});
    }
    setting_store(Setting::ds);
    setting_store(Setting::thsp);
    setting_store(Setting::passWord);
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
    setting_store(Setting::ds);
    store_cycle_settings();
    setting_store(Setting::thsp);
    setting_store(Setting::passWord);
    DTU_Write("%s", "reset.mp3");
    rt_thread_mdelay(1000);
}

extern "C" void MA_save(void) {
    HMI_WRITE("play %d,%d,%d", 1, 4, 0);
    DTU_Write("%s", "save");
}
