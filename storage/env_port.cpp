// The settings store on this board: the "easyflash" partition, the "env lock"
// and the factory default set.
#include <stdarg.h>
#include <stdio.h>

#include "build_settings.h"
#include "ef_port.h"
#include "fal.h"
#include "rt_kernel.h"

namespace {

// Set by ef_port_init and handed to the fal calls below as it is, so read, write and erase need a
// successful init first.
const fal_partition *g_part;
struct rt_semaphore g_lock;
// Keeps a repeated ef_port_init from initialising the semaphore again, which would reset its count
// and waiter list while a thread may hold it or wait for it.
bool g_lock_ready;

}  // namespace

// Texts without terminator; the bootloader reads the "iap_" keys and
// "stop_in_bootloader".
const ef_env default_env_set[] = {
    {"iap_need_copy_app", "0", 0},   {"iap_need_crc32_check", "0", 0}, {"iap_copy_app_size", "0", 0},
    {"stop_in_bootloader", "0", 0},  {"reboot_time", "0", 0},          {"iSave", "0xAA", 0},
    {"dtype", "3", 0},               {"startBar", "20", 0},            {"stopBar", "0", 0},
    {"timeSwitch", "1", 0},          {"sunBar", "8", 0},               {"jtime", "20", 0},
    {"stime", "20", 0},              {"jheat", "110", 0},              {"thsp", "300", 0},
    {"tph", "70", 0},                {"tpl", "5", 0},                  {"vol", "30", 0},
    {"passWord", "0", 0},            {"shake_sw", "0", 0},             {"shake_sec", "1", 0},
    {"dattim", "20", 0},             {"update_flag", "0", 0},          {"imei", "0", 0},
    {"lat", "0", 0},                 {"lng", "0", 0},                  {"iccid", "012345678910", 0},
    {"ds", "0", 0},                  {"env_t", "26", 0},               {"env_h", "50", 0},
    {"version_type", "0", 0},        {"driver_bl", "0", 0},            {"platform", PLATFORM_ADDR_BIGDATA, 0},
    {"driver_compile", "0", 0},      {"json_w_clock", "0", 0},         {"json_w_reset", "0", 0},
    {"json_w_platform", "0", 0},     {"run_sta", "0", 0},              {"cul_time", "1", 0},
    {"cold_sw", "0", 0},             {"wind_sw", "0", 0},              {"run_sta", "0", 0},
    {"collecting_sh1", "0", 0},      {"collecting_eh1", "0", 0},       {"collecting_sh2", "0", 0},
    {"collecting_eh2", "0", 0},      {"collecting_sh3", "0", 0},       {"collecting_eh3", "0", 0},
    {"step_focus", "0", 0},
};
const size_t default_env_set_size = sizeof default_env_set / sizeof default_env_set[0];

// The lock is made before the partition lookup, so it exists even when the lookup fails and
// EF_ENV_INIT_FAILED is returned.
extern "C" EfErrCode ef_port_init(void) {
    if (!g_lock_ready) {
        // A count of 1 lets one thread in and makes the next one wait; waiters are served in
        // arrival order. A semaphore has no owner, so a thread that takes it twice without a
        // release blocks itself.
        rt_sem_init(&g_lock, "env lock", 1, RT_IPC_FLAG_FIFO);
        g_lock_ready = true;
    }
    g_part = fal_partition_find("easyflash");
    return g_part ? EF_NO_ERR : EF_ENV_INIT_FAILED;
}

// fal reports failure as a negative number, so any result from 0 up counts as success. Write and
// erase map their results the same way.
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
// Formats into a fixed buffer first: vsnprintf cuts the text after 191 characters and still
// terminates it. The result is printed as an argument to %s, so a percent sign in it is not read
// as a format again.
void print_with(const char *prefix, const char *format, va_list ap) {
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
