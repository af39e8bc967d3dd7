// Waiting on the simulator's outside connections (terminal, sockets, ptys,
// serial devices, the control channel, the signal pipe).
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

class Pollable {
public:
    virtual ~Pollable() = default;
    // Adds the descriptors to wait on, with their events.
    virtual void want(std::vector<pollfd> &fds) = 0;
    // The same descriptors after the wait, in the order want() added them.
    virtual void ready(const pollfd *fds, size_t n) = 0;
};

class IoHub {
public:
    void add(Pollable *p);
    void remove(Pollable *p);
    // Waits at most timeout (null: until something happens; zero: a look
    // without waiting) and lets the ready ones act. True when any was ready.
    bool wait(const timespec *timeout);

private:
    std::vector<Pollable *> items_;
    std::vector<pollfd> fds_;
    std::vector<size_t> counts_;
};

// A non-blocking TCP listener on 127.0.0.1:port; -1 with a message naming the
// address on failure.
int listen_loopback(int port, std::string *error);
// Accepts one pending connection, non-blocking; -1 when none.
int accept_client(int listener);
void set_nonblocking(int fd);
// mkdir -p; false with a message naming dir on failure.
bool make_dirs(const std::string &dir, std::string *error);
// One write; on a socket, a gone peer gives EPIPE rather than SIGPIPE.
ssize_t write_some(int fd, const void *data, size_t n);
// Writes everything, waiting for the descriptor when it is full. false when
// the other end is gone.
bool write_all(int fd, const void *data, size_t n);

// Output to a blocking descriptor gathered into few writes: what is put
// goes out when the buffer fills, at flush() (the hub's wait calls it at
// every look at the outside) and when the writer goes; flush_all_output()
// pushes every writer's bytes (a program that is about to end).
class BufferedOutput {
public:
    static constexpr size_t kCapacity = 64u << 10;
    explicit BufferedOutput(int fd);
    ~BufferedOutput();
    BufferedOutput(const BufferedOutput &) = delete;
    BufferedOutput &operator=(const BufferedOutput &) = delete;
    void put(const void *data, size_t n);
    // false once the other end is gone (what follows is dropped).
    bool flush();
    bool closed() const { return closed_; }

private:
    int fd_;
    bool closed_ = false;
    size_t used_ = 0;
    char buf_[kCapacity];
};
void flush_all_output();

}  // namespace sim
