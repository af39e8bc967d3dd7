// YMODEM frames without the line: the protocol's bytes and results, the
// CRC, the check of one block and the reading of the header block. Pure
// functions of their bytes (the receiver and the download call them; so do
// the fuzzers, without a board).
#pragma once

#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Control bytes of the protocol; callbacks answer with RYM_CODE_ACK (go on)
// or RYM_CODE_CAN (stop the transfer).
enum rym_code {
    RYM_CODE_NONE = 0x00,
    RYM_CODE_SOH = 0x01,  // 128-byte block follows
    RYM_CODE_STX = 0x02,  // 1024-byte block follows
    RYM_CODE_EOT = 0x04,
    RYM_CODE_ACK = 0x06,
    RYM_CODE_NAK = 0x15,
    RYM_CODE_CAN = 0x18,
    RYM_CODE_C = 0x43,
};

// Results of rym_recv_on_device (negated).
enum rym_err {
    RYM_ERR_TMO = 0x70,  // no byte within the wait
    RYM_ERR_CODE,        // a control byte where none of the expected ones may stand
    RYM_ERR_SEQ,         // block number, its complement, or the block order
    RYM_ERR_CRC,
    RYM_ERR_CAN,   // a callback refused
    RYM_ERR_FILE,  // the batch held no file
    RYM_ERR_DEV,   // the device could not be opened
};

#define RYM_BLOCK_MAX 1024

// CRC-16 of the protocol: polynomial 0x1021, initial value 0, no reflection.
rt_uint16_t rym_crc16(const rt_uint8_t *data, rt_size_t len);

// The data length of a block that starts with this byte (128 after SOH,
// 1024 after STX); 0 for any other byte.
rt_size_t rym_block_len(int start);

// One block after its start byte, len + 4 bytes: number, its complement,
// len data bytes, CRC high byte first. len when number and complement agree
// and the CRC is good; otherwise -RYM_ERR_SEQ or -RYM_ERR_CRC.
int rym_check_block(const rt_uint8_t *block, rt_size_t len);

// The header block's data of len bytes: file name, NUL, the size as decimal
// digits up to a space, a NUL or the end (saturated at 0xFFFFFFFF). 1 with
// *size when the name ends and the size is well-formed, else 0. *field
// (may be RT_NULL): where the size field starts (data + len when the name
// does not end), for messages.
int rym_header_size(const rt_uint8_t *data, rt_size_t len, rt_uint32_t *size, const rt_uint8_t **field);

#ifdef __cplusplus
}
#endif
