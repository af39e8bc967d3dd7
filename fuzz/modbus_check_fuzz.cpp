// The Modbus master's check of a reply to a read of holding registers, on
// arbitrary frames, without a board. Input: the slave address asked, the
// register count asked (1 to 125), then the frame (at most 256 bytes, the
// largest the master keeps). A reply is taken exactly when address,
// function, byte count, length and CRC (computed here bit by bit) agree; an
// exception only as a good 5-byte frame of function 0x83 from that slave; a
// good frame from another address is another slave's. The frame made good
// is taken, and with one bit flipped is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mb_m.h"
#include "modbus_crc.h"

namespace {

eMBMasterReplyCheck expected(const uint8_t *f, size_t n, uint8_t dest, unsigned count) {
    if (n < 4 || modbus_crc_reference(f, n) != 0) return MB_REPLY_BAD;
    if (f[0] != dest) return MB_REPLY_OTHER;
    if (n == 5 && f[1] == 0x83) return MB_REPLY_EXCEPTION;
    if (n == 5 + 2 * count && f[1] == 0x03 && f[2] == 2 * count) return MB_REPLY_OK;
    return MB_REPLY_BAD;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t dest = data[0];
    const unsigned count = 1u + data[1] % 125u;
    size_t n = size - 2 < 256 ? size - 2 : 256;
    static uint8_t frame[256];
    memcpy(frame, data + 2, n);
    const auto got = eMBMasterCheckReply(frame, static_cast<USHORT>(n), dest, static_cast<USHORT>(count));
    if (got != expected(frame, n, dest, count)) abort();

    // The input's bytes as the registers of a good reply to this request.
    n = 5 + 2 * count;
    memset(frame, 0, n);
    memcpy(frame + 3, data + 2, size - 2 < 2 * count ? size - 2 : 2 * count);
    frame[0] = dest;
    frame[1] = 0x03;
    frame[2] = static_cast<uint8_t>(2 * count);
    const uint16_t crc = modbus_crc_reference(frame, n - 2);
    frame[n - 2] = static_cast<uint8_t>(crc);
    frame[n - 1] = static_cast<uint8_t>(crc >> 8);
    if (eMBMasterCheckReply(frame, static_cast<USHORT>(n), dest, static_cast<USHORT>(count)) != MB_REPLY_OK) abort();
    if (eMBMasterCheckReply(frame, static_cast<USHORT>(n), static_cast<uint8_t>(dest + 1),
                            static_cast<USHORT>(count)) != MB_REPLY_OTHER)
        abort();
    // One more or one fewer register asked: the length does not agree.
    if (count < 125 &&
        eMBMasterCheckReply(frame, static_cast<USHORT>(n), dest, static_cast<USHORT>(count + 1)) != MB_REPLY_BAD)
        abort();
    const size_t bit = (static_cast<size_t>(data[size - 1]) * 131u + size) % (n * 8);
    frame[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (eMBMasterCheckReply(frame, static_cast<USHORT>(n), dest, static_cast<USHORT>(count)) != MB_REPLY_BAD) abort();
    return 0;
}
