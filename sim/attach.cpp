#include "attach.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_board.h"
#include "text.h"

namespace sim {
namespace {

constexpr size_t kOutboxCap = 1u << 20;  // what waits for a slow outside reader

// ---- terminal state, restorable from a signal handler ----
struct termios g_saved_tty;
volatile sig_atomic_t g_tty_saved = 0;

// Bytes waiting for a non-blocking descriptor; the oldest are dropped beyond
// the cap, as a line without flow control loses them.
struct Outbox {
    std::string bytes;
    void push(const uint8_t *d, size_t n) {
        bytes.append(reinterpret_cast<const char *>(d), n);
        // With 1048570 bytes waiting, 10 more make 1048580, so the 4 oldest go and the newest
        // kOutboxCap bytes stay.
        if (bytes.size() > kOutboxCap) bytes.erase(0, bytes.size() - kOutboxCap);
    }
    // false when the descriptor is gone.
    bool flush(int fd) {
        // A non-blocking descriptor may take part of the bytes, so that part is cut off and the
        // rest tried again. EAGAIN also counts as success: the remainder stays queued and events()
        // asks for POLLOUT.
        while (!bytes.empty()) {
            ssize_t w = write_some(fd, bytes.data(), bytes.size());
            if (w > 0) {
                bytes.erase(0, static_cast<size_t>(w));
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }
    // POLLOUT is asked for just while bytes wait; an idle descriptor is usually writable and would
    // make poll return at once.
    short events() const { return bytes.empty() ? 0 : POLLOUT; }
};

// Reads what is there: >0 bytes, 0 at the end, -1 nothing for now.
ssize_t read_some(int fd, uint8_t *buf, size_t cap) {
    // Errors other than these three come back as 0, like an end of file, so callers have one case
    // for a lost peer.
    ssize_t r = read(fd, buf, cap);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : 0;
}

// Does nothing when fd is no terminal, as tcgetattr fails then. CLOCAL ignores the modem control
// lines, and VMIN 1 with VTIME 0 lets a read return from the first byte on. With set_speed false
// the present rate stays and speed is not looked at.
void set_raw(int fd, speed_t speed, bool set_speed) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (set_speed) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    tcsetattr(fd, TCSANOW, &t);
}

// ---- the terminal ----
class StdioEndpoint : public LineEndpoint {
public:
    using LineEndpoint::LineEndpoint;
    void open() {
        if (!isatty(0) || tcgetattr(0, &g_saved_tty) != 0) return;
        g_tty_saved = 1;
        // The firmware's shell echoes and edits: no canonical input, no echo.
        // Ctrl-C still raises SIGINT.
        struct termios t = g_saved_tty;
        t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &t);
        std::atexit(restore_terminal);
    }
    void want(std::vector<pollfd> &fds) override {
        if (!in_closed_) fds.push_back({0, POLLIN, 0});
    }
    void ready(const pollfd *, size_t) override {
        uint8_t buf[4096];
        ssize_t r = read_some(0, buf, sizeof buf);
        if (r > 0) received(buf, static_cast<size_t>(r));
        // The input closed: the firmware runs on without it.
        if (r == 0) in_closed_ = true;
    }
    // Gathered into few writes; out at every look at the outside.
    void from_firmware(const uint8_t *d, size_t n) override { out_.put(d, n); }

private:
    bool in_closed_ = false;
    BufferedOutput out_{1};
};

// ---- a TCP listener, one client at a time ----
class TcpEndpoint : public LineEndpoint {
public:
    TcpEndpoint(int line, Injector inject, int listener) : LineEndpoint(line, std::move(inject)), listener_(listener) {}
    ~TcpEndpoint() override {
        drop();
        close(listener_);
    }
    void want(std::vector<pollfd> &fds) override {
        // While a client is on, later ones wait in the backlog.
        if (client_ < 0)
            fds.push_back({listener_, POLLIN, 0});
        else
            fds.push_back({client_, static_cast<short>(POLLIN | out_.events()), 0});
    }
    void ready(const pollfd *fds, size_t) override {
        if (client_ < 0) {
            client_ = accept_client(listener_);
            return;
        }
        // Output goes first: if it fails, drop() closes the client, and the return keeps the read
        // below from using a closed descriptor.
        if (fds[0].revents & POLLOUT && !out_.flush(client_)) return drop();
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buf[4096];
            ssize_t r = read_some(client_, buf, sizeof buf);
            if (r > 0) received(buf, static_cast<size_t>(r));
            if (r == 0) drop();
        }
    }
    void from_firmware(const uint8_t *d, size_t n) override {
        if (client_ < 0) return;  // nobody listening: the bytes are gone
        out_.push(d, n);
        if (!out_.flush(client_)) drop();
    }

private:
    void drop() {
        if (client_ >= 0) close(client_);
        client_ = -1;
        // Cleared so that the next client does not get the tail of what was meant for the last
        // one.
        out_.bytes.clear();
    }
    int listener_;
    int client_ = -1;
    Outbox out_;
};

// ---- a descriptor of our own: a pty master or a serial device ----
class FdEndpoint : public LineEndpoint {
public:
    FdEndpoint(int line, Injector inject, int fd, std::string where)
        : LineEndpoint(line, std::move(inject)), fd_(fd), where_(std::move(where)) {}
    ~FdEndpoint() override {
        if (fd_ >= 0) close(fd_);
        if (hold_ >= 0) close(hold_);
    }
    // A descriptor kept open as long as the endpoint (a pty's slave side).
    void hold(int fd) { hold_ = fd; }
    std::string where() const override { return where_; }
    void want(std::vector<pollfd> &fds) override {
        if (fd_ < 0) return;
        // poll reports POLLHUP even when no events are asked for. A descriptor whose input has
        // ended and that has nothing to send is therefore left out, or polling would spin on it.
        short ev = static_cast<short>((in_closed_ ? 0 : POLLIN) | out_.events());
        if (ev) fds.push_back({fd_, ev, 0});
    }
    void ready(const pollfd *fds, size_t) override {
        short r = fds[0].revents;
        if (r & POLLNVAL) return gone();
        if (r & POLLOUT && !out_.flush(fd_)) return gone();
        if (r & (POLLIN | POLLHUP | POLLERR)) {
            // Hung up while output waits: nothing will take it.
            if (in_closed_) return gone();
            uint8_t buf[4096];
            ssize_t r = read_some(fd_, buf, sizeof buf);
            if (r > 0) received(buf, static_cast<size_t>(r));
            if (r == 0) in_closed_ = true;
        }
    }
    void from_firmware(const uint8_t *d, size_t n) override {
        if (fd_ < 0) return;
        out_.push(d, n);
        if (!out_.flush(fd_)) gone();
    }

protected:
    // Needs an open fd_. With fd_ at -1, want() and from_firmware() return at once, so the message
    // appears once; hold_ stays open until the destructor.
    void gone() {
        fprintf(stderr, "%s: %s is gone; the line is idle from now on\n", line_name(line()).c_str(), where_.c_str());
        close(fd_);
        fd_ = -1;
    }
    int fd_;
    int hold_ = -1;
    std::string where_;
    bool in_closed_ = false;
    Outbox out_;
};

// A real serial port follows the line's baud rate as the firmware sets it.
class DevEndpoint : public FdEndpoint {
public:
    using FdEndpoint::FdEndpoint;
    void want(std::vector<pollfd> &fds) override {
        if (tty_ && fd_ >= 0) apply_baud();
        FdEndpoint::want(fds);
    }
    void setup() {
        tty_ = isatty(fd_);
        if (tty_) apply_baud();
    }

private:
    void apply_baud() {
        uint32_t baud = simhw::line_baud(line());
        if (baud == applied_) return;
        // Noted before the rate is tried, so an unsupported one such as 250000 is reported once
        // per change and not at every want().
        applied_ = baud;
        unsigned speed = 0;
        if (!baud_speed(baud, &speed)) {
            fprintf(stderr, "%s: %u baud is not a rate %s can be set to; it keeps its rate\n",
                    line_name(line()).c_str(), baud, where_.c_str());
            set_raw(fd_, 0, false);
            return;
        }
        set_raw(fd_, static_cast<speed_t>(speed), true);
    }
    bool tty_ = false;
    uint32_t applied_ = 0;
};

}  // namespace

// The B constants are codes that need not equal the rate, hence a table and no cast. *speed is
// left alone when the result is false.
bool baud_speed(uint32_t baud, unsigned *speed) {
    static const struct {
        uint32_t baud;
        speed_t speed;
    } kRates[] = {{1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
                  {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
                  {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
                  {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
                  {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
                  {4000000, B4000000}};
    for (const auto &r : kRates)
        if (r.baud == baud) {
            *speed = r.speed;
            return true;
        }
    return false;
}

void restore_terminal() {
    if (g_tty_saved) tcsetattr(0, TCSANOW, &g_saved_tty);
}

std::unique_ptr<LineEndpoint> open_endpoint(int line, const LineAttach &a, Injector inject, std::string *error) {
    std::string name = line_name(line);
    switch (a.kind) {
    case LineKind::kStdio: {
        auto e = std::make_unique<StdioEndpoint>(line, std::move(inject));
        e->open();
        return e;
    }
    case LineKind::kTcp: {
        int fd = listen_loopback(a.port, error);
        if (fd < 0) {
            *error = name + ": " + *error;
            return nullptr;
        }
        return std::make_unique<TcpEndpoint>(line, std::move(inject), fd);
    }
    case LineKind::kPty: {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The && chain stops at the first step that fails, so errno in the message belongs to that
        // step. The message is built before close(), which may change errno.
        const char *path = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
        if (!path) {
            *error = name + ": cannot make a pseudo-terminal: " + strerror(errno);
            if (master >= 0) close(master);
            return nullptr;
        }
        // ptsname returns a static buffer that a later call can overwrite, so the path is copied.
        std::string where = path;
        // Our own hold on the slave side keeps the master readable while no
        // program has it open; raw, so nothing echoes back to the firmware.
        int slave = ::open(where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            *error = name + ": cannot open " + where + ": " + strerror(errno);
            close(master);
            return nullptr;
        }
        set_raw(slave, 0, false);
        // A full master must give EAGAIN for the Outbox to take over; a blocking write would hold
        // up the whole simulation.
        set_nonblocking(master);
        auto e = std::make_unique<FdEndpoint>(line, std::move(inject), master, where);
        e->hold(slave);
        return e;
    }
    case LineKind::kDev: {
        // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK keeps the
        // open from waiting for a carrier and later writes from blocking.
        int fd = ::open(a.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = name + ": cannot open " + a.path + ": " + strerror(errno);
            return nullptr;
        }
        auto e = std::make_unique<DevEndpoint>(line, std::move(inject), fd, a.path);
        e->setup();
        return e;
    }
    default: *error = name + ": not an outside attachment"; return nullptr;
    }
}

}  // namespace sim
