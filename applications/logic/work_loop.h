// The collection cycles and their thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// ---- collection cycles (the work-loop thread) ----

// Window-powered cycle (flow type 7): router on inside the windows; after the
// day's last window the translation run, X/Z homing and the autofocus request.
void WorkTask_KVTV2(void);
// Door and heating cycle (flow type 3): hatches, fans, collection, heating;
// variants 4 and 41 add vibration, photo and a due cleaning pass.
void WorkTask(void);
// Photo-only cycle (variant 6).
void WorkTask_XCT(void);
// The reset step: the machine to rest (both hatches closed on the door
// variants).
void ResetInit(void);
void Work_Loop_thread_entry(void *parameter);

// Starts the collection-cycle thread "work_loop_thread".
int Work_Loop_Task(void);

#ifdef __cplusplus
}
#endif
