// Register-level models of the STM32F1 peripherals (see model.h).
#include "model.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "f1_board.h"
#include "regs.h"

namespace f1model {
namespace {

// Registers live in host arrays, one 32-bit slot per bus word, so a register's address and its
// host pointer convert both ways: slot() goes one way and address_of() the other. The window runs
// from 0x40000000 up to, but not including, 0x40024000.
constexpr uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x24000;
// Host buffers have no 32-bit address, so buffer k is given the made-up address 0x20000000 + k *
// 0x10000. An offset of 64 KB or more would run into the next buffer's window.
constexpr uint32_t kRamTokenBase = 0x20000000, kRamWindow = 0x10000;

std::vector<uint32_t> g_periph(kPeriphSize / 4);
std::vector<uint32_t> g_scb(0x40);
// The index in this list is part of the address handed out, so entries must keep their order until
// reset(). The pointers are not owned, so a buffer has to outlive the DMA transfers that use it.
std::vector<const volatile void *> g_ram;  // buffers handed to DMA channels
std::vector<std::string> g_faults;
std::vector<ClockSwitch> g_switches;
std::vector<LineByte> g_sent[5];
std::set<int> g_irqs;
uint32_t g_inputs[18];
int g_conversions, g_calibrations;
uint64_t g_now;

// ---- raw access ----
uint32_t *slot(uint32_t a) {
    // The division drops the low two address bits, so a byte address inside a register finds the
    // whole word.
    if (a >= kPeriphBase && a - kPeriphBase < kPeriphSize) return &g_periph[(a - kPeriphBase) / 4];
    if (a >= f1::kScbBase && a - f1::kScbBase < g_scb.size() * 4) return &g_scb[(a - f1::kScbBase) / 4];
    return nullptr;
}
// An address outside the model is recorded as a fault and lands in one shared dummy word, so
// callers can use the reference without a null check.
uint32_t &R(uint32_t a) {
    uint32_t *p = slot(a);
    if (!p) {
        static uint32_t nowhere;
        g_faults.push_back("access outside the modelled peripherals");
        return nowhere;
    }
    return *p;
}
// The way back from a host pointer to a bus address. It works because the two vectors keep their
// storage: reset() refills them in place, and a resize would break the pointers drivers got from
// block_at(). A pointer outside both gives 0, which R() then reports as a fault.
uint32_t address_of(const void *p) {
    auto *w = static_cast<const uint32_t *>(p);
    if (w >= g_periph.data() && w < g_periph.data() + g_periph.size())
        return kPeriphBase + static_cast<uint32_t>(w - g_periph.data()) * 4;
    if (w >= g_scb.data() && w < g_scb.data() + g_scb.size())
        return f1::kScbBase + static_cast<uint32_t>(w - g_scb.data()) * 4;
    return 0;
}
// Turns a made-up address back into a host pointer: 0x20010005 is buffer 1, byte 5. Null means
// that no buffer was registered for that window.
uint8_t *ram(uint32_t a) {
    uint32_t k = (a - kRamTokenBase) / kRamWindow;
    if (a < kRamTokenBase || k >= g_ram.size()) return nullptr;
    return const_cast<uint8_t *>(static_cast<const volatile uint8_t *>(g_ram[k])) + (a - kRamTokenBase) % kRamWindow;
}

// ---- clocks, as the part runs them ----
constexpr uint32_t RCC_CR = f1::kRccBase, RCC_CFGR = f1::kRccBase + 4;
constexpr uint32_t FLASH_ACR = f1::kFlashIfBase;
int g_hse_reads, g_pll_reads;

// The multiplier field holds the factor less two, capped at 16. Bit 16 selects the 8 MHz crystal,
// which bit 17 halves; otherwise the input is 4 MHz. Field 7 with bit 16 alone gives 9 * 8 MHz =
// 72 MHz.
uint32_t pll_hz(uint32_t cfgr) {
    uint32_t mul = ((cfgr >> 18) & 0xf) + 2;
    if (mul > 16) mul = 16;
    uint32_t in = cfgr & (1u << 16) ? (cfgr & (1u << 17) ? 4000000 : 8000000) : 4000000;
    return in * mul;
}
// Goes by the status field (bits 2-3), not the requested source, so a pending switch does not
// change the speed yet. The two oscillators share one result because both are 8 MHz.
uint32_t sysclk() {
    uint32_t cfgr = R(RCC_CFGR);
    return ((cfgr >> 2) & 3) == 2 ? pll_hz(cfgr) : 8000000;
}
// Codes below 8 do not divide; code 9 picks kDivs[1], a division by 4. The table goes from 16
// straight to 64, so a plain shift would not do.
uint32_t hclk() {
    uint32_t code = (R(RCC_CFGR) >> 4) & 0xf;
    static const uint32_t kDivs[] = {2, 4, 8, 16, 64, 128, 256, 512};
    return sysclk() / (code < 8 ? 1 : kDivs[code - 8]);
}
// Codes below 4 do not divide; 4 to 7 divide by 2, 4, 8 and 16. At a 72 MHz core, code 4 gives 36
// MHz.
uint32_t pclk(int bus) {
    uint32_t code = (R(RCC_CFGR) >> (bus == 2 ? 11 : 8)) & 7;
    return hclk() / (code < 4 ? 1 : 1u << (code - 3));
}

// Start-up time is counted in reads of this register: an oscillator switched on shows ready at the
// third read, so a polling loop has to really loop.
void rcc_cr_read() {
    uint32_t &cr = R(RCC_CR);
    if (cr & f1::rcc::CR_HSION) cr |= f1::rcc::CR_HSIRDY;
    else cr &= ~f1::rcc::CR_HSIRDY;
    if ((cr & f1::rcc::CR_HSEON) && !(cr & f1::rcc::CR_HSERDY) && ++g_hse_reads >= 3) cr |= f1::rcc::CR_HSERDY;
    // Evaluated after the crystal's step above and before the PLL's counter, so PLL reads do not
    // count while its crystal source is still starting.
    bool source_ready = !(R(RCC_CFGR) & f1::rcc::CFGR_PLLSRC) || (cr & f1::rcc::CR_HSERDY);
    if ((cr & f1::rcc::CR_PLLON) && !(cr & f1::rcc::CR_PLLRDY) && source_ready && ++g_pll_reads >= 3)
        cr |= f1::rcc::CR_PLLRDY;
}
// The ready bits belong to the hardware: those in the written value are dropped and the current
// ones kept. Switching a source off clears its ready bit and restarts its count of reads.
void rcc_cr_write(uint32_t v) {
    uint32_t &cr = R(RCC_CR);
    uint32_t ready = cr & (f1::rcc::CR_HSIRDY | f1::rcc::CR_HSERDY | f1::rcc::CR_PLLRDY);
    if (!(v & f1::rcc::CR_HSEON)) {
        ready &= ~f1::rcc::CR_HSERDY;
        g_hse_reads = 0;
    }
    if (!(v & f1::rcc::CR_PLLON)) {
        ready &= ~f1::rcc::CR_PLLRDY;
        g_pll_reads = 0;
        if (((R(RCC_CFGR) >> 2) & 3) == 2) g_faults.push_back("PLL switched off while it is the system clock");
    }
    cr = (v & ~(f1::rcc::CR_HSIRDY | f1::rcc::CR_HSERDY | f1::rcc::CR_PLLRDY)) | ready;
}
void rcc_cfgr_write(uint32_t v) {
    uint32_t &cfgr = R(RCC_CFGR);
    constexpr uint32_t kPllBits = (0xfu << 18) | (3u << 16);
    if ((R(RCC_CR) & f1::rcc::CR_PLLON) && ((cfgr ^ v) & kPllBits)) {
        g_faults.push_back("PLL set up while it runs (the part ignores it)");
        v = (v & ~kPllBits) | (cfgr & kPllBits);
    }
    // The status field is read-only to software. It keeps its old value here and follows the
    // request in rcc_cfgr_read().
    cfgr = (v & ~(3u << 2)) | (cfgr & (3u << 2));
}
// The clock switch completes on a read, once the requested source is ready. Until then the status
// field shows the old source, as firmware waiting for the switch expects.
void rcc_cfgr_read() {
    uint32_t &cfgr = R(RCC_CFGR);
    uint32_t sw = cfgr & 3, sws = (cfgr >> 2) & 3;
    if (sw == sws) return;
    if (sw == 2 && !(R(RCC_CR) & f1::rcc::CR_PLLRDY)) return;  // waits for the PLL
    if (sw == 1 && !(R(RCC_CR) & f1::rcc::CR_HSERDY)) return;
    cfgr = (cfgr & ~(3u << 2)) | (sw << 2);
    // The status field is already updated, so sysclk() gives the new speed. Wait states and bus
    // dividers are judged at this moment, so firmware must set them before the switch: 72 MHz
    // needs a latency of 2 and APB1 divided by at least 2.
    uint32_t hz = sysclk(), latency = R(FLASH_ACR) & 7;
    g_switches.push_back({hz, latency});
    uint32_t need = hz <= 24000000 ? 0 : hz <= 48000000 ? 1 : 2;
    if (latency < need) g_faults.push_back("core clock raised above what the flash wait states allow");
    if (hz > 72000000) g_faults.push_back("core clock above 72 MHz");
    if (pclk(1) > 36000000) g_faults.push_back("APB1 above 36 MHz");
}

// ---- serial ports and their DMA channels ----
struct PortModel {
    // One serial port with the DMA channel that receives for it. A dma of 0 means the port has no
    // channel, and the channel and DMA interrupt fields are then unused.
    uint32_t base;
    bool apb2;
    int irq;
    void (*isr)(void);
    int dma, channel, dma_irq;
    void (*dma_isr)(void);
    uint32_t rx;      // the received word DR gives
    bool sr_read;     // status read since the last data read
    bool pending_tx;  // DR written, shift not yet reported
};
// The rows are in port order, since sent() and receive() index them with port - 1, and g_sent is
// filled by the same position.
PortModel g_ports[5] = {
    {f1::kUsart1Base, true, f1::irq::USART1, USART1_IRQHandler, 0, 0, 0, nullptr, 0, false, false},
    {f1::kUsart2Base, false, f1::irq::USART2, USART2_IRQHandler, 1, 6, f1::irq::DMA1_CH6, DMA1_Channel6_IRQHandler,
     0, false, false},
    {f1::kUsart3Base, false, f1::irq::USART3, USART3_IRQHandler, 1, 3, f1::irq::DMA1_CH3, DMA1_Channel3_IRQHandler,
     0, false, false},
    {f1::kUart4Base, false, f1::irq::UART4, UART4_IRQHandler, 2, 3, f1::irq::DMA2_CH3, DMA2_Channel3_IRQHandler, 0,
     false, false},
    {f1::kUart5Base, false, f1::irq::UART5, UART5_IRQHandler, 0, 0, 0, nullptr, 0, false, false},
};
// The count each channel was enabled with, indexed by controller - 1 and by channel number from 1,
// so column 0 stays unused. Circular mode and the half-way mark need it after CNDTR has counted
// down.
uint32_t g_dma_reload[2][8];

PortModel *port_at(uint32_t a, uint32_t *offset) {
    for (PortModel &p : g_ports)
        if (a >= p.base && a < p.base + 0x1c) {
            *offset = a - p.base;
            return &p;
        }
    return nullptr;
}

uint32_t dma_base(int n) { return n == 1 ? f1::kDma1Base : f1::kDma2Base; }
// Channel registers start at offset 8 and repeat every 20 bytes, so channel 3 begins at 8 + 40 =
// 48. Within a channel, offset 0 is CCR, 4 CNDTR, 8 CPAR and 12 CMAR.
uint32_t ch_reg(int n, int ch, uint32_t off) { return dma_base(n) + 8 + 20 * static_cast<uint32_t>(ch - 1) + off; }

bool enabled(int irq) { return g_irqs.count(irq) != 0; }

// One byte through a DMA channel into memory; false when the channel does
// not take it.
bool dma_take(PortModel &p, uint8_t b) {
    if (!p.dma) return false;
    uint32_t ccr = R(ch_reg(p.dma, p.channel, 0));
    if (!(ccr & f1::dma::CCR_EN)) return false;
    uint32_t &cndtr = R(ch_reg(p.dma, p.channel, 4));
    // True still counts as taken, so receive() does not set RXNE for the dropped byte.
    if (cndtr == 0) return true;  // a normal-mode channel that is done: the byte is not moved
    uint32_t reload = g_dma_reload[p.dma - 1][p.channel];
    uint32_t cpar = R(ch_reg(p.dma, p.channel, 8)), cmar = R(ch_reg(p.dma, p.channel, 12));
    if (cpar != p.base + 4) g_faults.push_back("DMA channel not reading the port's DR");
    if (ccr & f1::dma::CCR_DIR) g_faults.push_back("DMA channel set to read memory");
    // CNDTR counts what is left, so the write position is the reload less the count: with 64
    // loaded and 60 left, the byte goes to offset 4.
    uint8_t *dst = ram(cmar + (ccr & f1::dma::CCR_MINC ? reload - cndtr : 0));
    if (!dst) g_faults.push_back("DMA memory address unknown");
    else *dst = b;
    cndtr--;
    uint32_t &isr = R(dma_base(p.dma));
    uint32_t raised = 0;
    // Tested after the decrement: a reload of 64 raises half-transfer at 32 left. With a reload of
    // 1 both conditions hold, and transfer-complete replaces half-transfer.
    if (cndtr == reload / 2) raised = f1::dma::HTIF;
    if (cndtr == 0) {
        raised = f1::dma::TCIF;
        // The refill comes before the handler runs, so a handler reading CNDTR at the end of a
        // circular buffer sees the full count, not 0.
        if (ccr & f1::dma::CCR_CIRC) cndtr = reload;
    }
    if (raised) {
        // Flags are raised even when the interrupt is masked, so polling code sees them too. The
        // handler runs directly inside this call, before the next byte arrives.
        isr |= f1::dma::flags(p.channel, raised | f1::dma::GIF);
        bool want = (raised == f1::dma::HTIF && (ccr & f1::dma::CCR_HTIE)) ||
                    (raised == f1::dma::TCIF && (ccr & f1::dma::CCR_TCIE));
        if (want && enabled(p.dma_irq)) p.dma_isr();
    }
    return true;
}

// ---- converter ----
constexpr uint32_t ADC_SR = f1::kAdc1Base, ADC_CR2 = f1::kAdc1Base + 8, ADC_SQR3 = f1::kAdc1Base + 0x34,
                   ADC_DR = f1::kAdc1Base + 0x4c;
int g_cal_reads, g_rstcal_reads;

void adc_cr2_write(uint32_t v) {
    using namespace f1::adc;
    uint32_t &cr2 = R(ADC_CR2);
    uint32_t old = cr2;
    // On this converter, writing ADON as 1 while it is already on, with no other bit changed,
    // triggers a conversion. The XOR finds a write that changes nothing else.
    if ((v & CR2_ADON) && (old & CR2_ADON) && ((v ^ old) & ~CR2_ADON) == 0)
        g_faults.push_back("ADON written again alone: starts a conversion");
    // Both calibration bits clear themselves after a number of reads, counted down in
    // adc_cr2_read(): the second read for RSTCAL, the third for CAL.
    if ((v & CR2_RSTCAL) && !(old & CR2_RSTCAL)) g_rstcal_reads = 2;
    if ((v & CR2_CAL) && !(old & CR2_CAL)) {
        if (!(old & CR2_ADON)) g_faults.push_back("calibration started on a converter that was off");
        g_cal_reads = 3;
    }
    // SWSTART is not stored, so it reads back as 0 and a later read-modify-write does not start
    // another conversion.
    cr2 = v & ~CR2_SWSTART;
    if (v & CR2_SWSTART) {
        // The old value is tested for ADON, so the converter must have been switched on by an
        // earlier write. The trigger selection may come in the same write.
        if (!(old & CR2_ADON) || (v & (7u << 17)) != CR2_EXTSEL_SWSTART || !(v & CR2_EXTTRIG)) {
            g_faults.push_back("SWSTART on a converter not set for a software start");
            return;
        }
        uint32_t ch = R(ADC_SQR3) & 0x1f;
        uint32_t value = ch < 18 ? g_inputs[ch] : 0;
        if (ch >= 16 && !(v & CR2_TSVREFE)) value = 0;  // sensor and reference off
        // The conversion finishes within the write: the 12-bit result and the end flag are there
        // when it returns.
        R(ADC_DR) = value & 0xfff;
        R(ADC_SR) |= SR_EOC | SR_STRT;
        g_conversions++;
    }
}
void adc_cr2_read() {
    uint32_t &cr2 = R(ADC_CR2);
    if ((cr2 & f1::adc::CR2_RSTCAL) && --g_rstcal_reads <= 0) cr2 &= ~f1::adc::CR2_RSTCAL;
    if ((cr2 & f1::adc::CR2_CAL) && --g_cal_reads <= 0) {
        cr2 &= ~f1::adc::CR2_CAL;
        g_calibrations++;
    }
}

// ---- timers: the counter runs with what the last update event latched ----
TimerState g_tim3, g_tim8;
TimerState *tim_at(uint32_t a, uint32_t *off) {
    if (a >= f1::kTim3Base && a < f1::kTim3Base + 0x50) return *off = a - f1::kTim3Base, &g_tim3;
    if (a >= f1::kTim8Base && a < f1::kTim8Base + 0x50) return *off = a - f1::kTim8Base, &g_tim8;
    return nullptr;
}
// Copies the preloaded registers into the running state. Writes to the prescaler, period or
// compare registers show in timer() after an update event, not before.
void tim_update(TimerState *t, uint32_t base) {
    t->psc = R(base + 0x28);
    t->arr = R(base + 0x2c);
    for (int i = 0; i < 4; ++i) t->ccr[i] = R(base + 0x34 + 4 * static_cast<uint32_t>(i));
}

// ---- watchdog ----
constexpr uint32_t IWDG_KR = f1::kIwdgBase, IWDG_PR = f1::kIwdgBase + 4, IWDG_RLR = f1::kIwdgBase + 8,
                   IWDG_SR = f1::kIwdgBase + 12;
// The values in effect are kept apart from the registers, because a register write is latched
// later, through reads of the status register. Times are in microseconds: a reload of 4095 with
// prescaler 0 expires after 4095 * 4 / 40000 s = 409500 us.
struct WdgModel {
    bool unlocked, started, fired;
    uint32_t pr, rlr;  // in effect
    int busy_reads;
    uint64_t expire_at, fired_at;
} g_wdg;
// The counter counts the reload down at LSI / (4 << PR).
void wdg_reload() { g_wdg.expire_at = g_now + static_cast<uint64_t>(g_wdg.rlr) * (4ull << g_wdg.pr) * 1000000ull / 40000ull; }

// ---- dispatch ----
bool gpio_reg(uint32_t a, uint32_t *base) {
    if (a < f1::kGpioABase || a >= f1::kGpioABase + 5 * f1::kGpioStride) return false;
    *base = a - (a - f1::kGpioABase) % f1::kGpioStride;
    return true;
}

// Applies the side effects of a read first, then returns the register as they leave it. Data and
// input registers return a value that is not held in their slot.
uint32_t on_read(uint32_t a) {
    uint32_t off = 0, base = 0;
    if (a == RCC_CR) rcc_cr_read();
    else if (a == RCC_CFGR) rcc_cfgr_read();
    else if (a == ADC_CR2) adc_cr2_read();
    else if (a == ADC_DR) R(ADC_SR) &= ~f1::adc::SR_EOC;
    else if (a == IWDG_SR) {
        // The new values take effect in the LSI's clock, which runs once started.
        if (g_wdg.started && g_wdg.busy_reads > 0 && --g_wdg.busy_reads == 0) {
            // The deadline is not recomputed here, so new values count from the next reload key.
            // Before the watchdog is started the busy flags stay set, and a wait for them would
            // not end.
            g_wdg.pr = R(IWDG_PR) & 7;
            g_wdg.rlr = R(IWDG_RLR) & 0xfff;
            R(IWDG_SR) = 0;
        }
    } else if (PortModel *p = port_at(a, &off)) {
        uint32_t &sr = R(p->base);
        if (off == 0) {
            // A byte written to DR leaves the transmitter at the next status read. Firmware that
            // does not poll the status before its next byte gets the "transmitter was full" fault.
            if (p->pending_tx) {
                p->pending_tx = false;
                sr |= f1::usart::SR_TXE | f1::usart::SR_TC;
            }
            p->sr_read = true;
        } else if (off == 4) {
            // IDLE and ORE clear through a sequence, a status read followed by a data read, while
            // RXNE clears on the data read alone. Dropping sr_read afterwards makes the next clear
            // need a new status read.
            if (p->sr_read) sr &= ~(f1::usart::SR_IDLE | f1::usart::SR_ORE);
            sr &= ~f1::usart::SR_RXNE;
            p->sr_read = false;
            return p->rx;
        }
    } else if (gpio_reg(a, &base) && a == base + 8) {
        // IDR: outputs and pulled inputs show their latch; floating inputs read low.
        uint32_t idr = 0, odr = R(base + 12);
        for (int n = 0; n < 16; ++n) {
            // Each pin has four configuration bits, pins 0-7 in the first register and 8-15 in the
            // second: pin 10 is at bit 8 of the second. Nonzero low two bits mean an output.
            uint32_t bits = (R(base + (n < 8 ? 0 : 4)) >> (4 * (n % 8))) & 0xf;
            bool output = (bits & 3) != 0, pulled = bits == f1::gpio::INPUT_PULL;
            if ((output || pulled) && (odr >> n & 1)) idr |= 1u << n;
        }
        return idr;
    }
    return R(a);
}

// Registers with special write behaviour are handled first and return; whatever remains is stored
// as written at the end.
void on_write(uint32_t a, uint32_t v) {
    uint32_t off = 0, base = 0;
    if (a == RCC_CR) return rcc_cr_write(v);
    if (a == RCC_CFGR) return rcc_cfgr_write(v);
    if (a == ADC_CR2) return adc_cr2_write(v);
    if (a == ADC_SR) {  // flags clear by writing 0
        R(a) &= v;
        return;
    }
    if (a == IWDG_KR) {
        // The unlock lasts over several prescaler and reload writes, until a reload or an unknown
        // key locks them again. A start key on a running watchdog does nothing and does not extend
        // the deadline.
        switch (v & 0xffff) {
        case f1::iwdg::KEY_UNLOCK: g_wdg.unlocked = true; break;
        case f1::iwdg::KEY_RELOAD:
            g_wdg.unlocked = false;
            if (g_wdg.started) wdg_reload();
            break;
        case f1::iwdg::KEY_START:
            if (!g_wdg.started) {
                g_wdg.started = true;
                wdg_reload();
            }
            break;
        default: g_wdg.unlocked = false; break;
        }
        return;
    }
    if (a == IWDG_PR || a == IWDG_RLR) {
        if (!g_wdg.unlocked) {
            g_faults.push_back("watchdog prescaler or reload written while locked");
            return;
        }
        R(a) = v;
        R(IWDG_SR) |= a == IWDG_PR ? f1::iwdg::SR_PVU : f1::iwdg::SR_RVU;
        // Either register restarts the wait, so after writing both, one wait of two status reads
        // latches them together.
        g_wdg.busy_reads = 2;
        return;
    }
    if (PortModel *p = port_at(a, &off)) {
        if (off == 0) {  // RXNE and TC clear by writing 0
            // The mask holds 1 in the other bits, so writing 0 to them leaves them unchanged.
            R(a) &= v | ~(f1::usart::SR_RXNE | f1::usart::SR_TC);
            return;
        }
        if (off == 4) {
            uint32_t cr1 = R(p->base + 0x0c);
            if (!(cr1 & f1::usart::CR1_UE) || !(cr1 & f1::usart::CR1_TE)) {
                g_faults.push_back("DR written with the transmitter off");
                return;
            }
            if (!(R(p->base) & f1::usart::SR_TXE)) g_faults.push_back("DR written while the transmitter was full");
            uint32_t brr = R(p->base + 8);
            // The line speed is recorded with the byte, from the bus clock at that moment: 36 MHz
            // with a BRR of 3750 is 9600 baud. An unset BRR records 0 instead of dividing by zero.
            g_sent[p - g_ports].push_back({static_cast<uint8_t>(v), brr ? pclk(p->apb2 ? 2 : 1) / brr : 0});
            R(p->base) &= ~(f1::usart::SR_TXE | f1::usart::SR_TC);
            p->pending_tx = true;
            return;
        }
    }
    for (int n = 1; n <= 2; ++n) {
        if (a == dma_base(n) + 4) {  // IFCR
            R(dma_base(n)) &= ~v;
            return;
        }
        for (int ch = 1; ch <= 7; ++ch)
            if (a == ch_reg(n, ch, 0)) {
                // The count is captured when the channel goes from off to on, so CNDTR has to be
                // written before EN. Rewriting CCR on a running channel keeps the captured count.
                if ((v & f1::dma::CCR_EN) && !(R(a) & f1::dma::CCR_EN)) g_dma_reload[n - 1][ch] = R(ch_reg(n, ch, 4));
                R(a) = v;
                return;
            }
    }
    if (gpio_reg(a, &base)) {
        if (a == base + 0x10) {  // BSRR
            R(base + 12) = (R(base + 12) | (v & 0xffff)) & ~(v >> 16);
            return;
        }
        if (a == base + 0x14) {  // BRR
            R(base + 12) &= ~(v & 0xffff);
            return;
        }
    }
    // An update event latches the preloaded values, but the run bit and the output enables act at
    // once.
    if (TimerState *t = tim_at(a, &off)) {
        if (off == 0x14) {  // EGR
            if (v & f1::tim::EGR_UG) tim_update(t, a - off);
            return;
        }
        R(a) = v;
        if (off == 0) t->running = (v & f1::tim::CR1_CEN) != 0;
        if (off == 0x20) t->ccer = v;
        return;
    }
    R(a) = v;
}

}  // namespace

// Puts the model back to power-on state and must run before each test, as all state here is
// global. The arrays are zeroed first because the reset values below are written over them.
void reset() {
    std::fill(g_periph.begin(), g_periph.end(), 0u);
    std::fill(g_scb.begin(), g_scb.end(), 0u);
    g_ram.clear();
    g_faults.clear();
    g_switches.clear();
    for (auto &s : g_sent) s.clear();
    g_irqs.clear();
    memset(g_inputs, 0, sizeof g_inputs);
    g_conversions = g_calibrations = 0;
    g_now = 0;
    g_hse_reads = g_pll_reads = 0;
    g_cal_reads = g_rstcal_reads = 0;
    g_tim3 = g_tim8 = TimerState{};
    g_wdg = WdgModel{};
    // Matches the register's reset value set below, so a watchdog started without configuration
    // gets the longest reload.
    g_wdg.rlr = 0xfff;
    memset(g_dma_reload, 0, sizeof g_dma_reload);
    for (PortModel &p : g_ports) {
        p.rx = 0;
        p.sr_read = p.pending_tx = false;
        R(p.base) = f1::usart::SR_TXE | f1::usart::SR_TC;
    }
    // Reset values of the part.
    R(RCC_CR) = f1::rcc::CR_HSION | f1::rcc::CR_HSIRDY | 0x80;
    R(f1::kRccBase + 0x14) = 0x14;  // SRAM and flash interface clocks
    R(FLASH_ACR) = 0x30;
    R(IWDG_RLR) = 0xfff;
    for (uint32_t port = 0; port < 5; ++port) {
        R(f1::kGpioABase + port * f1::kGpioStride) = 0x44444444;
        R(f1::kGpioABase + port * f1::kGpioStride + 4) = 0x44444444;
    }
}

// Test access straight to the stored word, without the side effects of a driver's read or write: a
// peek does not advance a ready count or clear a flag.
uint32_t peek(uint32_t a) { return R(a); }
void poke(uint32_t a, uint32_t v) { R(a) = v; }
const std::vector<std::string> &faults() { return g_faults; }
const std::vector<ClockSwitch> &clock_switches() { return g_switches; }
// Ports are numbered from 1 to 5 and the number is not checked. The reference shows later bytes
// too, and reset() empties it.
const std::vector<LineByte> &sent(int port) { return g_sent[port - 1]; }

// Plays a burst of bytes into a port, calling the firmware's handlers as they would fire. The
// optional callback runs after each byte with its index, so a test can let driver code work in
// mid-burst.
void receive(int port, const std::vector<uint8_t> &bytes, const std::function<void(size_t)> &between) {
    PortModel &p = g_ports[port - 1];
    uint32_t cr1 = R(p.base + 0x0c);
    if (!(cr1 & f1::usart::CR1_UE) || !(cr1 & f1::usart::CR1_RE)) return;  // the receiver is off
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint32_t &sr = R(p.base);
        // Read afresh for each byte, since a handler or the callback may switch DMA on or off.
        // When the channel does not take the byte, it goes through the data register.
        bool by_dma = (R(p.base + 0x14) & f1::usart::CR3_DMAR) && dma_take(p, bytes[i]);
        if (!by_dma) {
            if (sr & f1::usart::SR_RXNE) {
                sr |= f1::usart::SR_ORE;  // not read in time: this byte is lost
            } else {
                p.rx = bytes[i];
                sr |= f1::usart::SR_RXNE;
            }
            if ((R(p.base + 0x0c) & f1::usart::CR1_RXNEIE) && enabled(p.irq)) p.isr();
        }
        if (between) between(i);
    }
    // The idle flag marks the silence after a burst, so it is raised once at the end, and not at
    // all when nothing was sent.
    if (bytes.empty()) return;
    R(p.base) |= f1::usart::SR_IDLE;
    if ((R(p.base + 0x0c) & f1::usart::CR1_IDLEIE) && enabled(p.irq)) p.isr();
}

void set_input(int channel, uint32_t count) {
    if (channel >= 0 && channel < 18) g_inputs[channel] = count;
}
int conversions() { return g_conversions; }
int calibrations() { return g_calibrations; }
// Any number other than 3 gives timer 8. The result is a copy, so it does not follow later
// register writes.
TimerState timer(int n) { return n == 3 ? g_tim3 : g_tim8; }

// Moves time on and checks the watchdog once. The firmware cannot reload it within a step, so a
// test must advance in steps shorter than the timeout. The recorded time is the deadline itself:
// with 409500 due, a step from 0 to 500000 records 409500.
void advance_us(uint64_t us) {
    uint64_t until = g_now + us;
    if (g_wdg.started && !g_wdg.fired && g_wdg.expire_at <= until) {
        g_wdg.fired = true;
        g_wdg.fired_at = g_wdg.expire_at;
    }
    g_now = until;
}
uint64_t now_us() { return g_now; }
// The time is written only after the watchdog has fired, and the pointer may be null.
bool watchdog_reset(uint64_t *at_us) {
    if (g_wdg.fired && at_us) *at_us = g_wdg.fired_at;
    return g_wdg.fired;
}
// The value in effect, which differs from the register until the status reads have latched it.
uint32_t watchdog_reload() { return g_wdg.rlr; }
bool irq_enabled(int irq) { return enabled(irq); }

// What the drivers call.
uint32_t read_reg(const void *reg) { return on_read(address_of(reg)); }
void write_reg(const void *reg, uint32_t v) { on_write(address_of(reg), v); }
// Gives drivers a pointer into the model's storage, or null outside it. Accesses must go through
// read_reg() and write_reg(), as using the pointer directly would skip the side effects.
void *block_at(uint32_t a) { return slot(a); }
// The address a driver puts into a DMA register. Registers give their real one; other memory is
// registered on first use and keeps its address until reset(). Buffers match by start pointer, so
// a pointer into the middle of a known buffer gets a window of its own.
uint32_t bus_of(const volatile void *p) {
    uint32_t a = address_of(const_cast<const void *>(p));
    if (a) return a;
    for (size_t k = 0; k < g_ram.size(); ++k)
        if (g_ram[k] == p) return kRamTokenBase + static_cast<uint32_t>(k) * kRamWindow;
    g_ram.push_back(p);
    return kRamTokenBase + static_cast<uint32_t>(g_ram.size() - 1) * kRamWindow;
}
// Enabling twice has no further effect, and an interrupt stays enabled until reset().
void note_irq(int irq) { g_irqs.insert(irq); }

}  // namespace f1model

// The functions the drivers link against in place of real register access. They only forward, so
// the peripheral behaviour stays in the model above.
uint32_t f1_model_read(const f1::Reg *reg) { return f1model::read_reg(reg); }
void f1_model_write(f1::Reg *reg, uint32_t value) { f1model::write_reg(reg, value); }
void *f1_model_block(uint32_t bus_address) { return f1model::block_at(bus_address); }
uint32_t f1_model_bus_address(const volatile void *p) { return f1model::bus_of(p); }
void f1::irq_enable(int irq) { f1model::note_irq(irq); }

// The board error handler (a refused clock or timer set-up): ends the test
// program, as the board stops for good.
extern "C" void Error_Handler(void) {
    fprintf(stderr, "board error handler entered\n");
    abort();
}
