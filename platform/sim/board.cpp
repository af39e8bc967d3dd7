// Power-on and reset of the simulated board: fresh firmware statics, kernel
// start, the device models' processor reset, board bring-up in the target's
// order, automatic initialisation, the "main" thread. A new world resets every
// device model and drops the observers.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rt_init.h"
#include "sim_board.h"
#include "sim_devices.h"

// The firmware's writable data lives in these sections (the build renames
// .data and .bss of the firmware objects), so a reset can give the next boot
// the pristine image while the world keeps its state.
extern "C" {
extern char __start_fw_data[] __attribute__((weak));
extern char __stop_fw_data[] __attribute__((weak));
extern char __start_fw_bss[] __attribute__((weak));
extern char __stop_fw_bss[] __attribute__((weak));
int fw_main(void) __attribute__((weak));
void SystemClock_Config(void) __attribute__((weak));
}

namespace simhw {
namespace {

MachineConfig g_config;
std::vector<char> g_pristine_data;
bool g_have_pristine = false;
int g_boots = 0;
bool g_powered = false;
bool g_components_ready = false;

// Plain copies that the address sanitizer does not check: the sections
// hold the redzones of instrumented globals (under the sanitizer the data
// section is some 150 KiB, copied at every boot): whole words where both
// ends are word-aligned, the rest byte by byte.
__attribute__((no_sanitize("address"))) void raw_copy(char *dst, const char *src, size_t n) {
    size_t i = 0;
    if (reinterpret_cast<uintptr_t>(dst) % 8 == 0 && reinterpret_cast<uintptr_t>(src) % 8 == 0) {
        volatile uint64_t *d = reinterpret_cast<uint64_t *>(dst);
        const uint64_t *s = reinterpret_cast<const uint64_t *>(src);
        for (; i + 8 <= n; i += 8) d[i / 8] = s[i / 8];
    }
    volatile char *d = dst;
    for (; i < n; ++i) d[i] = src[i];
}
__attribute__((no_sanitize("address"))) void raw_zero(char *dst, size_t n) {
    size_t i = 0;
    if (reinterpret_cast<uintptr_t>(dst) % 8 == 0) {
        volatile uint64_t *d = reinterpret_cast<uint64_t *>(dst);
        for (; i + 8 <= n; i += 8) d[i / 8] = 0;
    }
    volatile char *d = dst;
    for (; i < n; ++i) d[i] = 0;
}

void restore_firmware_statics() {
    size_t data = static_cast<size_t>(__stop_fw_data - __start_fw_data);
    size_t bss = static_cast<size_t>(__stop_fw_bss - __start_fw_bss);
    if (!g_have_pristine) {
        g_pristine_data.resize(data);
        if (data) raw_copy(g_pristine_data.data(), __start_fw_data, data);
        g_have_pristine = true;
    } else if (data) {
        raw_copy(__start_fw_data, g_pristine_data.data(), data);
    }
    if (bss) raw_zero(__start_fw_bss, bss);
}

void main_thread_entry(void *) {
    rt_init_run_levels(RT_INIT_LEVEL_PREV, RT_INIT_LEVEL_APP + 10);
    g_components_ready = true;
    if (fw_main && g_config.run_application) fw_main();
}

void boot() {
    restore_firmware_statics();
    simk::kernel_init(g_config.heap_bytes);
    ++g_boots;
    g_powered = true;
    g_components_ready = false;
    device_models_processor_reset();
    if (SystemClock_Config) SystemClock_Config();
    register_board_devices();
    rt_console_reset();
    rt_console_set_device("uart1");
    register_bsp_devices();
    rt_init_run_levels(RT_INIT_LEVEL_BOARD, RT_INIT_LEVEL_PREV);
    // The scheduler start unmasks interrupts.
    core_registers().vtor_at_unmask = core_registers().vtor;
    rt_thread_t main = rt_thread_create("main", main_thread_entry, nullptr, 2048, 10, 20);
    if (main) rt_thread_startup(main);
}

}  // namespace

void set_machine_config(const MachineConfig &c) { g_config = c; }
int boot_count() { return g_boots; }
bool components_ready() { return g_components_ready; }

void power_on() {
    if (g_powered) power_off();
    boot();
}

void power_off() {
    if (!g_powered) return;
    device_models_boot_ends();
    simk::kernel_shutdown();
    g_powered = false;
}

void reset_world() {
    power_off();
    simk::reset_timeline();
    device_models_new_world();
    clear_observers();
    g_boots = 0;
}

simk::RunResult run_until(Micros limit) {
    for (;;) {
        simk::RunResult r = simk::run_until(limit);
        if (r != simk::RunResult::kReset) return r;
        std::string reason = simk::reset_reason();
        power_off();
        observers().reset.notify(reason);
        boot();
    }
}

}  // namespace simhw

extern "C" void Error_Handler(void) {
    // The board does not run without its clock: hold here for ever. During
    // bring-up there is no thread to hold, so the simulation ends instead.
    if (!simk::in_thread()) {
        fprintf(stderr, "sim: board error handler entered during bring-up\n");
        exit(1);
    }
    for (;;) rt_thread_delay(1000000);
}
