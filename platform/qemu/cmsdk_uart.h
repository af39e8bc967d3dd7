// The CMSDK APB UART's registers and its receive interrupt's hand-over.
// The receiver holds one byte; its arrival sets the receive flag in
// INTSTATUS (while CTRL enables the interrupt), and the interrupt line is
// that flag. The flag stays until software writes a 1 to it; reading DATA
// empties the buffer and lets the next byte in.
//
// The flag is cleared before the buffer is emptied, never after: a byte that
// comes in after the last read of STATE then raises the flag again and the
// interrupt is taken anew. Cleared after the reads, the flag of such a byte
// would be wiped with that of the bytes already read; the line would stay
// low with a byte held, and as the receiver takes nothing more while it
// holds one, that line would receive nothing again.
#pragma once

#include <stdint.h>

struct CmsdkUart {
    volatile uint32_t data;
    volatile uint32_t state;      // bit 0 transmit buffer full, bit 1 receive buffer full
    volatile uint32_t ctrl;       // bit 0 transmit on, 1 receive on, 3 receive interrupt
    volatile uint32_t intstatus;  // write 1s to clear
    volatile uint32_t bauddiv;
};

constexpr uint32_t kCmsdkTxFull = 1, kCmsdkRxFull = 2;
constexpr uint32_t kCmsdkTxOn = 1, kCmsdkRxOn = 2, kCmsdkRxInterrupt = 8;
constexpr uint32_t kCmsdkRxInterruptFlag = 2;

// The receive interrupt's work: acknowledges it, then hands every byte the
// receiver holds to take(byte). Returns whether there was any. Regs is
// CmsdkUart on the board (a model of the device in the host's tests).
template <class Regs, class Take>
bool cmsdk_uart_receive(Regs &hw, Take &&take) {
    hw.intstatus = kCmsdkRxInterruptFlag;
    bool any = false;
    while (hw.state & kCmsdkRxFull) {
        take(static_cast<uint8_t>(hw.data));
        any = true;
    }
    return any;
}
