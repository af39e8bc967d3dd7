// The slide stage and its thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- slide stage ----
// The stage thread "rt_slide" owns these; other threads post requests in
// slide_para (parameters first, en_slide last, only while en_slide is 0)
// and poll en_slide until it reads 0 again.

// Request codes in slide_para.en_slide; any other value counts as idle.
enum slide_request_code {
    SLIDE_IDLE = 0,
    SLIDE_MOVE_X = 1,   // xdir, xdis, pulse_period
    SLIDE_MOVE_Z = 2,   // zdir, zdis, pulse_period
    SLIDE_HOME_XZ = 5,  // X and Z to their origin switches
    SLIDE_MOVE_Y = 6,   // ydir, ydis (the focus axis)
    SLIDE_HOME_Y = 7,   // Y to its origin switch
};

// The request protocol, in its three steps: wait until the stage is idle
// (polled every 100 ms), set the request's parameters, post its code; then
// poll every poll_ms until the stage thread has written 0 back. each_poll,
// when given, runs before every pause of the wait (a waiting line).
void slide_wait_idle(void);
void slide_post(uint8_t code);
void slide_wait_done(uint32_t poll_ms, void (*each_poll)(void));
// A request without parameters of its own, posted and waited for.
void slide_run(uint8_t code, uint32_t poll_ms, void (*each_poll)(void));

// Holds all three axes: X, Z and Y selects on, enable PB14 high (400 ms).
void slidelock(void);
// Single-axis moves; dir 1 steps on PB15, dir 0 on PC6, other values give no
// steps. X and Z sleep pulse ticks per half step and stop on stop_flag; Y
// busy-waits 500 us per half step. Each ends with slidelock. Return the
// distance asked for.
uint16_t ctr_xmove(uint8_t xdir, uint32_t xdis, uint8_t pulse);
uint16_t ctr_ymove(uint8_t ydir, uint32_t ydis, uint8_t pulse);
uint16_t ctr_zmove(uint8_t zdir, uint32_t zdis, uint8_t pulse);
// Returns to the origin switches (X PB9, Z PC13; Y PB8), each confirmed by a
// second read 300 ms later; a budget that runs out ends the return silently.
void movorgxz(void);
void movorgy(void);
void slide_thread_entry(void *parameter);

// Starts the stage thread "rt_slide".
int slide_Fresh(void);

#ifdef __cplusplus
}
#endif
