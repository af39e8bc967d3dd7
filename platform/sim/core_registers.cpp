// The microcontroller's registers the board file touches: the clock tree,
// the vector table offset, the debug port remap, the pin functions and the
// timers' prescalers. A processor reset (and a new world) gives their reset
// values: the vector table at the start of flash, where the bootloader lives.
#include "board_hal.h"
#include "sim_devices.h"

namespace simhw {
namespace {

BoardRegs g_regs;

void core_reset() {
    g_regs = BoardRegs{};
    g_regs.vtor = 0x08000000;
}

}  // namespace

const DeviceModel kCoreRegistersModel = {"core registers", core_reset, nullptr, core_reset};

const BoardRegs &board_regs() { return g_regs; }
BoardRegs &core_registers() { return g_regs; }

}  // namespace simhw

using simhw::g_regs;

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
    g_regs.sysclk_hz = sys;
    g_regs.hclk_hz = hclk;
    g_regs.pclk1_hz = hclk / c->apb1_div;
    g_regs.pclk2_hz = hclk / c->apb2_div;
    return 0;
}
uint32_t hal_rcc_sysclk_hz(void) { return g_regs.sysclk_hz; }
uint32_t hal_rcc_hclk_hz(void) { return g_regs.hclk_hz; }
uint32_t hal_rcc_pclk1_hz(void) { return g_regs.pclk1_hz; }
uint32_t hal_rcc_pclk2_hz(void) { return g_regs.pclk2_hz; }

void hal_scb_set_vtor(uint32_t address) { g_regs.vtor = address; }
uint32_t hal_scb_get_vtor(void) { return g_regs.vtor; }
void hal_afio_remap_swj_nojtag(void) { g_regs.swj_nojtag = true; }
void hal_gpio_init(int pin, int mode) { simhw::set_pin_function(pin, mode); }

int hal_tim_pwm_configure(int timer, const struct hal_pwm_timer_config *c) {
    if (!c || (timer != 3 && timer != 8) || c->period == 0 || c->period > 0xffff || c->prescaler > 0xffff) return 1;
    g_regs.tim_prescaler[timer] = c->prescaler;
    g_regs.tim_period[timer] = c->period;
    return 0;
}

}  // extern "C"
