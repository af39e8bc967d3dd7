// Clock tree of the STM32F1: crystal, PLL, bus dividers and flash wait
// states, and the bus clocks read back from the registers. Also the vector
// table offset and the debug-port remap of the board file.
#include "board_hal.h"
#include "f1_board.h"
#include "regs.h"

namespace f1 {
namespace {

// Polls of a ready flag before the step counts as refused (well over the
// crystal's start-up time at the reset clock).
constexpr uint32_t kReadyPolls = 200000;

bool wait_set(Reg &r, uint32_t mask, uint32_t value) {
    for (uint32_t i = 0; i < kReadyPolls; ++i)
        if ((static_cast<uint32_t>(r) & mask) == value) return true;
    return false;
}

// Divider codes: AHB 1..512 (no 32), APB 1..16.
int ahb_code(uint32_t div) {
    static const uint32_t kDivs[] = {2, 4, 8, 16, 64, 128, 256, 512};
    if (div == 1) return 0;
    for (int i = 0; i < 8; ++i)
        if (kDivs[i] == div) return 8 + i;
    return -1;
}
int apb_code(uint32_t div) {
    for (int i = 0; i < 5; ++i)
        if ((1u << i) == div) return i == 0 ? 0 : 3 + i;
    return -1;
}
uint32_t ahb_div(uint32_t code) {
    static const uint32_t kDivs[] = {2, 4, 8, 16, 64, 128, 256, 512};
    return code < 8 ? 1 : kDivs[code - 8];
}
uint32_t apb_div(uint32_t code) { return code < 4 ? 1 : 1u << (code - 3); }

// Wait states the flash needs at a core clock.
uint32_t latency_for(uint32_t hz) { return hz <= 24000000 ? 0 : hz <= 48000000 ? 1 : 2; }

}  // namespace

uint32_t timer_clock_hz(int timer) {
    uint32_t cfgr = RCC()->CFGR;
    uint32_t code = timer == 8 ? (cfgr >> rcc::CFGR_PPRE2_SHIFT) & 7 : (cfgr >> rcc::CFGR_PPRE1_SHIFT) & 7;
    uint32_t pclk = timer == 8 ? hal_rcc_pclk2_hz() : hal_rcc_pclk1_hz();
    return apb_div(code) == 1 ? pclk : pclk * 2;
}

}  // namespace f1

using namespace f1;

extern "C" {

int hal_rcc_configure(const struct hal_clock_config *c) {
    if (!c || c->hse_hz < 4000000 || c->hse_hz > 16000000 || c->pll_mul < 2 || c->pll_mul > 16) return 1;
    const uint32_t sysclk = c->hse_hz * c->pll_mul;
    const int hpre = ahb_code(c->ahb_div), ppre1 = apb_code(c->apb1_div), ppre2 = apb_code(c->apb2_div);
    if (sysclk > 72000000 || hpre < 0 || ppre1 < 0 || ppre2 < 0) return 1;
    const uint32_t hclk = sysclk / c->ahb_div;
    if (hclk / c->apb1_div > 36000000) return 1;
    if (c->adc_div != 2 && c->adc_div != 4 && c->adc_div != 6 && c->adc_div != 8) return 1;
    if (hclk / c->apb2_div / c->adc_div > 14000000) return 1;
    if (c->flash_latency > 2 || c->flash_latency < latency_for(sysclk)) return 1;

    RccRegs *r = RCC();
    r->CR |= rcc::CR_HSEON;
    if (!wait_set(r->CR, rcc::CR_HSERDY, rcc::CR_HSERDY)) return 1;

    // The flash must keep up before the core clock goes up.
    FLASH()->ACR = (static_cast<uint32_t>(FLASH()->ACR) & ~flash::ACR_LATENCY_MASK) | flash::ACR_PRFTBE |
                   c->flash_latency;

    // The PLL can be set up only while it is off and not the system clock.
    if ((r->CFGR >> rcc::CFGR_SWS_SHIFT & 3) == rcc::CFGR_SW_PLL) {
        r->CFGR = (static_cast<uint32_t>(r->CFGR) & ~rcc::CFGR_SW_MASK) | rcc::CFGR_SW_HSI;
        if (!wait_set(r->CFGR, 3u << rcc::CFGR_SWS_SHIFT, rcc::CFGR_SW_HSI << rcc::CFGR_SWS_SHIFT)) return 1;
    }
    r->CR &= ~rcc::CR_PLLON;
    if (!wait_set(r->CR, rcc::CR_PLLRDY, 0)) return 1;

    uint32_t cfgr = static_cast<uint32_t>(r->CFGR) & rcc::CFGR_SW_MASK;
    cfgr |= static_cast<uint32_t>(hpre) << rcc::CFGR_HPRE_SHIFT;
    cfgr |= static_cast<uint32_t>(ppre1) << rcc::CFGR_PPRE1_SHIFT;
    cfgr |= static_cast<uint32_t>(ppre2) << rcc::CFGR_PPRE2_SHIFT;
    cfgr |= (c->adc_div / 2 - 1) << rcc::CFGR_ADCPRE_SHIFT;
    cfgr |= rcc::CFGR_PLLSRC | ((c->pll_mul - 2) << rcc::CFGR_PLLMUL_SHIFT);
    r->CFGR = cfgr;
    r->CR |= rcc::CR_PLLON;
    if (!wait_set(r->CR, rcc::CR_PLLRDY, rcc::CR_PLLRDY)) return 1;

    r->CFGR = (static_cast<uint32_t>(r->CFGR) & ~rcc::CFGR_SW_MASK) | rcc::CFGR_SW_PLL;
    if (!wait_set(r->CFGR, 3u << rcc::CFGR_SWS_SHIFT, rcc::CFGR_SW_PLL << rcc::CFGR_SWS_SHIFT)) return 1;

    if (!c->hsi_on) r->CR &= ~rcc::CR_HSION;
    // A failing crystal then raises NMI and the clock falls back to HSI.
    if (c->css_on) r->CR |= rcc::CR_CSSON;
    if (c->rtc_from_lse) {
        // The backup domain (and its clock choice) survives resets: the
        // source is chosen once, the crystal starts in the background.
        r->APB1ENR |= rcc::APB1_PWR | rcc::APB1_BKP;
        PWR()->CR |= PWR_CR_DBP;
        r->BDCR |= rcc::BDCR_LSEON;
        if ((r->BDCR & rcc::BDCR_RTCSEL_MASK) == 0) r->BDCR |= rcc::BDCR_RTCSEL_LSE | rcc::BDCR_RTCEN;
    }
    return 0;
}

uint32_t hal_rcc_sysclk_hz(void) {
    RccRegs *r = RCC();
    uint32_t cfgr = r->CFGR;
    switch ((cfgr >> rcc::CFGR_SWS_SHIFT) & 3) {
    case rcc::CFGR_SW_HSE: return kHseHz;
    case rcc::CFGR_SW_PLL: {
        uint32_t mul = ((cfgr >> rcc::CFGR_PLLMUL_SHIFT) & 0xf) + 2;
        if (mul > 16) mul = 16;
        uint32_t in = cfgr & rcc::CFGR_PLLSRC ? (cfgr & rcc::CFGR_PLLXTPRE ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
        return in * mul;
    }
    default: return kHsiHz;
    }
}
uint32_t hal_rcc_hclk_hz(void) { return hal_rcc_sysclk_hz() / ahb_div((RCC()->CFGR >> rcc::CFGR_HPRE_SHIFT) & 0xf); }
uint32_t hal_rcc_pclk1_hz(void) { return hal_rcc_hclk_hz() / apb_div((RCC()->CFGR >> rcc::CFGR_PPRE1_SHIFT) & 7); }
uint32_t hal_rcc_pclk2_hz(void) { return hal_rcc_hclk_hz() / apb_div((RCC()->CFGR >> rcc::CFGR_PPRE2_SHIFT) & 7); }

void hal_scb_set_vtor(uint32_t address) {
    SCB()->VTOR = address & 0xFFFFFF80u;
#ifndef F1_HOST_MODEL
    __asm__ volatile("dsb\n isb" ::: "memory");
#endif
}
uint32_t hal_scb_get_vtor(void) { return SCB()->VTOR; }

void hal_afio_remap_swj_nojtag(void) {
    RCC()->APB2ENR |= rcc::APB2_AFIO;
    AfioRegs *a = AFIO();
    a->MAPR = (static_cast<uint32_t>(a->MAPR) & ~AFIO_MAPR_SWJ_MASK) | AFIO_MAPR_SWJ_NOJTAG;
}

}  // extern "C"
