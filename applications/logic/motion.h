// The focus and test-motion thread ("Ctr motor"): hatch requests from the
// screen, the light test, the test photo, the autofocus, the coating and the
// one-key test, and the daily DTU power cycle.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Index of the largest value; a later value must beat the best so far by
// more than 0.001, so among near-equal values the earliest wins.
int findMaxIndex(double *arr, int size);

// The thread's loop.
void Ctr_Mortor_entry(void *parameter);
// Starts the thread; once per boot.
void motion_thread_start(void);

#ifdef __cplusplus
}
#endif
