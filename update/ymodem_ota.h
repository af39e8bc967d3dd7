// Firmware download over the DTU line into the download partition.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Receives an image and restarts the processor; returns only when the
// download failed.
int ymodem_ota(int argc, char **argv);

#ifdef __cplusplus
}
#endif
