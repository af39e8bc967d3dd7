// Slide stage: three steppers (X and Z place the slide under the lens, Y
// focuses) stepped on the same two lines. The select output of an axis makes
// it answer the steps; at rest all three selects are on, which holds the
// motors. The X and Y selects are the lamp-1 and collection-fan outputs.
//
// The thread "rt_slide" owns the stage. Requests come through slide_para:
// the issuer writes the parameters, then the code into en_slide, and polls
// until the thread writes 0 back.
#include "slide.h"

#include "beep.h"
#include "actuators.h"
#include "board_pins.h"
#include "device_status.h"
#include "dtu_report.h"
#include "dtu_uart2.h"
#include "hmi.h"
#include "rt_device.h"

#define LOG_TAG "control"
#include "rt_log.h"

namespace {

constexpr rt_base_t kEnable = board_pins::kSlideEnable;
constexpr rt_base_t kStepA = board_pins::kSlideStepA;  // pulses for direction 1 (towards the origins)
constexpr rt_base_t kStepB = board_pins::kSlideStepB;  // pulses for direction 0
constexpr rt_base_t kOriginX = board_pins::kSlideOriginX;
constexpr rt_base_t kOriginZ = board_pins::kSlideOriginZ;
constexpr rt_base_t kOriginY = board_pins::kSlideOriginY;

constexpr int kSettleMs = 300;
constexpr uint32_t kHomeStepsXY = 19500;
constexpr uint32_t kHomeStepsZ = 10500;

enum class Axis { kX, kY, kZ };

// Output modes and the enable line, as the stepper drive of the translation
// shares these pins.
void prepare_lines() {
    rt_pin_mode(kEnable, PIN_MODE_OUTPUT);
    rt_pin_mode(kStepA, PIN_MODE_OUTPUT);
    rt_pin_mode(kStepB, PIN_MODE_OUTPUT);
    rt_pin_write(kEnable, PIN_HIGH);
}

// The other two selects off, then the wanted one on; each change settles.
void select(Axis axis) {
    using Switch = void (*)(int);
    static constexpr Switch kLampX = [](int s) { ctr_lamp(s, 1); };
    static constexpr Switch kFanY = [](int s) { ctr_Collect_Fan(s); };
    static constexpr Switch kSwZ = [](int s) { ctr_swz(static_cast<uint8_t>(s)); };
    struct Order {
        Switch off1, off2, on;
    };
    const Order order = axis == Axis::kX   ? Order{kSwZ, kFanY, kLampX}
                        : axis == Axis::kY ? Order{kSwZ, kLampX, kFanY}
                                           : Order{kLampX, kFanY, kSwZ};
    order.off1(0);
    rt_thread_mdelay(kSettleMs);
    order.off2(0);
    rt_thread_mdelay(kSettleMs);
    order.on(1);
    rt_thread_mdelay(kSettleMs);
}

// The step line of a direction, with the other one held high; -1 for a
// direction that is neither 0 nor 1.
rt_base_t step_line(uint8_t dir) {
    if (dir != 0 && dir != 1) return -1;
    rt_base_t line = dir == 1 ? kStepA : kStepB;
    rt_pin_write(line == kStepA ? kStepB : kStepA, PIN_HIGH);
    return line;
}

void sleep_step(rt_base_t line, int ticks) {
    rt_pin_write(line, PIN_LOW);
    rt_thread_delay(ticks);
    rt_pin_write(line, PIN_HIGH);
    rt_thread_delay(ticks);
}

// X or Z: sleeping steps, stopped by stop_flag.
uint16_t sleeping_move(Axis axis, uint8_t dir, uint32_t dis, uint8_t pulse) {
    prepare_lines();
    select(axis);
    rt_base_t line = step_line(dir);
    for (uint32_t i = 0; line >= 0 && i < dis; ++i) {
        if (slide_para.stop_flag) break;
        sleep_step(line, pulse);
    }
    slidelock();
    return static_cast<uint16_t>(dis);
}

// Steps towards the origin until its switch reads high twice, 300 ms apart.
// The confirmation wait does not give the budget back.
void home(rt_base_t origin, uint32_t budget) {
    rt_pin_mode(origin, PIN_MODE_INPUT);
    rt_pin_write(kStepB, PIN_HIGH);
    for (uint32_t i = 0; i < budget; ++i) {
        sleep_step(kStepA, 1);
        if (rt_pin_read(origin) != PIN_HIGH) continue;
        rt_thread_mdelay(kSettleMs);
        if (rt_pin_read(origin) == PIN_HIGH) break;
    }
}

}  // namespace

extern "C" void slidelock(void) {
    ctr_lamp(1, 1);
    rt_thread_mdelay(100);
    ctr_swz(1);
    rt_thread_mdelay(100);
    ctr_Collect_Fan(1);
    rt_thread_mdelay(100);
    rt_pin_mode(kEnable, PIN_MODE_OUTPUT);
    rt_pin_write(kEnable, PIN_HIGH);
    rt_thread_mdelay(100);
}

extern "C" uint16_t ctr_xmove(uint8_t xdir, uint32_t xdis, uint8_t pulse) {
    return sleeping_move(Axis::kX, xdir, xdis, pulse);
}

extern "C" uint16_t ctr_zmove(uint8_t zdir, uint32_t zdis, uint8_t pulse) {
    return sleeping_move(Axis::kZ, zdir, zdis, pulse);
}

// Focus steps are timed by busy-waiting (1 ms a step): finer and steadier
// than the tick, at the price of holding the processor meanwhile.
extern "C" uint16_t ctr_ymove(uint8_t ydir, uint32_t ydis, uint8_t pulse) {
    (void)pulse;
    prepare_lines();
    select(Axis::kY);
    rt_base_t line = step_line(ydir);
    for (uint32_t i = 0; line >= 0 && i < ydis; ++i) {
        rt_pin_write(line, PIN_LOW);
        rt_hw_us_delay(500);
        rt_pin_write(line, PIN_HIGH);
        rt_hw_us_delay(500);
    }
    slidelock();
    return static_cast<uint16_t>(ydis);
}

extern "C" void movorgxz(void) {
    prepare_lines();
    select(Axis::kX);
    home(kOriginX, kHomeStepsXY);
    rt_thread_mdelay(kSettleMs);
    select(Axis::kZ);
    home(kOriginZ, kHomeStepsZ);
    rt_thread_mdelay(kSettleMs);
    slidelock();
}

extern "C" void movorgy(void) {
    prepare_lines();
    select(Axis::kY);
    rt_pin_mode(kOriginY, PIN_MODE_INPUT);
    // The away line is held high even when Y is home already.
    rt_pin_write(kStepB, PIN_HIGH);
    if (rt_pin_read(kOriginY) != PIN_HIGH) home(kOriginY, kHomeStepsXY);
    rt_thread_mdelay(kSettleMs);
    slidelock();
}

// ---- the stage thread ----

namespace {

char g_finished[19];  // "slide movement finished", shown on the test page

void show_finished() { HMI_WRITE("sysTest.result.txt=\"%s\"", g_finished); }

// Codes 1 and 2 tell the platform, a second after the request is done.
void report_done(const char *status) {
    rt_thread_mdelay(1000);
    char *text = makeJson_Warn(status, "takephoto_done");
    if (!text) return;
    LOG_I("%s", text);
    DTU_Write("%s", text);
    rt_free(text);
}

// A single-axis request is done: its direction and distance back to rest,
// the stop cleared, the code last.
void done(uint8_t &dir, uint16_t &dis) {
    dir = 1;
    dis = 0;
    slide_para.stop_flag = 0;
    slide_para.en_slide = 0;
}

void back_to_rest_xz() {
    slide_para.xdir = 1;
    slide_para.zdir = 1;
    slide_para.xdis = 0;
    slide_para.zdis = 0;
    slide_para.stop_flag = 0;
    slide_para.en_slide = 0;
}

void serve(uint8_t code) {
    Device_slide_typedef &p = slide_para;
    switch (code) {
        case SLIDE_MOVE_X:
            ctr_xmove(p.xdir, p.xdis, p.pulse_period);
            LOG_I("The slide's x movement was done ok");
            show_finished();
            done(p.xdir, p.xdis);
            report_done("movx");
            break;
        case SLIDE_MOVE_Z:
            ctr_zmove(p.zdir, p.zdis, p.pulse_period);
            rt_kprintf("The slide's z movement was done ok\n");
            show_finished();
            done(p.zdir, p.zdis);
            report_done("movz");
            break;
        case SLIDE_HOME_XZ:
            movorgxz();
            rt_kprintf("The slide's movement of back to xz_original point was done ok\n");
            show_finished();
            back_to_rest_xz();
            break;
        case SLIDE_MOVE_Y:
            ctr_ymove(p.ydir, p.ydis, p.pulse_period);
            rt_kprintf("The slide's y movement was done ok\n");
            show_finished();
            done(p.ydir, p.ydis);
            break;
        case SLIDE_HOME_Y:
            movorgy();
            rt_kprintf("The slide's movement of back to y_original point was done ok\n");
            show_finished();
            back_to_rest_xz();
            break;
        default:
            // Idle, or a code that names no request. An idle code is not
            // written back: a request posted meanwhile would be lost.
            if (code != SLIDE_IDLE) p.en_slide = SLIDE_IDLE;
            p.stop_flag = 0;
            break;
    }
}

}  // namespace

extern "C" void slide_thread_entry(void *) {
    rt_strncpy(g_finished, "滑台运动结束", sizeof g_finished - 1);
    slide_para.pulse_period = 1;
    for (;;) {
        rt_thread_mdelay(100);
        serve(slide_para.en_slide);
    }
}

extern "C" void slide_wait_idle(void) {
    while (slide_para.en_slide != SLIDE_IDLE) rt_thread_mdelay(100);
}

extern "C" void slide_post(uint8_t code) { slide_para.en_slide = code; }

extern "C" void slide_wait_done(uint32_t poll_ms, void (*each_poll)(void)) {
    while (slide_para.en_slide != SLIDE_IDLE) {
        if (each_poll) each_poll();
        rt_thread_mdelay(poll_ms);
    }
}

extern "C" void slide_run(uint8_t code, uint32_t poll_ms, void (*each_poll)(void)) {
    slide_wait_idle();
    slide_post(code);
    slide_wait_done(poll_ms, each_poll);
}

extern "C" int slide_Fresh(void) {
    rt_thread_t t = rt_thread_create("rt_slide", slide_thread_entry, RT_NULL, 2048, 7, 20);
    if (!t) return 1;
    rt_thread_startup(t);
    rt_kprintf("the thread of rt_slide start ok\n");
    return 0;
}
