// The screen's events: each event text the screen thread reads is matched
// against the table of events and acted on. Registered with the screen link
// at start-up.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Acts on one NUL-terminated screen event text.
void HMI_Decode(char *text);
// Registers HMI_Decode as the screen link's event handler.
int hmi_decode_register(void);

#ifdef __cplusplus
}
#endif
