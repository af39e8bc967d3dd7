// Whole bursts from a serial line: begin and end noted by the receive
// callback, bytes taken by the reading thread burst by burst.
#include "serial_bursts.h"

namespace {

bool state_of(rt_device_t dev, serial_rx_state *st) {
    return dev && rt_device_control(dev, RT_SERIAL_CTRL_GET_RX_STATE, st) == RT_EOK;
}

// Stream positions wrap: a is later than b.
bool later(rt_uint32_t a, rt_uint32_t b) { return static_cast<rt_int32_t>(a - b) > 0; }

// With interrupts off.
void push(serial_bursts *b, rt_uint32_t start, rt_uint32_t end) {
    if (b->count == SERIAL_BURSTS_MAX) {
        // No room for another: the newest burst grows by this one.
        b->waiting[(b->first + b->count - 1) % SERIAL_BURSTS_MAX].end = end;
        ++b->merged;
    } else {
        b->waiting[(b->first + b->count) % SERIAL_BURSTS_MAX] = {start, end};
        ++b->count;
    }
    b->noted = end;
}

// With interrupts off.
void pop(serial_bursts *b) {
    b->first = static_cast<rt_uint16_t>((b->first + 1) % SERIAL_BURSTS_MAX);
    --b->count;
}

// Reads n bytes from the head of the ring and forgets them.
bool discard(serial_bursts *b, rt_uint32_t n, void *buffer, rt_size_t cap) {
    while (n) {
        rt_size_t got = rt_device_read(b->dev, 0, buffer, n < cap ? n : cap);
        if (got == 0) return false;
        n -= static_cast<rt_uint32_t>(got < n ? got : n);
    }
    return true;
}

}  // namespace

extern "C" void serial_bursts_attach(struct serial_bursts *b, rt_device_t dev) {
    serial_rx_state st = {};
    bool known = state_of(dev, &st);
    rt_base_t level = rt_hw_interrupt_disable();
    rt_memset(b, 0, sizeof *b);
    b->dev = dev;
    if (known) {
        b->noted = st.received - st.held;
        if (st.held && st.idle) push(b, b->noted, st.received);
    }
    rt_hw_interrupt_enable(level);
}

extern "C" rt_bool_t serial_bursts_note(struct serial_bursts *b) {
    serial_rx_state st = {};
    if (!state_of(b->dev, &st)) return RT_FALSE;
    // A full ring overwrites its oldest bytes: the bursts they began keep
    // their true start, and the reader drops them. Otherwise bytes before
    // the oldest one held went to another reader (the shell, a download),
    // and the next burst begins at what is still there.
    if (st.capacity && st.held >= st.capacity) b->overrun = 1;
    rt_uint32_t oldest = st.received - st.held;
    if (!b->overrun && later(oldest, b->noted)) b->noted = oldest;
    // Half and full reports inside a burst: the burst goes on.
    if (!st.idle || st.received == b->noted) return RT_FALSE;
    push(b, b->noted, st.received);
    b->overrun = 0;
    return RT_TRUE;
}

extern "C" rt_size_t serial_bursts_read(struct serial_bursts *b, void *buffer, rt_size_t cap) {
    if (!b->dev || !buffer || cap == 0) return 0;
    for (;;) {
        serial_rx_state st = {};
        if (!state_of(b->dev, &st)) return 0;
        const rt_uint32_t oldest = st.received - st.held;  // what a read gives first
        rt_base_t level = rt_hw_interrupt_disable();
        if (!b->count) {
            rt_hw_interrupt_enable(level);
            return 0;
        }
        const serial_burst burst = b->waiting[b->first];
        rt_hw_interrupt_enable(level);

        if (later(burst.start, oldest)) {
            // Bytes ahead of it that no burst of this reader's holds.
            if (!discard(b, burst.start - oldest, buffer, cap)) return 0;
            continue;
        }
        if (later(oldest, burst.start)) {
            // Its start is gone: the rest is no message.
            if (later(burst.end, oldest) && !discard(b, burst.end - oldest, buffer, cap)) return 0;
            level = rt_hw_interrupt_disable();
            pop(b);
            rt_hw_interrupt_enable(level);
            ++b->lost;
            continue;
        }
        const rt_uint32_t left = burst.end - oldest;
        rt_size_t got = rt_device_read(b->dev, 0, buffer, left < cap ? left : cap);
        if (got > left) got = left;
        level = rt_hw_interrupt_disable();
        if (got == left) pop(b);
        else b->waiting[b->first].start += static_cast<rt_uint32_t>(got);
        rt_hw_interrupt_enable(level);
        return got;
    }
}
