// The collection cycles, run by the work-loop thread once a second: the
// window-powered cycle with its end-of-day autofocus (flow type 7), the door
// and heating cycle (flow type 3) and the photo-only cycle (variant 6). They
// talk to the motion thread (hatch runs, autofocus), the slide thread and the
// work-status thread only through the request and status fields of the
// state record.
#include "work_loop.h"

#include <stdlib.h>

#include "beep.h"
#include "actuators.h"
#include "board_pins.h"
#include "mechanics.h"
#include "slide.h"
#include "work_routines.h"
#include "device_status.h"
#include "dtu_report.h"
#include "dtu_uart2.h"
#include "hmi.h"
#include "rt_device.h"
#include "sht30_collect.h"

#define LOG_TAG "control"
#include "rt_log.h"

namespace {

constexpr rt_base_t kSwitch2 = board_pins::kSwitch2;
// The swing sequence waits for switch 2 to release with the heater on: at
// most 1500 polls of 20 ms (30 s).
constexpr int kSwingPollMs = 20;
constexpr int kSwingPolls = 1500;
// Below 12.00 V the power check stops the hatch motors on every pass.
constexpr int kMotorCutBelow = 1200;

// Door cycle counters, kept across calls: the collection counter (seconds,
// 0 only until the first collection of the boot) and the heating counter.
uint16_t g_collect;
uint16_t g_heat;

// The door cycle has collected since its last end of work. The end of work
// runs once for that work, when work_status drops, whichever window it was;
// an alarm that lasts does not repeat it.
bool g_work_to_end;

// Switch 2 stayed active past the swing's budget: no heating and no swing
// until it releases.
bool g_swing_stuck;

Device_Status_typedef &d = device_status;

bool door_variant() { return d.version_type == 4 || d.version_type == 41; }

// Rain, temperature, battery, or daylight in light-controlled mode.
bool door_abort() {
    return d.bat_status == 1 || d.temp_status == 1 || d.rain_status == 1 || (d.timeSwitch == 0 && d.sun_status == 1);
}

bool alarm() { return d.bat_status == 1 || d.temp_status == 1 || d.rain_status == 1; }

bool daylight_stop() { return d.timeSwitch == 0 && d.sun_status == 1; }

// The stuck swing switch is forgotten once it reads released (or the
// variant changed).
bool swing_stuck() {
    if (g_swing_stuck && (d.version_type != 5 || rt_pin_read(kSwitch2) != PIN_HIGH)) g_swing_stuck = false;
    return g_swing_stuck;
}

// A repetition starts only when it can run: inside a window, switched on, no
// alarm, no cleaning due. The hatch sequence, which daylight stops in
// light-controlled mode, waits for dusk instead of starting repetitions that
// stop a second later; the swing waits while its switch is stuck.
bool may_collect() {
    if (d.work_status != 1 || alarm() || d.ds != 1 || d.clear_status != 0) return false;
    if (d.version_type == 5) return !swing_stuck();
    return !daylight_stop();
}

// The fuse-side voltage as the power check shows it ("24.12"); an empty or
// unreadable text reads 0.
double fuse_volts() {
    char text[sizeof d.fuse_voltage + 1];
    rt_memcpy(text, d.fuse_voltage, sizeof d.fuse_voltage);
    text[sizeof d.fuse_voltage] = '\0';
    return strtod(text, nullptr);
}

// Waits for the motion thread to end a hatch run, telling every 100 ms.
template <class Tell>
void wait_hatch(const uint8_t &request, Tell tell) {
    while (request != 0) {
        tell();
        rt_thread_mdelay(100);
    }
}

// The hatch sequence of one collection; false when it was aborted.
bool hatch_collection() {
    if (g_collect == 0) {
        rt_thread_mdelay(5000);
        rt_kprintf("打开上仓门!!!\n");
        d.ctr_up_motor = 1;
    }
    g_collect = static_cast<uint16_t>(d.clt_time * 60);
    while (g_collect > 1) {
        ctr_Fan_IN(1);
        --g_collect;
        rt_thread_mdelay(1000);
        if (g_collect % 30 == 0) ctr_Fan_PUT(0);
        rt_kprintf("正在收集.....剩余时间:%d分-%d秒\n", d.clt_time, g_collect);
        HMI_WRITE("workSta.g0.txt=\"正在收集.....剩余时间:%d分-%d秒\"", d.clt_time, g_collect);
        if (door_abort()) break;
    }
    g_collect = 1;
    if (door_abort()) {
        ctr_lamp(0, 1);
        ctr_Fan_IN(0);
        rt_kprintf("异常退出!!!\n");
        HMI_WRITE("workSta.g0.txt=\"异常退出\"");
        return false;
    }

    ctr_Fan_IN(0);
    d.ctr_up_motor = 2;
    rt_kprintf("关闭上仓门!!!\n");
    HMI_WRITE("workSta.g0.txt=\"关闭上仓门!\"");
    wait_hatch(d.ctr_up_motor, [] { LOG_I("等待上仓门关闭!!!"); });

    if (d.heat_sw != 0) {
        for (g_heat = static_cast<uint16_t>(d.heattime * 60); g_heat > 0; --g_heat) {
            LOG_I("正在加热状态!!!");
            rt_thread_mdelay(1000);
        }
    } else {
        calorstat(static_cast<uint16_t>(d.heattime * 60));
    }

    if (d.rain_status) {
        d.ctr_down_motor = 2;
        d.ctr_up_motor = 2;
    } else {
        d.ctr_down_motor = 1;
    }
    wait_hatch(d.ctr_down_motor, [] {
        rt_kprintf("等待下仓门打开!!!\n");
        HMI_WRITE("workSta.g0.txt=\"等待下仓门打开!\"");
    });
    rt_thread_mdelay(3000);
    d.ctr_down_motor = 2;
    wait_hatch(d.ctr_down_motor, [] {
        rt_kprintf("等待下仓门关闭!!!\n");
        HMI_WRITE("workSta.g0.txt=\"等待下仓门关闭!\"");
    });

    // Open for the next collection, unless an alarm will end the work at the
    // next check: the trap stays shut in the rain.
    if (!alarm()) {
        LOG_I("打开上仓门!!!");
        HMI_WRITE("workSta.g0.txt=\"打开上仓门!\"");
        d.ctr_up_motor = 1;
    }

    if (door_variant()) {
        ctr_shake(1, d.shake_sec);
        LOG_I("拍照!!!");
        HMI_WRITE("workSta.g0.txt=\"拍照!\"");
        HK_TakePhoto();
        d.clear_status = 1;
    }
    return true;
}

// Variant 5: the swing sequence in place of the hatches. A switch 2 that does
// not release within its budget switches the heater and the fill light off,
// is reported once, and ends the repetition.
void swing_collection() {
    ctr_Heat(1);
    ctr_led(1);
    LOG_I("打开补光!!");
    rt_pin_mode(kSwitch2, PIN_MODE_INPUT);
    for (int n = 0; rt_pin_read(kSwitch2) == PIN_HIGH; ++n) {
        if (n >= kSwingPolls) {
            ctr_Heat(0);
            ctr_led(0);
            Send_Warn("Swing Limit Not Access", "device");
            g_swing_stuck = true;
            return;
        }
        rt_thread_mdelay(kSwingPollMs);
    }
    rt_thread_mdelay(500);
    Hk_Take_io();
    rt_thread_mdelay(500);
    ctr_turnv5();
    LOG_I("摆动清虫!");
}

// Switched off, or another flow chosen: the window-powered cycle gives way
// within its second.
bool window_cycle_left() { return d.ds != 1 || d.dtype != 7; }

}  // namespace

extern "C" void WorkTask_KVTV2(void) {
    if (d.ds != 1) {
        LOG_W("==================!!!设备已待机!!!===================");
        return;
    }
    while (d.work_status == 0) {
        rt_thread_mdelay(1000);
        LOG_W("等待设备进入工作");
        ctr_router(0);
        if (window_cycle_left()) return;
    }
    // The router stays off while the camera focuses.
    while (d.work_status == 1 && !window_cycle_left()) {
        ctr_router(d.autotakepic == 1 ? 0 : 1);
        rt_thread_mdelay(1000);
    }
    ctr_router(0);
    if (window_cycle_left()) return;  // no end of day for a window that was left
    if (d.work_done != 1) return;     // not the day's last window

    turnlimit();
    slide_run(SLIDE_HOME_XZ, 100, [] { LOG_D("等待电机完成复位！"); });
    d.autotakepic = 1;
    Send_Warn("start", "autofocus");
    d.work_done = 0;
}

extern "C" void WorkTask(void) {
    LOG_I("工作状态:%d", d.work_status);
    LOG_I("开关机状态:%d", d.ds);
    while (may_collect()) {
        g_work_to_end = true;
        if (g_collect == 0) {
            ctr_Fan_PUT(1);
            DTU_Write("workstart.mp3");
        }
        ctr_lamp(1, 1);
        LOG_I("打开灯管!!!");
        if (d.version_type == 5) {
            swing_collection();
            continue;
        }
        if (!hatch_collection()) break;
    }
    if (alarm() || d.ds == 0) {
        rt_kprintf("-------------------not work--------------------\n");
        d.work_status = 0;
    }
    if (d.work_status == 0 && g_work_to_end) {
        g_work_to_end = false;
        DTU_Write("workdone");
        HMI_WRITE("workSta.g0.txt=\"工作任务已完成!\"");
        ResetInit();
    }
    rt_kprintf("***not work-device status:%d\n", d.ds);
}

extern "C" void WorkTask_XCT(void) {
    while (d.ds == 1 && d.work_status == 1) {
        ctr_Motor_xifu(1);
        ctr_Camera_Power(1);
        for (int left = d.dattim * 60; left > 0;) {
            rt_thread_mdelay(1000);
            --left;
            LOG_I("收集中,等待开始拍照:%d", left);
        }
        ctr_JD_Clear(0);
        HK_TakePhoto();
        ctr_Motor_xifu(0);
        ctr_Camera_Power(0);
        ctr_JD_Clear(1);
        Motor_shake(1, d.shake_sec);
    }
    ctr_Camera_Power(0);
    ctr_Motor_xifu(0);
    LOG_I("不在工作时间,未工作!!!");
}

extern "C" void ResetInit(void) {
    if (d.dtype == 7) {
        ctr_Motor_Driver(0, 0, 0, 0);
        ctr_shake(0, 0);
        ctr_Heat(1);
        ctr_Cold(0);
        ctr_led(0);
        slide_para.stop_flag = 0;
    }
    if (d.version_type == 6 || d.version_type == 7) {
        ctr_led(0);
        // Only the window-powered cycle keeps the heater output on at rest
        // (the step above); in the other flows it is a heater.
        if (d.dtype != 7) ctr_Heat(0);
        return;
    }
    ctr_lamp(0, 1);
    ctr_shake(0, 0);
    ctr_Heat(0);
    ctr_led(0);
    // A low battery still closes the hatches: an open trap takes the rain
    // for as long as the battery stays low, and one run of the hatch motors
    // is little next to that. Where the motors cannot run (nothing behind
    // the fuse: 0 V or no reading yet; a supply below the power check's cut,
    // which stops them on every pass) there is no run to ask for.
    const bool motors_powered = fuse_volts() > 0 && Read_Real_Voltage() >= kMotorCutBelow;
    const bool undervoltage = d.bat_status == 1 || !motors_powered;
    if (undervoltage) LOG_W("欠压!");
    if (motors_powered) {
        d.ctr_up_motor = 2;
        d.ctr_down_motor = 2;
        wait_hatch(d.ctr_down_motor, [] { LOG_I("关闭下仓门...."); });
    }
    ctr_Fan_PUT(0);
    ctr_Fan_IN(0);
    if (undervoltage) return;
    if (alarm()) {
        LOG_W("异常退出!!!\n");
        return;
    }
    if (door_variant()) d.clear_status = 1;
    if (d.version_type == 1) turnzp();
    rt_thread_mdelay(1000);
}

namespace {

// The cycles the flow selection runs now, one bit each.
uint8_t selected_cycles() {
    return static_cast<uint8_t>((d.dtype == 7 ? 1 : 0) | (d.dtype == 3 && d.version_type != 6 ? 2 : 0) |
                                (d.version_type == 6 ? 4 : 0));
}

// Another selection than the reset step last saw: the reset step again, so
// that the new cycle starts from its own rest and not from the outputs the
// old one left (the window-powered cycle's heater output, a door cycle's
// open hatch). Work the door cycle had not ended yet is ended by it.
void rest_when_the_flow_changes(uint8_t &rested_for) {
    const uint8_t now = selected_cycles();
    if (now == rested_for) return;
    rested_for = now;
    g_work_to_end = false;
    ResetInit();
}

}  // namespace

extern "C" void Work_Loop_thread_entry(void *) {
    rt_thread_mdelay(1000);
    uint8_t rested_for = selected_cycles();
    ResetInit();
    for (;;) {
        rest_when_the_flow_changes(rested_for);
        if (d.dtype == 7) WorkTask_KVTV2();
        rest_when_the_flow_changes(rested_for);
        if (d.dtype == 3 && d.version_type != 6) WorkTask();
        if (d.version_type == 6) WorkTask_XCT();
        rt_thread_mdelay(1000);
    }
}

extern "C" int Work_Loop_Task(void) {
    rt_thread_t t = rt_thread_create("work_loop_thread", Work_Loop_thread_entry, RT_NULL, 2048, 12, 5);
    if (t) rt_thread_startup(t);
    return 0;
}
