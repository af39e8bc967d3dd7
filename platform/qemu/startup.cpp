// Start-up of the image on QEMU's Cortex-M3 board (mps2-an385): the vector
// table, and the reset handler that gives the C++ program its data and
// zeroed statics before the board comes up.
#include <stdint.h>
#include <string.h>

#include "cm3.h"
#include "qemu_board.h"

extern "C" {
extern uint32_t __main_stack_top[], __main_stack_bottom[];
extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

void Reset_Handler(void);
void NMI_Handler(void);
void HardFault_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

// An exception or interrupt that nothing here expects: named, then reset.
void Default_Handler(void) {
    uint32_t ipsr;
    __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
    char text[] = "\nunexpected exception 00\n";
    text[sizeof text - 4] = static_cast<char>('0' + (ipsr / 10) % 10);
    text[sizeof text - 3] = static_cast<char>('0' + ipsr % 10);
    cm3_board_panic_write(text, sizeof text - 1);
    rt_hw_cpu_reset();
}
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
    uint32_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    for (auto *p = reinterpret_cast<volatile uint8_t *>(__main_stack_bottom); reinterpret_cast<uint32_t>(p) < sp - 64; ++p)
        *p = kCm3StackFill;
    // Double-word stack alignment on exception entry, as the ABI wants.
    *reinterpret_cast<volatile uint32_t *>(0xE000ED14) |= 1u << 9;
    memcpy(__data_start, __data_load,
           static_cast<size_t>(reinterpret_cast<char *>(__data_end) - reinterpret_cast<char *>(__data_start)));
    memset(__bss_start, 0,
           static_cast<size_t>(reinterpret_cast<char *>(__bss_end) - reinterpret_cast<char *>(__bss_start)));
    for (void (**f)(void) = __init_array_start; f < __init_array_end; ++f) (*f)();
    qemu_board_start();
}
