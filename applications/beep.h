// Buzzer and PWM motors.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Buzzer for ms milliseconds; blocks the caller meanwhile.
void Beep_Tip(int ms);

#ifdef __cplusplus
}
#endif
