// The Modbus line's CRC computed bit by bit, as the fuzzers' reference
// (polynomial 0xA001 reflected, initial 0xFFFF; a frame with its CRC gives 0).
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t modbus_crc_reference(const uint8_t *d, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= d[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}
