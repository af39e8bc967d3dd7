// Debian's mosquitto broker run by a test or a benchmark on a free loopback
// port, in a folder of its own, with its sessions and queued messages kept
// across a restart (persistence on, saved when it stops).
#pragma once

#include <sys/types.h>

#include <string>

namespace mqtttest {

// The broker's program, or empty when it is not installed.
std::string broker_binary();

class Broker {
public:
    // dir: where its configuration, log and saved state go.
    Broker(std::string dir, int port);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;
    // Starts it and waits (at most 10 s) until it accepts connections.
    bool start(std::string *error);
    // SIGTERM and wait: it saves its state on the way out.
    void stop();
    // Stops it in its tracks (SIGSTOP): connections stay, nothing is
    // answered, until resume().
    void freeze();
    void resume();
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace mqtttest
