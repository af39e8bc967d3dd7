// The SHT30 temperature and humidity sensor on the board's I2C bus (SCL PB6,
// SDA PB7, address 0x44), modelled bit by bit: it watches both lines through
// a pin tap and answers as an I2C slave on the open-drain bus (the data line
// reads low when the master or the sensor pulls it). It takes the single-shot
// measurement at medium repeatability without clock stretching (0x24 0x0B),
// ready 4.5 ms later: until then, and after the result was read, it refuses
// its read header; the soft reset (0x30 0xA2), the heater (on 0x30 0x6D, off
// 0x30 0x66) and the status register (0xF3 0x2D: heater bit 13, reset seen
// bit 4). A result is six bytes: temperature word, CRC-8, humidity word,
// CRC-8; the status is its word and CRC-8. It lives across processor
// resets, like the rest of the world.
#pragma once

#include <cJSON.h>

#include <cstdint>
#include <functional>
#include <string>

#include "sim_board.h"

namespace sim {

class Sht30Model {
public:
    enum class Fault {
        kNone,
        kNack,      // refuses its read header: the measurement is never ready
        kBadCrc,    // the temperature word's CRC is wrong
        kBadCrcRh,  // the humidity word's CRC is wrong
        kHoldSda,   // holds the data line low for ever
        kStuckByte, // cut off in the middle of a byte it was sending: holds
                    // the data line low until four more clocks come
    };
    static constexpr uint8_t kAddress = 0x44;
    static constexpr simk::Micros kMeasureUs = 4500;

    Sht30Model() = default;
    ~Sht30Model();
    Sht30Model(const Sht30Model &) = delete;
    Sht30Model &operator=(const Sht30Model &) = delete;

    // Starts watching the bus (after simhw::reset_world, before power-on).
    void attach();
    void detach();
    bool attached() const { return attached_; }

    // One "sht30" key of the control channel's world request.
    std::function<void()> prepare(const std::string &key, const cJSON *value, std::string *error);
    void describe(cJSON *out) const;

    void set_present(bool present) { present_ = present; }
    void set_reading(double celsius, double rh) {
        temperature_c_ = celsius;
        humidity_rh_ = rh;
    }
    void set_fault(Fault f);
    bool present() const { return present_; }

    uint64_t measurements() const { return measurements_; }  // measurement commands taken
    uint64_t resets() const { return resets_; }              // soft resets taken
    uint64_t reads() const { return reads_; }                // results read out
    bool heater() const { return heater_; }

    // The sensor's encodings (the inverses of the data sheet's formulas).
    static uint16_t temperature_word(double celsius);
    static uint16_t humidity_word(double rh);
    static uint8_t crc8(const uint8_t *data, size_t n);

private:
    enum class Phase { kIdle, kReceive, kAckOut, kSend, kAckIn };
    void on_pin(int pin);
    int level(int pin) const;
    void hold_sda(bool low);
    void on_start();
    void on_stop();
    void on_rise(int sda);
    void on_fall();
    void byte_received();
    void present_bit();

    bool attached_ = false;
    simhw::ObserverId tap_ = 0;
    // parameters
    bool present_ = true;
    double temperature_c_ = 23.5, humidity_rh_ = 55.0;
    Fault fault_ = Fault::kNone;
    // bus
    int last_scl_ = 1, last_sda_ = 1;
    bool sda_low_ = false;
    int stuck_clocks_ = 0;
    // protocol
    Phase phase_ = Phase::kIdle;
    int bits_ = 0;
    uint8_t shift_ = 0;
    bool first_ = true, reading_ = false, master_ack_ = false;
    uint8_t cmd_[2] = {};
    int cmd_len_ = 0;
    uint8_t out_[6] = {};
    int out_pos_ = 0;
    // sensor
    bool result_ready_ = false;
    simk::Micros ready_at_ = 0;
    uint64_t measurements_ = 0, resets_ = 0, reads_ = 0;
    bool heater_ = false, reset_seen_ = true;
};

}  // namespace sim
