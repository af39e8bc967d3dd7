/*
 * Simulates a Modbus RTU slave that serves two holding registers, temperature and humidity, on a
 * board serial line. A valid request is counted, answered from the current registers and fault
 * setting, and sent back as a timeline event after the configured delay. The control channel
 * changes that state through closures that validate first and apply when run, and it reads the
 * state back as JSON.
 */
#include "probe_model.h"

#include <cmath>

#include "named.h"
#include "text.h"

namespace sim {
namespace {

constexpr uint8_t kReadHolding = 0x03;
constexpr uint32_t kMaxDelayMs = 60000;

constexpr Named<ProbeModel::Fault> kFaults[] = {
    {ProbeModel::Fault::kNone, "none"},           {ProbeModel::Fault::kCrc, "crc"},
    {ProbeModel::Fault::kAddress, "address"},     {ProbeModel::Fault::kShort, "short"},
    {ProbeModel::Fault::kException, "exception"},
};

}  // namespace

// Bitwise CRC-16 with the reflected polynomial 0xA001 and start value 0xFFFF. Running it over a
// frame that already ends in its own CRC, low byte first, gives 0, which is how requests are
// checked.
uint16_t ProbeModel::crc16(const uint8_t *data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

void ProbeModel::append_crc(std::vector<uint8_t> &frame) {
    uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// Reads req[1] to req[5] unchecked, so the caller must have verified the 8-byte length.
std::vector<uint8_t> ProbeModel::reply_to(const uint8_t *req) const {
    uint8_t fn = req[1];
    unsigned start = (req[2] << 8) | req[3], count = (req[4] << 8) | req[5];
    std::vector<uint8_t> r = {kSlave, fn};
    if (fn != kReadHolding) {
        r = {kSlave, static_cast<uint8_t>(fn | 0x80), 0x01};
    } else if (count == 0 || start + count > 2 || fault_ == Fault::kException) {
        r = {kSlave, static_cast<uint8_t>(fn | 0x80), 0x02};
    } else {
        r.push_back(static_cast<uint8_t>(2 * count));
        for (unsigned i = start; i < start + count; ++i) {
            // Registers go high byte first; -550 is sent as FD DA.
            r.push_back(static_cast<uint8_t>(static_cast<uint16_t>(regs_[i]) >> 8));
            r.push_back(static_cast<uint8_t>(regs_[i]));
        }
    }
    // Changed before the CRC is appended, so the frame stays valid and only the address is wrong.
    if (fault_ == Fault::kAddress) r[0] = kSlave + 1;
    append_crc(r);
    if (fault_ == Fault::kCrc) r.back() ^= 0xFF;
    // A two-register reply shrinks from 9 bytes to 6, losing its CRC and last data byte.
    if (fault_ == Fault::kShort) r.resize(r.size() - 3);
    return r;
}

void ProbeModel::from_firmware(const uint8_t *data, size_t n) {
    // The length test must come first, as it guards the read of data[0].
    if (n != 8 || data[0] != kSlave || crc16(data, n) != 0) return;
    // Counted even when the probe is set not to answer.
    ++requests_;
    if (!answers_) return;
    std::vector<uint8_t> reply = reply_to(data);
    // The event holds copies, so later changes to registers or fault don't alter a reply already
    // scheduled.
    int line = line_;
    // World events outlive processor resets: the probe answers regardless.
    simk::schedule_at(
        simk::now_us() + static_cast<simk::Micros>(reply_delay_ms_) * 1000,
        [line, reply] { simhw::line_send(line, reply.data(), reply.size()); }, true);
}

std::function<void()> ProbeModel::prepare(const std::string &key, const cJSON *value, std::string *error) {
    std::string where = line_name(line_) + "." + shown(key);
    if (key == "temperature" || key == "humidity") {
        double v = cJSON_IsNumber(value) ? value->valuedouble : NAN;
        // NAN fails both comparisons, so the negated range test also rejects non-numbers.
        if (!(v >= -32768 && v <= 32767) || v != std::floor(v)) {
            *error = where + " must be a whole number of hundredths from -32768 to 32767";
            return {};
        }
        int index = key == "temperature" ? 0 : 1;
        auto reg = static_cast<int16_t>(v);
        return [this, index, reg] { regs_[index] = reg; };
    }
    if (key == "answers") {
        if (!cJSON_IsBool(value)) {
            *error = where + " must be true or false";
            return {};
        }
        bool on = cJSON_IsTrue(value);
        return [this, on] { answers_ = on; };
    }
    if (key == "reply_delay_ms") {
        double v = cJSON_IsNumber(value) ? value->valuedouble : -1;
        if (!(v >= 0 && v <= kMaxDelayMs) || v != std::floor(v)) {
            *error = where + " must be a whole number of milliseconds from 0 to 60000";
            return {};
        }
        auto ms = static_cast<uint32_t>(v);
        return [this, ms] { reply_delay_ms_ = ms; };
    }
    if (key == "fault") {
        Fault fault;
        if (!cJSON_IsString(value) || !value_of(kFaults, value->valuestring, &fault)) {
            *error = where + " must be " + names_of(kFaults);
            return {};
        }
        return [this, fault] { fault_ = fault; };
    }
    if (key == "requests") return [] {};  // shown by describe(), not settable
    return LineModel::prepare(key, value, error);
}

void ProbeModel::describe(cJSON *out) const {
    cJSON_AddNumberToObject(out, "temperature", regs_[0]);
    cJSON_AddNumberToObject(out, "humidity", regs_[1]);
    cJSON_AddBoolToObject(out, "answers", answers_);
    cJSON_AddNumberToObject(out, "reply_delay_ms", reply_delay_ms_);
    cJSON_AddStringToObject(out, "fault", name_of(kFaults, fault_));
    cJSON_AddNumberToObject(out, "requests", static_cast<double>(requests_));
}

}  // namespace sim
