// Register-level models of the STM32F1 peripherals the board's drivers use,
// for the drivers compiled for the host. The register blocks lie in
// ordinary memory; every access the drivers make goes through the models,
// which act as the peripheral does: the clock tree's ready flags and switch,
// a USART shifting out what DR receives and raising RXNE and IDLE, a DMA
// channel counting CNDTR down with its half and full flags, an ADC
// converting on SWSTART, timers taking their values at the update event, an
// independent watchdog counting down in virtual time and resetting on
// expiry. What the models saw go wrong (a driver step the part would not
// take) is collected in faults().
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace f1model {

// Brings every model back to the part's reset state.
void reset();

// Register contents as the part holds them, without side effects.
uint32_t peek(uint32_t bus_address);
void poke(uint32_t bus_address, uint32_t value);

// Steps the part would refuse or that would misbehave on it.
const std::vector<std::string> &faults();

// ---- clock tree ----
// The core clock and the flash wait states at the moment the system clock
// last switched, as the part ran them.
struct ClockSwitch {
    uint32_t sysclk_hz;
    uint32_t latency;
};
const std::vector<ClockSwitch> &clock_switches();

// ---- serial lines ----
// What the transmitter of a port (1..5) shifted out, and the baud rate it
// ran at (bus clock / BRR) for each byte.
struct LineByte {
    uint8_t byte;
    uint32_t baud;
};
const std::vector<LineByte> &sent(int port);
// Bytes arriving on a port's receive pin, one frame after another, then the
// line idle for a frame (the idle-line flag). between(i) runs after byte i
// (a reader in between).
void receive(int port, const std::vector<uint8_t> &bytes, const std::function<void(size_t)> &between = nullptr);

// ---- converter ----
// The voltage (as its 12-bit count) on a channel's input; conversions since reset.
void set_input(int channel, uint32_t count);
int conversions();
int calibrations();

// ---- timers ----
// The values a timer (3 or 8) counts with since its last update event.
struct TimerState {
    uint32_t psc, arr, ccr[4];
    bool running;
    uint32_t ccer;
};
TimerState timer(int n);

// ---- watchdog ----
// Moves virtual time on for the watchdog's counter; the processor reset it
// caused, if any, at its virtual time (microseconds since reset()).
void advance_us(uint64_t us);
uint64_t now_us();
bool watchdog_reset(uint64_t *at_us);
uint32_t watchdog_reload();

// Interrupts the drivers enabled.
bool irq_enabled(int irq);

}  // namespace f1model
