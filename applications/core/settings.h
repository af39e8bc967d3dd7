// Persisted settings: the load at boot with its first-boot and load branches,
// the two resets to factory values and the save confirmation.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The settings at boot: the store opened, the boot count, then the stored
// values (or, at the first boot, the factory values stored).
void settings_load(void);
// A pending download is taken: its flag goes back to 0 in the store.
void settings_clear_update_flag(void);
// Factory values for a mains-powered installation.
void ResetParamDefault(void);
// Factory values for a battery-powered installation.
void ResetParamDefault_DC(void);
// Tone on the screen and "save" to the DTU after a settings change.
void MA_save(void);

#ifdef __cplusplus
}
#endif
