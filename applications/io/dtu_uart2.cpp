// DTU link: line set-up, the one-slot notice queue, the receive thread that
// joins bursts into messages and watches the link, and the send primitive.
#include "dtu_uart2.h"

#include <stdarg.h>
#include <string.h>

#include "actuators.h"
#include "device_status.h"
#include "dtu_chunks.h"
#include "hmi.h"
#include "serial_owner.h"
#include "serial_bursts.h"

#define LOG_TAG "dtu"
#include "rt_log.h"

struct serial_configure dtuconfig = RT_SERIAL_CONFIG_DEFAULT;
rt_device_t dtuserial = RT_NULL;

namespace {

constexpr rt_size_t kChunkMax = DtuChunks::kMax;  // text bytes of one chunk or joined message
constexpr rt_size_t kSendMax = 798;     // characters of one text to the DTU
constexpr rt_int32_t kRecvWait = 15;    // ticks per receive wait
// One hour of empty 15 ms waits switches the output off, 15 s more on again.
constexpr rt_uint32_t kSilenceOff = 240000;
constexpr rt_uint32_t kSilenceOn = 241000;
constexpr rt_uint8_t kResetVolume = 7;

struct DataTemp {
    rt_uint8_t msg_pool[512];  // one notice slot of 508 bytes
};
DataTemp data_arry;
struct rt_messagequeue rx_mq_dtu;
rt_thread_t dtu_recv_data = RT_NULL;
dtu_message_handler message_handler = RT_NULL;

// Chunks are whole bursts from the DTU, however the driver's ring splits
// them into reports and however long this thread was busy.
struct serial_bursts dtu_bursts;
DtuChunks rx_chunks;  // the chunk just read, the held fragment, the joined message
char echo_text[kChunkMax + 1];      // a chunk as the screen's result box shows it

char dtu_str[800];
rt_uint8_t dtu_conf[4];

// Many threads talk to the DTU: one lock keeps a text and its trailer
// together on the line.
struct rt_mutex dtu_lock;
bool dtu_lock_ready = false;

// The output's state before the silence switched it off, and the count of
// its switchings right after.
rt_uint8_t heat_before_silence;
rt_uint32_t heat_writes_at_silence;

// Empty waits in a row: off after an hour, back as it was 15 s later. An
// output that was off stays off (the heater must never be left on with no
// one to switch it off); one that another part switched meanwhile is theirs.
void supervise(rt_uint32_t &rx_err) {
    ++rx_err;
    if (rx_err == kSilenceOff) {
        heat_before_silence = device_status.heat_status;
        ctr_Heat(0);
        heat_writes_at_silence = ctr_Heat_writes();
    } else if (rx_err >= kSilenceOn) {
        LOG_W("通信中断,RTU重新上电");
        if (ctr_Heat_writes() == heat_writes_at_silence) ctr_Heat(heat_before_silence);
        rx_err = 0;
    }
}

// One chunk of n bytes in rx_buffer: shown when it is plain text, then
// assembled.
void take_chunk(rt_size_t n) {
    char *rx_buffer = rx_chunks.buffer();
    rx_buffer[n] = '\0';
    LOG_D("recv data:%s", rx_buffer);
    // Plain-text replies and fragments show in the screen's result box.
    // A 0xFF byte would end the screen command early and let the rest of
    // the DTU's text act as a screen command of its own: it shows as '?'.
    if (!strchr(rx_buffer, '{') || !strchr(rx_buffer, '}')) {
        for (rt_size_t i = 0; i <= n; ++i) echo_text[i] = rx_buffer[i] == '\xff' ? '?' : rx_buffer[i];
        HMI_WRITE("sysTest.result.txt=\"%s\"", echo_text);
    }
    rt_size_t dropped = 0;
    char *message = rx_chunks.take(n, &dropped);
    if (dropped) LOG_W("joined message of %u bytes dropped", static_cast<unsigned>(dropped));
    if (message && message_handler) message_handler(message);
}

}  // namespace

extern "C" rt_err_t dtu_input(rt_device_t dev, rt_size_t size) {
    // Half and full reports inside a message are no chunk of their own.
    if (dev != dtuserial || !serial_bursts_note(&dtu_bursts)) return RT_EOK;
    rx_msg msg;
    msg.dev = 1u;
    msg.size = static_cast<rt_uint32_t>(size);
    // The one slot already holding a notice serves: the thread takes every
    // burst that has ended when it wakes, so none is refused.
    rt_err_t result = rt_mq_send(&rx_mq_dtu, &msg, sizeof msg);
    return result == -RT_EFULL ? RT_EOK : result;
}

extern "C" void dtu_thread_entry_recv(void *) {
    rt_uint32_t rx_err = 0;
    rx_msg msg;
    for (;;) {
        rt_memset(&msg, 0, sizeof msg);
        if (rt_mq_recv(&rx_mq_dtu, &msg, sizeof msg, kRecvWait) != RT_EOK) {
            supervise(rx_err);
            continue;
        }
        // A download typed on the console has the line: its bytes are the
        // receiver's.
        if (serial_owner_busy(dtuserial)) continue;
        // A burst longer than a chunk gives its rest as the next chunk.
        rt_size_t n;
        while ((n = serial_bursts_read(&dtu_bursts, rx_chunks.buffer(), kChunkMax)) > 0) {
            take_chunk(n);
            rx_err = 0;  // any chunk is life on the link
        }
    }
}

extern "C" void dtu_set_message_handler(dtu_message_handler handler) { message_handler = handler; }

extern "C" int dtu_data_play(void) {
    // The lock exists before the handle that lets DTU_Write through.
    if (!dtu_lock_ready) {
        rt_mutex_init(&dtu_lock, "dtu_tx", RT_IPC_FLAG_PRIO);
        dtu_lock_ready = true;
    }
    dtuserial = rt_device_find("uart2");
    dtuconfig = RT_SERIAL_CONFIG_DEFAULT;  // 115200 8N1, LSB first, not inverted
    dtuconfig.bufsz = 1024;
    rt_device_control(dtuserial, RT_DEVICE_CTRL_CONFIG, &dtuconfig);
    rt_device_open(dtuserial, RT_DEVICE_FLAG_DMA_RX);
    if (rt_mq_init(&rx_mq_dtu, "dtu", &data_arry, 508, sizeof data_arry, RT_IPC_FLAG_FIFO) == RT_EOK)
        rt_kprintf("消息队列创建成功!!");
    else
        rt_kprintf("消息队列创建失败!!");
    serial_bursts_attach(&dtu_bursts, dtuserial);
    rt_device_set_rx_indicate(dtuserial, dtu_input);
    dtu_recv_data = rt_thread_create("DTU_Uart_thread_recv", dtu_thread_entry_recv, RT_NULL, 2048, 6, 5);
    if (dtu_recv_data) rt_thread_startup(dtu_recv_data);
    return 0;
}

extern "C" void DTU_Write(const char *fmt, ...) {
    if (!dtuserial || !fmt) return;  // the line is not open yet
    bool locked = dtu_lock_ready && rt_mutex_take(&dtu_lock, RT_WAITING_FOREVER) == RT_EOK;
    dtu_conf[0] = device_status.vol;
    dtu_conf[1] = dtu_conf[2] = dtu_conf[3] = 0;
    va_list args;
    va_start(args, fmt);
    int len = rt_vsnprintf(dtu_str, kSendMax + 1, fmt, args);
    va_end(args);
    rt_size_t n = len < 0 ? 0 : static_cast<rt_size_t>(len);
    if (n > kSendMax) n = kSendMax;
    if (serial_owner_busy(dtuserial)) {
        // A download has the line: the text would break its protocol and
        // would reach the sender, not the platform.
        LOG_W("line in use by a download: %u bytes not sent", static_cast<unsigned>(n));
    } else {
        if (n) rt_device_write(dtuserial, 0, dtu_str, n);
        if (strstr(dtu_str, "volume")) {
            rt_device_write(dtuserial, 0, dtu_conf, sizeof dtu_conf);
        } else if (strstr(dtu_str, "reset")) {
            const rt_uint8_t reset_conf[4] = {kResetVolume, 0, 0, 0};
            rt_device_write(dtuserial, 0, reset_conf, sizeof reset_conf);
        }
    }
    rt_memset(dtu_str, 0, sizeof dtu_str);
    if (locked) rt_mutex_release(&dtu_lock);
}
