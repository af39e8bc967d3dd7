// Persisted settings: the load at boot with its first-boot and load branches,
// the two resets to factory values and the save confirmation.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Settings load, then the boot flow up to the first report.
void Check_ParamConfig(void);
// Factory values for a mains-powered installation.
void ResetParamDefault(void);
// Factory values for a battery-powered installation.
void ResetParamDefault_DC(void);
// Tone on the screen and "save" to the DTU after a settings change.
void MA_save(void);

#ifdef __cplusplus
}
#endif
