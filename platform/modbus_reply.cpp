// Modbus RTU frames without the line: the CRC and the check of a reply to a
// read of holding registers.
#include "mb_m.h"

namespace {

constexpr UCHAR kReadHolding = 0x03;
constexpr UCHAR kException = 0x80;

}  // namespace

extern "C" USHORT usMBCRC16(const UCHAR *frame, USHORT len) {
    USHORT crc = 0xFFFF;
    for (USHORT i = 0; i < len; ++i) {
        crc ^= frame[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<USHORT>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

extern "C" eMBMasterReplyCheck eMBMasterCheckReply(const UCHAR *f, USHORT n, UCHAR dest, USHORT count) {
    if (n < 4 || usMBCRC16(f, n) != 0) return MB_REPLY_BAD;
    if (f[0] != dest) return MB_REPLY_OTHER;
    if (f[1] == (kReadHolding | kException) && n == 5) return MB_REPLY_EXCEPTION;
    if (f[1] != kReadHolding || f[2] != 2 * count || n != 5 + 2 * count) return MB_REPLY_BAD;
    return MB_REPLY_OK;
}
