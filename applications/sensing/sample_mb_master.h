// RS-485 temperature/humidity probe.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts "md_m_poll" and "md_m_send" once: 0; a second call only says so
// and returns -1, as does a failed thread creation.
int mb_master_samlpe(void);

#ifdef __cplusplus
}
#endif
