// The board's five CMSDK APB UARTs as the serial devices "uart1".."uart5".
// Each received byte interrupts; the driver keeps a receive ring of the
// configured size. A device opened for interrupt reception reports every
// byte; one opened for DMA reception reports as a circular DMA would, at
// the half and the full ring, and both report the idle line once per burst.
// These UARTs have no idle-line detector: the line counts as idle once no
// byte came for kIdleTicks. The emulator hands a burst over byte by byte as
// its host finds the time, so the wait is long enough to ride over a busy
// host's pauses within a burst. Transmission is polled: a write
// returns when its bytes are in the transmitter.
#include <string.h>

#include "cm3.h"
#include "cmsdk_uart.h"
#include "qemu_board.h"
#include "rt_device.h"

namespace {

constexpr int kUarts = 5;
constexpr uint32_t kBase[kUarts] = {0x40004000, 0x40005000, 0x40006000, 0x40007000, 0x40009000};
constexpr int kRxIrq[kUarts] = {0, 2, 4, 18, 20};
constexpr rt_tick_t kIdleTicks = 50;

struct Uart {
    rt_device dev;
    CmsdkUart *hw;
    serial_configure cfg;
    uint8_t *ring;
    rt_uint32_t cap, head, count;
    rt_uint32_t received;  // bytes stored since the open (wraps)
    rt_tick_t last_rx;
    bool burst;  // bytes came since the line was last idle
    bool opened, dma;
    rt_mutex tx_lock;
};
Uart g_uart[kUarts];

CmsdkUart *hw_of(int i) { return reinterpret_cast<CmsdkUart *>(kBase[i]); }

void set_baud(Uart *u) {
    uint32_t baud = u->cfg.baud_rate ? u->cfg.baud_rate : BAUD_RATE_115200;
    uint32_t div = kQemuCoreHz / baud;
    u->hw->bauddiv = div < 16 ? 16 : div;
}

void indicate(Uart *u) {
    if (u->dev.rx_indicate && u->count) u->dev.rx_indicate(&u->dev, u->count);
}

rt_err_t uart_open(rt_device_t dev, rt_uint16_t oflag) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    rt_uint32_t cap = u->cfg.bufsz ? u->cfg.bufsz : RT_SERIAL_RB_BUFSZ;
    auto *ring = static_cast<uint8_t *>(rt_malloc(cap));
    if (!ring) return -RT_ENOMEM;
    kern::Lock lock;
    u->ring = ring;
    u->cap = cap;
    u->head = u->count = u->received = 0;
    u->burst = false;
    u->dma = (oflag & RT_DEVICE_FLAG_DMA_RX) != 0;
    u->opened = true;
    cmsdk_uart_receive(*u->hw, [](uint8_t) {});  // what came while closed is lost
    u->hw->ctrl = kCmsdkTxOn | kCmsdkRxOn | kCmsdkRxInterrupt;
    return RT_EOK;
}

rt_err_t uart_close(rt_device_t dev) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    uint8_t *ring;
    {
        kern::Lock lock;
        u->hw->ctrl = kCmsdkTxOn;
        u->opened = false;
        ring = u->ring;
        u->ring = nullptr;
        u->count = 0;
    }
    rt_free(ring);
    return RT_EOK;
}

rt_size_t uart_read(rt_device_t dev, rt_off_t, void *buffer, rt_size_t size) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    kern::Lock lock;
    if (!u->opened) return 0;
    rt_size_t n = size < u->count ? size : u->count;
    auto *out = static_cast<uint8_t *>(buffer);
    for (rt_size_t k = 0; k < n; ++k) {
        out[k] = u->ring[u->head];
        u->head = (u->head + 1) % u->cap;
    }
    u->count -= n;
    return n;
}

void put_bytes(CmsdkUart *hw, const uint8_t *p, rt_size_t n) {
    for (rt_size_t k = 0; k < n; ++k) {
        while (hw->state & kCmsdkTxFull) {
        }
        hw->data = p[k];
    }
}

rt_size_t uart_write(rt_device_t dev, rt_off_t, const void *buffer, rt_size_t size) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    // Threads take turns per write, so texts do not interleave byte by byte.
    bool thread = rt_thread_self() && rt_interrupt_get_nest() == 0;
    if (thread) rt_mutex_take(&u->tx_lock, RT_WAITING_FOREVER);
    put_bytes(u->hw, static_cast<const uint8_t *>(buffer), size);
    if (thread) rt_mutex_release(&u->tx_lock);
    return size;
}

rt_err_t uart_control(rt_device_t dev, int cmd, void *arg) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    if (cmd == RT_DEVICE_CTRL_CONFIG && arg) {
        serial_configure c = *static_cast<serial_configure *>(arg);
        if (c.baud_rate == 0) return -RT_EINVAL;
        if (u->opened) c.bufsz = u->cfg.bufsz;  // the ring is sized at open
        u->cfg = c;
        set_baud(u);
        return RT_EOK;
    }
    if (cmd == RT_SERIAL_CTRL_GET_RX_STATE && arg) {
        kern::Lock lock;
        if (!u->opened) return -RT_ERROR;
        auto *st = static_cast<serial_rx_state *>(arg);
        st->received = u->received;
        st->held = u->count;
        st->capacity = u->cap;
        st->idle = u->burst ? 0 : 1;
        return RT_EOK;
    }
    return -RT_ENOSYS;
}

const rt_device_ops kUartOps = {nullptr, uart_open, uart_close, uart_read, uart_write, uart_control};

void receive(Uart *u) {
    bool crossed = false;
    bool any = cmsdk_uart_receive(*u->hw, [u, &crossed](uint8_t b) {
        if (!u->opened) return;
        if (u->count == u->cap) {
            // As a circular DMA (or an unread FIFO): the oldest byte goes.
            u->head = (u->head + 1) % u->cap;
            u->count--;
        }
        u->ring[(u->head + u->count) % u->cap] = b;
        u->count++;
        u->received++;
        if (!u->dma) indicate(u);
        else if (u->received % (u->cap / 2) == 0) crossed = true;
    });
    if (any && u->opened) {
        u->burst = true;
        u->last_rx = rt_tick_get();
    }
    if (crossed) indicate(u);
}

// The receive interrupt of whichever UART raised it.
void uart_isr(void) {
    uint32_t ipsr;
    __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
    int irq = static_cast<int>(ipsr) - 16;
    rt_interrupt_enter();
    for (int i = 0; i < kUarts; ++i)
        if (kRxIrq[i] == irq) {
            kern::Lock lock;
            receive(&g_uart[i]);
        }
    rt_interrupt_leave();
}

}  // namespace

void qemu_uarts_register() {
    for (int i = 0; i < kUarts; ++i) {
        Uart &u = g_uart[i];
        memset(&u, 0, sizeof u);
        u.hw = hw_of(i);
        u.cfg = RT_SERIAL_CONFIG_DEFAULT;
        u.hw->ctrl = kCmsdkTxOn;
        set_baud(&u);
        u.dev.type = RT_Device_Class_Char;
        u.dev.ops = &kUartOps;
        char name[8] = "uart0";
        name[4] = static_cast<char>('1' + i);
        rt_device_register(&u.dev, name, RT_DEVICE_FLAG_RDWR | RT_DEVICE_FLAG_INT_RX | RT_DEVICE_FLAG_DMA_RX);
        char lock[8] = "u0tx";
        lock[1] = static_cast<char>('1' + i);
        rt_mutex_init(&u.tx_lock, lock, RT_IPC_FLAG_PRIO);
        qemu_irq_attach(kRxIrq[i], uart_isr, kCm3PrioDevice);
    }
}

void qemu_uarts_tick() {
    rt_tick_t now = rt_tick_get();
    for (Uart &u : g_uart) {
        kern::Lock lock;
        if (!u.opened || !u.burst || now - u.last_rx < kIdleTicks) continue;
        u.burst = false;
        indicate(&u);
    }
}

void cm3_board_panic_write(const char *text, size_t n) {
    put_bytes(hw_of(0), reinterpret_cast<const uint8_t *>(text), n);
}
