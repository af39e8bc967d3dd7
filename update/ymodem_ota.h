// Firmware download over the DTU line into the download partition.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Console-command shape: no argument for "fm_area", or "-p <partition>".
// Receives an image by YMODEM on "uart2" and restarts the processor; returns
// (negative) only when the arguments were wrong or the download failed.
int ymodem_ota(int argc, char **argv);

#ifdef __cplusplus
}
#endif
