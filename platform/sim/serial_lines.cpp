// The five serial lines: the world side (the peer at the far end, bytes on
// their way at the line rate, fault hooks) and the UARTs with DMA or
// interrupt reception as the firmware's serial driver sees them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "rt_device.h"
#include "sim_devices.h"

using simk::Micros;

namespace simhw {
namespace {

struct Uart {
    rt_device dev;
    int line;
    serial_configure cfg;
    std::vector<uint8_t> ring;
    size_t head = 0;   // next byte to read
    size_t count = 0;  // bytes held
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
    uint64_t pump_id = 0;
    Micros pump_at = UINT64_MAX;
    std::function<bool(uint8_t &)> rx_fault, tx_fault;
    uint64_t overruns = 0;
};

Line g_lines[kLines];
Uart *g_uart[kLines];  // the current boot's drivers

uint32_t baud_of(int i) {
    Uart *u = g_uart[i];
    return u && u->cfg.baud_rate ? u->cfg.baud_rate : 115200;
}
// One frame: start bit, 8 data bits, parity bit if any, stop bit(s).
uint64_t char_ns(int i) {
    Uart *u = g_uart[i];
    unsigned bits = 10;
    if (u) bits = 1 + (u->cfg.data_bits ? u->cfg.data_bits : 8) + (u->cfg.parity ? 1 : 0) + (u->cfg.stop_bits ? 2 : 1);
    // The last answer per line, kept: every byte on the line asks.
    struct Last {
        unsigned bits = 0;
        uint32_t baud = 0;
        uint64_t ns = 0;
    };
    static Last last[kLines];
    uint32_t baud = baud_of(i);
    Last &l = last[i];
    if (l.bits != bits || l.baud != baud) l = {bits, baud, static_cast<uint64_t>(bits) * 1000000000ull / baud};
    return l.ns;
}
Micros ns_to_us_up(uint64_t ns) { return (ns + 999) / 1000; }

void uart_indicate(Uart *u) {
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

// The bytes of one write on their way, in storage kept for the next writes:
// a write takes a spare buffer, its delivery (or its dropped event) gives it
// back.
class TxBytes {
public:
    TxBytes(const uint8_t *data, size_t n) {
        std::vector<std::vector<uint8_t>> &s = spares();
        if (!s.empty()) {
            bytes_ = std::move(s.back());
            s.pop_back();
        }
        bytes_.assign(data, data + n);
    }
    TxBytes(TxBytes &&o) noexcept : bytes_(std::move(o.bytes_)), live_(o.live_) { o.live_ = false; }
    TxBytes(const TxBytes &) = delete;
    TxBytes &operator=(const TxBytes &) = delete;
    TxBytes &operator=(TxBytes &&) = delete;
    ~TxBytes() {
        std::vector<std::vector<uint8_t>> &s = spares();
        if (live_ && s.size() < kSpares) s.push_back(std::move(bytes_));
    }
    std::vector<uint8_t> &bytes() { return bytes_; }

private:
    static constexpr size_t kSpares = 32;
    // Never destroyed: events still pending at exit give their bytes back
    // while the program's statics go.
    static std::vector<std::vector<uint8_t>> &spares() {
        static auto *s = new std::vector<std::vector<uint8_t>>;
        return *s;
    }
    std::vector<uint8_t> bytes_;
    bool live_ = true;
};

rt_size_t uart_write(rt_device_t dev, rt_off_t, const void *buffer, rt_size_t size) {
    Uart *u = reinterpret_cast<Uart *>(dev);
    int i = u->line;
    Line &l = g_lines[i];
    if (size == 0) return 0;
    TxBytes tx(static_cast<const uint8_t *>(buffer), size);
    if (l.tx_fault) {
        std::vector<uint8_t> &bytes = tx.bytes();
        size_t kept = 0;
        for (size_t k = 0; k < bytes.size(); ++k) {
            uint8_t b = bytes[k];
            if (l.tx_fault(b)) bytes[kept++] = b;
        }
        bytes.resize(kept);
    }
    Micros now = simk::now_us();
    uint64_t start_ns = std::max<uint64_t>(now * 1000, l.tx_free_ns);
    uint64_t end_ns = start_ns + char_ns(i) * size;
    bool isr = !simk::in_thread();
    if (isr) start_ns = end_ns = now * 1000;  // no waiting in interrupt context
    l.tx_free_ns = end_ns;
    Micros t0 = start_ns / 1000, t1 = ns_to_us_up(end_ns);
    auto deliver = [i, t0, t1, tx = std::move(tx)]() mutable {
        const std::vector<uint8_t> &data = tx.bytes();
        observers().line.notify(i + 1, true, data.data(), data.size(), t0, t1);
        if (g_lines[i].peer) g_lines[i].peer(data.data(), data.size());
    };
    if (isr || t1 <= now) {
        deliver();
    } else {
        simk::schedule_at(t1, std::move(deliver), true);
        simk::busy_until(t1);  // polled transmit: the writer waits for the bytes
    }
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

// The driver state of every port starts afresh; bytes on their way stay.
void serial_processor_reset() {
    for (int i = 0; i < kLines; ++i) {
        Uart &u = g_uart_store[i];
        u.ring.clear();
        memset(&u.dev, 0, sizeof u.dev);
        u.line = i;
        u.cfg = RT_SERIAL_CONFIG_DEFAULT;
        u.head = u.count = 0;
        u.dma_pos = 0;
        u.opened = u.dma = false;
        g_lines[i].tx_free_ns = 0;
    }
}

void serial_boot_ends() {
    for (auto &u : g_uart) u = nullptr;
    for (auto &l : g_lines) l.tx_free_ns = 0;
}

void serial_new_world() {
    for (auto &l : g_lines) l = Line{};
}

}  // namespace

const DeviceModel kSerialLinesModel = {"serial lines", serial_processor_reset, serial_boot_ends, serial_new_world};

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
    if (!shown.empty())
        observers().line.notify(line, false, shown.data(), shown.size(), start_ns / 1000, ns_to_us_up(l.rx_free_ns));
    if (!l.incoming.empty()) schedule_pump(i, l.incoming.front().first);
}

void line_send(int line, const std::string &text, bool own_burst) {
    line_send(line, reinterpret_cast<const uint8_t *>(text.data()), text.size(), own_burst);
}

uint32_t line_baud(int line) { return baud_of(line - 1); }
bool line_open(int line) { return g_uart[line - 1] && g_uart[line - 1]->opened; }
void line_set_rx_fault(int line, std::function<bool(uint8_t &)> f) { g_lines[line - 1].rx_fault = std::move(f); }
void line_set_tx_fault(int line, std::function<bool(uint8_t &)> f) { g_lines[line - 1].tx_fault = std::move(f); }
uint64_t line_overruns(int line) { return g_lines[line - 1].overruns; }

void register_serial_ports() {
    for (int i = 0; i < kLines; ++i) {
        Uart &u = g_uart_store[i];
        u.dev.type = RT_Device_Class_Char;
        u.dev.ops = &kUartOps;
        g_uart[i] = &u;
        char name[8];
        snprintf(name, sizeof name, "uart%d", i + 1);
        rt_device_register(&u.dev, name, RT_DEVICE_FLAG_RDWR | RT_DEVICE_FLAG_INT_RX | RT_DEVICE_FLAG_DMA_RX);
    }
}

}  // namespace simhw
