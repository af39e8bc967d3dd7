// Status LEDs: a pin each, driven active high.
#include "rt_device.h"
#include "rt_led.h"

namespace {
struct Led {
    rt_base_t pin;
    int level;
};
Led g_leds[LED_MAX];
int g_count;
}  // namespace

// LED numbers count from 1: the first pin goes into slot 0 and the call returns 1. Number 0 and
// the -1 of a full table are therefore both ignored by the setters below.
extern "C" int led_add_device(rt_base_t pin) {
    if (g_count >= LED_MAX) return -1;
    rt_pin_mode(pin, PIN_MODE_OUTPUT);
    g_leds[g_count] = {pin, 0};
    return ++g_count;
}

extern "C" void led_set_level(int led, int level) {
    if (led < 1 || led > g_count) return;
    Led &l = g_leds[led - 1];
    l.level = level ? 1 : 0;
    rt_pin_write(l.pin, l.level);
}

extern "C" void led_tog(int led) {
    if (led < 1 || led > g_count) return;
    led_set_level(led, !g_leds[led - 1].level);
}
