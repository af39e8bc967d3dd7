// Whole bursts from a serial line.
//
// The serial driver reports received bytes when the line goes idle, and also
// at the DMA half and full marks of its ring. A reader that decoded each
// report would cut a message wherever the ring happens to stand, and a busy
// reader would find two messages glued in the ring. Here the receive callback
// notes where each burst begins and ends (at the idle report); the reading
// thread takes the bytes burst by burst and never reads across the end of
// one. A burst that the ring could not hold (it overwrote its own start, or
// the reader was busy for too long) is dropped whole, never handed on cut.
//
// One reader thread and the line's receive callback share a record; nothing
// else reads the line while it is attached.
#pragma once

#include "rt_device.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bursts that may wait unread; beyond that the newest two are read as one.
#define SERIAL_BURSTS_MAX 32

struct serial_burst {
    rt_uint32_t start;  // stream position of its first unread byte
    rt_uint32_t end;    // stream position just after its last byte
};

struct serial_bursts {
    rt_device_t dev;
    struct serial_burst waiting[SERIAL_BURSTS_MAX];  // oldest first
    rt_uint16_t first;
    rt_uint16_t count;
    rt_uint32_t noted;   // where the newest noted burst ended
    rt_uint32_t merged;  // bursts read together with the one before, for want of room
    rt_uint32_t lost;    // bursts dropped because their first bytes were overwritten
    rt_uint8_t overrun;  // the ring filled up during the burst now arriving
};

// Starts reading the line at what it holds now (after another reader, such
// as the shell or a download, had it). Bytes held on an idle line are a burst.
void serial_bursts_attach(struct serial_bursts *b, rt_device_t dev);

// The line's receive callback (interrupt context): true when a burst has
// just ended and is ready to read.
rt_bool_t serial_bursts_note(struct serial_bursts *b);

// Thread: reads the next piece of the oldest ended burst, at most `cap`
// bytes; a longer burst gives its rest as further pieces. 0 when no ended
// burst waits.
rt_size_t serial_bursts_read(struct serial_bursts *b, void *buffer, rt_size_t cap);

#ifdef __cplusplus
}
#endif
