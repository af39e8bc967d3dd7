// Messages from the DTU: the JSON envelope of every platform command and the
// DTU's own "synchronization" (clock, network, identity, position, platform).
// Runs in the DTU receive thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Parses one NUL-terminated message and acts on it. 0 when it was JSON
// (whatever the command did), -1 when it was not. May block for the waits
// of the command it runs.
int parseDtu(char *text);
// Registers parseDtu as the DTU link's message handler.
int dtu_parse_register(void);

#ifdef __cplusplus
}
#endif
