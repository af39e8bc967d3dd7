// Register blocks of the STM32F103 (high density) peripherals this board
// uses, from the part's reference manual: bus addresses, register offsets
// and bit positions. Only what the drivers touch is named.
//
// On the target a register is a volatile word at its bus address. Built for
// the host (F1_HOST_MODEL) the same drivers run against peripheral models:
// every register access goes to the model, which acts as the peripheral
// (a read of a status register, a write to a data register), and the blocks
// lie in ordinary memory that the model hands out.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace f1 {

#ifdef F1_HOST_MODEL
struct Reg;
}  // namespace f1
// Provided by the host's peripheral models.
uint32_t f1_model_read(const f1::Reg *reg);
void f1_model_write(f1::Reg *reg, uint32_t value);
void *f1_model_block(uint32_t bus_address);
uint32_t f1_model_bus_address(const volatile void *p);
namespace f1 {
struct Reg {
    uint32_t raw;
    Reg() = default;
    Reg(const Reg &) = delete;
    operator uint32_t() const { return f1_model_read(this); }
    Reg &operator=(uint32_t v) {
        f1_model_write(this, v);
        return *this;
    }
    Reg &operator=(const Reg &) = delete;
    Reg &operator|=(uint32_t v) { return *this = static_cast<uint32_t>(*this) | v; }
    Reg &operator&=(uint32_t v) { return *this = static_cast<uint32_t>(*this) & v; }
};
template <class T>
inline T *block(uint32_t bus_address) {
    return static_cast<T *>(f1_model_block(bus_address));
}
// The address a DMA channel is given for a buffer or a register.
inline uint32_t bus_address(const volatile void *p) { return f1_model_bus_address(p); }
#else
using Reg = volatile uint32_t;
template <class T>
inline T *block(uint32_t bus_address) {
    return reinterpret_cast<T *>(bus_address);
}
inline uint32_t bus_address(const volatile void *p) { return reinterpret_cast<uint32_t>(p); }
#endif

// ---- memory map ----
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kFlashPage = 2048;
constexpr uint32_t kSramBase = 0x20000000;
constexpr uint32_t kSramSize = 128 * 1024;  // as the board is configured

constexpr uint32_t kTim3Base = 0x40000400;
constexpr uint32_t kUsart2Base = 0x40004400;
constexpr uint32_t kUsart3Base = 0x40004800;
constexpr uint32_t kUart4Base = 0x40004C00;
constexpr uint32_t kUart5Base = 0x40005000;
constexpr uint32_t kIwdgBase = 0x40003000;
constexpr uint32_t kPwrBase = 0x40007000;
constexpr uint32_t kAfioBase = 0x40010000;
constexpr uint32_t kGpioABase = 0x40010800;  // ports A..E 0x400 apart
constexpr uint32_t kGpioStride = 0x400;
constexpr uint32_t kAdc1Base = 0x40012400;
constexpr uint32_t kSpi1Base = 0x40013000;
constexpr uint32_t kTim8Base = 0x40013400;
constexpr uint32_t kUsart1Base = 0x40013800;
constexpr uint32_t kDma1Base = 0x40020000;
constexpr uint32_t kDma2Base = 0x40020400;
constexpr uint32_t kRccBase = 0x40021000;
constexpr uint32_t kFlashIfBase = 0x40022000;
constexpr uint32_t kScbBase = 0xE000ED00;

// ---- RCC ----
struct RccRegs {
    Reg CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
};
namespace rcc {
constexpr uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_HSEON = 1u << 16, CR_HSERDY = 1u << 17,
                   CR_HSEBYP = 1u << 18, CR_CSSON = 1u << 19, CR_PLLON = 1u << 24, CR_PLLRDY = 1u << 25;
constexpr uint32_t CFGR_SW_MASK = 3u << 0, CFGR_SW_HSI = 0, CFGR_SW_HSE = 1, CFGR_SW_PLL = 2;
constexpr uint32_t CFGR_SWS_SHIFT = 2, CFGR_HPRE_SHIFT = 4, CFGR_PPRE1_SHIFT = 8, CFGR_PPRE2_SHIFT = 11,
                   CFGR_ADCPRE_SHIFT = 14, CFGR_PLLMUL_SHIFT = 18;
constexpr uint32_t CFGR_PLLSRC = 1u << 16, CFGR_PLLXTPRE = 1u << 17;
constexpr uint32_t CIR_CSSF = 1u << 7, CIR_CSSC = 1u << 23;
constexpr uint32_t AHB_DMA1 = 1u << 0, AHB_DMA2 = 1u << 1;
constexpr uint32_t APB2_AFIO = 1u << 0, APB2_IOPA = 1u << 2, APB2_ADC1 = 1u << 9, APB2_SPI1 = 1u << 12,
                   APB2_TIM8 = 1u << 13, APB2_USART1 = 1u << 14;
constexpr uint32_t APB1_TIM3 = 1u << 1, APB1_USART2 = 1u << 17, APB1_USART3 = 1u << 18, APB1_UART4 = 1u << 19,
                   APB1_UART5 = 1u << 20, APB1_BKP = 1u << 27, APB1_PWR = 1u << 28;
constexpr uint32_t BDCR_LSEON = 1u << 0, BDCR_LSERDY = 1u << 1, BDCR_RTCSEL_MASK = 3u << 8,
                   BDCR_RTCSEL_LSE = 1u << 8, BDCR_RTCEN = 1u << 15;
constexpr uint32_t CSR_LSION = 1u << 0;
}  // namespace rcc
inline RccRegs *RCC() { return block<RccRegs>(kRccBase); }

struct PwrRegs {
    Reg CR, CSR;
};
constexpr uint32_t PWR_CR_DBP = 1u << 8;
inline PwrRegs *PWR() { return block<PwrRegs>(kPwrBase); }

// ---- FLASH interface ----
struct FlashRegs {
    Reg ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
};
namespace flash {
constexpr uint32_t ACR_LATENCY_MASK = 7u << 0, ACR_PRFTBE = 1u << 4;
constexpr uint32_t SR_BSY = 1u << 0, SR_PGERR = 1u << 2, SR_WRPRTERR = 1u << 4, SR_EOP = 1u << 5;
constexpr uint32_t CR_PG = 1u << 0, CR_PER = 1u << 1, CR_STRT = 1u << 6, CR_LOCK = 1u << 7;
constexpr uint32_t KEY1 = 0x45670123, KEY2 = 0xCDEF89AB;
}  // namespace flash
inline FlashRegs *FLASH() { return block<FlashRegs>(kFlashIfBase); }

// ---- GPIO and AFIO ----
struct GpioRegs {
    Reg CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
};
namespace gpio {
// Four bits per pin in CRL (pins 0-7) and CRH (8-15): MODE[1:0], CNF[3:2].
constexpr uint32_t INPUT_ANALOG = 0x0, INPUT_FLOATING = 0x4, INPUT_PULL = 0x8;
constexpr uint32_t OUT_2MHZ = 0x2, OUT_50MHZ = 0x3;
constexpr uint32_t CNF_PUSH_PULL = 0x0, CNF_OPEN_DRAIN = 0x4, CNF_AF_PUSH_PULL = 0x8, CNF_AF_OPEN_DRAIN = 0xC;
constexpr int kPorts = 5;  // A..E
}  // namespace gpio
inline GpioRegs *GPIO(int port) { return block<GpioRegs>(kGpioABase + static_cast<uint32_t>(port) * kGpioStride); }

struct AfioRegs {
    Reg EVCR, MAPR;
};
constexpr uint32_t AFIO_MAPR_SWJ_MASK = 7u << 24, AFIO_MAPR_SWJ_NOJTAG = 2u << 24;
inline AfioRegs *AFIO() { return block<AfioRegs>(kAfioBase); }

// ---- USART / UART ----
struct UsartRegs {
    Reg SR, DR, BRR, CR1, CR2, CR3, GTPR;
};
namespace usart {
constexpr uint32_t SR_PE = 1u << 0, SR_FE = 1u << 1, SR_NE = 1u << 2, SR_ORE = 1u << 3, SR_IDLE = 1u << 4,
                   SR_RXNE = 1u << 5, SR_TC = 1u << 6, SR_TXE = 1u << 7;
constexpr uint32_t CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_IDLEIE = 1u << 4, CR1_RXNEIE = 1u << 5, CR1_PS = 1u << 9,
                   CR1_PCE = 1u << 10, CR1_M = 1u << 12, CR1_UE = 1u << 13;
constexpr uint32_t CR2_STOP_MASK = 3u << 12, CR2_STOP_2 = 2u << 12;
constexpr uint32_t CR3_EIE = 1u << 0, CR3_DMAR = 1u << 6;
}  // namespace usart

// ---- DMA ----
struct DmaChannelRegs {
    Reg CCR, CNDTR, CPAR, CMAR, RESERVED;
};
struct DmaRegs {
    Reg ISR, IFCR;
    DmaChannelRegs CH[7];  // channel n at CH[n - 1]
};
namespace dma {
constexpr uint32_t CCR_EN = 1u << 0, CCR_TCIE = 1u << 1, CCR_HTIE = 1u << 2, CCR_TEIE = 1u << 3, CCR_DIR = 1u << 4,
                   CCR_CIRC = 1u << 5, CCR_PINC = 1u << 6, CCR_MINC = 1u << 7, CCR_PL_HIGH = 2u << 12;
// Flags of channel n in ISR/IFCR: 4 bits from 4 * (n - 1).
constexpr uint32_t GIF = 1u << 0, TCIF = 1u << 1, HTIF = 1u << 2, TEIF = 1u << 3;
constexpr uint32_t flags(int channel, uint32_t f) { return f << (4 * (channel - 1)); }
}  // namespace dma
inline DmaRegs *DMA(int n) { return block<DmaRegs>(n == 1 ? kDma1Base : kDma2Base); }

// ---- ADC ----
struct AdcRegs {
    Reg SR, CR1, CR2, SMPR1, SMPR2, JOFR[4], HTR, LTR, SQR1, SQR2, SQR3, JSQR, JDR[4], DR;
};
namespace adc {
constexpr uint32_t SR_EOC = 1u << 1, SR_STRT = 1u << 4;
constexpr uint32_t CR2_ADON = 1u << 0, CR2_CAL = 1u << 2, CR2_RSTCAL = 1u << 3, CR2_ALIGN_LEFT = 1u << 11,
                   CR2_EXTSEL_SWSTART = 7u << 17, CR2_EXTTRIG = 1u << 20, CR2_SWSTART = 1u << 22,
                   CR2_TSVREFE = 1u << 23;
constexpr uint32_t SMP_55_5 = 5;  // sample time code, 3 bits per channel
constexpr uint32_t kChannels = 18;
}  // namespace adc
inline AdcRegs *ADC1() { return block<AdcRegs>(kAdc1Base); }

// ---- timers (TIM3 general purpose, TIM8 advanced) ----
struct TimRegs {
    Reg CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR, CCR[4], BDTR, DCR, DMAR;
};
namespace tim {
constexpr uint32_t CR1_CEN = 1u << 0, CR1_ARPE = 1u << 7;
constexpr uint32_t EGR_UG = 1u << 0;
// Output compare of one channel in its CCMR half (8 bits): OCxPE bit 3, OCxM bits 6:4.
constexpr uint32_t OCM_PWM1 = 6u << 4, OC_PRELOAD = 1u << 3, OC_FAST = 1u << 2;
constexpr uint32_t BDTR_BKP = 1u << 13, BDTR_MOE = 1u << 15;
// CCxE at bit 4 * (channel - 1), CCxP the bit above it.
constexpr uint32_t ccer_enable(int channel) { return 1u << (4 * (channel - 1)); }
}  // namespace tim
inline TimRegs *TIM(int n) { return block<TimRegs>(n == 3 ? kTim3Base : kTim8Base); }

// ---- SPI ----
struct SpiRegs {
    Reg CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
};
namespace spi {
constexpr uint32_t CR1_CPHA = 1u << 0, CR1_CPOL = 1u << 1, CR1_MSTR = 1u << 2, CR1_BR_SHIFT = 3, CR1_SPE = 1u << 6,
                   CR1_LSBFIRST = 1u << 7, CR1_SSI = 1u << 8, CR1_SSM = 1u << 9, CR1_DFF = 1u << 11;
constexpr uint32_t SR_RXNE = 1u << 0, SR_TXE = 1u << 1, SR_BSY = 1u << 7;
}  // namespace spi
inline SpiRegs *SPI1() { return block<SpiRegs>(kSpi1Base); }

// ---- independent watchdog ----
struct IwdgRegs {
    Reg KR, PR, RLR, SR;
};
namespace iwdg {
constexpr uint32_t KEY_RELOAD = 0xAAAA, KEY_UNLOCK = 0x5555, KEY_START = 0xCCCC;
constexpr uint32_t PR_DIV256 = 6;
constexpr uint32_t SR_PVU = 1u << 0, SR_RVU = 1u << 1;
constexpr uint32_t kLsiHz = 40000, kDivider = 256, kMaxReload = 4095;
}  // namespace iwdg
inline IwdgRegs *IWDG() { return block<IwdgRegs>(kIwdgBase); }

// ---- system control block ----
struct ScbRegs {
    Reg CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
};
inline ScbRegs *SCB() { return block<ScbRegs>(kScbBase); }

// ---- interrupt numbers (position in the vector table after the 16 system entries) ----
namespace irq {
constexpr int DMA1_CH3 = 13, DMA1_CH6 = 16, USART1 = 37, USART2 = 38, USART3 = 39, UART4 = 52, UART5 = 53,
              DMA2_CH3 = 58;
constexpr int kCount = 60;
}  // namespace irq

}  // namespace f1
