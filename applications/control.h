// Actuator primitives and work-cycle routines. Apart from the slide-stage
// moves, these are the only code that drives output pins and PWM channels.
// None holds a lock: two threads on the same pin interleave write by write,
// the last write wins. The blocking ones block only their caller.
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

// ---- switch-positioned mechanics ----
// Each blocks its caller until the motion ends, stops its motor on every
// exit and reports a missed switch or a spent budget to the platform as an
// event message. PC13 = position switch 1, PB9 = position switch 2, PB5 =
// translation limit; 1 = active.

// Turntable (bridge PB0/PB1): searches the place where both switches are
// active (100 s), then with v 0 runs off switch 1 (60 s) or with v 90 off
// switch 2 (30 s); other v: no second move. A non-zero sta becomes run_sta
// and is stored.
void ctr_turn(int v, uint8_t sta);
// Turntable homing on switch 1 with the tape-reel drive, 30 s in all.
void turnzp(void);
// Translation run onto and over its limit, on the vibration channel.
void turnlimit(void);
// Tape advance by one switch period under the open upper hatch; shake_sw 1
// heats and vibrates meanwhile.
void ctr_JD_Clear(int shake_sw);
// Cleaning brush pass between the two switches, at most limit steps of
// 50 ms per phase. 1 when the pass completed (clear_status then 0).
int ctr_clear(int limit);
// Vibration on PB2 when v is 1 and vibration is enabled: seconds x 100 ms in
// flow type 3 (with the motor current check), seconds x 1 s in flow type 7
// (the drip), no wait otherwise. Returns v.
int ctr_shake(int v, int seconds);
// Swing motor (bridge PC7/PC8): one swing each way, 1.2 s.
void ctr_turnv5(void);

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

// ---- heating, initialisation, light test, photo ----

// Thermostat for heat_time seconds: heater on until the first overshoot
// (then a 60 s pause), afterwards held between heatvalue - 5 and heatvalue
// (run_sta 10 while holding). Ends early on battery under-voltage or on
// daylight in light-controlled mode. The heater is off on return.
void calorstat(uint16_t heat_time);
// HardWare_Init when boot is 0 and the variant is not 6.
void HardWare_Check(int boot);
// Actuators to their idle state.
void HardWare_Init(void);
// Light-sensor test: sun_status from two readings, then sun_test and
// work_status back to 0.
void SunTest(void);
// Photo sequence with fill light (about 62 s; variant 6 21 s, variant 48
// 107 s).
void HK_TakePhoto(void);
// Camera trigger pulse on PA11/PB14, 1 s in flow types 3 (with the buzzer)
// and 7.
void Hk_Take_io(void);

// ---- collection cycles (the work-loop thread) ----

// Window-powered cycle (flow type 7): router on inside the windows; after the
// day's last window the translation run, X/Z homing and the autofocus request.
void WorkTask_KVTV2(void);
// Door and heating cycle (flow type 3): hatches, fans, collection, heating;
// variants 4 and 41 add vibration, photo and a due cleaning pass.
void WorkTask(void);
// Photo-only cycle (variant 6).
void WorkTask_XCT(void);
// The reset step: the machine to rest (both hatches closed on the door
// variants).
void ResetInit(void);
void Work_Loop_thread_entry(void *parameter);

// Index of the largest value; a later value must beat the best so far by
// more than 0.001, so among near-equal values the earliest wins.
int findMaxIndex(double *arr, int size);

// Thread starters: slide stage ("rt_slide") and collection cycle ("work_loop_thread").
int slide_Fresh(void);
int Work_Loop_Task(void);

#ifdef __cplusplus
}
#endif
