// Screen link: line set-up, command framing, the receive path up to one
// NUL-terminated event text, and the switch of the debug console onto the
// screen line.
#include "hmi.h"

#include <stdarg.h>

#include "rt_init.h"
#include "rt_shell.h"
#include "serial_bursts.h"

#define LOG_TAG "hmi"
#include "rt_log.h"

struct serial_configure config = RT_SERIAL_CONFIG_DEFAULT;
rt_device_t serial = RT_NULL;

namespace {

constexpr rt_size_t kEventMax = 150;    // text bytes of one event
constexpr rt_size_t kCommandMax = 511;  // text bytes of one command
constexpr rt_int32_t kRecvWait = 50;    // ticks; the thread wakes at least this often

struct rt_messagequeue rx_mq;
rt_uint8_t msg_pool[256];  // 21 notices of 8 bytes
bool rx_mq_ready = false;
rt_thread_t hmi1 = RT_NULL;
hmi_event_handler event_handler = RT_NULL;

// Events are whole bursts from the screen, however the driver's ring splits
// them into reports.
struct serial_bursts rx_bursts;
char rx_buffer[kEventMax + 1];
char str[kCommandMax + 1];
const rt_uint8_t hmi_hex[3] = {0xFF, 0xFF, 0xFF};

// Many threads send commands: one lock keeps a text and its terminator
// together on the line.
struct rt_mutex hmi_lock;
bool hmi_lock_ready = false;

}  // namespace

extern "C" int HMI_uart4_init(void) {
    if (!hmi_lock_ready) {
        rt_mutex_init(&hmi_lock, "hmi_tx", RT_IPC_FLAG_PRIO);
        hmi_lock_ready = true;
    }
    serial = rt_device_find("uart4");
    config = RT_SERIAL_CONFIG_DEFAULT;  // 115200 8N1, LSB first, not inverted
    config.bufsz = 512;
    rt_device_control(serial, RT_DEVICE_CTRL_CONFIG, &config);
    rt_device_open(serial, RT_DEVICE_FLAG_DMA_RX);
    return 0;
}
INIT_BOARD_EXPORT(HMI_uart4_init);

extern "C" void HMI_WRITE(const char *fmt, ...) {
    if (!serial) return;  // no screen port on this board: nothing to send on
    bool locked = hmi_lock_ready && rt_mutex_take(&hmi_lock, RT_WAITING_FOREVER) == RT_EOK;
    rt_memset(str, 0, sizeof str);
    int len = 0;
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        // The whole buffer as the limit: 511 text bytes and the NUL, so a cut
        // command still carries 511 text bytes and never a NUL on the line.
        len = rt_vsnprintf(str, sizeof str, fmt, args);
        va_end(args);
    }
    rt_size_t n = len < 0 ? 0 : static_cast<rt_size_t>(len);
    if (n > kCommandMax) n = kCommandMax;
    if (n) rt_device_write(serial, 0, str, n);
    rt_device_write(serial, 0, hmi_hex, sizeof hmi_hex);
    if (locked) rt_mutex_release(&hmi_lock);
}

// The screen's events and their receive path start at what the line holds
// now.
namespace {
void listen_to_screen() {
    serial_bursts_attach(&rx_bursts, serial);
    rt_device_set_rx_indicate(serial, uart_input);
}
}  // namespace

extern "C" rt_err_t uart_input(rt_device_t dev, rt_size_t size) {
    // Half and full reports inside an event are no event of their own.
    if (dev != serial || !serial_bursts_note(&rx_bursts)) return RT_EOK;
    rx_msg msg;
    msg.dev = 1u;
    msg.size = static_cast<rt_uint32_t>(size);
    // A notice that is already waiting serves: the thread takes every
    // burst that has ended when it wakes, so nothing is lost.
    rt_err_t result = rt_mq_send(&rx_mq, &msg, sizeof msg);
    return result == -RT_EFULL ? RT_EOK : result;
}

extern "C" void Hmi_thread_entry(void *) {
    rx_msg msg;
    for (;;) {
        rt_memset(&msg, 0, sizeof msg);
        if (rt_mq_recv(&rx_mq, &msg, sizeof msg, kRecvWait) != RT_EOK) continue;
        // One event per burst; a burst longer than the buffer gives its
        // rest as the next event.
        rt_size_t n;
        while ((n = serial_bursts_read(&rx_bursts, rx_buffer, kEventMax)) > 0) {
            rx_buffer[n] = '\0';
            rt_kprintf("%s\n", rx_buffer);
            if (event_handler) event_handler(rx_buffer);
        }
    }
}

extern "C" int Hmi_Fresh(void) {
    if (!rx_mq_ready) {
        rt_mq_init(&rx_mq, "rx_mq", msg_pool, sizeof(rx_msg), sizeof msg_pool, RT_IPC_FLAG_FIFO);
        rx_mq_ready = true;
    }
    listen_to_screen();
    hmi1 = rt_thread_create("Hmi_Fresh_thread", Hmi_thread_entry, RT_NULL, 2048, 5, 10);
    if (!hmi1) return 1;
    rt_thread_startup(hmi1);
    return 0;
}

extern "C" void hmi_set_event_handler(hmi_event_handler handler) { event_handler = handler; }

extern "C" void Debug_log_ON(void) {
    rt_console_set_device("uart4");
    finsh_set_device("uart4");
}

extern "C" void Debug_log_OFF(void) {
    rt_console_set_device("uart1");
    finsh_set_device("uart1");
    // The shell let go of the line and cleared its callback; events go back to
    // the screen thread, if it has its queue yet.
    if (rx_mq_ready) listen_to_screen();
}

MSH_CMD_EXPORT(Debug_log_ON, Debug_log_ON);
MSH_CMD_EXPORT(Debug_log_OFF, Debug_log_OFF);
