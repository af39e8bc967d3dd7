// Work-cycle control: actuator primitives.
#include "control.h"

#include "device_status.h"
#include "rt_device.h"

#define LOG_TAG "control"
#include "rt_log.h"

namespace {

void drive(rt_base_t pin, int level) {
    rt_pin_mode(pin, PIN_MODE_OUTPUT);
    rt_pin_write(pin, level ? PIN_HIGH : PIN_LOW);
}

}  // namespace

// Heater output PB12; the DTU link also cycles it after an hour of silence.
extern "C" int ctr_Heat(int s) {
    drive(GET_PIN(B, 12), s);
    device_status.heat_status = static_cast<uint8_t>(s);
    return s;
}

// Router output PA8, and PB10 on variant 6.
extern "C" void ctr_router(int s) {
    drive(GET_PIN(A, 8), s == 1);
    if (device_status.version_type == 6) drive(GET_PIN(B, 10), s == 1);
}

// DTU (mobile modem) power PB13.
extern "C" void ctr_RTU_DTU(int s) {
    if (s != 0 && s != 1) LOG_W("RTU电源复位!!!");
    drive(GET_PIN(B, 13), s == 1);
}

// ---- threads of the work cycle ----

namespace {

// The slide-stage executor; its moves come with the stage routines.
void slide_thread_entry(void *) {
    for (;;) rt_thread_mdelay(1000);
}

// The collection-cycle dispatcher; its cycles come with the cycle routines.
void work_loop_thread_entry(void *) {
    for (;;) rt_thread_mdelay(1000);
}

}  // namespace

extern "C" int slide_Fresh(void) {
    rt_thread_t t = rt_thread_create("rt_slide", slide_thread_entry, RT_NULL, 2048, 7, 20);
    if (!t) return 1;
    rt_thread_startup(t);
    rt_kprintf("the thread of rt_slide start ok\n");
    return 0;
}

extern "C" int Work_Loop_Task(void) {
    rt_thread_t t = rt_thread_create("work_loop_thread", work_loop_thread_entry, RT_NULL, 2048, 12, 5);
    if (t) rt_thread_startup(t);
    return 0;
}
