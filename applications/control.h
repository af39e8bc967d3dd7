// Actuator primitives and work-cycle routines.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int ctr_Heat(int s);
void ctr_router(int s);
void ctr_RTU_DTU(int s);

#ifdef __cplusplus
}
#endif
