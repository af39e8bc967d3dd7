/*
 * Runs the poll loop over the outside connections and supplies the descriptor helpers around it:
 * buffered output, a loopback listener, directory creation and complete writes. Each
 * BufferedOutput enters itself in one process-wide list, which IoHub::wait() flushes before it
 * sleeps. Buffered bytes leave through write_all(), which repeats write_some() until everything is
 * out or the descriptor fails.
 */
#include "io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {
std::vector<BufferedOutput *> &writers() {
    // Built at first use, so a writer that is itself a static object can register during start-up,
    // and the list outlives it.
    static std::vector<BufferedOutput *> w;
    return w;
}
}  // namespace

BufferedOutput::BufferedOutput(int fd) : fd_(fd) { writers().push_back(this); }

BufferedOutput::~BufferedOutput() {
    flush();
    auto &w = writers();
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
}

// Held bytes leave before data that does not fit, which keeps the order: with 60000 bytes held,
// 10000 more would exceed 65536, so the 60000 go out first. A block of kCapacity or more finds the
// buffer empty by then and goes straight to the descriptor.
void BufferedOutput::put(const void *data, size_t n) {
    if (closed_) return;
    if (used_ + n > kCapacity && !flush()) return;
    if (n >= kCapacity) {
        if (!write_all(fd_, data, n)) closed_ = true;
        return;
    }
    memcpy(buf_ + used_, data, n);
    used_ += n;
}

bool BufferedOutput::flush() {
    if (used_ && !closed_ && !write_all(fd_, buf_, used_)) closed_ = true;
    // Emptied after a failure too: closed_ stays set and the bytes are dropped.
    used_ = 0;
    return !closed_;
}

void flush_all_output() {
    for (BufferedOutput *w : writers()) w->flush();
}

void IoHub::add(Pollable *p) { items_.push_back(p); }

void IoHub::remove(Pollable *p) { items_.erase(std::remove(items_.begin(), items_.end(), p), items_.end()); }

bool IoHub::wait(const timespec *timeout) {
    flush_all_output();
    fds_.clear();
    counts_.clear();
    for (Pollable *p : items_) {
        size_t before = fds_.size();
        p->want(fds_);
        // How many entries this item added, so that its slice can be found after the wait: counts
        // of 1, 2 and 1 give slices starting at 0, 1 and 3.
        counts_.push_back(fds_.size() - before);
    }
    int r = ppoll(fds_.data(), fds_.size(), timeout, nullptr);
    // Covers a timeout and an error alike, including a wait cut short by a signal; no item is
    // called.
    if (r <= 0) return false;
    // An item may leave the hub while acting: walk a copy.
    std::vector<Pollable *> items = items_;
    size_t at = 0;
    bool any = false;
    for (size_t i = 0; i < items.size(); ++i) {
        size_t n = counts_[i];
        bool hit = false;
        for (size_t k = 0; k < n; ++k) hit = hit || fds_[at + k].revents != 0;
        if (hit) {
            items[i]->ready(fds_.data() + at, n);
            any = true;
        }
        at += n;
    }
    return any;
}

int listen_loopback(int port, std::string *error) {
    std::string where = "127.0.0.1:" + std::to_string(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = "cannot listen on " + where + ": " + strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        *error = "cannot listen on " + where + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int accept_client(int listener) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool make_dirs(const std::string &dir, std::string *error) {
    // Starts at 1 so that a leading slash gives no empty name: "/x/y" makes "/x", then "/x/y".
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot create directory " + dir + ": " + strerror(errno);
            return false;
        }
    }
    // mkdir() reports EEXIST for a plain file as well, so the end result is checked; an empty dir
    // also fails here.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a directory";
        return false;
    }
    return true;
}

ssize_t write_some(int fd, const void *data, size_t n) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    // Terminals, pipes and files refuse send() with ENOTSOCK before any byte is written, so
    // write() can take the same data.
    if (w < 0 && errno == ENOTSOCK) w = write(fd, data, n);
    return w;
}

bool write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write_some(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, -1) < 0 && errno != EINTR) return false;
            // After an interrupted poll revents is still 0, so that case goes on to another try.
            if (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace sim
