// RS-485 temperature/humidity probe.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts "md_m_poll" and "md_m_send" once; a second call only says so.
int mb_master_samlpe(void);

#ifdef __cplusplus
}
#endif
