/*
 * Runs a mosquitto process as a child and controls it through signals. start() writes a
 * configuration into the folder, forks, then probes the port with a short-lived client until a
 * connection succeeds, the child ends or ten seconds pass. The pid is the shared state: above zero
 * there is a child to signal and reap, -1 means there is none.
 */
#include "broker.h"

#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace mqtttest {
namespace {

// The broker answers an MQTT client (it is up, not just its socket).
bool answers(int port) {
    mosquitto_lib_init();
    struct mosquitto *m = mosquitto_new(nullptr, true, nullptr);
    bool ok = m && mosquitto_connect(m, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS;
    if (m) {
        if (ok) mosquitto_disconnect(m);
        mosquitto_destroy(m);
    }
    return ok;
}

}  // namespace

std::string broker_binary() {
    for (const char *p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

Broker::Broker(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}

Broker::~Broker() { stop(); }

bool Broker::start(std::string *error) {
    std::string bin = broker_binary();
    if (bin.empty()) {
        *error = "no mosquitto broker installed";
        return false;
    }
    mkdir(dir_.c_str(), 0777);
    std::string conf = dir_ + "/mosquitto.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (!f) {
        *error = "cannot write " + conf;
        return false;
    }
    fprintf(f,
            "listener %d 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\n"
            "autosave_interval 0\nmax_queued_messages 100000\nlog_dest file %s/broker.log\n",
            port_, dir_.c_str(), dir_.c_str());
    // Started as root it would change to its own user, who cannot write here.
    if (geteuid() == 0) fprintf(f, "user root\n");
    // Closing flushes the buffered text, so the file is complete before the child reads it.
    fclose(f);
    pid_ = fork();
    if (pid_ < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        execl(bin.c_str(), bin.c_str(), "-c", conf.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl() fails; _exit() skips the exit handlers and stdio buffers
        // copied from the parent.
        _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (answers(port_)) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid() has just reaped the child, so its number may be reused; stop() must not
            // signal it any more.
            pid_ = -1;
            *error = "the broker ended at start (see " + dir_ + "/broker.log)";
            return false;
        }
        poll(nullptr, 0, 20);  // the broker's own start-up, in host time
    }
    stop();
    *error = "the broker did not listen within 10 s";
    return false;
}

void Broker::freeze() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void Broker::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

void Broker::stop() {
    if (pid_ <= 0) return;
    // A child held by freeze() would not act on SIGTERM until continued, and the waitpid() below
    // would block.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace mqtttest
