// Start-up of the application image at 0x08032000, which the bootloader
// starts: the vector table of the part's interrupts, and the reset handler.
// The early system initialisation undoes what the bootloader may have left
// running (its interrupts, SysTick, the PLL) and points the vector table
// offset at 0x08000000 as after a reset; the board file moves it to this
// image during board initialisation, before interrupts are unmasked.
#include <stdint.h>

#include "cm3.h"
#include "f1_board.h"
#include "regs.h"

[[noreturn]] void f1_board_start();

extern "C" {
extern uint32_t __main_stack_top[], __main_stack_bottom[];

void Reset_Handler(void);
void NMI_Handler(void);
void HardFault_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

}

namespace {

using Handler = void (*)(void);

constexpr uint32_t kBootVectors = 0x08000000;
constexpr uint32_t kNvicIcer = 0xE000E180, kNvicIcpr = 0xE000E280, kSystCsr = 0xE000E010;

constexpr Handler irq_handler(int n) {
    switch (n) {
    case f1::irq::DMA1_CH3: return DMA1_Channel3_IRQHandler;
    case f1::irq::DMA1_CH6: return DMA1_Channel6_IRQHandler;
    case f1::irq::USART1: return USART1_IRQHandler;
    case f1::irq::USART2: return USART2_IRQHandler;
    case f1::irq::USART3: return USART3_IRQHandler;
    case f1::irq::UART4: return UART4_IRQHandler;
    case f1::irq::UART5: return UART5_IRQHandler;
    case f1::irq::DMA2_CH3: return DMA2_Channel3_IRQHandler;
    default: return Default_Handler;
    }
}

struct VectorTable {
    const void *stack_top;
    Handler system[15];
    Handler irq[f1::irq::kCount];
};

constexpr VectorTable make_table() {
    VectorTable t{};
    t.stack_top = __main_stack_top;
    t.system[0] = Reset_Handler;
    t.system[1] = NMI_Handler;  // the clock security system
    t.system[2] = HardFault_Handler;
    t.system[3] = Default_Handler;  // memory management
    t.system[4] = Default_Handler;  // bus fault
    t.system[5] = Default_Handler;  // usage fault
    t.system[10] = Default_Handler;  // SVCall
    t.system[11] = Default_Handler;  // debug monitor
    t.system[13] = PendSV_Handler;
    t.system[14] = SysTick_Handler;
    for (int i = 0; i < f1::irq::kCount; ++i) t.irq[i] = irq_handler(i);
    return t;
}

volatile uint32_t &reg(uint32_t a) { return *reinterpret_cast<volatile uint32_t *>(a); }

// The core and clocks as after a reset, whatever the bootloader left.
void early_system_init() {
    reg(kSystCsr) = 0;
    for (int i = 0; i < 3; ++i) {
        reg(kNvicIcer + 4 * i) = 0xffffffffu;
        reg(kNvicIcpr + 4 * i) = 0xffffffffu;
    }
    f1::RccRegs *r = f1::RCC();
    r->CR |= f1::rcc::CR_HSION;
    while (!(r->CR & f1::rcc::CR_HSIRDY)) {
    }
    r->CFGR = 0;  // HSI as the system clock, buses undivided
    while ((r->CFGR >> f1::rcc::CFGR_SWS_SHIFT) & 3) {
    }
    r->CR &= ~(f1::rcc::CR_HSEON | f1::rcc::CR_CSSON | f1::rcc::CR_PLLON);
    r->CR &= ~f1::rcc::CR_HSEBYP;
    r->CIR = 0x009F0000;  // ready flags and the security flag cleared, their interrupts off
    f1::SCB()->VTOR = kBootVectors;
}

}  // namespace

extern "C" __attribute__((used, section(".isr_vector"))) constinit const VectorTable g_vectors = make_table();

extern "C" void Reset_Handler(void) {
    __asm__ volatile("cpsid i" ::: "memory");
    // The main stack's fill, below what this handler uses of it.
    cm3_fill_main_stack();
    // Double-word stack alignment on exception entry, as the ABI wants.
    f1::SCB()->CCR |= 1u << 9;
    early_system_init();
    cm3_start_c_runtime();
    f1_board_start();
}
