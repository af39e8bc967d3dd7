// Firmware download over the DTU line.
#include "ymodem_ota.h"

#include "rt_kernel.h"

// The receiver is not part of this build yet: the download fails at once and
// the start-up goes on without the links, as after any failed download.
extern "C" int ymodem_ota(int, char **) {
    rt_kprintf("ymodem_ota: no firmware receiver in this build\n");
    return -RT_ENOSYS;
}
