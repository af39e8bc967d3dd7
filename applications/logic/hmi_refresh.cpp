// Screen refresh: what the controller writes into the screen's variables on
// each poll, and the two poll counters. One pacing the status request to
// the DTU; the other counts polls since the DTU's last synchronisation and,
// when it has been silent for 30 polls, shows the network as down.
#include "hmi_refresh.h"

#include <string.h>

#include "build_settings.h"
#include "device_status.h"
#include "dtu_report.h"
#include "hmi.h"
#include "rt_kernel.h"
#include "sht30_collect.h"

namespace {

// The same state record that the motion thread and the work loop use, so a value can change
// between two writes of one refresh.
Device_Status_typedef &d = device_status;

// refresh_num counts down once a poll. The poll that finds 5 sets 15 and still decrements, leaving
// 14, so the next request goes out ten polls later.
constexpr uint8_t kRequestDue = 5;       // refresh_num at which the request goes out
constexpr uint8_t kRequestRestart = 15;  // refresh_num after the request
constexpr uint8_t kSilentPolls = 30;     // polls without synchronisation: network down

// Runs before the pages are written, so a network just declared down already shows in the same
// refresh. A poll that sends the request also holds up its pages by 100 ms.
void counters() {
    if (d.refresh_num == kRequestDue) {
        d.refresh_num = kRequestRestart;
        // The pace is already restarted, so when no text could be built the next try simply comes
        // ten polls later. The text is heap memory that this function must free, and it goes out
        // through "%s" so that a percent sign in it is not read as a format.
        char *request = makeJson_ReadInfo();
        if (request) {
            DTU_Write("%s", request);
            rt_free(request);
        }
        list_mem();
        d.hmi_fresh = 1;  // the answer is news for the screen, not a report
        rt_thread_mdelay(100);
    }
    // The test is for equality and comes before the increment. Clearing to 0 here leaves 1 at the
    // end of this poll, so if the silence lasts the fields are set again 30 polls later.
    if (d.refresh_timeout == kSilentPolls) {
        // The same three values the boot flow starts with: net "1" is what its network wait takes
        // as not connected.
        hmi_set_text(d.sim, "1");
        hmi_set_text(d.net, "1");
        hmi_set_text(d.csq, "0");
        d.link_sta = 0;
        d.refresh_timeout = 0;
    }
    // Below 5 the count runs on through 0 and wraps to 255, so a start value of 0 delays the first
    // request by 251 polls instead of stopping it.
    d.refresh_num = static_cast<uint8_t>(d.refresh_num - 1);
    d.refresh_timeout = static_cast<uint8_t>(d.refresh_timeout + 1);
}

// struct tm counts years from 1900 and months from 0: 124, 0, 5 is sent as 2024-01-05.
void write_time(const char *object, const struct tm *t) {
    HMI_WRITE("%s.rtc.txt=\"%04d-%02d-%02d %02d:%02d:%02d\"", object, t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
              t->tm_hour, t->tm_min, t->tm_sec);
}

// Every variant but the battery-powered photo trap (6).
void common_page(const struct tm *t) {
    HMI_WRITE("uploadSet.iccid.txt=\"%.*s\"", HMI_FIELD(d.iccid));
    // The first match wins, and if neither address is part of the field nothing is sent, so the
    // screen keeps its previous choice.
    if (hmi_field_has(d.mqttcfg1, PLATFORM_ADDR_BIGDATA))
        HMI_WRITE("uploadSet.plt.val=%d", 0);
    else if (hmi_field_has(d.mqttcfg1, PLATFORM_ADDR_SIQING))
        HMI_WRITE("uploadSet.plt.val=%d", 1);
    HMI_WRITE("uploadSet.t0.txt=\"%.*s\"", HMI_FIELD(d.mqttcfg1));
    HMI_WRITE("debug.t3.txt=\"%.*s\"", HMI_FIELD(d.driver));
    HMI_WRITE("debug.t4.txt=\"%.*s\"", HMI_FIELD(d.driver_compile));
    HMI_WRITE("debug.t5.txt=\"%.*s\"", HMI_FIELD(d.driver_bl));
    HMI_WRITE("debug.t7.txt=\"%.*s\"", HMI_FIELD(d.driver_compile));
    HMI_WRITE("debug.t9.txt=\"%.*s\"", HMI_FIELD(d.driver_4g));
    write_time("menu", t);
    write_time("workSta", t);
    // Unlike write_time, these three are not padded: seven o'clock is sent as "7".
    HMI_WRITE("set.t0.txt=\"%d\"", t->tm_hour);
    HMI_WRITE("set.t1.txt=\"%d\"", t->tm_min);
    HMI_WRITE("set.t2.txt=\"%d\"", t->tm_sec);
    HMI_WRITE("workSta.vbat.txt=\"%.*s\"", HMI_FIELD(d.voltage));
    HMI_WRITE("workSta.power.txt=\"%.*s\"", HMI_FIELD(d.power));
    // A .val takes a whole number, so the text is cut at the decimal point: "45.8" gives 45, and
    // an empty field gives 0.
    HMI_WRITE("workSta.envHum.val=%d", hmi_field_int(d.humidity));
    HMI_WRITE("workSta.envTem.val=%d", hmi_field_int(d.tempture));
    HMI_WRITE("workSta.batStatus.val=%d", d.bat_status);
    HMI_WRITE("workSta.upStatus.val=%d", d.up_status);
    HMI_WRITE("workSta.downStatus.val=%d", d.down_status);
    HMI_WRITE("workSta.workStatus.val=%d", d.work_status);
    HMI_WRITE("workSta.tempStatus.val=%d", d.temp_status);
    HMI_WRITE("workSta.rainStatus.val=%d", d.rain_status);
    HMI_WRITE("workSta.sunStatus.val=%d", d.sun_status);
    HMI_WRITE("menu.va_net.val=%d", d.link_sta);
    HMI_WRITE("menu.csq_value.txt=\"%.*s\"", HMI_FIELD(d.csq));
    HMI_WRITE("menu.va_csq.val=%d", hmi_field_int(d.csq));
    HMI_WRITE("workSta.csq_value.txt=\"%.*s\"", HMI_FIELD(d.csq));
    HMI_WRITE("sysSet.stime.val=%d", d.clt_time);
    HMI_WRITE("workSta.heatTime.val=%d", d.heattime);
    HMI_WRITE("sysSet.jtime.val=%d", d.heattime);
    HMI_WRITE("sysSet.vol.val=%d", d.vol);
    HMI_WRITE("workSta.heatTem.val=%d", d.heattem);
    HMI_WRITE("sysSet.jheat.val=%d", d.heatvalue);
    HMI_WRITE("workSta.heatStatus.val=%d", d.heat_status);
    // The screen checks the operator's entry against it; it goes to the
    // screen and nowhere else.
    HMI_WRITE("inputPasswd.pwdData.txt=\"%d\"", static_cast<int>(d.passWord));
    hmi_refresh_clock();
    HMI_WRITE("workSta.bt0.val=%d", hmi_field_int(d.sim));
    HMI_WRITE("menu.equipid.txt=\"%.*s\"", HMI_FIELD(d.imei));
    HMI_WRITE("uploadSet.datt.val=%d", d.dattim);
    HMI_WRITE("sysSet.vol.val=%d", d.vol);
    // Older screens set the sleep time in minutes: from here on it is seconds.
    if (d.thsp <= 59) d.thsp = static_cast<uint16_t>(d.thsp * 60);
    // By here 1 to 59 has become 60 to 3540 in the record itself, so the next poll finds it above
    // 59 and does not multiply again; 0 stays 0.
    HMI_WRITE("thsp=%d", d.thsp);
}

// Sent for every variant. net is read once so that both tests below judge the same value; an empty
// field counts as 0.
void network_indicators() {
    int net = hmi_field_int(d.net);
    if (net == 1) {
        HMI_WRITE("menu.net.val=1");
        HMI_WRITE("workSta.net.val=1");
    } else {
        HMI_WRITE("workSta.net.val=0");
        HMI_WRITE("menu.net.val=0");
    }
    // Overrides the write above, so the order matters: net "1" with csq "18" leaves workSta.net at
    // 1, while net "1" with csq "0" ends at 2. The silent-DTU fields set in counters() give the
    // second case.
    if (hmi_field_int(d.csq) == 0 && net == 1) {
        HMI_WRITE("menu.net.val=1");
        HMI_WRITE("workSta.net.val=2");
    }
}

// The window-powered trap (flow type 7).
void window_trap_page() {
    // Sent as text, so the decimals that common_page cuts off are kept here.
    HMI_WRITE("workSta.env_hum.txt=\"%.*s\"", HMI_FIELD(d.humidity));
    HMI_WRITE("workSta.env_tem.txt=\"%.*s\"", HMI_FIELD(d.tempture));
    HMI_WRITE("workSta.on_off.val=%d", d.ds);
    HMI_WRITE("workSta.work_sta.val=%d", d.work_status);
    HMI_WRITE("workSta.collect_fan.val=%d", d.collect_fan_status);
    HMI_WRITE("workSta.bat_sta.val=%d", d.bat_status);
    HMI_WRITE("workSta.cool_fan.val=%d", d.cool_fan_status);
    HMI_WRITE("workSta.on_off.val=%d", d.ds);
    HMI_WRITE("workSta.work_sta.val=%d", d.work_status);
    HMI_WRITE("workSta.box_tmp.txt=\"%d\"", d.box_temp);
    HMI_WRITE("temHum.box_tmp.txt=\"%d\"", d.box_temp);
    HMI_WRITE("workSta.cold_sw.val=%d", d.cold_sw);
    HMI_WRITE("sysSet.cold_sw.val=%d", d.cold_sw);
    HMI_WRITE("workSta.cold_sta.val=%d", d.cold_status);
    HMI_WRITE("sysSet.cold_sw.val=%d", d.cold_sw);
    HMI_WRITE("workSta.set_temp.val=%d", d.heatvalue);
    HMI_WRITE("sysSet.keep.val=%d", d.heatvalue);
    HMI_WRITE("sysSet.datt.val=%d", d.dattim);
    HMI_WRITE("sysSet.lcd_time.val=%d", d.thsp * 60);
    HMI_WRITE("workSta.pre_temp.val=%d", d.pre_temp);
    HMI_WRITE("workSta.cul_time.val=%d", d.cul_time);
    HMI_WRITE("clockSet.stay.val=%d", d.cul_time);
    // Only the 0 case is written; with the flag set, the text on the screen is left alone.
    if (d.develop_flag == 0) HMI_WRITE("workSta.staytime.txt=\"0\"");
    HMI_WRITE("clockSet.drop.val=%d", d.shake_sec);
    HMI_WRITE("clockSet.start1.val=%d", d.collecting_sh1);
    HMI_WRITE("clockSet.start2.val=%d", d.collecting_sh2);
    HMI_WRITE("clockSet.end1.val=%d", d.collecting_eh1);
    HMI_WRITE("clockSet.end2.val=%d", d.collecting_eh2);
    // The autofocus clears autotakepic when it ends, so the next refresh empties this text; during
    // a run it is not touched.
    if (d.autotakepic == 0) HMI_WRITE("sysTest.auto_flag.txt=\"\"");
}

// The battery-powered photo trap (variant 6) has a page of its own.
void photo_trap_page(const struct tm *t) {
    HMI_WRITE("menu.equipid.txt=\"%.*s\"", HMI_FIELD(d.imei));
    HMI_WRITE("menu.vbat.txt=\"%.*sV\"", HMI_FIELD(d.voltage));
    HMI_WRITE("menu.worksta.val=%d", d.work_status);
    HMI_WRITE("menu.eth0_sta.val=%d", d.link_sta);
    HMI_WRITE("menu.power.txt=\"%.*smA\"", HMI_FIELD(d.power));
    // The doubled percent sign prints one, giving for example "45.8%RH".
    HMI_WRITE("menu.envHum.txt=\"%.*s%%RH\"", HMI_FIELD(d.humidity));
    HMI_WRITE("menu.envTem.txt=\"%.*s℃\"", HMI_FIELD(d.tempture));
    HMI_WRITE("uploadSet.st.val=%d", d.startBar);
    HMI_WRITE("uploadSet.et.val=%d", d.stopBar);
    // One reading, in hundredths: whole degrees and two digits of fraction,
    // with the sign in front also below one degree.
    int board = Get_Temprate();
    int mag = board < 0 ? -board : board;
    // Splitting the magnitude avoids a second minus from the remainder: -1234 gives "-12.34", and
    // -50 gives "-0.50", where the whole part alone would lose the sign.
    HMI_WRITE("menu.board_temp.txt=\"%s%d.%02d℃\"", board < 0 ? "-" : "", mag / 100, mag % 100);
    HMI_WRITE("menu.datt.val=%d", d.dattim);
    HMI_WRITE("menu.bt0.val=%d", hmi_field_int(d.sim));
    HMI_WRITE("menu.shake_sec.val=%d", d.shake_sec);
    // The clock goes over in six separate numbers, with the same year and month offsets as in
    // write_time.
    HMI_WRITE("rtc0=%d", t->tm_year + 1900);
    HMI_WRITE("rtc1=%d", t->tm_mon + 1);
    HMI_WRITE("rtc2=%d", t->tm_mday);
    HMI_WRITE("rtc3=%d", t->tm_hour);
    HMI_WRITE("rtc4=%d", t->tm_min);
    HMI_WRITE("rtc5=%d", t->tm_sec);
    HMI_WRITE("thsp=%d", d.thsp);
}

}  // namespace

// Also called by common_page, so a full refresh carries these four values too, except for variant
// 6, which gets its start and stop times on uploadSet.
extern "C" void hmi_refresh_clock(void) {
    HMI_WRITE("clockSet.timeSwitch.val=%d", d.timeSwitch);
    HMI_WRITE("clockSet.sunBar.val=%d", d.sunBar);
    HMI_WRITE("clockSet.startBar.val=%d", d.startBar);
    HMI_WRITE("clockSet.stopBar.val=%d", d.stopBar);
}

// Variant and flow type are tested independently: flow type 7 adds its page to the common one, and
// variant 6 with flow type 7 gets both the window page and the photo page.
extern "C" void hmi_refresh_full(const struct tm *now) {
    counters();
    if (d.version_type != 6) common_page(now);
    network_indicators();
    if (d.dtype == 7) window_trap_page();
    if (d.version_type == 6) photo_trap_page(now);
}
