// The RS-485 temperature/humidity probe on uart5: a Modbus RTU slave
// (address 1) with two holding registers, 0 the temperature and 1 the
// humidity, both in hundredths and signed. A request is one burst from the
// firmware; the probe ignores bursts that are not a whole request to it with
// a good CRC (as a slave on the line does), answers function 0x03 within its
// two registers after its reply delay, and answers anything else with an
// exception (01 illegal function, 02 illegal data address). Faults for the
// tests: silent, a corrupted CRC, another slave's address, a frame cut short,
// an exception for every read.
#pragma once

#include <cstdint>
#include <vector>

#include "world.h"

namespace sim {

class ProbeModel : public LineModel {
public:
    enum class Fault { kNone, kCrc, kAddress, kShort, kException };
    static constexpr uint8_t kSlave = 1;

    std::string kind() const override { return "probe"; }
    void from_firmware(const uint8_t *data, size_t n) override;
    std::function<void()> prepare(const std::string &key, const cJSON *value, std::string *error) override;
    void describe(cJSON *out) const override;

    void set_registers(int16_t temperature, int16_t humidity) {
        regs_[0] = temperature;
        regs_[1] = humidity;
    }
    void set_answers(bool on) { answers_ = on; }
    void set_fault(Fault f) { fault_ = f; }
    uint64_t requests() const { return requests_; }  // whole requests to this slave

    // CRC-16 of the serial line, appended low byte first.
    static uint16_t crc16(const uint8_t *data, size_t n);
    static void append_crc(std::vector<uint8_t> &frame);

private:
    std::vector<uint8_t> reply_to(const uint8_t *req) const;

    int16_t regs_[2] = {2350, 5500};
    bool answers_ = true;
    Fault fault_ = Fault::kNone;
    uint32_t reply_delay_ms_ = 10;
    uint64_t requests_ = 0;
};

}  // namespace sim
