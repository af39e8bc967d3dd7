// YMODEM frames: CRC, block check, header block.
#include "ymodem_frame.h"

#include <string.h>

namespace {

// CRC-16 table for polynomial 0x1021, built at compile time.
struct CrcTable {
    rt_uint16_t v[256];
    constexpr CrcTable() : v() {
        for (unsigned i = 0; i < 256; ++i) {
            rt_uint16_t c = static_cast<rt_uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) c = static_cast<rt_uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
            v[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

// The announced size: decimal digits up to a space or the end of the field.
// Saturates instead of overflowing; false when there are no digits or the
// field holds anything else.
bool parse_size(const rt_uint8_t *p, const rt_uint8_t *end, rt_uint32_t *size) {
    uint64_t v = 0;
    const rt_uint8_t *start = p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
    }
    if (p == start || (p < end && *p != ' ' && *p != '\0')) return false;
    *size = static_cast<rt_uint32_t>(v);
    return true;
}

}  // namespace

extern "C" rt_uint16_t rym_crc16(const rt_uint8_t *data, rt_size_t len) {
    rt_uint16_t crc = 0;
    for (rt_size_t i = 0; i < len; ++i)
        crc = static_cast<rt_uint16_t>((crc << 8) ^ kCrc.v[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

extern "C" rt_size_t rym_block_len(int start) {
    return start == RYM_CODE_SOH ? 128 : start == RYM_CODE_STX ? RYM_BLOCK_MAX : 0;
}

extern "C" int rym_check_block(const rt_uint8_t *b, rt_size_t len) {
    if (static_cast<rt_uint8_t>(b[0] + b[1]) != 0xFF) return -RYM_ERR_SEQ;
    const rt_uint16_t crc = static_cast<rt_uint16_t>((b[2 + len] << 8) | b[3 + len]);
    if (rym_crc16(b + 2, len) != crc) return -RYM_ERR_CRC;
    return static_cast<int>(len);
}

extern "C" int rym_header_size(const rt_uint8_t *data, rt_size_t len, rt_uint32_t *size, const rt_uint8_t **field) {
    const rt_uint8_t *end = data + len;
    const rt_uint8_t *name_end = static_cast<const rt_uint8_t *>(memchr(data, 0, len));
    if (field) *field = name_end ? name_end + 1 : end;
    return name_end && parse_size(name_end + 1, end, size) ? 1 : 0;
}
