// Buzzer and PWM motors. The PWM devices are "pwm3" (stepper steps, coating
// pumps, vibration) and "pwm8" (tape reel, cleaning brush); periods and
// pulses in nanoseconds. Every PWM primitive looks its device up on each
// call; calls on a missing device have no effect.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Buzzer PB4 for ms milliseconds; blocks the caller meanwhile. A negative
// time counts as 0.
void Beep_Tip(int ms);

// Look up "pwm3" / "pwm8" and keep the handle; -1 (with a print) when the
// device is missing, 0 otherwise.
int beep_init(void);
int pwm8_init(void);

// Stepper step pulses on "pwm3" channel 1, enabled. A zero period stops the
// pulses: the channel is disabled and the shared timer is left as it is.
void beep_set(uint32_t period, uint32_t pulse);
// "pwm3" channel ch at period with a half pulse, enabled. Returns 0.
int pwm_on(int ch, uint32_t period);
// "pwm3" channel ch at period with no pulse, disabled (a zero period is not
// written to the timer). Returns 0.
int pwm_off(int ch, uint32_t period);

// Tape-reel motor, "pwm8" channel 2: runs when v is 1, stops otherwise.
void Motor_Juandai(int v);
// Cleaning brush, "pwm8" channel 2 (one direction) or 3 (the other): runs
// when v is 1, stops otherwise.
void Motor_Qingsao_R_PWM(int v);
void Motor_Qingsao_L_PWM(int v);
// Vibration motor, "pwm3" channel 4. v 1 with seconds 0: starts and returns
// with it running. v 1 with a duration: runs seconds, blocking, then stops.
// v other than 1 stops it. Every stop sends "cangWei.switchShake.val=0". A
// negative duration stops at once.
void Motor_shake(int v, int seconds);

#ifdef __cplusplus
}
#endif
