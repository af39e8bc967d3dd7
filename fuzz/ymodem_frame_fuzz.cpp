// The YMODEM block and header checks on arbitrary bytes, without a board.
// The first input byte is the block's start byte, the rest the block after
// it (cut or padded with zeros to the length the start byte gives). A block
// is accepted exactly when its number and complement agree and its CRC
// (computed here bit by bit) is good; the same block made good is accepted,
// and with any one bit of its data or CRC flipped is refused. The header's
// size is read only from a name that ends and a size field of digits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ymodem_frame.h"

namespace {

uint16_t crc_bitwise(const uint8_t *d, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (d[i] << 8));
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

void check_header(const uint8_t *data, size_t len) {
    rt_uint32_t size = 0xA5A5A5A5u;
    const rt_uint8_t *field = nullptr;
    const int ok = rym_header_size(data, len, &size, &field);
    const uint8_t *name_end = static_cast<const uint8_t *>(memchr(data, 0, len));
    const uint8_t *end = data + len;
    if (field != (name_end ? name_end + 1 : end)) abort();
    if (!name_end) {
        if (ok) abort();
        return;
    }
    // The size field: digits, then the end, a space or a NUL.
    const uint8_t *p = field;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    const bool well_formed = p > field && (p == end || *p == ' ' || *p == '\0');
    if (ok != (well_formed ? 1 : 0)) abort();
    if (!ok) return;
    // The value: the digits without leading zeros, saturated.
    const uint8_t *d = field;
    while (d + 1 < p && *d == '0') ++d;
    char shown[16];
    snprintf(shown, sizeof shown, "%u", static_cast<unsigned>(size));
    const size_t digits = static_cast<size_t>(p - d);
    if (digits <= 9 && (strlen(shown) != digits || memcmp(shown, d, digits) != 0)) abort();
    if (digits >= 11 && size != 0xFFFFFFFFu) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int start = data[0];
    const rt_size_t len = rym_block_len(start);
    if (len != (start == RYM_CODE_SOH ? 128u : start == RYM_CODE_STX ? 1024u : 0u)) abort();
    static uint8_t block[RYM_BLOCK_MAX + 4];
    if (len == 0) {
        // Not a block: the rest as a header's data.
        check_header(data + 1, size - 1);
        return 0;
    }
    memset(block, 0, sizeof block);
    memcpy(block, data + 1, size - 1 < len + 4 ? size - 1 : len + 4);
    const bool seq_ok = static_cast<uint8_t>(block[0] + block[1]) == 0xFF;
    const uint16_t crc = crc_bitwise(block + 2, len);
    const bool crc_ok = crc == ((block[2 + len] << 8) | block[3 + len]);
    const int got = rym_check_block(block, len);
    const int want = !seq_ok ? -RYM_ERR_SEQ : !crc_ok ? -RYM_ERR_CRC : static_cast<int>(len);
    if (got != want) abort();
    if (block[0] == 0) check_header(block + 2, len);

    // The same block made good, then with one bit flipped where the input's
    // last byte points.
    block[1] = static_cast<uint8_t>(0xFF - block[0]);
    block[2 + len] = static_cast<uint8_t>(crc >> 8);
    block[3 + len] = static_cast<uint8_t>(crc);
    if (rym_check_block(block, len) != static_cast<int>(len)) abort();
    const size_t bit = (static_cast<size_t>(data[size - 1]) * 131u + size) % ((len + 2) * 8);
    block[2 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (rym_check_block(block, len) != -RYM_ERR_CRC) abort();
    return 0;
}
