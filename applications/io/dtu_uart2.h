// DTU link: the cellular data terminal on "uart2". JSON messages from the
// platform arrive in bursts that the receive thread joins and hands to the
// message handler; every text to the DTU leaves through DTU_Write.
#pragma once

#include "rt_device.h"
#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

extern struct serial_configure dtuconfig;  // line settings of "uart2"
extern rt_device_t dtuserial;              // "uart2", found by dtu_data_play

// Opens the line, creates the notice queue and starts the receive thread.
int dtu_data_play(void);
// Receive callback of "uart2" (interrupt context): posts a notice.
rt_err_t dtu_input(rt_device_t dev, rt_size_t size);
void dtu_thread_entry_recv(void *parameter);
// Sends one text (at most 798 characters, longer texts are cut), followed by
// the 4-byte volume trailer after texts holding "volume", or the reset
// trailer after texts holding "reset". Dropped before dtu_data_play. Blocks
// for the transmit time; threads only.
void DTU_Write(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Who acts on the platform's messages: the receive thread hands each
// assembled message (NUL-terminated, at most 511 characters) to the handler
// registered here (the message handler registers itself at start-up) and
// does not use its result. Without one, messages are assembled and dropped.
typedef int (*dtu_message_handler)(char *text);
void dtu_set_message_handler(dtu_message_handler handler);

#ifdef __cplusplus
}
#endif
