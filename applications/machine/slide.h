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
