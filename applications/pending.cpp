// Stand-ins for what lands with the links, reports and download: each is
// replaced by the real definition when its area is linked in.
#include <stdarg.h>

#include "pending.h"
#include "rt_kernel.h"

extern "C" {
__attribute__((weak)) void HMI_WRITE(const char *, ...) {}
__attribute__((weak)) void DTU_Write(const char *, ...) {}
__attribute__((weak)) int Hmi_Fresh(void) { return 1; }
__attribute__((weak)) int dtu_data_play(void) { return 0; }
__attribute__((weak)) char *makeJson_ReadInfo(void) { return RT_NULL; }
__attribute__((weak)) char *makeJson_Warn(const char *, const char *) { return RT_NULL; }
__attribute__((weak)) void UpLoad_Data(void) {}
__attribute__((weak)) int Workstatus_check(void) { return 0; }
__attribute__((weak)) int ymodem_ota(int, char **) { return -1; }
}
