// Start-up of the image on QEMU's Cortex-M3 board (mps2-an385): the vector
// table, and the reset handler that gives the C++ program its data and
// zeroed statics before the board comes up.
#include <stdint.h>

#include "cm3.h"
#include "qemu_board.h"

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
constexpr int kIrqs = 32;
Handler g_irq_handlers[kIrqs];

// Every board interrupt comes here and goes to the handler attached to it.
void irq_dispatch(void) {
    uint32_t ipsr;
    __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
    int irq = static_cast<int>(ipsr) - 16;
    Handler h = irq >= 0 && irq < kIrqs ? g_irq_handlers[irq] : nullptr;
    if (h) h();
    else Default_Handler();
}
}  // namespace

void qemu_irq_attach(int irq, void (*handler)(void), uint32_t priority) {
    if (irq < 0 || irq >= kIrqs) return;
    g_irq_handlers[irq] = handler;
    cm3_irq_enable(irq, priority);
}

#define IRQ8 irq_dispatch, irq_dispatch, irq_dispatch, irq_dispatch, irq_dispatch, irq_dispatch, irq_dispatch, irq_dispatch
extern "C" __attribute__((used, section(".isr_vector"))) const Handler g_vectors[16 + kIrqs] = {
    reinterpret_cast<Handler>(__main_stack_top),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    Default_Handler,  // memory management (escalates to hard fault while disabled)
    Default_Handler,  // bus fault
    Default_Handler,  // usage fault
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Default_Handler,  // SVCall
    Default_Handler,  // debug monitor
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    IRQ8, IRQ8, IRQ8, IRQ8,
};

const uint8_t *cm3_main_stack_bottom() { return reinterpret_cast<const uint8_t *>(__main_stack_bottom); }
const uint8_t *cm3_main_stack_top() { return reinterpret_cast<const uint8_t *>(__main_stack_top); }

extern "C" void Reset_Handler(void) {
    __asm__ volatile("cpsid i" ::: "memory");
    // The main stack's fill, below what this handler uses of it.
    cm3_fill_main_stack();
    // Double-word stack alignment on exception entry, as the ABI wants.
    *reinterpret_cast<volatile uint32_t *>(0xE000ED14) |= 1u << 9;
    cm3_start_c_runtime();
    qemu_board_start();
}
