// Power-on and reset of the simulated board: fresh firmware statics, kernel
// start, board bring-up in the target's order, automatic initialisation, the
// "main" thread; plus the microcontroller registers the board file touches.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_hal.h"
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

BoardRegs g_regs;
MachineConfig g_config;
std::vector<char> g_pristine_data;
bool g_have_pristine = false;
int g_boots = 0;
bool g_powered = false;
bool g_components_ready = false;
std::function<void(const std::string &)> g_reset_hook;

// Plain byte copies that the address sanitizer does not check: the sections
// hold the redzones of instrumented globals.
__attribute__((no_sanitize("address"))) void raw_copy(char *dst, const char *src, size_t n) {
    volatile char *d = dst;
    for (size_t i = 0; i < n; ++i) d[i] = src[i];
}
__attribute__((no_sanitize("address"))) void raw_zero(char *dst, size_t n) {
    volatile char *d = dst;
    for (size_t i = 0; i < n; ++i) d[i] = 0;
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
    // Reset state of the core: the early system init points the vector table
    // at the start of flash, where the bootloader lives.
    g_regs = BoardRegs{};
    g_regs.vtor = 0x08000000;
    if (SystemClock_Config) SystemClock_Config();
    register_board_devices();
    rt_console_reset();
    rt_console_set_device("uart1");
    register_bsp_devices();
    rt_init_run_levels(RT_INIT_LEVEL_BOARD, RT_INIT_LEVEL_PREV);
    // The scheduler start unmasks interrupts.
    g_regs.vtor_at_unmask = g_regs.vtor;
    rt_thread_t main = rt_thread_create("main", main_thread_entry, nullptr, 2048, 10, 20);
    if (main) rt_thread_startup(main);
}

}  // namespace

const BoardRegs &board_regs() { return g_regs; }
void set_machine_config(const MachineConfig &c) { g_config = c; }
int boot_count() { return g_boots; }
bool components_ready() { return g_components_ready; }
void set_reset_hook(std::function<void(const std::string &)> hook) { g_reset_hook = std::move(hook); }

void power_on() {
    if (g_powered) power_off();
    boot();
}

void power_off() {
    if (!g_powered) return;
    board_devices_shutdown();
    simk::kernel_shutdown();
    g_powered = false;
}

void reset_world() {
    power_off();
    simk::reset_timeline();
    reset_device_world();
    g_reset_hook = nullptr;
    g_boots = 0;
}

simk::RunResult run_until(Micros limit) {
    for (;;) {
        simk::RunResult r = simk::run_until(limit);
        if (r != simk::RunResult::kReset) return r;
        std::string reason = simk::reset_reason();
        power_off();
        if (g_reset_hook) g_reset_hook(reason);
        boot();
    }
}

}  // namespace simhw

// ---------------------------------------------------------------------------
// Microcontroller registers

extern "C" {

int hal_rcc_configure(const struct hal_clock_config *c) {
    if (!c || c->hse_hz == 0 || c->pll_mul < 2 || c->pll_mul > 16 || c->ahb_div == 0 || c->apb1_div == 0 ||
        c->apb2_div == 0)
        return 1;
    uint32_t sys = c->hse_hz * c->pll_mul;
    if (sys > 72000000u) return 1;  // the PLL output limit of the part
    uint32_t hclk = sys / c->ahb_div;
    if (hclk / c->apb1_div > 36000000u) return 1;  // APB1 limit
    if (c->flash_latency < (sys > 48000000u ? 2u : sys > 24000000u ? 1u : 0u)) return 1;
    simhw::g_regs.sysclk_hz = sys;
    simhw::g_regs.hclk_hz = hclk;
    simhw::g_regs.pclk1_hz = hclk / c->apb1_div;
    simhw::g_regs.pclk2_hz = hclk / c->apb2_div;
    return 0;
}
uint32_t hal_rcc_sysclk_hz(void) { return simhw::g_regs.sysclk_hz; }
uint32_t hal_rcc_hclk_hz(void) { return simhw::g_regs.hclk_hz; }
uint32_t hal_rcc_pclk1_hz(void) { return simhw::g_regs.pclk1_hz; }
uint32_t hal_rcc_pclk2_hz(void) { return simhw::g_regs.pclk2_hz; }

void hal_scb_set_vtor(uint32_t address) { simhw::g_regs.vtor = address; }
uint32_t hal_scb_get_vtor(void) { return simhw::g_regs.vtor; }
void hal_afio_remap_swj_nojtag(void) { simhw::g_regs.swj_nojtag = true; }
void hal_gpio_init(int pin, int mode) { simhw::set_pin_function(pin, mode); }

int hal_tim_pwm_configure(int timer, const struct hal_pwm_timer_config *c) {
    if (!c || (timer != 3 && timer != 8) || c->period == 0 || c->period > 0xffff || c->prescaler > 0xffff) return 1;
    simhw::g_regs.tim_prescaler[timer] = c->prescaler;
    simhw::g_regs.tim_period[timer] = c->period;
    return 0;
}

int HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef *hadc) {
    if (!hadc) return 1;
    hadc->calibrations++;
    simk::busy_for(10);  // calibration takes a few converter cycles
    return 0;
}

void Error_Handler(void) {
    // The board does not run without its clock: hold here for ever. During
    // bring-up there is no thread to hold, so the simulation ends instead.
    if (!simk::in_thread()) {
        fprintf(stderr, "sim: board error handler entered during bring-up\n");
        exit(1);
    }
    for (;;) rt_thread_delay(1000000);
}

}  // extern "C"
