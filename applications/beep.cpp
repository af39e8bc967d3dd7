// Buzzer and PWM motors.
#include "beep.h"
#include "rt_device.h"

// Buzzer on PB4 for ms milliseconds; blocks the caller meanwhile.
extern "C" void Beep_Tip(int ms) {
    rt_pin_mode(GET_PIN(B, 4), PIN_MODE_OUTPUT);
    rt_pin_write(GET_PIN(B, 4), PIN_HIGH);
    rt_thread_mdelay(ms);
    rt_pin_write(GET_PIN(B, 4), PIN_LOW);
}
