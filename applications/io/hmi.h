// Screen link: the touch screen on "uart4". Commands go out as text followed
// by 0xFF 0xFF 0xFF; the screen answers with short event texts that the
// screen thread reads and hands to the event decoder.
#pragma once

#include "rt_device.h"
#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// A receive notice as both links post it from their receive callbacks: 8
// bytes, the size of the queue slots. Each queue is fed by one line only, so
// the device travels as a marker (1: the link's own line) and the reader
// reads from its own handle of that line; a pointer would not fit in 8 bytes
// next to the count on every build of the firmware.
struct rx_msg {
    rt_uint32_t dev;
    rt_uint32_t size;  // bytes the driver held when it raised the notice
};

extern struct serial_configure config;  // line settings of "uart4"
extern rt_device_t serial;              // "uart4", found at board start

// Opens and configures "uart4"; runs at board start, before any thread.
int HMI_uart4_init(void);
// Sends one command: the formatted text (at most 511 bytes, longer texts are
// cut) and the three terminator bytes, together. Blocks for the transmit
// time; threads only.
void HMI_WRITE(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Receive callback of "uart4" (interrupt context): posts a notice.
rt_err_t uart_input(rt_device_t dev, rt_size_t size);
// Creates the receive queue and starts the screen thread. 0 when the screen
// thread runs, 1 when it could not be created.
int Hmi_Fresh(void);
void Hmi_thread_entry(void *parameter);
// Who acts on the screen's events: the screen thread hands each
// NUL-terminated event text to the handler registered here (the event
// decoder registers itself at start-up). Without one, events are read and
// shown on the console only.
typedef void (*hmi_event_handler)(char *text);
void hmi_set_event_handler(hmi_event_handler handler);
// Move the console and the shell onto the screen line and back.
void Debug_log_ON(void);
void Debug_log_OFF(void);

#ifdef __cplusplus
}
#endif
