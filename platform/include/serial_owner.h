// A serial line taken by one thread for a transfer that must have the line
// to itself, such as a file download whose protocol any stray byte breaks.
//
// While a thread owns a line, nothing but that thread writes to it or reads
// from it: every other writer and reader of the line asks serial_owner_busy
// first and keeps off (the console sends other threads' text to the console
// the line replaced). Text that the owner prints on its console meanwhile is
// held and goes out when it gives the line back, after its last protocol
// byte. One line at a time; a reset ends the ownership.
#pragma once

#include "rt_device.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of the owner's console text held for the end of the transfer; what
// does not fit is dropped.
#define SERIAL_OWNER_HELD_MAX 512

// Thread: the calling thread owns dev from now on. -RT_EBUSY when another
// thread owns a line; taking a line it already owns changes nothing.
rt_err_t serial_owner_take(rt_device_t dev);

// Thread, the owner: writes the held text to dev and gives the line back.
void serial_owner_give(rt_device_t dev);

// Any context: true while a thread other than the caller owns dev (in an
// interrupt: while any thread owns it). The caller must neither write to the
// line nor read from it then.
rt_bool_t serial_owner_busy(rt_device_t dev);

// Thread: when the caller owns dev, keeps the n bytes of text for the end of
// the transfer and returns true; otherwise false (write them as usual).
rt_bool_t serial_owner_hold(rt_device_t dev, const char *text, rt_size_t n);

#ifdef __cplusplus
}
#endif
