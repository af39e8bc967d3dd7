// Modbus RTU master on a serial port ("uart" followed by the port number).
//
// One request at a time: a request takes the master (or gives up after its
// time-out), is sent by the transmit thread, and its outcome is decided by
// eMBMasterPoll, which the application calls from its own thread. Frames are
// told apart by the inter-frame silence T3.5; a reply must begin within the
// reply time-out after the request is out. No transceiver direction pin is
// driven.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t UCHAR;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;

typedef enum { MB_RTU, MB_ASCII, MB_TCP } eMBMode;
typedef enum { MB_PAR_NONE, MB_PAR_ODD, MB_PAR_EVEN } eMBParity;
typedef enum { MB_REG_READ, MB_REG_WRITE } eMBRegisterMode;

typedef enum {
    MB_ENOERR,     // no error
    MB_ENOREG,     // illegal register address
    MB_EINVAL,     // illegal argument
    MB_EPORTERR,   // the serial port cannot be used
    MB_ENORES,     // out of kernel resources
    MB_EIO,        // I/O error
    MB_EILLSTATE,  // not possible in this state (not initialised, not enabled)
    MB_ETIMEDOUT,  // time-out
} eMBErrorCode;

typedef enum {
    MB_MRE_NO_ERR = 0,       // the reply was processed
    MB_MRE_NO_REG = 1,       // the reply addressed registers outside the image
    MB_MRE_ILL_ARG = 2,      // slave address above the highest
    MB_MRE_REV_DATA = 3,     // a reply that failed its checks (CRC, length, function)
    MB_MRE_TIMEDOUT = 4,     // no reply within the reply time-out
    MB_MRE_MASTER_BUSY = 5,  // the master stayed busy for the whole wait
    MB_MRE_EXE_FUN = 6,      // the slave answered with an exception
} eMBMasterReqErrCode;

#define MB_MASTER_TOTAL_SLAVE_NUM 16
#define M_REG_HOLDING_START 0
#define M_REG_HOLDING_NREGS 10
#define MB_MASTER_TIMEOUT_MS_RESPOND 100
#define MB_MASTER_DELAY_MS_CONVERT 200  // turnaround after a broadcast

// Holding registers of each slave: row slave - 1, index register address.
extern int16_t usMRegHoldBuf[MB_MASTER_TOTAL_SLAVE_NUM][M_REG_HOLDING_NREGS];

// Opens "uart<port>" at the given rate, 8 data bits, 1 stop bit, with
// interrupt reception, and creates the stack's kernel objects (once).
eMBErrorCode eMBMasterInit(eMBMode mode, UCHAR port, ULONG baud, eMBParity parity);
eMBErrorCode eMBMasterEnable(void);
eMBErrorCode eMBMasterDisable(void);
// Handles one stack event; blocks until there is one.
eMBErrorCode eMBMasterPoll(void);
// Function 0x03. Waits up to timeout ticks for the master to be free, then
// until the request has its outcome. Needs a thread other than the one that
// calls eMBMasterPoll.
eMBMasterReqErrCode eMBMasterReqReadHoldingRegister(UCHAR slave, USHORT start, USHORT count, LONG timeout);

// The register image callback: stores (or supplies) n registers from
// address, two bytes each, high byte first. MB_ENOREG outside the image.
eMBErrorCode eMBMasterRegHoldingCB(UCHAR *buffer, USHORT address, USHORT n, eMBRegisterMode mode);

// CRC-16 of the serial line (polynomial 0xA001 reflected, initial 0xFFFF);
// sent low byte first.
USHORT usMBCRC16(const UCHAR *frame, USHORT len);

// What a frame of n bytes (n <= 256) is as the reply to a read of count
// holding registers (1 to 125) from slave dest, checked in this order: a
// frame shorter than 4 bytes or with a bad CRC is MB_REPLY_BAD; one from
// another address is MB_REPLY_OTHER (its slave's, not ours: the master keeps
// waiting); a 5-byte exception to function 0x03 is MB_REPLY_EXCEPTION; a
// reply is MB_REPLY_OK only when its function is 0x03, its byte count
// 2 * count and its length 5 + 2 * count (the registers start at frame + 3);
// anything else from dest is MB_REPLY_BAD. A pure function of its bytes.
typedef enum { MB_REPLY_OK, MB_REPLY_BAD, MB_REPLY_OTHER, MB_REPLY_EXCEPTION } eMBMasterReplyCheck;
eMBMasterReplyCheck eMBMasterCheckReply(const UCHAR *frame, USHORT n, UCHAR dest, USHORT count);

// Inter-frame silence in units of 50 us for a baud rate.
USHORT usMBMasterT35Units(ULONG baud);

#ifdef __cplusplus
}
#endif
