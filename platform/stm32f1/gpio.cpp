// Pins of ports A..E: the kernel's pin interface (number = port x 16 + pin)
// and the peripheral pin set-up of the board file. Modes go into CRL (pins
// 0-7) or CRH (8-15); levels are set and cleared through BSRR/BRR, so a
// write never touches another pin of the port.
#include <string.h>

#include "board_hal.h"
#include "f1_board.h"
#include "kernel_core.h"
#include "regs.h"

namespace f1 {
namespace {

constexpr int kPins = gpio::kPorts * 16;
rt_device g_pin_dev;

bool valid(rt_base_t pin) { return pin >= 0 && pin < kPins; }

// Four configuration bits of one pin, with the interrupts that share the
// port's register held off.
void configure(int pin, uint32_t bits) {
    GpioRegs *g = GPIO(pin / 16);
    int n = pin % 16;
    Reg &cr = n < 8 ? g->CRL : g->CRH;
    uint32_t shift = static_cast<uint32_t>(n % 8) * 4;
    kern::Lock lock;
    cr = (static_cast<uint32_t>(cr) & ~(0xfu << shift)) | (bits << shift);
}

void set_level(int pin, bool high) {
    GpioRegs *g = GPIO(pin / 16);
    uint32_t bit = 1u << (pin % 16);
    if (high) g->BSRR = bit;
    else g->BRR = bit;
}

}  // namespace

void pins_register() {
    RCC()->APB2ENR |= 0x1fu << 2;  // IOPA..IOPE
    memset(&g_pin_dev, 0, sizeof g_pin_dev);
    g_pin_dev.type = RT_Device_Class_Miscellaneous;
    rt_device_register(&g_pin_dev, "pin", RT_DEVICE_FLAG_RDWR);
}

void pin_function(int pin, int mode, bool fast) {
    if (!valid(pin)) return;
    RCC()->APB2ENR |= rcc::APB2_IOPA << (pin / 16);
    uint32_t speed = fast ? gpio::OUT_50MHZ : gpio::OUT_2MHZ;
    switch (mode) {
    case HAL_GPIO_INPUT: configure(pin, gpio::INPUT_FLOATING); break;
    case HAL_GPIO_ANALOG: configure(pin, gpio::INPUT_ANALOG); break;
    case HAL_GPIO_AF_PP: configure(pin, gpio::CNF_AF_PUSH_PULL | speed); break;
    default: break;
    }
}

}  // namespace f1

using namespace f1;

extern "C" {

void rt_pin_mode(rt_base_t pin, rt_base_t mode) {
    if (!valid(pin)) return;
    int p = static_cast<int>(pin);
    switch (mode) {
    case PIN_MODE_OUTPUT: configure(p, gpio::CNF_PUSH_PULL | gpio::OUT_2MHZ); break;
    case PIN_MODE_OUTPUT_OD: configure(p, gpio::CNF_OPEN_DRAIN | gpio::OUT_2MHZ); break;
    case PIN_MODE_INPUT: configure(p, gpio::INPUT_FLOATING); break;
    case PIN_MODE_INPUT_PULLUP:
        set_level(p, true);  // the output latch picks the pull
        configure(p, gpio::INPUT_PULL);
        break;
    case PIN_MODE_INPUT_PULLDOWN:
        set_level(p, false);
        configure(p, gpio::INPUT_PULL);
        break;
    default: break;
    }
}

void rt_pin_write(rt_base_t pin, rt_base_t value) {
    if (valid(pin)) set_level(static_cast<int>(pin), value != PIN_LOW);
}

// The level on the pin, for outputs too (an open-drain line reads low while
// another side holds it).
int rt_pin_read(rt_base_t pin) {
    if (!valid(pin)) return PIN_LOW;
    return (GPIO(static_cast<int>(pin) / 16)->IDR >> (pin % 16)) & 1 ? PIN_HIGH : PIN_LOW;
}

void hal_gpio_init(int pin, int mode) { pin_function(pin, mode, false); }

}  // extern "C"
