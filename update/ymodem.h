// YMODEM receiver (CRC-16 variant) on a serial device: 'C' handshake, header
// block with the file name and size, 128- and 1024-byte data blocks, EOT
// twice, and the closing header that ends the batch.
//
// The receiver takes the device over for the transfer: it owns the line
// (serial_owner.h: other threads keep off it, the console's text waits), with
// its own receive callback and no stream conversion; all is given back
// afterwards. It blocks its calling thread for the whole transfer (threads
// only). One transfer at a time.
#pragma once

#include "rt_device.h"
#include "rt_kernel.h"
#include "ymodem_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bytes taken from the device ahead of the thread: the block after the one
// being stored, and room to spare.
#define RYM_FIFO_SIZE 2048u
// Waits for the next byte of the sender, in ms.
#define RYM_WAIT_MS 3000
// The handshake resets the processor on this many unanswered 'C' rounds: a
// download that never starts ends in a normal restart.
#define RYM_HANDSHAKE_MISSES_RESET 30
#define RYM_CAN_COUNT 7

struct rym_ctx;
// Header callback: the header block's data (file name, NUL, size as decimal
// text, ...). Data callback: one data block of 128 or 1024 bytes, called
// after the block is acknowledged, so that the next block is on the line
// while this one is stored; a refusal cancels the transfer at once.
typedef enum rym_code (*rym_callback)(struct rym_ctx *ctx, rt_uint8_t *buf, rt_size_t len);

struct rym_ctx {
    rym_callback on_begin;
    rym_callback on_data;
    rym_callback on_end;  // after each file's EOT; may be RT_NULL
    rt_device_t dev;
    struct rt_event rx_event;  // set by the receive callback
    rt_uint32_t misses;        // unanswered handshake rounds
    // One block after its start byte: number, complement, data, CRC.
    rt_uint8_t buf[2 + RYM_BLOCK_MAX + 2];
    // What the receive callback took from the device for the thread.
    rt_uint8_t fifo[RYM_FIFO_SIZE];
    rt_uint16_t fifo_head, fifo_count;
};

// Receives one batch on dev (opened with oflag). handshake_timeout: the most
// 'C' rounds of RYM_WAIT_MS each before giving up (the processor is reset
// after RYM_HANDSHAKE_MISSES_RESET of them in any case). RT_EOK when the
// batch ended normally, otherwise -rym_err (-RYM_ERR_DEV also when another
// thread owns the line). Any receiver-side end sends RYM_CAN_COUNT CAN bytes
// so that the sender stops at once; console text of the calling thread
// follows them.
rt_err_t rym_recv_on_device(struct rym_ctx *ctx, rt_device_t dev, rt_uint16_t oflag, rym_callback on_begin,
                            rym_callback on_data, rym_callback on_end, int handshake_timeout);

#ifdef __cplusplus
}
#endif
