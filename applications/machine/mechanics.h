// The switch-positioned mechanics: turntable, translation, tape, cleaning
// brush, vibration and swing.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif
