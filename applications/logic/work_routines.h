// Work-cycle routines: heating, actuator initialisation, light test, photo.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif
