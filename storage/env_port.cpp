// The settings store on this board: the "easyflash" partition and the "env
// lock" (the factory set is in env_defaults.cpp).
#include <stdarg.h>
#include <stdio.h>

#include "ef_port.h"
#include "fal.h"
#include "rt_kernel.h"

namespace {

// Maps the store's port calls onto a flash partition, a semaphore and the kernel console.
// Initialisation has to come first: it creates the lock and sets g_part, which read, write and
// erase all pass on. A negative partition result becomes the matching store error; zero or more
// counts as success.
const fal_partition *g_part;
struct rt_semaphore g_lock;
bool g_lock_ready;

}  // namespace

extern "C" EfErrCode ef_port_init(void) {
    // A repeated call looks the partition up again but leaves the semaphore alone, since
    // initialising it again would reset its count while it may be held.
    if (!g_lock_ready) {
        rt_sem_init(&g_lock, "env lock", 1, RT_IPC_FLAG_FIFO);
        g_lock_ready = true;
    }
    g_part = fal_partition_find("easyflash");
    return g_part ? EF_NO_ERR : EF_ENV_INIT_FAILED;
}

extern "C" EfErrCode ef_port_read(uint32_t addr, void *buf, size_t size) {
    return fal_partition_read(g_part, addr, static_cast<uint8_t *>(buf), size) >= 0 ? EF_NO_ERR : EF_READ_ERR;
}

extern "C" EfErrCode ef_port_write(uint32_t addr, const void *buf, size_t size) {
    return fal_partition_write(g_part, addr, static_cast<const uint8_t *>(buf), size) >= 0 ? EF_NO_ERR : EF_WRITE_ERR;
}

extern "C" EfErrCode ef_port_erase(uint32_t addr, size_t size) {
    return fal_partition_erase(g_part, addr, size) >= 0 ? EF_NO_ERR : EF_ERASE_ERR;
}

extern "C" void ef_port_env_lock(void) { rt_sem_take(&g_lock, RT_WAITING_FOREVER); }
extern "C" void ef_port_env_unlock(void) { rt_sem_release(&g_lock); }

namespace {
void print_with(const char *prefix, const char *format, va_list ap) {
    // vsnprintf cuts longer messages to 191 characters plus the terminator.
    char buf[192];
    vsnprintf(buf, sizeof buf, format, ap);
    rt_kprintf("%s%s", prefix, buf);
}
}  // namespace

extern "C" void ef_log_info(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    print_with("[Flash] ", format, ap);
    va_end(ap);
}

extern "C" void ef_print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    print_with("", format, ap);
    va_end(ap);
}
