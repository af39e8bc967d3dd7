// The board's pins: mode, output latch and the level the world drives, per
// pin numbered port x 16 + pin; every change kept with its virtual time. The
// firmware's pin driver (rt_pin_*) works on them directly.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "rt_device.h"
#include "sim_devices.h"

using simk::Micros;

namespace simhw {

namespace {
PinState g_pins[kPins];
PinHistory g_pin_history;
size_t g_pin_cap = 1u << 20;
uint64_t g_quiet_changes = 0;
uint64_t g_pin_changes = 0;
rt_device g_pin_dev;

void record_pin(int pin, int level, bool output) {
    Micros t = simk::now_us();
    ++g_pin_changes;
    g_pin_history.push_back({t, static_cast<uint16_t>(pin), static_cast<uint8_t>(level), static_cast<uint8_t>(output)},
                            g_pin_cap);
    observers().pin.notify_key(static_cast<size_t>(pin), pin, level, output, t);
}
bool valid_pin(rt_base_t pin) { return pin >= 0 && pin < kPins; }
}  // namespace

PinState pin_state(int pin) { return valid_pin(pin) ? g_pins[pin] : PinState{0xff, 0, 0, 0}; }

int pin_level(int pin) {
    if (!valid_pin(pin)) return 0;
    const PinState &p = g_pins[pin];
    int world = p.driven ? p.in : (p.mode == PIN_MODE_INPUT_PULLUP || p.mode == PIN_MODE_OUTPUT_OD ? 1 : 0);
    switch (p.mode) {
    case PIN_MODE_OUTPUT: return p.out;
    case PIN_MODE_OUTPUT_OD: return p.out & world;  // wired AND with the bus
    default: return world;
    }
}

void pin_drive(int pin, int level) {
    if (!valid_pin(pin)) return;
    PinState &p = g_pins[pin];
    int before = pin_level(pin);
    p.in = level ? 1 : 0;
    p.driven = 1;
    if (pin_level(pin) != before || p.mode == 0xff || p.mode != PIN_MODE_OUTPUT) record_pin(pin, p.in, false);
}

std::string pin_name(int pin) {
    char b[8];
    snprintf(b, sizeof b, "P%c%d", 'A' + pin / 16, pin % 16);
    return b;
}

int pin_from_name(const std::string &name) {
    if (name.size() < 3 || name.size() > 4 || (name[0] != 'P' && name[0] != 'p')) return -1;
    char port = static_cast<char>(toupper(static_cast<unsigned char>(name[1])));
    if (port < 'A' || port >= 'A' + kPins / 16) return -1;
    int n = 0;
    for (size_t k = 2; k < name.size(); ++k) {
        if (!isdigit(static_cast<unsigned char>(name[k]))) return -1;
        n = n * 10 + (name[k] - '0');
    }
    if (n > 15) return -1;
    return (port - 'A') * 16 + n;
}

void set_pin_function(int pin, int mode) {
    if (valid_pin(pin)) g_pins[pin].mode = static_cast<uint8_t>(mode);
    ++g_quiet_changes;
}

uint64_t quiet_changes() { return g_quiet_changes; }
uint64_t pin_changes() { return g_pin_changes; }
void note_quiet_change() { ++g_quiet_changes; }
void PinHistory::push_back(const PinChange &c, size_t cap) {
    if (cap == 0) return;
    size_t n = ring_.size();
    if (size_ == cap && cap == n) {
        // Full at the cap (the common case of a long run): the newest takes
        // the oldest's place.
        ring_[first_] = c;
        if (++first_ == n) first_ = 0;
        return;
    }
    if (size_ < n && size_ < cap) {
        size_t at = first_ + size_++;
        ring_[at < n ? at : at - n] = c;
        return;
    }
    if (size_ < cap) {
        // Grow: lay the ring out from its start in storage twice as large.
        std::vector<PinChange> grown;
        grown.reserve(std::min(cap, std::max<size_t>(1024, ring_.size() * 2)));
        for (const PinChange &old : *this) grown.push_back(old);
        grown.resize(grown.capacity());
        ring_.swap(grown);
        first_ = 0;
        ring_[size_++] = c;
        return;
    }
    // At the cap: the oldest go.
    while (size_ >= cap) {
        first_ = (first_ + 1) % ring_.size();
        --size_;
    }
    ring_[(first_ + size_++) % ring_.size()] = c;
}

const PinHistory &pin_history() { return g_pin_history; }
void set_pin_history_cap(size_t cap) { g_pin_cap = cap; }
size_t pin_history_cap() { return g_pin_cap; }

void register_pin_device() {
    memset(&g_pin_dev, 0, sizeof g_pin_dev);
    g_pin_dev.type = RT_Device_Class_Miscellaneous;
    rt_device_register(&g_pin_dev, "pin", RT_DEVICE_FLAG_RDWR);
}

namespace {
// Every pin unconfigured with its latch low; the levels the world drives stay.
void pins_processor_reset() {
    ++g_quiet_changes;
    for (auto &p : g_pins) {
        p.mode = 0xff;
        p.out = 0;
    }
}
void pins_new_world() {
    ++g_quiet_changes;
    for (auto &p : g_pins) p = PinState{0xff, 0, 0, 0};
    g_pin_history.clear();
}
}  // namespace

const DeviceModel kPinsModel = {"pins", pins_processor_reset, nullptr, pins_new_world};

}  // namespace simhw

extern "C" {

void rt_pin_mode(rt_base_t pin, rt_base_t mode) {
    if (!simhw::valid_pin(pin)) return;
    if (simhw::g_pins[pin].mode != mode) ++simhw::g_quiet_changes;
    simhw::g_pins[pin].mode = static_cast<uint8_t>(mode);
}

void rt_pin_write(rt_base_t pin, rt_base_t value) {
    simk::note_progress();
    if (!simhw::valid_pin(pin)) return;
    simhw::PinState &p = simhw::g_pins[pin];
    uint8_t v = value ? 1 : 0;
    if (p.out == v) return;
    p.out = v;
    if (p.mode == PIN_MODE_OUTPUT || p.mode == PIN_MODE_OUTPUT_OD) simhw::record_pin(static_cast<int>(pin), v, true);
}

int rt_pin_read(rt_base_t pin) {
    simk::note_progress();
    return simhw::pin_level(static_cast<int>(pin));
}

}  // extern "C"
