// The boot flow, run once by main().
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Settings load, then the boot flow up to the first report.
void Check_ParamConfig(void);

#ifdef __cplusplus
}
#endif
