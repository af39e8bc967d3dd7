// Modbus RTU master: request framing, reception by inter-frame silence, reply
// time-out, and the holding-register image.
//
// Reception runs in the serial receive interrupt: bytes are kept only while
// a reply is awaited; the one-shot "master timer" measures either the reply
// time-out (from the end of the request to the first byte of the reply) or
// the silence T3.5 that ends a frame. Every request ends in exactly one
// outcome: a frame that ends, a frame that overflows the buffer (a byte storm
// never falls silent), or the time-out. The poll turns these into the
// request's result.
#include "mb_m.h"
#include "rt_device.h"

int16_t usMRegHoldBuf[MB_MASTER_TOTAL_SLAVE_NUM][M_REG_HOLDING_NREGS];

namespace {

constexpr UCHAR kReadHolding = 0x03;
constexpr USHORT kPduMax = 256;  // the largest RTU frame

// Stack events (poll thread).
constexpr rt_uint32_t kEvSend = 1u << 0;
constexpr rt_uint32_t kEvFrame = 1u << 1;
constexpr rt_uint32_t kEvTimeout = 1u << 2;
constexpr rt_uint32_t kEvOverflow = 1u << 3;
constexpr rt_uint32_t kEvTurnaround = 1u << 4;
constexpr rt_uint32_t kPollEvents = kEvSend | kEvFrame | kEvTimeout | kEvOverflow | kEvTurnaround;
// Transmit thread.
constexpr rt_uint32_t kEvTransmit = 1u << 8;
// Outcomes (requesting thread): bit 16 + result code.
constexpr rt_uint32_t kDoneShift = 16;
constexpr rt_uint32_t kDoneEvents = 0x7Fu << kDoneShift;

enum class Rx : rt_uint8_t {
    kIdle,        // no request out: bytes are dropped
    kAwait,       // request out, reply time-out running
    kReceiving,   // a reply is coming in, T3.5 running after each byte
    kFrame,       // a frame ended, waiting for the poll
    kDiscard,     // overflowed: dropped until the next request
    kTurnaround,  // after a broadcast
};

struct Master {
    bool objects = false;
    bool port_ok = false;
    bool enabled = false;
    rt_device_t serial = RT_NULL;
    struct rt_event event;
    struct rt_semaphore res;
    struct rt_timer timer;
    rt_tick_t t35_ticks = 4;
    volatile Rx rx = Rx::kIdle;
    UCHAR rx_buf[kPduMax];
    USHORT rx_len = 0;
    UCHAR tx_buf[8];
    USHORT tx_len = 0;
    // the request being served
    UCHAR dest = 0;
    USHORT start = 0, count = 0;
    rt_tick_t reply_deadline = 0;
} g;

void arm(rt_tick_t ticks) {
    rt_timer_stop(&g.timer);
    if (ticks == 0) ticks = 1;
    rt_timer_control(&g.timer, RT_TIMER_CTRL_SET_TIME, &ticks);
    rt_timer_start(&g.timer);
}

void timer_expired(void *) {
    switch (g.rx) {
        case Rx::kAwait:
            g.rx = Rx::kIdle;
            rt_event_send(&g.event, kEvTimeout);
            break;
        case Rx::kReceiving:
            g.rx = Rx::kFrame;
            rt_event_send(&g.event, kEvFrame);
            break;
        case Rx::kTurnaround:
            g.rx = Rx::kIdle;
            rt_event_send(&g.event, kEvTurnaround);
            break;
        default:
            break;
    }
}

rt_err_t rx_indicate(rt_device_t dev, rt_size_t) {
    UCHAR b;
    while (rt_device_read(dev, 0, &b, 1) == 1) {
        switch (g.rx) {
            case Rx::kAwait:
                g.rx_len = 0;
                g.rx = Rx::kReceiving;
                [[fallthrough]];
            case Rx::kReceiving:
                if (g.rx_len == kPduMax) {
                    rt_timer_stop(&g.timer);
                    g.rx = Rx::kDiscard;
                    rt_event_send(&g.event, kEvOverflow);
                    break;
                }
                g.rx_buf[g.rx_len++] = b;
                arm(g.t35_ticks);
                break;
            default:
                break;  // nothing awaited: line noise or a late reply
        }
    }
    return RT_EOK;
}

void finish(eMBMasterReqErrCode result) {
    g.rx = Rx::kIdle;
    rt_event_send(&g.event, 1u << (kDoneShift + static_cast<rt_uint32_t>(result)));
}

void transmit_entry(void *) {
    for (;;) {
        rt_uint32_t got = 0;
        rt_event_recv(&g.event, kEvTransmit, RT_EVENT_FLAG_OR | RT_EVENT_FLAG_CLEAR, RT_WAITING_FOREVER, &got);
        g.rx = Rx::kIdle;
        rt_device_write(g.serial, 0, g.tx_buf, g.tx_len);
        // The request is out: now the reply time-out (or the turnaround
        // after a broadcast) runs.
        if (g.dest == 0) {
            g.rx = Rx::kTurnaround;
            arm(rt_tick_from_millisecond(MB_MASTER_DELAY_MS_CONVERT));
        } else {
            g.reply_deadline = rt_tick_get() + rt_tick_from_millisecond(MB_MASTER_TIMEOUT_MS_RESPOND);
            g.rx = Rx::kAwait;
            arm(rt_tick_from_millisecond(MB_MASTER_TIMEOUT_MS_RESPOND));
        }
    }
}

// Checks the reply to a read of holding registers and stores its registers.
void take_frame() {
    switch (eMBMasterCheckReply(g.rx_buf, g.rx_len, g.dest, g.count)) {
        case MB_REPLY_BAD:
            return finish(MB_MRE_REV_DATA);
        case MB_REPLY_OTHER: {
            // Another slave's frame: keep waiting for ours as long as the
            // reply time-out allows.
            rt_int32_t left = static_cast<rt_int32_t>(g.reply_deadline - rt_tick_get());
            if (left <= 0) return finish(MB_MRE_TIMEDOUT);
            g.rx = Rx::kAwait;
            arm(static_cast<rt_tick_t>(left));
            return;
        }
        case MB_REPLY_EXCEPTION:
            return finish(MB_MRE_EXE_FUN);
        case MB_REPLY_OK:
            break;
    }
    // The frame stays put until the next request: bytes are dropped meanwhile.
    if (eMBMasterRegHoldingCB(g.rx_buf + 3, g.start, g.count, MB_REG_WRITE) != MB_ENOERR)
        return finish(MB_MRE_NO_REG);
    finish(MB_MRE_NO_ERR);
}

void transmit_thread_start() {
    rt_thread_t t = rt_thread_create("master trans", transmit_entry, RT_NULL, 512, 10, 5);
    if (t) rt_thread_startup(t);
}

}  // namespace

extern "C" USHORT usMBMasterT35Units(ULONG baud) {
    // 3.5 characters of 11 bits; above 19200 baud the fixed 1.75 ms.
    if (baud == 0) return 0;
    if (baud > 19200) return 35;
    return static_cast<USHORT>(1540000u / (2u * baud));
}

extern "C" eMBErrorCode eMBMasterRegHoldingCB(UCHAR *buffer, USHORT address, USHORT n, eMBRegisterMode mode) {
    if (g.dest < 1 || g.dest > MB_MASTER_TOTAL_SLAVE_NUM) return MB_ENOREG;
    if (address + n > M_REG_HOLDING_START + M_REG_HOLDING_NREGS) return MB_ENOREG;  // the image starts at 0
    int16_t *row = usMRegHoldBuf[g.dest - 1];
    for (USHORT i = 0; i < n; ++i) {
        USHORT at = static_cast<USHORT>(address - M_REG_HOLDING_START + i);
        if (mode == MB_REG_WRITE) {
            row[at] = static_cast<int16_t>(static_cast<USHORT>((buffer[2 * i] << 8) | buffer[2 * i + 1]));
        } else {
            buffer[2 * i] = static_cast<UCHAR>(static_cast<USHORT>(row[at]) >> 8);
            buffer[2 * i + 1] = static_cast<UCHAR>(row[at]);
        }
    }
    return MB_ENOERR;
}

extern "C" eMBErrorCode eMBMasterInit(eMBMode mode, UCHAR port, ULONG baud, eMBParity parity) {
    if (mode != MB_RTU || baud == 0) return MB_EINVAL;
    if (!g.objects) {
        rt_event_init(&g.event, "master event", RT_IPC_FLAG_PRIO);
        rt_sem_init(&g.res, "master res", 1, RT_IPC_FLAG_PRIO);
        rt_timer_init(&g.timer, "master timer", timer_expired, RT_NULL, 1,
                      RT_TIMER_FLAG_ONE_SHOT | RT_TIMER_FLAG_HARD_TIMER);
        transmit_thread_start();
        g.objects = true;
    }
    char name[RT_NAME_MAX];
    rt_snprintf(name, sizeof name, "uart%u", static_cast<unsigned>(port));
    rt_device_t dev = rt_device_find(name);
    if (!dev) return MB_EPORTERR;
    struct serial_configure cfg = RT_SERIAL_CONFIG_DEFAULT;
    cfg.baud_rate = baud;
    cfg.data_bits = DATA_BITS_8;
    cfg.stop_bits = STOP_BITS_1;
    cfg.parity = parity == MB_PAR_ODD ? PARITY_ODD : parity == MB_PAR_EVEN ? PARITY_EVEN : PARITY_NONE;
    if (rt_device_control(dev, RT_DEVICE_CTRL_CONFIG, &cfg) != RT_EOK) return MB_EPORTERR;
    if (rt_device_open(dev, RT_DEVICE_OFLAG_RDWR | RT_DEVICE_FLAG_INT_RX) != RT_EOK) return MB_EPORTERR;
    rt_device_set_rx_indicate(dev, rx_indicate);
    g.serial = dev;
    // Silence in 50 us units, rounded up to whole ticks.
    g.t35_ticks = static_cast<rt_tick_t>((usMBMasterT35Units(baud) * 50u + 999u) / 1000u);
    g.rx = Rx::kIdle;
    g.port_ok = true;
    return MB_ENOERR;
}

extern "C" eMBErrorCode eMBMasterEnable(void) {
    if (!g.port_ok) return MB_EILLSTATE;
    g.enabled = true;
    return MB_ENOERR;
}

extern "C" eMBErrorCode eMBMasterDisable(void) {
    if (!g.port_ok) return MB_EILLSTATE;
    g.enabled = false;
    return MB_ENOERR;
}

extern "C" eMBErrorCode eMBMasterPoll(void) {
    if (!g.enabled) return MB_EILLSTATE;
    rt_uint32_t got = 0;
    if (rt_event_recv(&g.event, kPollEvents, RT_EVENT_FLAG_OR | RT_EVENT_FLAG_CLEAR, RT_WAITING_FOREVER, &got) !=
        RT_EOK)
        return MB_EIO;
    if (got & kEvSend) rt_event_send(&g.event, kEvTransmit);
    if (got & kEvFrame) take_frame();
    if (got & kEvOverflow) finish(MB_MRE_REV_DATA);
    if (got & kEvTimeout) finish(MB_MRE_TIMEDOUT);
    if (got & kEvTurnaround) finish(MB_MRE_NO_ERR);
    return MB_ENOERR;
}

extern "C" eMBMasterReqErrCode eMBMasterReqReadHoldingRegister(UCHAR slave, USHORT start, USHORT count, LONG timeout) {
    if (slave > MB_MASTER_TOTAL_SLAVE_NUM || count == 0 || count > 125) return MB_MRE_ILL_ARG;
    // Without a running stack no reply can come.
    if (!g.enabled) return MB_MRE_TIMEDOUT;
    if (rt_sem_take(&g.res, timeout) != RT_EOK) return MB_MRE_MASTER_BUSY;
    rt_uint32_t got = 0;
    rt_event_recv(&g.event, kDoneEvents, RT_EVENT_FLAG_OR | RT_EVENT_FLAG_CLEAR, RT_WAITING_NO, &got);
    g.dest = slave;
    g.start = start;
    g.count = count;
    UCHAR *f = g.tx_buf;
    f[0] = slave;
    f[1] = kReadHolding;
    f[2] = static_cast<UCHAR>(start >> 8);
    f[3] = static_cast<UCHAR>(start);
    f[4] = static_cast<UCHAR>(count >> 8);
    f[5] = static_cast<UCHAR>(count);
    USHORT crc = usMBCRC16(f, 6);
    f[6] = static_cast<UCHAR>(crc);
    f[7] = static_cast<UCHAR>(crc >> 8);
    g.tx_len = 8;
    rt_event_send(&g.event, kEvSend);
    rt_event_recv(&g.event, kDoneEvents, RT_EVENT_FLAG_OR | RT_EVENT_FLAG_CLEAR, RT_WAITING_FOREVER, &got);
    rt_sem_release(&g.res);
    for (rt_uint32_t code = 0; code < 7; ++code)
        if (got & (1u << (kDoneShift + code))) return static_cast<eMBMasterReqErrCode>(code);
    return MB_MRE_REV_DATA;
}
