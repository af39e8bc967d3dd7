// The simulated board's drivers: serial ports with DMA
// or interrupt reception, pins, PWM timers, the converter, the independent
// watchdog and the software clock (the I2C bus is bit-banged on two pins by
// the firmware's own driver).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "board_hal.h"
#include "rt_clock.h"
#include "rt_init.h"
#include "sim_board.h"
#include "sim_devices.h"

// Gives the firmware a device table to find, open, read, write and control, backed by models that
// run on the kernel's simulated microsecond time. Generic calls go through a device's operations
// table, and the drivers cast the device pointer back to the structure that begins with it. Driver
// state is set up again on each boot, while serial lines, outside pin levels, converter values and
// histories last until reset_device_world. Received bytes wait in a line's queue with their
// arrival instants until a scheduled pump or a read moves them into the driver's ring. Written
// bytes reach the peer when their last bit has left, or at once from interrupt context.
extern "C" int rt_hw_i2c_init(void) __attribute__((weak));

using simk::Micros;

namespace simhw {
namespace {

// ---------------------------------------------------------------------------
// Serial lines

struct Uart {
    // Has to stay the first member, because the operations cast the rt_device pointer they receive
    // back to Uart.
    rt_device dev;
    int line;
    serial_configure cfg;
    // Circular store, sized at open: count bytes starting at head and wrapping at the end.
    std::vector<uint8_t> ring;
    size_t head = 0;   // next byte to read
    size_t count = 0;  // bytes held
    // Bytes stored since open. Reads do not lower it, so its remainder by half the ring size shows
    // where the DMA stands.
    uint64_t dma_pos = 0;
    bool opened = false;
    bool dma = false;
};

struct Line {
    PeerFn peer;
    std::deque<std::pair<Micros, uint8_t>> incoming;  // arrival instant, byte
    uint64_t rx_free_ns = 0;
    uint64_t tx_free_ns = 0;
    Micros last_arrival = 0;  // of the last byte on its way
    Micros last_moved = 0;    // of the last byte the receiver took
    bool moved_any = false;
    bool idle_reported = true;  // the idle interrupt of the last burst was raised
    // Zero, together with pump_at at its maximum, means that no pump is planned.
    uint64_t pump_id = 0;
    Micros pump_at = UINT64_MAX;
    // A hook may change the byte through the reference, and returns false to drop it.
    std::function<bool(uint8_t &)> rx_fault, tx_fault;
    uint64_t overruns = 0;
};

Line g_lines[kLines];
// Null from shutdown until the next registration, so users of an entry check it first.
Uart *g_uart[kLines];  // the current boot's drivers
LineMonitor g_line_monitor;

uint32_t baud_of(int i) {
    Uart *u = g_uart[i];
    return u && u->cfg.baud_rate ? u->cfg.baud_rate : 115200;
}
// One frame: start bit, 8 data bits, parity bit if any, stop bit(s).
uint64_t char_ns(int i) {
    Uart *u = g_uart[i];
    unsigned bits = 10;
    // Without a driver the frame stays at 10 bits, the same as 1 + 8 + 0 + 1 for eight data bits
    // and no parity. A stop_bits code of zero counts as one stop bit, any other code as two.
    if (u) bits = 1 + (u->cfg.data_bits ? u->cfg.data_bits : 8) + (u->cfg.parity ? 1 : 0) + (u->cfg.stop_bits ? 2 : 1);
    return static_cast<uint64_t>(bits) * 1000000000ull / baud_of(i);
}
// Rounds up so that an event does not come before the bit that causes it has ended: 86805 ns
// becomes 87 us.
Micros ns_to_us_up(uint64_t ns) { return (ns + 999) / 1000; }

void uart_indicate(Uart *u) {
    // The callback is told how many bytes are unread in total, not how many are new.
    if (u->dev.rx_indicate && u->count) u->dev.rx_indicate(&u->dev, u->count);
}

Micros char_us(int i) { return ns_to_us_up(char_ns(i)); }

// Between two bytes that arrive (stop bit done) at a and b the line was idle
// for a whole character when b's start bit began a character time or more
// after a; within a burst they follow one character time apart. Arrival
// instants are rounded to microseconds, hence the one microsecond of slack.
bool idle_between(int i, Micros a, Micros b) { return b + 1 >= a + 2 * char_us(i); }

// The idle-line condition now: a character time without a start bit since
// the last byte the receiver took.
bool line_idle_now(int i) {
    const Line &l = g_lines[i];
    if (!l.moved_any) return true;
    Micros now = simk::now_us();
    if (now < l.last_moved + char_us(i)) return false;
    return l.incoming.empty() || idle_between(i, l.last_moved, l.incoming.front().first);
}

// When the burst that is arriving ends: the idle instant after its last
// byte, looking at most `limit` bytes ahead (0: not within them).
Micros burst_idle_at(int i, size_t limit) {
    const Line &l = g_lines[i];
    Micros prev = l.last_moved;
    bool have_prev = l.moved_any && !l.idle_reported;
    size_t n = std::min(limit, l.incoming.size());
    for (size_t k = 0; k < n; ++k) {
        Micros t = l.incoming[k].first;
        if (have_prev && idle_between(i, prev, t)) return prev + char_us(i);
        prev = t;
        have_prev = true;
    }
    if (n == l.incoming.size() && have_prev) return prev + char_us(i);
    return 0;
}

void pump(int i);

void schedule_pump(int i, Micros t) {
    Line &l = g_lines[i];
    // Each line has at most one planned pump. An earlier or equal one is kept, as pump plans its
    // own successor; a later one is replaced. With a pump planned at 500, a request for 300
    // replaces it and a request for 700 is ignored.
    if (l.pump_at <= t && l.pump_at != UINT64_MAX) return;
    if (l.pump_id) simk::cancel_event(l.pump_id);
    l.pump_at = t;
    l.pump_id = simk::schedule_at(t, [i] { pump(i); }, true);
}

// Moves the bytes that have arrived by now into the driver buffer. With
// interrupt reception each byte raises the receive interrupt; the return value
// tells whether a DMA half or full buffer point was passed.
bool move_arrived(int i, bool interrupts) {
    Line &l = g_lines[i];
    Micros now = simk::now_us();
    Uart *u = g_uart[i];
    bool crossed = false;
    while (!l.incoming.empty() && l.incoming.front().first <= now) {
        uint8_t b = l.incoming.front().second;
        l.last_moved = l.incoming.front().first;
        l.moved_any = true;
        l.idle_reported = false;
        l.incoming.pop_front();
        if (!u || !u->opened) continue;  // receiver off: the byte is lost
        size_t cap = u->ring.size();
        if (u->count == cap) {
            // Circular DMA (or an unread FIFO) overwrites the oldest byte.
            u->head = (u->head + 1) % cap;
            u->count--;
            l.overruns++;
        }
        u->ring[(u->head + u->count) % cap] = b;
        u->count++;
        u->dma_pos++;
        if (!u->dma) {
            if (interrupts) uart_indicate(u);
        } else if (u->dma_pos % (cap / 2) == 0) {
            crossed = true;
        }
    }
    return crossed;
}

// Receive interrupt instant: move bytes, raise the interrupts the UART would
// raise (DMA half and full; the idle line once per burst, whatever the mode of
// reception), and plan the next instant of interest.
void pump(int i) {
    Line &l = g_lines[i];
    l.pump_id = 0;
    l.pump_at = UINT64_MAX;
    Micros now = simk::now_us();
    bool crossed = move_arrived(i, true);
    Uart *u = g_uart[i];
    bool open = u && u->opened;
    bool dma = open && u->dma;
    bool idle = !l.idle_reported && line_idle_now(i);
    if (idle) l.idle_reported = true;
    if (open && (crossed || (idle && (dma || u->count)))) uart_indicate(u);

    Micros next = UINT64_MAX;
    if (!l.incoming.empty()) {
        size_t look = l.incoming.size();
        if (dma) {
            // The byte that completes the next half buffer.
            size_t half = u->ring.size() / 2;
            look = half - (u->dma_pos % half);
            if (look <= l.incoming.size()) next = l.incoming[look - 1].first;
        } else if (open) {
            next = l.incoming.front().first;  // every byte interrupts
        }
        Micros end = burst_idle_at(i, look);
        if (end && end < next) next = end;
        if (next == UINT64_MAX) next = l.incoming.back().first;
    } else if (!l.idle_reported && l.moved_any) {
        next = l.last_moved + char_us(i);
    }
    if (next != UINT64_MAX) schedule_pump(i, std::max(next, now));
}

rt_err_t uart_open(rt_device_t dev, rt_uint16_t oflag) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    // Opening discards unread bytes. A bufsz of zero selects RT_SERIAL_RB_BUFSZ.
    u->ring.assign(u->cfg.bufsz ? u->cfg.bufsz : RT_SERIAL_RB_BUFSZ, 0);
    u->head = u->count = 0;
    u->dma_pos = 0;
    u->dma = (oflag & RT_DEVICE_FLAG_DMA_RX) != 0;
    u->opened = true;
    return RT_EOK;
}

rt_err_t uart_close(rt_device_t dev) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    u->opened = false;
    return RT_EOK;
}

rt_size_t uart_read(rt_device_t dev, rt_off_t, void *buffer, rt_size_t size) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    if (!u->opened) return 0;
    // Indications are switched off in this call, so a receive callback that reads the port is not
    // called again from inside its own read.
    move_arrived(u->line, false);  // DMA has already stored what arrived up to now
    size_t n = std::min<size_t>(size, u->count);
    auto *out = static_cast<uint8_t *>(buffer);
    for (size_t k = 0; k < n; ++k) {
        out[k] = u->ring[u->head];
        u->head = (u->head + 1) % u->ring.size();
    }
    u->count -= n;
    return n;
}

rt_size_t uart_write(rt_device_t dev, rt_off_t, const void *buffer, rt_size_t size) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    int i = u->line;
    Line &l = g_lines[i];
    if (size == 0) return 0;
    std::vector<uint8_t> bytes(static_cast<const uint8_t *>(buffer), static_cast<const uint8_t *>(buffer) + size);
    if (l.tx_fault) {
        std::vector<uint8_t> kept;
        for (uint8_t b : bytes)
            if (l.tx_fault(b)) kept.push_back(b);
        bytes.swap(kept);
    }
    Micros now = simk::now_us();
    uint64_t start_ns = std::max<uint64_t>(now * 1000, l.tx_free_ns);
    // Counted from size and not from the bytes kept, so a byte dropped by the fault hook still
    // takes its time on the wire. Twelve bytes of ten bits at 115200 baud, starting at 0, end at
    // 1041660 ns, which gives t1 = 1042 us.
    uint64_t end_ns = start_ns + char_ns(i) * size;
    bool isr = !simk::in_thread();
    if (isr) start_ns = end_ns = now * 1000;  // no waiting in interrupt context
    l.tx_free_ns = end_ns;
    Micros t0 = start_ns / 1000, t1 = ns_to_us_up(end_ns);
    // Owns a copy of the bytes, because the caller's buffer may be reused before t1. The peer and
    // the monitor are looked up at delivery, so a change made in the meantime counts. They are
    // called with a size of zero if the hook dropped everything.
    auto deliver = [i, t0, t1, data = std::move(bytes)] {
        if (g_line_monitor) g_line_monitor(i + 1, true, data.data(), data.size(), t0, t1);
        if (g_lines[i].peer) g_lines[i].peer(data.data(), data.size());
    };
    if (isr || t1 <= now) {
        deliver();
    } else {
        // Planned before the wait starts, so that delivery is due at t1 itself and not at some
        // point after the writer resumes.
        simk::schedule_at(t1, std::move(deliver), true);
        simk::busy_until(t1);  // polled transmit: the writer waits for the bytes
    }
    // The full size is reported even when the hook dropped bytes, as a transmitter cannot see a
    // loss on the wire.
    return size;
}

rt_err_t uart_control(rt_device_t dev, int cmd, void *arg) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    if (cmd == RT_DEVICE_CTRL_CONFIG && arg) {
        serial_configure c = *static_cast<serial_configure *>(arg);
        if (c.baud_rate == 0) return -RT_EINVAL;
        if (u->opened) c.bufsz = u->cfg.bufsz;  // the buffer is sized at open
        u->cfg = c;
        return RT_EOK;
    }
    if (cmd == RT_SERIAL_CTRL_GET_RX_STATE && arg) {
        if (!u->opened) return -RT_ERROR;
        move_arrived(u->line, false);  // DMA has already stored what arrived up to now
        auto *st = static_cast<serial_rx_state *>(arg);
        st->received = static_cast<rt_uint32_t>(u->dma_pos);
        st->held = static_cast<rt_uint32_t>(u->count);
        st->capacity = static_cast<rt_uint32_t>(u->ring.size());
        st->idle = line_idle_now(u->line) ? 1 : 0;
        return RT_EOK;
    }
    return -RT_ENOSYS;
}

const rt_device_ops kUartOps = {nullptr, uart_open, uart_close, uart_read, uart_write, uart_control};

Uart g_uart_store[kLines];

}  // namespace

// Line numbers start at 1 for callers, as in "uart1", while the arrays here start at 0.
void line_set_peer(int line, PeerFn peer) { g_lines[line - 1].peer = std::move(peer); }

void line_send(int line, const uint8_t *data, size_t n, bool own_burst) {
    int i = line - 1;
    Line &l = g_lines[i];
    Micros now = simk::now_us();
    uint64_t per = char_ns(i);
    // A message of its own leaves the line idle for two characters after
    // whatever is still arriving, so the receiver sees the end of each.
    uint64_t free_ns = own_burst && l.rx_free_ns ? l.rx_free_ns + 2 * per : l.rx_free_ns;
    uint64_t start_ns = std::max<uint64_t>(now * 1000, free_ns);
    std::vector<uint8_t> shown;
    for (size_t k = 0; k < n; ++k) {
        uint8_t b = data[k];
        if (l.rx_fault && !l.rx_fault(b)) continue;
        uint64_t at_ns = start_ns + per * (k + 1);
        l.incoming.emplace_back(ns_to_us_up(at_ns), b);
        shown.push_back(b);
    }
    l.rx_free_ns = start_ns + per * n;
    if (!l.incoming.empty()) l.last_arrival = l.incoming.back().first;
    if (g_line_monitor && !shown.empty())
        g_line_monitor(line, false, shown.data(), shown.size(), start_ns / 1000, ns_to_us_up(l.rx_free_ns));
    if (!l.incoming.empty()) schedule_pump(i, l.incoming.front().first);
}

void line_send(int line, const std::string &text, bool own_burst) {
    line_send(line, reinterpret_cast<const uint8_t *>(text.data()), text.size(), own_burst);
}

uint32_t line_baud(int line) { return baud_of(line - 1); }
bool line_open(int line) { return g_uart[line - 1] && g_uart[line - 1]->opened; }
void line_set_rx_fault(int line, std::function<bool(uint8_t &)> f) { g_lines[line - 1].rx_fault = std::move(f); }
void line_set_tx_fault(int line, std::function<bool(uint8_t &)> f) { g_lines[line - 1].tx_fault = std::move(f); }
void set_line_monitor(LineMonitor m) { g_line_monitor = std::move(m); }
uint64_t line_overruns(int line) { return g_lines[line - 1].overruns; }

// ---------------------------------------------------------------------------
// Pins

namespace {
PinState g_pins[kPins];
PinHistory g_pin_history;
// Limits the converter history as well as the pin history, the oldest entries going first.
size_t g_pin_cap = 1u << 20;
PinMonitor g_pin_monitor;

void record_pin(int pin, int level, bool output) {
    Micros t = simk::now_us();
    g_pin_history.push_back({t, static_cast<uint16_t>(pin), static_cast<uint8_t>(level), static_cast<uint8_t>(output)},
                            g_pin_cap);
    if (g_pin_monitor) g_pin_monitor(pin, level, output, t);
}
bool valid_pin(rt_base_t pin) { return pin >= 0 && pin < kPins; }
}  // namespace

PinState pin_state(int pin) { return valid_pin(pin) ? g_pins[pin] : PinState{0xff, 0, 0, 0}; }

int pin_level(int pin) {
    if (!valid_pin(pin)) return 0;
    const PinState &p = g_pins[pin];
    // A pin that nobody drives rests high in pull-up and open-drain modes and low in the others.
    // Once pin_drive has been called, the outside level decides.
    int world = p.driven ? p.in : (p.mode == PIN_MODE_INPUT_PULLUP || p.mode == PIN_MODE_OUTPUT_OD ? 1 : 0);
    switch (p.mode) {
    // A push-pull output ignores whatever is driven from outside.
    case PIN_MODE_OUTPUT: return p.out;
    case PIN_MODE_OUTPUT_OD: return p.out & world;  // wired AND with the bus
    default: return world;
    }
}

void pin_drive(int pin, int level) {
    if (!valid_pin(pin)) return;
    PinState &p = g_pins[pin];
    int before = pin_level(pin);
    p.in = level ? 1 : 0;
    p.driven = 1;
    // In effect each drive is recorded, even a repeat of the same level, unless the pin is a
    // push-pull output, whose level the outside cannot change.
    if (pin_level(pin) != before || p.mode == 0xff || p.mode != PIN_MODE_OUTPUT) record_pin(pin, p.in, false);
}

std::string pin_name(int pin) {
    char b[8];
    // Sixteen pins to a port: 22 is port 1, pin 6, hence "PB6".
    snprintf(b, sizeof b, "P%c%d", 'A' + pin / 16, pin % 16);
    return b;
}

int pin_from_name(const std::string &name) {
    // At most two digits can follow the port letter, so the number built below cannot overflow.
    // The reverse of pin_name: "pb7" gives 1 * 16 + 7 = 23, and anything malformed gives -1.
    if (name.size() < 3 || name.size() > 4 || (name[0] != 'P' && name[0] != 'p')) return -1;
    char port = static_cast<char>(toupper(static_cast<unsigned char>(name[1])));
    if (port < 'A' || port >= 'A' + kPins / 16) return -1;
    int n = 0;
    for (size_t k = 2; k < name.size(); ++k) {
        if (!isdigit(static_cast<unsigned char>(name[k]))) return -1;
        n = n * 10 + (name[k] - '0');
    }
    if (n > 15) return -1;
    return (port - 'A') * 16 + n;
}

void set_pin_monitor(PinMonitor m) { g_pin_monitor = std::move(m); }
void set_pin_function(int pin, int mode) {
    if (valid_pin(pin)) g_pins[pin].mode = static_cast<uint8_t>(mode);
}
void PinHistory::push_back(const PinChange &c, size_t cap) {
    if (cap == 0) return;
    if (size_ < ring_.size() && size_ < cap) {
        ring_[(first_ + size_++) % ring_.size()] = c;
        return;
    }
    if (size_ < cap) {
        // Grow: lay the ring out from its start in storage twice as large.
        std::vector<PinChange> grown;
        grown.reserve(std::min(cap, std::max<size_t>(1024, ring_.size() * 2)));
        for (const PinChange &old : *this) grown.push_back(old);
        grown.resize(grown.capacity());
        ring_.swap(grown);
        first_ = 0;
        ring_[size_++] = c;
        return;
    }
    // At the cap: the oldest go.
    while (size_ >= cap) {
        first_ = (first_ + 1) % ring_.size();
        --size_;
    }
    ring_[(first_ + size_++) % ring_.size()] = c;
}

const PinHistory &pin_history() { return g_pin_history; }
void set_pin_history_cap(size_t cap) { g_pin_cap = cap; }

}  // namespace simhw

extern "C" {

void rt_pin_mode(rt_base_t pin, rt_base_t mode) {
    if (!simhw::valid_pin(pin)) return;
    simhw::g_pins[pin].mode = static_cast<uint8_t>(mode);
}

void rt_pin_write(rt_base_t pin, rt_base_t value) {
    ++simk::g_progress;
    if (!simhw::valid_pin(pin)) return;
    simhw::PinState &p = simhw::g_pins[pin];
    uint8_t v = value ? 1 : 0;
    // Writing the level already held leaves no entry in the history and does not call the monitor.
    if (p.out == v) return;
    // The latch is kept in every mode, so a level written before the pin becomes an output appears
    // once the mode is set. Just the output modes record the write.
    p.out = v;
    if (p.mode == PIN_MODE_OUTPUT || p.mode == PIN_MODE_OUTPUT_OD) simhw::record_pin(static_cast<int>(pin), v, true);
}

int rt_pin_read(rt_base_t pin) {
    ++simk::g_progress;
    return simhw::pin_level(static_cast<int>(pin));
}

}  // extern "C"

// ---------------------------------------------------------------------------
// PWM, converter, watchdog, clock

namespace simhw {
namespace {

struct Pwm {
    // Has to stay the first member for the cast in pwm_of.
    rt_device_pwm dev;
    int timer;
    // Bit n stands for channel n, and ch is indexed by the same number.
    uint8_t channel_mask;
    PwmChannel ch[5];
};
Pwm g_pwm3, g_pwm8;
PwmMonitor g_pwm_monitor;

Pwm *pwm_of(rt_device_pwm *d) { return reinterpret_cast<Pwm *>(d); }

rt_err_t pwm_enable_op(rt_device_pwm *d, int channel, rt_bool_t on) {
    Pwm *p = pwm_of(d);
    if (channel < 1 || channel > 4 || !(p->channel_mask & (1u << channel))) return -RT_EINVAL;
    p->ch[channel].enabled = on != 0;
    if (g_pwm_monitor) g_pwm_monitor(p->timer, channel, p->ch[channel], simk::now_us());
    return RT_EOK;
}

rt_err_t pwm_set_op(rt_device_pwm *d, int channel, rt_uint32_t period, rt_uint32_t pulse) {
    Pwm *p = pwm_of(d);
    if (channel < 1 || channel > 4 || !(p->channel_mask & (1u << channel))) return -RT_EINVAL;
    if (period == 0) return -RT_EINVAL;
    // The 72 MHz timer clock sets the resolution: prescaler and auto-reload
    // are derived from the period, the pulse is rounded to counter steps.
    uint64_t ticks = static_cast<uint64_t>(period) * 72 / 1000;  // timer clocks per period
    // The smallest prescaler that keeps the count within 16 bits. A period of 20000000 ns is
    // 1440000 ticks, so psc = 21 + 1 = 22 and arr = 65454.
    uint32_t psc = static_cast<uint32_t>(ticks / 65536 + 1);
    uint64_t arr = ticks / psc;
    if (arr < 1) arr = 1;
    // A pulse longer than the period is cut to it. With psc 22, a pulse of 1500000 ns is 108000 /
    // 22 = 4909 steps, reported below as 1499972 ns.
    uint64_t ccr = static_cast<uint64_t>(std::min(pulse, period)) * 72 / 1000 / psc;
    BoardRegs *regs = const_cast<BoardRegs *>(&board_regs());
    // Both registers hold their value less one, so the example above stores 21 and 65453.
    regs->tim_prescaler[p->timer] = psc - 1;
    regs->tim_period[p->timer] = static_cast<uint32_t>(arr - 1);
    p->ch[channel].period_ns = period;
    p->ch[channel].pulse_ns = static_cast<uint32_t>(ccr * psc * 1000 / 72);
    // Full duty is reported as exactly the period, without the loss from rounding to steps.
    if (pulse >= period) p->ch[channel].pulse_ns = period;
    if (g_pwm_monitor) g_pwm_monitor(p->timer, channel, p->ch[channel], simk::now_us());
    return RT_EOK;
}

const rt_pwm_ops kPwmOps = {pwm_enable_op, pwm_set_op};

struct Adc {
    rt_adc_device dev;
    ADC_HandleTypeDef handle;
    bool enabled[18];
};
Adc g_adc;
uint32_t g_adc_values[18];
std::function<bool(int, uint32_t *)> g_adc_source;

rt_err_t adc_enabled_op(rt_adc_device *d, rt_uint32_t channel, rt_bool_t on) {
    if (channel > 17) return -RT_EINVAL;
    reinterpret_cast<Adc *>(d)->enabled[channel] = on != 0;
    return RT_EOK;
}

std::deque<AdcConversion> g_adc_history;
AdcMonitor g_adc_monitor;

rt_err_t adc_convert_op(rt_adc_device *, rt_uint32_t channel, rt_uint32_t *value) {
    if (channel > 17) return -RT_EINVAL;
    uint32_t v = g_adc_values[channel];
    // The source may replace the value set by adc_set; its return value is not used. Whatever
    // results is then limited to the 12-bit maximum, so 5000 reads as 4095.
    if (g_adc_source) g_adc_source(static_cast<int>(channel), &v);
    *value = std::min<uint32_t>(v, 4095);
    Micros t = simk::now_us();
    g_adc_history.push_back({t, static_cast<uint8_t>(channel), static_cast<uint16_t>(*value)});
    while (g_adc_history.size() > g_pin_cap) g_adc_history.pop_front();
    if (g_adc_monitor) g_adc_monitor(static_cast<int>(channel), *value, t);
    return RT_EOK;
}

const rt_adc_ops kAdcOps = {adc_enabled_op, adc_convert_op};

// Independent watchdog: 40 kHz LSI, prescaler 256, 12-bit reload.
struct Wdt {
    rt_device dev;
    WdtState st;
    uint64_t check_id;
};
Wdt g_wdt;

// One count lasts 6.4 ms, so the largest reload, 4095, gives 26208000 us.
Micros wdt_period_us(uint32_t reload) { return static_cast<Micros>(reload) * 256ull * 1000000ull / 40000ull; }

// Feeding the watchdog moves the deadline and leaves the planned event alone. When that event
// comes too early for the new deadline, it plans itself again; otherwise it requests the reset.
void wdt_check() {
    g_wdt.check_id = 0;
    if (!g_wdt.st.started) return;
    Micros now = simk::now_us();
    if (now >= g_wdt.st.deadline) {
        simk::request_reset("watchdog");
        return;
    }
    g_wdt.check_id = simk::schedule_at(g_wdt.st.deadline, wdt_check);
}

rt_err_t wdt_control(rt_device_t, int cmd, void *arg) {
    WdtState &st = g_wdt.st;
    switch (cmd) {
    case RT_DEVICE_CTRL_WDT_SET_TIMEOUT: {
        uint32_t s = *static_cast<rt_uint32_t *>(arg);
        // Rounded down to whole counts: 10 s becomes 1562 counts, or 9.9968 s. A timeout of 27 s
        // would need 4218 counts and is refused.
        uint32_t reload = s * 40000u / 256u;
        if (reload == 0 || reload > 4095) return -RT_EINVAL;
        // A running deadline is not moved; the new timeout applies from the next keepalive or
        // start.
        st.reload = reload;
        st.timeout_s = s;
        return RT_EOK;
    }
    case RT_DEVICE_CTRL_WDT_GET_TIMEOUT: *static_cast<rt_uint32_t *>(arg) = st.timeout_s; return RT_EOK;
    case RT_DEVICE_CTRL_WDT_GET_TIMELEFT: {
        // The time left is given in whole seconds, rounded down, and is 0 before the start or
        // after the deadline.
        Micros now = simk::now_us();
        *static_cast<rt_uint32_t *>(arg) = st.started && st.deadline > now ? static_cast<rt_uint32_t>((st.deadline - now) / 1000000) : 0;
        return RT_EOK;
    }
    case RT_DEVICE_CTRL_WDT_KEEPALIVE:
        // Feeding before the start succeeds but is not counted.
        if (!st.started) return RT_EOK;
        st.deadline = simk::now_us() + wdt_period_us(st.reload);
        st.feeds++;
        return RT_EOK;
    case RT_DEVICE_CTRL_WDT_START:
        // Starting without a timeout selects the longest one.
        if (st.reload == 0) st.reload = 4095;
        st.started = true;
        st.deadline = simk::now_us() + wdt_period_us(st.reload);
        // Starting again moves the deadline but does not add a second check event.
        if (!g_wdt.check_id) g_wdt.check_id = simk::schedule_at(st.deadline, wdt_check);
        return RT_EOK;
    case RT_DEVICE_CTRL_WDT_STOP: return -RT_ENOSYS;  // the independent watchdog cannot be stopped
    default: return -RT_ENOSYS;
    }
}
const rt_device_ops kWdtOps = {nullptr, nullptr, nullptr, nullptr, nullptr, wdt_control};

// Software clock: seconds counted from the tick since it was last set.
struct SoftRtc {
    rt_device dev;
    // The clock's reading at the instant base_us; the two have to change together.
    time_t base;
    Micros base_us;
};
SoftRtc g_rtc;
constexpr time_t kClockStart = 1514764800;  // 2018-01-01 00:00:00

rt_err_t rtc_control(rt_device_t, int cmd, void *arg) {
    Micros now = simk::now_us();
    switch (cmd) {
    // Fractions of a second are dropped: set at 5.0 s and read at 7.9 s, the clock shows base plus
    // 2.
    case RT_DEVICE_CTRL_RTC_GET_TIME:
        *static_cast<time_t *>(arg) = g_rtc.base + static_cast<time_t>((now - g_rtc.base_us) / 1000000);
        return RT_EOK;
    case RT_DEVICE_CTRL_RTC_SET_TIME:
        g_rtc.base = *static_cast<time_t *>(arg);
        g_rtc.base_us = now;
        return RT_EOK;
    default: return -RT_ENOSYS;
    }
}
const rt_device_ops kRtcOps = {nullptr, nullptr, nullptr, nullptr, nullptr, rtc_control};

rt_device g_pin_dev;

int rtc_device_init() {
    memset(&g_rtc, 0, sizeof g_rtc);
    // The clock starts from the same date on each boot, so a time set before a reset does not
    // survive it.
    g_rtc.base = kClockStart;
    g_rtc.base_us = simk::now_us();
    g_rtc.dev.type = RT_Device_Class_RTC;
    g_rtc.dev.ops = &kRtcOps;
    rt_device_register(&g_rtc.dev, "rtc", RT_DEVICE_FLAG_RDWR);
    return 0;
}
RT_INIT_EXPORT(rtc_device_init, RT_INIT_LEVEL_DEVICE);

int pwm_device_init() {
    for (Pwm *p : {&g_pwm3, &g_pwm8}) {
        memset(&p->dev, 0, sizeof p->dev);
        memset(p->ch, 0, sizeof p->ch);
        p->dev.parent.type = RT_Device_Class_Miscellaneous;
        p->dev.ops = &kPwmOps;
    }
    g_pwm3.timer = 3;
    // The channels available on this timer; a request for another is refused with -RT_EINVAL.
    g_pwm3.channel_mask = (1u << 1) | (1u << 3) | (1u << 4);
    g_pwm8.timer = 8;
    g_pwm8.channel_mask = (1u << 2) | (1u << 3);
    rt_device_register(&g_pwm3.dev.parent, "pwm3", RT_DEVICE_FLAG_RDWR);
    rt_device_register(&g_pwm8.dev.parent, "pwm8", RT_DEVICE_FLAG_RDWR);
    return 0;
}
// Levels run in ascending order, so this comes after the entries at RT_INIT_LEVEL_DEVICE itself.
RT_INIT_EXPORT(pwm_device_init, RT_INIT_LEVEL_DEVICE + 2);

}  // namespace

PwmChannel pwm_state(int timer, int channel) {
    Pwm *p = timer == 3 ? &g_pwm3 : timer == 8 ? &g_pwm8 : nullptr;
    if (!p || channel < 1 || channel > 4) return {};
    return p->ch[channel];
}
void set_pwm_monitor(PwmMonitor m) { g_pwm_monitor = std::move(m); }

void adc_set(int channel, uint32_t count) {
    if (channel >= 0 && channel < 18) g_adc_values[channel] = count;
}
uint32_t adc_get(int channel) { return channel >= 0 && channel < 18 ? g_adc_values[channel] : 0; }
void adc_set_source(std::function<bool(int, uint32_t *)> s) { g_adc_source = std::move(s); }
// Runs on across boots, as neither registration nor reset_device_world clears the count.
uint32_t adc_calibrations() { return g_adc.handle.calibrations; }
const std::deque<AdcConversion> &adc_history() { return g_adc_history; }
void set_adc_monitor(AdcMonitor m) { g_adc_monitor = std::move(m); }

WdtState wdt_state() { return g_wdt.st; }

// Registers the board's devices for a new boot, in the board's order.
void register_board_devices() {
    memset(&g_pin_dev, 0, sizeof g_pin_dev);
    g_pin_dev.type = RT_Device_Class_Miscellaneous;
    rt_device_register(&g_pin_dev, "pin", RT_DEVICE_FLAG_RDWR);
    // Just the chip's side of a pin returns to its reset state. The fields in and driven stay,
    // because the outside world keeps driving through a reset.
    for (auto &p : g_pins) {
        p.mode = 0xff;
        p.out = 0;
    }
    for (int i = 0; i < kLines; ++i) {
        Uart &u = g_uart_store[i];
        u.ring.clear();
        // Cleared member by member, since the ring is a vector and must not be overwritten with
        // zeros.
        memset(&u.dev, 0, sizeof u.dev);
        u.line = i;
        u.cfg = RT_SERIAL_CONFIG_DEFAULT;
        u.head = u.count = 0;
        u.dma_pos = 0;
        u.opened = u.dma = false;
        u.dev.type = RT_Device_Class_Char;
        u.dev.ops = &kUartOps;
        g_uart[i] = &u;
        g_lines[i].tx_free_ns = 0;
        char name[8];
        snprintf(name, sizeof name, "uart%d", i + 1);
        rt_device_register(&u.dev, name, RT_DEVICE_FLAG_RDWR | RT_DEVICE_FLAG_INT_RX | RT_DEVICE_FLAG_DMA_RX);
    }
}

void register_bsp_devices() {
    memset(&g_adc.dev, 0, sizeof g_adc.dev);
    memset(g_adc.enabled, 0, sizeof g_adc.enabled);
    g_adc.handle.instance = 1;
    g_adc.dev.parent.type = RT_Device_Class_Miscellaneous;
    g_adc.dev.parent.user_data = &g_adc.handle;
    g_adc.dev.ops = &kAdcOps;
    rt_device_register(&g_adc.dev.parent, "adc1", RT_DEVICE_FLAG_RDWR);

    // The board's software I2C bus on PB6/PB7 (the firmware's own driver).
    if (rt_hw_i2c_init) rt_hw_i2c_init();

    register_spi_bus();

    // After a boot the watchdog is stopped, with no timeout and no feeds counted, until the
    // firmware starts it.
    memset(&g_wdt, 0, sizeof g_wdt);
    g_wdt.dev.type = RT_Device_Class_Miscellaneous;
    g_wdt.dev.ops = &kWdtOps;
    rt_device_register(&g_wdt.dev, "wdt", RT_DEVICE_FLAG_RDWR);
}

void reset_device_world() {
    // Forgets pump_id without cancelling its event; reset_world resets the timeline before it
    // comes here.
    for (auto &l : g_lines) l = Line{};
    // Unlike a boot, this also clears what the outside world drives onto the pins.
    for (auto &p : g_pins) p = PinState{0xff, 0, 0, 0};
    g_pin_history.clear();
    g_line_monitor = nullptr;
    g_pin_monitor = nullptr;
    g_pwm_monitor = nullptr;
    memset(g_adc_values, 0, sizeof g_adc_values);
    g_adc_source = nullptr;
    g_adc_history.clear();
    g_adc_monitor = nullptr;
    reset_flash_world();
}

void board_devices_shutdown() {
    // From here until the next registration, arriving bytes are taken off the line and lost, and
    // character times are worked out for 115200 baud.
    for (auto &u : g_uart) u = nullptr;
    for (auto &l : g_lines) l.tx_free_ns = 0;
}

}  // namespace simhw

// ---------------------------------------------------------------------------
// Class interfaces

extern "C" {

int rt_hw_rtc_init(void) {
    // A clock that is already registered is left alone, so a time set earlier is kept.
    if (rt_device_find("rtc")) return 0;
    return simhw::rtc_device_init();
}

}  // extern "C"
