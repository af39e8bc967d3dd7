/*
 * Plays the sensor's side of a two-wire bus bit by bit, driven by the controller's own pin
 * changes. A pin monitor hands each output on clock or data to on_pin(), which turns level changes
 * into starts, stops and clock edges; these move phase_ through receiving, acknowledging and
 * sending. A command takes effect at the stop that ends its write, leaving its answer in out_ for
 * a later read to fetch once. World keys change readings and faults through prepare(), and
 * describe() reports them.
 */
#include "sht30_model.h"

#include <algorithm>
#include <cmath>

#include "board_pins.h"
#include "named.h"
#include "rt_device.h"
#include "text.h"

namespace sim {
namespace {

constexpr int kScl = board_pins::kSensorClock;
constexpr int kSda = board_pins::kSensorData;
// Commands go high byte first: on_stop() joins 0x24 and 0x0B to 0x240B. Any other command is
// acknowledged but changes nothing.
constexpr uint16_t kMeasure = 0x240B;
constexpr uint16_t kSoftReset = 0x30A2;
constexpr uint16_t kReadStatus = 0xF32D;
constexpr uint16_t kHeaterOn = 0x306D;
constexpr uint16_t kHeaterOff = 0x3066;

constexpr Named<Sht30Model::Fault> kFaults[] = {
    {Sht30Model::Fault::kNone, "none"},         {Sht30Model::Fault::kNack, "nack"},
    {Sht30Model::Fault::kBadCrc, "bad_crc"},    {Sht30Model::Fault::kBadCrcRh, "bad_crc_rh"},
    {Sht30Model::Fault::kHoldSda, "hold_sda"},  {Sht30Model::Fault::kStuckByte, "stuck_byte"},
};
// Falling clock edges that end kStuckByte: three leave the line low, the fourth frees it and
// clears the fault.
constexpr int kStuckClocks = 4;

}  // namespace

// The monitor's callback holds this object, so it must be removed before the object goes.
Sht30Model::~Sht30Model() { detach(); }

void Sht30Model::attach() {
    if (attached_) return;
    attached_ = true;
    last_scl_ = level(kScl);
    last_sda_ = level(kSda);
    // A transfer already running is ignored until its next start.
    phase_ = Phase::kIdle;
    simhw::PinSet bus;
    bus.set(kScl).set(kSda);
    tap_ = simhw::add_pin_monitor(
        [this](int pin, int, bool output, simk::Micros) {
            if (output && (pin == kScl || pin == kSda)) on_pin(pin);
        },
        bus);
    if (fault_ == Fault::kHoldSda || fault_ == Fault::kStuckByte) hold_sda(true);
}

void Sht30Model::detach() {
    if (!attached_) return;
    attached_ = false;
    simhw::remove_observer(tap_);
    hold_sda(false);
}

// Before attach() only the fault is recorded; attach() then applies the pull. On an attached
// sensor, a fault that does not hold the line leaves a low belonging to a running transfer in
// place, so the bit on the bus is not altered.
void Sht30Model::set_fault(Fault f) {
    fault_ = f;
    stuck_clocks_ = 0;
    if (f == Fault::kStuckByte) phase_ = Phase::kIdle;
    bool holding = f == Fault::kHoldSda || f == Fault::kStuckByte;
    if (attached_) hold_sda(holding || (phase_ != Phase::kIdle && sda_low_));
}

// 25 degrees gives 70 / 175 * 65535 = 26214, sent as 0x66 0x66. Clamping before the cast keeps
// out-of-range values from wrapping.
uint16_t Sht30Model::temperature_word(double celsius) {
    double w = std::round((celsius + 45.0) / 175.0 * 65535.0);
    return static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
}

uint16_t Sht30Model::humidity_word(double rh) {
    double w = std::round(rh / 100.0 * 65535.0);
    return static_cast<uint16_t>(std::clamp(w, 0.0, 65535.0));
}

// Works from the top bit down, starting at 0xFF: the bytes 0xBE 0xEF give 0x92.
uint8_t Sht30Model::crc8(const uint8_t *data, size_t n) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x31 : crc << 1);
    }
    return crc;
}

// The bus level: what the master's open-drain latch lets through, low when
// the sensor pulls the data line.
int Sht30Model::level(int pin) const {
    simhw::PinState p = simhw::pin_state(pin);
    // A pin in any other mode does not drive the bus, so it counts as released, high.
    int master = (p.mode == PIN_MODE_OUTPUT_OD || p.mode == PIN_MODE_OUTPUT) ? p.out : 1;
    if (pin == kSda && sda_low_) return 0;
    return master;
}

void Sht30Model::hold_sda(bool low) {
    if (low == sda_low_) return;
    sda_low_ = low;
    simhw::pin_drive(kSda, low ? 0 : 1);
    // Records the sensor's own change as already seen; otherwise the next data event could take it
    // for a start or stop by the master.
    last_sda_ = level(kSda);
}

void Sht30Model::on_pin(int pin) {
    int scl = level(kScl), sda = level(kSda);
    // The counter stands last so that it moves on real falling clock edges alone.
    if (fault_ == Fault::kStuckByte && pin == kScl && scl != last_scl_ && !scl && ++stuck_clocks_ >= kStuckClocks) {
        // The rest of the byte is ones: the line is free, the sensor waits
        // for a start.
        fault_ = Fault::kNone;
        hold_sda(false);
        last_scl_ = scl;
        return;
    }
    // Levels are still followed here, so that normal operation resumes without seeing a stale
    // edge.
    if (fault_ == Fault::kHoldSda || fault_ == Fault::kStuckByte || !present_) {
        last_scl_ = scl;
        last_sda_ = sda;
        return;
    }
    if (pin == kSda && sda != last_sda_) {
        last_sda_ = sda;
        // Data may change freely while the clock is low; with the clock high, a fall is a start
        // and a rise a stop.
        if (scl) sda ? on_stop() : on_start();
    } else if (pin == kScl && scl != last_scl_) {
        last_scl_ = scl;
        scl ? on_rise(sda) : on_fall();
    }
}

// Also serves a repeated start, which discards a command not yet ended by a stop.
void Sht30Model::on_start() {
    hold_sda(false);
    phase_ = Phase::kReceive;
    bits_ = 0;
    shift_ = 0;
    first_ = true;
    cmd_len_ = 0;
}

void Sht30Model::on_stop() {
    hold_sda(false);
    bool write = phase_ != Phase::kIdle || !first_;
    phase_ = Phase::kIdle;
    // Reads, bare addresses and one-byte writes run no command. Bytes after the second are
    // acknowledged but not stored, so the first two still count.
    if (!write || reading_ || cmd_len_ != 2) return;
    uint16_t cmd = static_cast<uint16_t>((cmd_[0] << 8) | cmd_[1]);
    if (cmd == kMeasure) {
        ++measurements_;
        uint16_t t = temperature_word(temperature_c_), h = humidity_word(humidity_rh_);
        out_[0] = static_cast<uint8_t>(t >> 8);
        out_[1] = static_cast<uint8_t>(t);
        out_[2] = crc8(out_, 2);
        out_[3] = static_cast<uint8_t>(h >> 8);
        out_[4] = static_cast<uint8_t>(h);
        out_[5] = crc8(out_ + 3, 2);
        // Flipping bits after the checksum is computed guarantees a mismatch. The fault counts at
        // the moment of measuring, not of reading.
        if (fault_ == Fault::kBadCrc) out_[2] ^= 0x5A;
        if (fault_ == Fault::kBadCrcRh) out_[5] ^= 0x5A;
        result_ready_ = true;
        // Until this time a read's address gets no acknowledge.
        ready_at_ = simk::now_us() + kMeasureUs;
    } else if (cmd == kSoftReset) {
        ++resets_;
        result_ready_ = false;
        heater_ = false;
        reset_seen_ = true;
    } else if (cmd == kHeaterOn || cmd == kHeaterOff) {
        heater_ = cmd == kHeaterOn;
    } else if (cmd == kReadStatus) {
        // With the heater on after a soft reset this is 0x2000 | 0x0010 = 0x2010.
        uint16_t status = static_cast<uint16_t>((heater_ ? 1u << 13 : 0u) | (reset_seen_ ? 1u << 4 : 0u));
        out_[0] = static_cast<uint8_t>(status >> 8);
        out_[1] = static_cast<uint8_t>(status);
        out_[2] = crc8(out_, 2);
        result_ready_ = true;
        ready_at_ = simk::now_us();
    }
}

void Sht30Model::on_rise(int sda) {
    if (phase_ == Phase::kReceive && bits_ < 8) {
        shift_ = static_cast<uint8_t>((shift_ << 1) | (sda ? 1 : 0));
        ++bits_;
    } else if (phase_ == Phase::kAckIn) {
        master_ack_ = sda == 0;
    }
}

// Highest bit first: a 0 pulls the line, a 1 releases it. Past the sixth byte the master reads
// 0xFF.
void Sht30Model::present_bit() {
    uint8_t b = out_pos_ < 6 ? out_[out_pos_] : 0xFF;
    hold_sda(((b >> (7 - bits_)) & 1) == 0);
    ++bits_;
}

void Sht30Model::byte_received() {
    if (first_) {
        first_ = false;
        // The address byte carries the direction in its lowest bit: 0x89 is address 0x44, reading.
        reading_ = (shift_ & 1) != 0;
        bool mine = (shift_ >> 1) == kAddress;
        // kNack refuses reads only; commands are still acknowledged.
        bool ready = result_ready_ && simk::now_us() >= ready_at_ && fault_ != Fault::kNack;
        if (!mine || (reading_ && !ready)) {
            phase_ = Phase::kIdle;  // no acknowledge: the master ends
            return;
        }
        if (reading_) {
            // The result is spent once the address is accepted, even if the master stops early.
            result_ready_ = false;
            ++reads_;
            out_pos_ = 0;
        }
    } else if (cmd_len_ < 2) {
        cmd_[cmd_len_++] = shift_;
    }
    hold_sda(true);  // acknowledge
    phase_ = Phase::kAckOut;
}

// Bits and acknowledges change after a falling edge, while the clock is low, so they cannot look
// like a start or stop.
void Sht30Model::on_fall() {
    switch (phase_) {
        case Phase::kReceive:
            // The fall right after a start arrives with no bits and is passed over.
            if (bits_ == 8) byte_received();
            break;
        case Phase::kAckOut:
            hold_sda(false);
            bits_ = 0;
            shift_ = 0;
            if (reading_) {
                phase_ = Phase::kSend;
                // The first bit must be out before the next rising edge, where the master samples
                // it.
                present_bit();
            } else {
                phase_ = Phase::kReceive;
            }
            break;
        case Phase::kSend:
            if (bits_ < 8) {
                present_bit();
            } else {
                // Frees the line for the master's acknowledge, which on_rise() samples.
                hold_sda(false);
                phase_ = Phase::kAckIn;
            }
            break;
        case Phase::kAckIn:
            if (master_ack_) {
                ++out_pos_;
                bits_ = 0;
                phase_ = Phase::kSend;
                present_bit();
            } else {
                phase_ = Phase::kIdle;
            }
            break;
        case Phase::kIdle:
            break;
    }
}

// Checks the value now and returns the change to apply later; an empty function means *error is
// set.
std::function<void()> Sht30Model::prepare(const std::string &key, const cJSON *value, std::string *error) {
    std::string where = "sht30." + shown(key);
    if (key == "present") {
        if (!cJSON_IsBool(value)) {
            *error = where + " must be true or false";
            return {};
        }
        bool on = cJSON_IsTrue(value);
        return [this, on] { present_ = on; };
    }
    if (key == "temperature_c" || key == "humidity_rh") {
        bool t = key == "temperature_c";
        double lo = t ? -45 : 0, hi = t ? 130 : 100;
        // A value that is no number becomes NAN and fails the range check below.
        double v = cJSON_IsNumber(value) ? value->valuedouble : NAN;
        if (!std::isfinite(v) || v < lo || v > hi) {
            *error = where + (t ? " must be a number from -45 to 130" : " must be a number from 0 to 100");
            return {};
        }
        // A result already measured keeps its old readings.
        return [this, t, v] { (t ? temperature_c_ : humidity_rh_) = v; };
    }
    if (key == "fault") {
        Fault fault;
        if (!cJSON_IsString(value) || !value_of(kFaults, value->valuestring, &fault)) {
            *error = where + " must be " + names_of(kFaults);
            return {};
        }
        return [this, fault] { set_fault(fault); };
    }
    if (key == "state") return [] {};  // shown by describe(), not settable
    *error = "unknown key '" + where + "'";
    return {};
}

// Each top-level key written here is one that prepare() accepts.
void Sht30Model::describe(cJSON *out) const {
    cJSON_AddBoolToObject(out, "present", present_);
    cJSON_AddNumberToObject(out, "temperature_c", temperature_c_);
    cJSON_AddNumberToObject(out, "humidity_rh", humidity_rh_);
    cJSON_AddStringToObject(out, "fault", name_of(kFaults, fault_));
    cJSON *state = cJSON_AddObjectToObject(out, "state");
    cJSON_AddNumberToObject(state, "measurements", static_cast<double>(measurements_));
    cJSON_AddNumberToObject(state, "reads", static_cast<double>(reads_));
    cJSON_AddNumberToObject(state, "resets", static_cast<double>(resets_));
    cJSON_AddBoolToObject(state, "heater", heater_);
}

}  // namespace sim
