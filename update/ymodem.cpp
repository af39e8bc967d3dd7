// YMODEM receiver: the receive callback moves the device's bytes into the
// transfer's own buffer at once and wakes the thread, which takes them from
// there.
#include "ymodem.h"

#include <string.h>

#include "serial_owner.h"

namespace {

constexpr rt_uint32_t kRxEvent = 1;

rym_ctx *g_active;  // the transfer that owns the receive callback

// Moves what the device holds into the buffer, as far as it has room. With
// interrupts off, or in the receive callback.
void pull(rym_ctx *ctx) {
    while (ctx->fifo_count < RYM_FIFO_SIZE) {
        const rt_size_t tail = (ctx->fifo_head + ctx->fifo_count) % RYM_FIFO_SIZE;
        rt_size_t span = RYM_FIFO_SIZE - tail;
        if (span > RYM_FIFO_SIZE - ctx->fifo_count) span = RYM_FIFO_SIZE - ctx->fifo_count;
        rt_size_t r = rt_device_read(ctx->dev, 0, ctx->fifo + tail, span);
        if (r == 0) break;
        if (r > span) r = span;
        ctx->fifo_count = static_cast<rt_uint16_t>(ctx->fifo_count + r);
    }
}

// The callback runs however busy the threads are: a block that arrives while
// threads of higher priority hold the processor is safe here, where the
// driver's ring would overrun.
rt_err_t rym_rx_ind(rt_device_t, rt_size_t) {
    rym_ctx *ctx = g_active;
    if (!ctx) return RT_EOK;
    pull(ctx);
    rt_event_send(&ctx->rx_event, kRxEvent);
    return RT_EOK;
}

// Up to n of the bytes that arrived.
rt_size_t take(rym_ctx *ctx, rt_uint8_t *out, rt_size_t n) {
    rt_base_t level = rt_hw_interrupt_disable();
    pull(ctx);
    rt_size_t got = 0;
    while (got < n && ctx->fifo_count) {
        rt_size_t span = RYM_FIFO_SIZE - ctx->fifo_head;
        if (span > ctx->fifo_count) span = ctx->fifo_count;
        if (span > n - got) span = n - got;
        memcpy(out + got, ctx->fifo + ctx->fifo_head, span);
        ctx->fifo_head = static_cast<rt_uint16_t>((ctx->fifo_head + span) % RYM_FIFO_SIZE);
        ctx->fifo_count = static_cast<rt_uint16_t>(ctx->fifo_count - span);
        got += span;
    }
    rt_hw_interrupt_enable(level);
    return got;
}

rt_tick_t deadline_after(rt_int32_t ms) { return rt_tick_get() + rt_tick_from_millisecond(ms); }

// Waits for the receive callback until the deadline; false once it passed.
bool wait_rx(rym_ctx *ctx, rt_tick_t deadline) {
    rt_int32_t left = static_cast<rt_int32_t>(deadline - rt_tick_get());
    if (left <= 0) return false;
    rt_uint32_t got = 0;
    return rt_event_recv(&ctx->rx_event, kRxEvent, RT_EVENT_FLAG_OR | RT_EVENT_FLAG_CLEAR, left, &got) == RT_EOK;
}

// One byte by the deadline, or -1.
int read_byte(rym_ctx *ctx, rt_tick_t deadline) {
    for (;;) {
        rt_uint8_t b;
        if (take(ctx, &b, 1) == 1) return b;
        if (!wait_rx(ctx, deadline)) return take(ctx, &b, 1) == 1 ? b : -1;
    }
}

// Exactly n bytes, each wait for more of them up to RYM_WAIT_MS.
bool read_exact(rym_ctx *ctx, rt_uint8_t *out, rt_size_t n) {
    rt_size_t got = 0;
    rt_tick_t deadline = deadline_after(RYM_WAIT_MS);
    while (got < n) {
        rt_size_t r = take(ctx, out + got, n - got);
        if (!r && !wait_rx(ctx, deadline)) {
            // The last byte may have come with the deadline.
            r = take(ctx, out + got, n - got);
            if (!r) return false;
        }
        if (r) {
            got += r;
            deadline = deadline_after(RYM_WAIT_MS);
        }
    }
    return true;
}

void send(rym_ctx *ctx, const rt_uint8_t *bytes, rt_size_t n) { rt_device_write(ctx->dev, 0, bytes, n); }
void send_code(rym_ctx *ctx, rym_code code) {
    const rt_uint8_t b = static_cast<rt_uint8_t>(code);
    send(ctx, &b, 1);
}
void send_ack_c(rym_ctx *ctx) {
    const rt_uint8_t b[2] = {RYM_CODE_ACK, RYM_CODE_C};
    send(ctx, b, sizeof b);
}
void send_cancel(rym_ctx *ctx) {
    rt_uint8_t b[RYM_CAN_COUNT];
    for (rt_uint8_t &c : b) c = RYM_CODE_CAN;
    send(ctx, b, sizeof b);
}

// The rest of a block whose start byte was read: the data length, or -error.
int read_block(rym_ctx *ctx, int start) {
    const rt_size_t len = rym_block_len(start);
    if (!read_exact(ctx, ctx->buf, len + 4)) return -RYM_ERR_TMO;
    return rym_check_block(ctx->buf, len);
}

bool is_block_start(int b) { return rym_block_len(b) != 0; }

// 'C' rounds until a block starts: its start byte. Other bytes on the line
// are dropped without shortening the round.
int handshake(rym_ctx *ctx, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        send_code(ctx, RYM_CODE_C);
        rt_tick_t deadline = deadline_after(RYM_WAIT_MS);
        for (int b; (b = read_byte(ctx, deadline)) >= 0;)
            if (is_block_start(b)) return b;
        if (++ctx->misses >= RYM_HANDSHAKE_MISSES_RESET) rt_hw_cpu_reset();
    }
    return -RYM_ERR_TMO;
}

// Data blocks of one file up to its end (EOT, NAK, EOT, ACK 'C').
rt_err_t receive_file(rym_ctx *ctx) {
    rt_uint8_t expected = 1;
    bool any = false;  // a data block of this file was taken
    for (;;) {
        int b = read_byte(ctx, deadline_after(RYM_WAIT_MS));
        if (b < 0) return -RYM_ERR_TMO;
        if (b == RYM_CODE_EOT) break;
        if (!is_block_start(b)) return -RYM_ERR_CODE;
        int len = read_block(ctx, b);
        if (len < 0) return len;
        const rt_uint8_t seq = ctx->buf[0];
        if (seq == static_cast<rt_uint8_t>(expected - 1)) {
            // The sender missed our answer to the block before: repeat it.
            if (any)
                send_code(ctx, RYM_CODE_ACK);
            else
                send_ack_c(ctx);  // the header again
            continue;
        }
        if (seq != expected) return -RYM_ERR_SEQ;
        // Acknowledged before it is stored: the sender sends the next block
        // while this one goes into the flash.
        send_code(ctx, RYM_CODE_ACK);
        any = true;
        expected++;
        if (ctx->on_data(ctx, ctx->buf + 2, static_cast<rt_size_t>(len)) != RYM_CODE_ACK) return -RYM_ERR_CAN;
    }
    send_code(ctx, RYM_CODE_NAK);
    int b = read_byte(ctx, deadline_after(RYM_WAIT_MS));
    if (b != RYM_CODE_EOT) return b < 0 ? -RYM_ERR_TMO : -RYM_ERR_CODE;
    if (ctx->on_end && ctx->on_end(ctx, RT_NULL, 0) != RYM_CODE_ACK) return -RYM_ERR_CAN;
    send_ack_c(ctx);
    return RT_EOK;
}

// Header blocks and their files until the closing header.
rt_err_t receive_batch(rym_ctx *ctx, int rounds) {
    int start = handshake(ctx, rounds);
    for (bool first = true;; first = false) {
        if (start < 0) return start;
        int len = read_block(ctx, start);
        if (len < 0) return len;
        if (ctx->buf[0] != 0) return -RYM_ERR_SEQ;
        if (ctx->buf[2] == 0) {
            // No file name: the batch is over.
            send_code(ctx, RYM_CODE_ACK);
            return first ? -RYM_ERR_FILE : RT_EOK;
        }
        if (ctx->on_begin(ctx, ctx->buf + 2, static_cast<rt_size_t>(len)) != RYM_CODE_ACK) return -RYM_ERR_CAN;
        send_ack_c(ctx);
        rt_err_t r = receive_file(ctx);
        if (r != RT_EOK) return r;
        start = read_byte(ctx, deadline_after(RYM_WAIT_MS));
        if (start >= 0 && !is_block_start(start)) return -RYM_ERR_CODE;
        if (start < 0) start = -RYM_ERR_TMO;
    }
}

}  // namespace

extern "C" rt_err_t rym_recv_on_device(struct rym_ctx *ctx, rt_device_t dev, rt_uint16_t oflag, rym_callback on_begin,
                                       rym_callback on_data, rym_callback on_end, int handshake_timeout) {
    if (!ctx || !dev || !on_begin || !on_data) return -RYM_ERR_DEV;
    ctx->on_begin = on_begin;
    ctx->on_data = on_data;
    ctx->on_end = on_end;
    ctx->dev = dev;
    ctx->misses = 0;
    ctx->fifo_head = ctx->fifo_count = 0;
    if (rt_device_open(dev, oflag) != RT_EOK) return -RYM_ERR_DEV;
    // The line is ours for the transfer: no other writer or reader, our
    // callback, raw bytes.
    if (serial_owner_take(dev) != RT_EOK) {
        rt_device_close(dev);
        return -RYM_ERR_DEV;
    }
    rt_event_init(&ctx->rx_event, "rym", RT_IPC_FLAG_FIFO);

    rt_err_t (*saved_ind)(rt_device_t, rt_size_t) = dev->rx_indicate;
    const rt_uint16_t saved_flag = dev->flag, saved_open = dev->open_flag;
    g_active = ctx;
    rt_device_set_rx_indicate(dev, rym_rx_ind);
    dev->flag = static_cast<rt_uint16_t>(dev->flag & ~RT_DEVICE_FLAG_STREAM);
    dev->open_flag = static_cast<rt_uint16_t>(dev->open_flag & ~RT_DEVICE_FLAG_STREAM);
    // Whatever waited on the line before the handshake is not the sender's.
    rt_uint8_t stale[32];
    while (take(ctx, stale, sizeof stale) > 0) {
    }

    rt_err_t r = receive_batch(ctx, handshake_timeout);
    if (r != RT_EOK && r != -RYM_ERR_FILE) send_cancel(ctx);

    dev->flag = saved_flag;
    dev->open_flag = saved_open;
    rt_device_set_rx_indicate(dev, saved_ind);
    g_active = RT_NULL;
    // What we printed meanwhile follows the last protocol byte.
    serial_owner_give(dev);
    rt_event_detach(&ctx->rx_event);
    rt_device_close(dev);
    return r;
}
