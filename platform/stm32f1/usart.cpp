// The five serial ports as "uart1".."uart5".
//
// Reception goes into a ring of the configured size, allocated at open:
// - opened for interrupt reception, each received byte interrupts (RXNE)
//   and is reported;
// - opened for DMA reception (USART2, USART3, UART4), a circular DMA channel
//   writes the ring itself; what it wrote is counted at its half and full
//   marks (HT, TC) and when the line goes idle (IDLE), and each of these is
//   reported.
// Either way the idle-line interrupt marks the end of a burst, which the
// receive state (RT_SERIAL_CTRL_GET_RX_STATE) shows. A full ring gives up
// its oldest bytes. Transmission is polled: a write returns when its last
// byte has left the shift register.
#include <string.h>

#include "board_hal.h"
#include "f1_board.h"
#include "kernel_core.h"
#include "regs.h"

namespace f1 {
namespace {

struct PortDef {
    const char *name;
    uint32_t base;
    bool apb2;
    uint32_t clock_bit;  // in APB2ENR or APB1ENR
    int tx_pin, rx_pin;
    int irq;
    int dma, dma_channel, dma_irq;  // dma 0: no receive channel
};

constexpr PortDef kPorts[] = {
    {"uart1", kUsart1Base, true, rcc::APB2_USART1, HAL_PIN('A', 9), HAL_PIN('A', 10), irq::USART1, 0, 0, 0},
    {"uart2", kUsart2Base, false, rcc::APB1_USART2, HAL_PIN('A', 2), HAL_PIN('A', 3), irq::USART2, 1, 6,
     irq::DMA1_CH6},
    {"uart3", kUsart3Base, false, rcc::APB1_USART3, HAL_PIN('B', 10), HAL_PIN('B', 11), irq::USART3, 1, 3,
     irq::DMA1_CH3},
    {"uart4", kUart4Base, false, rcc::APB1_UART4, HAL_PIN('C', 10), HAL_PIN('C', 11), irq::UART4, 2, 3,
     irq::DMA2_CH3},
    {"uart5", kUart5Base, false, rcc::APB1_UART5, HAL_PIN('C', 12), HAL_PIN('D', 2), irq::UART5, 0, 0, 0},
};
constexpr int kCount = sizeof kPorts / sizeof kPorts[0];

// Polls of the transmitter before a write gives up on a stuck port.
constexpr uint32_t kTxPolls = 1000000;

struct Port {
    rt_device dev;
    const PortDef *def;
    serial_configure cfg;
    uint8_t *ring;
    rt_uint32_t cap, head, count;
    rt_uint32_t received;  // bytes stored since the open (wraps)
    rt_uint32_t dma_pos;   // ring index up to which the DMA's bytes are counted
    bool burst;            // bytes came since the line was last idle
    bool opened, dma;
    rt_mutex tx_lock;
};
Port g_port[kCount];

UsartRegs *hw(const Port *p) { return block<UsartRegs>(p->def->base); }
DmaChannelRegs *dma_ch(const Port *p) { return &DMA(p->def->dma)->CH[p->def->dma_channel - 1]; }

uint32_t bus_clock(const Port *p) { return p->def->apb2 ? hal_rcc_pclk2_hz() : hal_rcc_pclk1_hz(); }

// Baud rate register for 16x oversampling: the divider in sixteenths,
// rounded to the nearest.
uint32_t brr_for(uint32_t pclk, uint32_t baud) { return (pclk + baud / 2) / baud; }

void apply_line(Port *p) {
    UsartRegs *u = hw(p);
    const serial_configure &c = p->cfg;
    uint32_t cr1 = static_cast<uint32_t>(u->CR1) & ~(usart::CR1_M | usart::CR1_PCE | usart::CR1_PS | usart::CR1_UE);
    // The parity bit is the word's last: 8 data bits with parity are a 9-bit word.
    if (c.parity != PARITY_NONE) cr1 |= usart::CR1_PCE | (c.parity == PARITY_ODD ? usart::CR1_PS : 0);
    if ((c.data_bits == 9 && c.parity == PARITY_NONE) || (c.data_bits == 8 && c.parity != PARITY_NONE))
        cr1 |= usart::CR1_M;
    u->CR1 = cr1;
    u->CR2 = (static_cast<uint32_t>(u->CR2) & ~usart::CR2_STOP_MASK) | (c.stop_bits == STOP_BITS_2 ? usart::CR2_STOP_2 : 0);
    u->BRR = brr_for(bus_clock(p), c.baud_rate);
    u->CR1 = cr1 | usart::CR1_TE | usart::CR1_RE | usart::CR1_UE;
}

void indicate(Port *p) {
    if (p->dev.rx_indicate && p->count) p->dev.rx_indicate(&p->dev, p->count);
}

// With the kernel's lock: one byte into the ring; a full ring loses its oldest.
void store(Port *p, uint8_t b) {
    if (p->count == p->cap) {
        p->head = (p->head + 1) % p->cap;
        p->count--;
    }
    p->ring[(p->head + p->count) % p->cap] = b;
    p->count++;
    p->received++;
}

// With the kernel's lock: counts what the DMA wrote since the last count.
// The channel's counter says how far it is in the ring; the half and full
// interrupts come at least twice per lap, so a lap is never missed.
bool count_dma(Port *p) {
    uint32_t left = dma_ch(p)->CNDTR;
    uint32_t pos = left == 0 || left > p->cap ? 0 : p->cap - left;
    uint32_t n = (pos + p->cap - p->dma_pos) % p->cap;
    p->dma_pos = pos;
    if (!n) return false;
    p->received += n;
    p->count += n;
    if (p->count > p->cap) p->count = p->cap;  // overwritten: the oldest went
    p->head = (pos + p->cap - p->count) % p->cap;
    p->burst = true;
    return true;
}

void dma_start(Port *p) {
    DmaRegs *d = DMA(p->def->dma);
    DmaChannelRegs *ch = dma_ch(p);
    ch->CCR = 0;
    d->IFCR = dma::flags(p->def->dma_channel, dma::GIF | dma::TCIF | dma::HTIF | dma::TEIF);
    ch->CPAR = bus_address(&hw(p)->DR);
    ch->CMAR = bus_address(p->ring);
    ch->CNDTR = p->cap;
    ch->CCR = dma::CCR_MINC | dma::CCR_CIRC | dma::CCR_HTIE | dma::CCR_TCIE | dma::CCR_TEIE | dma::CCR_PL_HIGH;
    ch->CCR |= dma::CCR_EN;
}

rt_err_t uart_open(rt_device_t dev, rt_uint16_t oflag) {
    Port *p = reinterpret_cast<Port *>(dev);
    bool want_dma = (oflag & RT_DEVICE_FLAG_DMA_RX) != 0;
    if (want_dma && !p->def->dma) return -RT_EIO;
    rt_uint32_t cap = p->cfg.bufsz ? p->cfg.bufsz : RT_SERIAL_RB_BUFSZ;
    auto *ring = static_cast<uint8_t *>(rt_malloc(cap));
    if (!ring) return -RT_ENOMEM;
    UsartRegs *u = hw(p);
    kern::Lock lock;
    p->ring = ring;
    p->cap = cap;
    p->head = p->count = p->received = p->dma_pos = 0;
    p->burst = false;
    p->dma = want_dma;
    p->opened = true;
    // What came while the port was closed is lost.
    while (u->SR & (usart::SR_RXNE | usart::SR_ORE | usart::SR_IDLE)) (void)static_cast<uint32_t>(u->DR);
    if (p->dma) {
        dma_start(p);
        u->CR3 |= usart::CR3_DMAR;
        u->CR1 |= usart::CR1_IDLEIE;
    } else {
        u->CR3 |= usart::CR3_EIE;
        u->CR1 |= usart::CR1_RXNEIE | usart::CR1_IDLEIE;
    }
    return RT_EOK;
}

rt_err_t uart_close(rt_device_t dev) {
    Port *p = reinterpret_cast<Port *>(dev);
    uint8_t *ring;
    {
        kern::Lock lock;
        UsartRegs *u = hw(p);
        u->CR1 &= ~(usart::CR1_RXNEIE | usart::CR1_IDLEIE);
        u->CR3 &= ~(usart::CR3_DMAR | usart::CR3_EIE);
        if (p->dma) dma_ch(p)->CCR = 0;
        p->opened = false;
        ring = p->ring;
        p->ring = nullptr;
        p->count = 0;
    }
    rt_free(ring);
    return RT_EOK;
}

rt_size_t uart_read(rt_device_t dev, rt_off_t, void *buffer, rt_size_t size) {
    Port *p = reinterpret_cast<Port *>(dev);
    kern::Lock lock;
    if (!p->opened || !buffer) return 0;
    if (p->dma) count_dma(p);
    rt_size_t n = size < p->count ? size : p->count;
    auto *out = static_cast<uint8_t *>(buffer);
    for (rt_size_t k = 0; k < n; ++k) {
        out[k] = p->ring[p->head];
        p->head = (p->head + 1) % p->cap;
    }
    p->count -= n;
    return n;
}

// Polled; false when the transmitter never became free.
bool wait_flag(UsartRegs *u, uint32_t flag) {
    for (uint32_t i = 0; i < kTxPolls; ++i)
        if (u->SR & flag) return true;
    return false;
}

rt_size_t put_bytes(UsartRegs *u, const uint8_t *b, rt_size_t n) {
    rt_size_t k = 0;
    for (; k < n; ++k) {
        if (!wait_flag(u, usart::SR_TXE)) break;
        u->DR = b[k];
    }
    wait_flag(u, usart::SR_TC);
    return k;
}

rt_size_t uart_write(rt_device_t dev, rt_off_t, const void *buffer, rt_size_t size) {
    Port *p = reinterpret_cast<Port *>(dev);
    if (!buffer) return 0;
    // Threads take turns per write, so texts do not interleave byte by byte.
    bool thread = rt_thread_self() && rt_interrupt_get_nest() == 0;
    if (thread) rt_mutex_take(&p->tx_lock, RT_WAITING_FOREVER);
    rt_size_t n = put_bytes(hw(p), static_cast<const uint8_t *>(buffer), size);
    if (thread) rt_mutex_release(&p->tx_lock);
    return n;
}

rt_err_t uart_control(rt_device_t dev, int cmd, void *arg) {
    Port *p = reinterpret_cast<Port *>(dev);
    if (cmd == RT_DEVICE_CTRL_CONFIG && arg) {
        serial_configure c = *static_cast<serial_configure *>(arg);
        if (c.baud_rate == 0 || (c.data_bits != 8 && c.data_bits != 9) || c.parity > PARITY_EVEN) return -RT_EINVAL;
        if (c.data_bits == 9 && c.parity != PARITY_NONE) return -RT_EINVAL;
        kern::Lock lock;
        if (p->opened) c.bufsz = p->cfg.bufsz;  // the ring is sized at open
        p->cfg = c;
        apply_line(p);
        return RT_EOK;
    }
    if (cmd == RT_SERIAL_CTRL_GET_RX_STATE && arg) {
        kern::Lock lock;
        if (!p->opened) return -RT_ERROR;
        if (p->dma) count_dma(p);
        auto *st = static_cast<serial_rx_state *>(arg);
        st->received = p->received;
        st->held = p->count;
        st->capacity = p->cap;
        st->idle = p->burst ? 0 : 1;
        return RT_EOK;
    }
    return -RT_ENOSYS;
}

const rt_device_ops kUartOps = {nullptr, uart_open, uart_close, uart_read, uart_write, uart_control};

void usart_isr(int i) {
    Port *p = &g_port[i];
    UsartRegs *u = hw(p);
    rt_interrupt_enter();
    {
        kern::Lock lock;
        bool report = false;
        uint32_t sr = u->SR;
        if (!p->opened) {
            if (sr & (usart::SR_RXNE | usart::SR_ORE | usart::SR_IDLE)) (void)static_cast<uint32_t>(u->DR);
        } else if (!p->dma) {
            // Status then data: the read of DR also clears an overrun and
            // an idle line seen in the same status.
            while (sr & (usart::SR_RXNE | usart::SR_ORE)) {
                store(p, static_cast<uint8_t>(u->DR));
                p->burst = true;
                report = true;
                sr = u->SR;
            }
            if (sr & usart::SR_IDLE) {
                (void)static_cast<uint32_t>(u->DR);
                p->burst = false;
                report = true;
            }
            if (report) indicate(p);
        } else if (sr & usart::SR_IDLE) {
            // Clearing the flag reads DR; a byte just in (RXNE) is the DMA's,
            // whose own read of DR clears the flag after this status read.
            if (!(sr & usart::SR_RXNE)) (void)static_cast<uint32_t>(u->DR);
            count_dma(p);
            p->burst = false;
            indicate(p);
        }
    }
    rt_interrupt_leave();
}

void dma_isr(int i) {
    Port *p = &g_port[i];
    DmaRegs *d = DMA(p->def->dma);
    const int ch = p->def->dma_channel;
    rt_interrupt_enter();
    {
        kern::Lock lock;
        uint32_t isr = d->ISR;
        d->IFCR = dma::flags(ch, dma::GIF | dma::TCIF | dma::HTIF | dma::TEIF);
        if (p->opened && p->dma) {
            if (isr & dma::flags(ch, dma::TEIF)) {
                // A transfer error stops the channel: start it again on the ring.
                count_dma(p);
                p->dma_pos = 0;
                dma_start(p);
            } else if (isr & dma::flags(ch, dma::HTIF | dma::TCIF)) {
                count_dma(p);
                indicate(p);
            }
        }
    }
    rt_interrupt_leave();
}

}  // namespace

void uarts_register() {
    for (int i = 0; i < kCount; ++i) {
        Port &p = g_port[i];
        const PortDef &d = kPorts[i];
        memset(&p, 0, sizeof p);
        p.def = &d;
        p.cfg = RT_SERIAL_CONFIG_DEFAULT;
        if (d.apb2) RCC()->APB2ENR |= d.clock_bit;
        else RCC()->APB1ENR |= d.clock_bit;
        if (d.dma) RCC()->AHBENR |= d.dma == 1 ? rcc::AHB_DMA1 : rcc::AHB_DMA2;
        pin_function(d.tx_pin, HAL_GPIO_AF_PP, true);
        pin_function(d.rx_pin, HAL_GPIO_INPUT, false);
        apply_line(&p);
        p.dev.type = RT_Device_Class_Char;
        p.dev.ops = &kUartOps;
        rt_uint16_t flags = RT_DEVICE_FLAG_RDWR | RT_DEVICE_FLAG_INT_RX | (d.dma ? RT_DEVICE_FLAG_DMA_RX : 0);
        rt_device_register(&p.dev, d.name, flags);
        char lock[8] = "u0tx";
        lock[1] = static_cast<char>('1' + i);
        rt_mutex_init(&p.tx_lock, lock, RT_IPC_FLAG_PRIO);
        irq_enable(d.irq);
        if (d.dma) irq_enable(d.dma_irq);
    }
}

void console_panic_write(const char *text, size_t n) {
    UsartRegs *u = block<UsartRegs>(kUsart1Base);
    if (!(u->CR1 & usart::CR1_UE)) {
        // Before the ports are set up (a clock failure): 115200 on what runs now.
        RCC()->APB2ENR |= rcc::APB2_USART1;
        pin_function(HAL_PIN('A', 9), HAL_GPIO_AF_PP, true);
        u->BRR = brr_for(hal_rcc_pclk2_hz(), BAUD_RATE_115200);
        u->CR1 = usart::CR1_TE | usart::CR1_UE;
    }
    put_bytes(u, reinterpret_cast<const uint8_t *>(text), n);
}

}  // namespace f1

extern "C" {
void USART1_IRQHandler(void) { f1::usart_isr(0); }
void USART2_IRQHandler(void) { f1::usart_isr(1); }
void USART3_IRQHandler(void) { f1::usart_isr(2); }
void UART4_IRQHandler(void) { f1::usart_isr(3); }
void UART5_IRQHandler(void) { f1::usart_isr(4); }
void DMA1_Channel6_IRQHandler(void) { f1::dma_isr(1); }
void DMA1_Channel3_IRQHandler(void) { f1::dma_isr(2); }
void DMA2_Channel3_IRQHandler(void) { f1::dma_isr(3); }
}
