// Status LEDs on output pins, numbered from 1 in the order they are added.
#pragma once

#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LED_MAX 4
// Returns the LED number (1...) or -1 when the table is full.
int led_add_device(rt_base_t pin);
// Level 1 lights the LED; the pin is driven active high.
void led_set_level(int led, int level);
void led_tog(int led);

#ifdef __cplusplus
}
#endif
