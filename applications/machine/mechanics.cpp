// Switch-positioned mechanics: turntable, translation run, tape reel,
// cleaning brush, vibration and swing. Every search has a step budget; a
// spent budget stops the motor, reports the fault to the platform and lets
// the routine finish its remaining steps (the caller is not told).
#include "mechanics.h"

#include <stdlib.h>

#include "beep.h"
#include "actuators.h"
#include "board_pins.h"
#include "device_status.h"
#include "dtu_report.h"
#include "dtu_uart2.h"
#include "hmi.h"
#include "rt_device.h"
#include "settings_table.h"
#include "sht30_collect.h"

#define LOG_TAG "control"
#include "rt_log.h"

namespace {

constexpr rt_base_t kTurnA = board_pins::kTurntableA;  // turntable bridge: A high = forward
constexpr rt_base_t kTurnB = board_pins::kTurntableB;
using board_pins::kSwingA;
using board_pins::kSwingB;
using board_pins::kSwitch1;
using board_pins::kSwitch2;
using board_pins::kTranslationLimit;
using board_pins::kVibration;

constexpr int kMinSupply = 1200;  // 12.00 V: below it the brush does not run
constexpr int kBrushMaxCurrent = 2000;

// Step counters kept between calls, as the budgets are counted across the
// phases of one routine.
uint16_t g_turn_steps;
uint16_t g_translation_steps;
uint16_t g_clear_steps;
uint16_t g_standby_current;

bool active(rt_base_t pin) { return rt_pin_read(pin) == PIN_HIGH; }

// Integer part of the supply-current text the power check keeps (mA).
int load_current() {
    char text[sizeof device_status.power + 1];
    rt_memcpy(text, device_status.power, sizeof device_status.power);
    text[sizeof device_status.power] = '\0';
    return atoi(text);
}

void turntable(bool forward) {
    rt_pin_write(kTurnA, forward ? PIN_HIGH : PIN_LOW);
    rt_pin_write(kTurnB, PIN_LOW);
}

// Drives forward in steps of step_ms while keep() holds, at most budget
// steps. True when keep() ended before the budget did.
template <class Keep>
bool turn_while(Keep keep, int step_ms, int budget) {
    for (int n = 0; keep(); ++n) {
        if (n >= budget) return false;
        turntable(true);
        rt_thread_mdelay(step_ms);
    }
    return true;
}

void screen_clear_flags() {
    HMI_WRITE("cangWei.rotateFlag.val=%d", 0);
    HMI_WRITE("sysTest.switchClear.val=%d", 0);
}

}  // namespace

extern "C" void ctr_turn(int v, uint8_t sta) {
    DTU_Write("turn.mp3");
    LOG_I("================v===============:%d", v);
    rt_pin_mode(kTurnA, PIN_MODE_OUTPUT);
    rt_pin_mode(kTurnB, PIN_MODE_OUTPUT);
    rt_pin_mode(kSwitch1, PIN_MODE_INPUT);
    rt_pin_mode(kSwitch2, PIN_MODE_INPUT);

    if (!turn_while([] { return !(active(kSwitch1) && active(kSwitch2)); }, 100, 1000)) {
        turntable(false);
        Send_Warn("未检测到限位", "转盘");
    }
    if (v == 0) {
        if (!turn_while([] { return active(kSwitch1); }, 10, 6000)) {
            turntable(false);
            Send_Warn("超时", "转盘复位");
        }
    } else if (v == 90) {
        if (!turn_while([] { return active(kSwitch2); }, 10, 3000)) {
            turntable(false);
            Send_Warn("超时", "转盘");
        }
    }
    if (sta != 0) {
        device_status.run_sta = sta;
        setting_store(Setting::run_sta);
    }
    turntable(false);
    HMI_WRITE("cangWei.rotateFlag.val=0");
}

namespace {

// One phase of the homing: while switch 1 reads `level`, drive the reel on
// in steps of 50 ms on the routine's shared budget.
void reel_while(bool level, const char *log, const char *status) {
    constexpr uint16_t kBudget = 600;  // 50 ms steps for the whole homing
    if (active(kSwitch1) != level) return;
    rt_thread_mdelay(20);
    while (active(kSwitch1) == level) {
        Motor_Juandai(1);
        rt_thread_mdelay(50);
        if (++g_turn_steps >= kBudget) {
            LOG_E("%s", log);
            Send_Warn(status, "转盘电机");
            return;
        }
    }
}

}  // namespace

extern "C" void turnzp(void) {
    rt_pin_mode(kSwitch1, PIN_MODE_INPUT);
    reel_while(false, "检测不到限位,电机强制停止", "电流不足/限位超时");
    reel_while(true, "检测不到离开限位,电机或者限位开关异常,电机强制停止",
               "检测不到离开限位,电机未启动或者限位开关故障");
    if (!active(kSwitch1)) {
        rt_thread_mdelay(20);
        if (!active(kSwitch1)) Motor_Juandai(0);
    }
    Motor_Juandai(0);
    g_turn_steps = 0;
    screen_clear_flags();
    rt_thread_mdelay(1000);
}

extern "C" void turnlimit(void) {
    Motor_shake(1, 0);
    rt_pin_mode(kTranslationLimit, PIN_MODE_INPUT);
    if (!active(kTranslationLimit)) {
        rt_thread_mdelay(20);
        while (!active(kTranslationLimit)) {
            rt_thread_mdelay(50);
            if (++g_translation_steps >= 100) {
                Send_Warn("translate", "limit timeout");
                break;
            }
        }
    }
    if (active(kTranslationLimit)) {
        rt_thread_mdelay(10);
        while (active(kTranslationLimit)) {
            ++g_translation_steps;
            rt_thread_mdelay(5);
            if (g_translation_steps >= 1000) {
                Send_Warn("translate", "limit timeout");
                break;
            }
        }
    }
    if (!active(kTranslationLimit)) {
        rt_thread_mdelay(20);
        if (!active(kTranslationLimit)) Motor_shake(0, 0);
    }
    Motor_shake(0, 0);
    g_translation_steps = 0;
    Send_Warn("translate", "done");
}

extern "C" void ctr_JD_Clear(int shake_sw) {
    rt_pin_mode(kSwitch1, PIN_MODE_INPUT);
    ctr_cangmen_up(0);
    if (shake_sw == 1) {
        ctr_Heat(1);
        Motor_shake(1, 0);
    } else {
        Motor_shake(0, 0);
    }
    ctr_cangmen_up(2);
    for (int n = 0; !active(kSwitch1) && n < 1000; ++n) {
        Motor_Juandai(1);
        rt_thread_mdelay(50);
    }
    for (int n = 0; active(kSwitch1) && n < 1000; ++n) {
        Motor_Juandai(1);
        rt_thread_mdelay(50);
    }
    Motor_shake(0, 0);
    Motor_Juandai(0);
    ctr_cangmen_up(0);
    ctr_Heat(0);
}

// ---- cleaning pass ----

namespace {

enum class Step { kGo, kEndPhase, kAbort };

void brush_stop() {
    Motor_Qingsao_R_PWM(0);
    Motor_Qingsao_L_PWM(0);
}

// One 50 ms step in one direction with the other off.
void brush_step(bool right) {
    if (right) {
        Motor_Qingsao_L_PWM(0);
        Motor_Qingsao_R_PWM(1);
    } else {
        Motor_Qingsao_R_PWM(0);
        Motor_Qingsao_L_PWM(1);
    }
    rt_thread_mdelay(50);
    ++g_clear_steps;
}

// After every step: the phase's budget, an overload or a failing supply
// stop the brush; with the supply present only the phase ends.
Step step_guard(int limit) {
    int current = load_current();
    bool low = Read_Real_Voltage() < kMinSupply;
    if (g_clear_steps < limit && current <= kBrushMaxCurrent && !low) return Step::kGo;
    rt_kprintf("Clear Motor ERR:%d", current);
    brush_stop();
    return low ? Step::kAbort : Step::kEndPhase;
}

int clear_abort() {
    screen_clear_flags();
    device_status.clear_status = 0;
    return 0;
}

}  // namespace

extern "C" int ctr_clear(int limit) {
    rt_pin_mode(kSwitch1, PIN_MODE_INPUT);
    rt_pin_mode(kSwitch2, PIN_MODE_INPUT);
    brush_stop();
    if (limit == 0 || Read_Real_Voltage() < kMinSupply) return 0;
    rt_thread_mdelay(100);

    // Phase 1: off whichever switch the brush rests on, into the middle.
    g_clear_steps = 0;
    while (!active(kSwitch1) && !active(kSwitch2)) {
        brush_step(true);
        if (active(kSwitch1) || active(kSwitch2)) {
            brush_stop();
            rt_thread_mdelay(2000);
            break;
        }
        Step s = step_guard(limit);
        if (s == Step::kAbort) return clear_abort();
        if (s == Step::kEndPhase) break;
    }
    // Phase 2: to switch 1.
    g_clear_steps = 0;
    while (!active(kSwitch1)) {
        brush_step(true);
        Step s = step_guard(limit);
        if (s == Step::kAbort) return clear_abort();
        if (s == Step::kEndPhase) break;
    }
    bool low = Read_Real_Voltage() < kMinSupply;
    if (active(kSwitch1) || active(kSwitch2) || low) {
        brush_stop();
        if (low) return clear_abort();
        rt_thread_mdelay(2000);
    }
    // Phase 3: across to switch 2.
    g_clear_steps = 0;
    while (!active(kSwitch2)) {
        brush_step(false);
        Step s = step_guard(limit);
        if (s == Step::kAbort) return clear_abort();
        if (s == Step::kEndPhase) break;
    }
    if (active(kSwitch1) || active(kSwitch2)) {
        brush_stop();
        rt_thread_mdelay(2000);
    }
    if (active(kSwitch1) && active(kSwitch2)) {
        brush_stop();
        if (device_status.version_type == 41) rt_kprintf("Clear Motor Limit Not Access:%d", load_current());
        return 0;
    }
    rt_thread_mdelay(2000);
    brush_stop();
    screen_clear_flags();
    device_status.clear_status = 0;
    return 1;
}

// ---- vibration and swing ----

extern "C" int ctr_shake(int v, int seconds) {
    g_standby_current = static_cast<uint16_t>(load_current());
    LOG_I("震动电机待机电流：%d", g_standby_current);
    const uint8_t dtype = device_status.dtype;
    if (dtype == 7 && seconds != 0) DTU_Write("drop");
    rt_pin_mode(kVibration, PIN_MODE_OUTPUT);
    if (v == 1 && device_status.shake_ws == 1) {
        rt_pin_write(kVibration, PIN_HIGH);
        if (dtype == 3) {
            for (int left = seconds; left > 0;) {
                rt_thread_mdelay(100);
                --left;
                int current = load_current();
                // A motor that draws no more than at standby: once, 2 s
                // before the end, inside a window without a pending cleaning.
                if (left == 20 && device_status.clear_status == 0 && device_status.work_status == 1 &&
                    g_standby_current >= 1 && g_standby_current <= 4999 && current - g_standby_current <= 99)
                    Send_Warn("电流不足", "震动电机");
                LOG_D("震动电机:%d", current);
            }
        } else if (dtype == 7) {
            for (int s = seconds; s > 0; --s) rt_thread_mdelay(1000);
        }
    }
    rt_pin_write(kVibration, PIN_LOW);
    HMI_WRITE("cangWei.switchShake.val=%d", 0);
    if (dtype == 7) HMI_WRITE("sysTest.switchDrop.val=%d", 0);
    return v;
}

extern "C" void ctr_turnv5(void) {
    rt_pin_mode(kSwingA, PIN_MODE_OUTPUT);
    rt_pin_mode(kSwingB, PIN_MODE_OUTPUT);
    const int sequence[][2] = {{1, 0}, {0, 0}, {0, 1}, {0, 0}};
    for (const auto &s : sequence) {
        rt_pin_write(kSwingA, s[0]);
        rt_pin_write(kSwingB, s[1]);
        rt_thread_mdelay(300);
    }
}
