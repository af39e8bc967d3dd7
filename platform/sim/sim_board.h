// The simulated board as the world sees it: serial lines, pins, PWM, ADC,
// watchdog and the board registers, plus power-on and reset. Line, input
// and converter state belong to the world and survive processor resets;
// everything the firmware configures starts afresh at every boot.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "observer_list.h"
#include "rt_device.h"
#include "sim_kernel.h"

namespace simhw {

using simk::Micros;

// ---- observers ----
// Each add_*_monitor below puts an observer on the board's list of that kind
// and returns its handle; remove_observer takes a handle of any kind (a stale
// or unknown one is ignored). A new world (reset_world) starts with no
// observers.
void remove_observer(ObserverId id);

constexpr int kLines = 5;  // "uart1".."uart5"
constexpr int kPins = 7 * 16;

// ---- serial lines ----
// Called with what the firmware sent, at the instant its last byte is out.
using PeerFn = std::function<void(const uint8_t *data, size_t n)>;
// Traffic tap: from_firmware, bytes, first and last instant on the line.
using LineMonitor =
    std::function<void(int line, bool from_firmware, const uint8_t *data, size_t n, Micros t0, Micros t1)>;

void line_set_peer(int line, PeerFn peer);
// The peer sends bytes: they follow at the line rate after whatever is still
// arriving; the driver reports them as the UART would (idle line, DMA half and
// full buffer for DMA reception; every byte for interrupt reception, and the
// idle line). With own_burst they are one message of the peer's: the line
// stays idle for two characters after what is still arriving, so they never
// run together with it.
void line_send(int line, const uint8_t *data, size_t n, bool own_burst = false);
void line_send(int line, const std::string &text, bool own_burst = false);
uint32_t line_baud(int line);
bool line_open(int line);
// Fault hooks: called for each byte; return false to drop it (the byte may be
// changed in place).
void line_set_rx_fault(int line, std::function<bool(uint8_t &)> fault);
void line_set_tx_fault(int line, std::function<bool(uint8_t &)> fault);
ObserverId add_line_monitor(LineMonitor monitor);
// Bytes dropped because the driver buffer overflowed.
uint64_t line_overruns(int line);

// ---- pins ----
struct PinState {
    uint8_t mode;     // PIN_MODE_*, 0xff before the firmware configures it
    uint8_t out;      // output latch
    uint8_t in;       // level the world drives
    uint8_t driven;   // the world has set an input level
};
struct PinChange {
    Micros t;
    uint16_t pin;
    uint8_t level;
    uint8_t output;  // 1: firmware output, 0: world input
};
PinState pin_state(int pin);
int pin_level(int pin);  // what rt_pin_read returns
void pin_drive(int pin, int level);
std::string pin_name(int pin);  // "PB3"
int pin_from_name(const std::string &name);  // -1 when not a pin name
using PinMonitor = std::function<void(int pin, int level, bool output, Micros t)>;
ObserverId add_pin_monitor(PinMonitor monitor);
// Only the changes of these pins (a model that follows a few pins is not
// called at every change of the others, the status LED's above all).
using PinSet = std::bitset<kPins>;
ObserverId add_pin_monitor(PinMonitor monitor, const PinSet &pins);
// Counts the board's changes that the pin history does not list: a pin's
// mode, a boot's reset of the pins and of the PWM channels, a PWM change.
// While it stays, the pins' levels moved only as the history lists.
uint64_t quiet_changes();
// Every pin change reported so far (the newest of them are in pin_history()).
uint64_t pin_changes();
// The newest changes, oldest first, in storage that is kept from run to run:
// recording a change allocates only while the history grows past what it has
// held before (host allocations run on the firmware thread's stack, whose
// figures must repeat from run to run).
class PinHistory {
public:
    class const_iterator {
    public:
        const_iterator(const PinHistory *h, size_t i) : h_(h), i_(i) {}
        const PinChange &operator*() const { return (*h_)[i_]; }
        const PinChange *operator->() const { return &(*h_)[i_]; }
        const_iterator &operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator &o) const { return i_ == o.i_; }
        bool operator!=(const const_iterator &o) const { return i_ != o.i_; }

    private:
        const PinHistory *h_;
        size_t i_;
    };
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const PinChange &operator[](size_t i) const { return ring_[(first_ + i) % ring_.size()]; }
    const PinChange &back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }
    void push_back(const PinChange &c, size_t cap);
    void clear() { first_ = size_ = 0; }

private:
    std::vector<PinChange> ring_;
    size_t first_ = 0, size_ = 0;
};
// Changes recorded since power-on (the oldest dropped beyond the cap).
const PinHistory &pin_history();
void set_pin_history_cap(size_t cap);

// ---- PWM ----
struct PwmChannel {
    uint32_t period_ns;
    uint32_t pulse_ns;
    bool enabled;
};
PwmChannel pwm_state(int timer, int channel);  // timer 3 or 8, channel 1..4
using PwmMonitor = std::function<void(int timer, int channel, const PwmChannel &state, Micros t)>;
ObserverId add_pwm_monitor(PwmMonitor monitor);

// ---- ADC ----
void adc_set(int channel, uint32_t count);
uint32_t adc_get(int channel);
// A live source overrides the fixed values: return true with the count.
void adc_set_source(std::function<bool(int channel, uint32_t *count)> source);
uint32_t adc_calibrations();
struct AdcConversion {
    Micros t;
    uint8_t channel;
    uint16_t count;
};
// Conversions since power-on (the oldest dropped beyond the pin history cap).
const std::deque<AdcConversion> &adc_history();
using AdcMonitor = std::function<void(int channel, uint32_t count, Micros t)>;
ObserverId add_adc_monitor(AdcMonitor monitor);

// ---- watchdog ----
struct WdtState {
    bool started;
    uint32_t reload;  // reload register
    uint32_t timeout_s;
    Micros deadline;
    uint64_t feeds;
};
WdtState wdt_state();

// ---- SPI NOR flash on "spi10" ----
// The chip's memory: programming clears bits only, erase works on 4 KiB
// sectors. The simulator backs it with the flash image file.
class FlashMemory {
public:
    virtual ~FlashMemory() = default;
    virtual uint32_t size() const = 0;
    virtual bool read(uint32_t addr, void *out, size_t n) const = 0;
    virtual bool program(uint32_t addr, const void *data, size_t n) = 0;
    virtual bool erase_sector(uint32_t addr) = 0;
};
// The chip answers on "spi10" with this memory (nullptr: no chip fitted).
void attach_spi_flash(FlashMemory *memory);
struct SpiFlashStats {
    uint64_t programs, erases, read_bytes;
};
SpiFlashStats spi_flash_stats();
// The chip lost its supply: an operation in progress stops, the latch clears.
void spi_flash_power_lost();

// ---- internal flash ----
// The microcontroller's flash from 0x08000000 (512 KiB), kept across resets.
std::vector<uint8_t> &internal_flash();

// ---- board registers ----
struct BoardRegs {
    uint32_t vtor;
    uint32_t vtor_at_unmask;  // vector table offset when interrupts were first unmasked
    bool swj_nojtag;
    uint32_t sysclk_hz, hclk_hz, pclk1_hz, pclk2_hz;
    uint32_t tim_prescaler[9];
    uint32_t tim_period[9];
};
const BoardRegs &board_regs();

// ---- the machine ----
struct MachineConfig {
    size_t heap_bytes = 88 * 1024;  // RAM left for the kernel heap after static data
    // false: the "main" thread brings the components up but does not run the
    // application, so a test can run single routines on a quiet board.
    bool run_application = true;
};
void set_machine_config(const MachineConfig &config);
// Boots the firmware with fresh static state (the first call takes the pristine
// image of the firmware's data).
void power_on();
// Runs virtual time; a processor reset reboots on the spot and runs on.
simk::RunResult run_until(Micros limit);
int boot_count();
// The "main" thread has brought every component up (the application may run).
bool components_ready();
// Called after each processor reset, before the next boot, with the reason.
using ResetObserver = std::function<void(const std::string &reason)>;
ObserverId add_reset_observer(ResetObserver observer);
// Ends the current boot (threads abandoned) without booting again.
void power_off();
// Powers off and returns the whole world to its initial state: time 0, no
// pending events, lines idle without peers, inputs undriven, converter at 0,
// histories empty, no observers. For test isolation.
void reset_world();

}  // namespace simhw
