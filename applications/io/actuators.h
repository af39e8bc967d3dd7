// Actuator primitives: the only code that drives the output lines and the
// PWM channels, apart from the slide stage's moves (machine/slide.h). None
// holds a lock: two threads on the same pin interleave write by write, the
// last write wins. The blocking ones block only their caller.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- switching primitives ----
// "Level = s": any non-zero s drives high. "On when 1": 1 drives high, any
// other value low. "0/1 only": other values leave the pin as it is.

// Heater PB12, level = s; heat_status = s. Returns s.
int ctr_Heat(int s);
// How often the heater output was switched since start-up: one who switches
// it for a while puts it back only when no one else switched it meanwhile.
uint32_t ctr_Heat_writes(void);
// Cooler PB11, level = s; cold_status = s. Returns s.
int ctr_Cold(int s);
// Camera (photo) power PA12, level = s.
void ctr_photo(int s);
// Exhaust fan PB10, on when 1. Returns 0.
int ctr_Fan_PUT(int s);
// Intake fan PB11, on when 1. Returns 0.
int ctr_Fan_IN(int s);
// Collection fan PB10, 0/1 only; collect_fan_status = s whatever s is.
// Returns collect_fan_status.
int ctr_Collect_Fan(int s);
// Cooling fan PC4 = s with PC5 low, 0/1 only; cool_fan_status = s whatever
// s is. Returns cool_fan_status.
int ctr_Cool_Fan(int s);
// Camera power PC9, on when 1. Returns 0.
int ctr_Camera_Power(int s);
// Suction motor PB2, on when 1. Returns 0.
int ctr_Motor_xifu(int s);
// Z-axis select of the slide stage PB2, 0/1 only. Returns state.
uint8_t ctr_swz(uint8_t state);
// Router PA8, and PB10 on variant 6; on when 1.
void ctr_router(int s);
// DTU power PB13, on when 1; any other value logs the power reset first.
void ctr_RTU_DTU(int s);

// ---- lamps, fill light, hatches ----

// Lamp 1 PC9, 2 PB10, 3 PB11. status 1 switches the lamp on and marks
// lamp_status 1; any other status switches it off and stores status in the
// lamp's own mirror (lamp_status, lamp1_status, lamp2_status). Sends
// "sysTest.switchLamp.val=" with lamp_status and returns it.
int ctr_lamp(int status, int lamp);
// Fill light PA15 (and PB11 on variant 6): 1 on, 0 off, with their screen
// switches; other values do nothing. Returns 1, 0 or s.
int ctr_led(int s);
// Hatch bridges (upper A = PC5, B = PC4; lower A = PB0, B = PB1):
// 0 brakes (both high), clears the hatch's motion request and blocks 1000 ms;
// 2 opens (A high), 3 closes (B high); other values do nothing. Return the
// position mirror (up_status or down_status).
int ctr_cangmen_up(int v);
int ctr_cangmen_down(int v);

// ---- motors ----

// Stepper drive, blocking: enable PB14 (or, with EN 0, PB10 low), direction
// PB15 = DIR, step pulses of period pwm ns on "pwm3" channel 1, until the
// limit of the direction (DIR 1: PB5, DIR 0: PB8) reads 0 or time_out steps
// of 50 ms have passed. Ends with the enable low, lamp 1 off unless the focus
// sequence runs, and the pulses stopped.
void ctr_Motor_Driver(int EN, int DIR, uint32_t pwm, int time_out);
// Coating, blocking: pump 1 for seconds, 1 s pause, pump 2 for seconds;
// then fsl_sw = 0. A negative duration counts as 0.
void ctr_Petroleum_jelly(int seconds);

#ifdef __cplusplus
}
#endif
