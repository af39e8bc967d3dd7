// Actuator primitives and work-cycle routines.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int ctr_Heat(int s);
void ctr_router(int s);
void ctr_RTU_DTU(int s);
// Thread starters: slide stage ("rt_slide") and collection cycle ("work_loop_thread").
int slide_Fresh(void);
int Work_Loop_Task(void);

#ifdef __cplusplus
}
#endif
