/*
 * Couples a child process on a pseudo-terminal to a simulated line and holds virtual time back for
 * it. What the firmware sends goes through the line's peer callback to the endpoint, and a prompt
 * among it sets owed_. What the child writes comes back through the hub into inject(), which puts
 * it on the line and clears owed_. The kernel's step hook calls step(), where owed_, burst_ and
 * arrival_end_ decide whether to wait in wall time. The destructor removes both callbacks first,
 * because they use the object's members.
 */
#include "real_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim_board.h"

namespace test {
namespace {

// How long a program may take to answer, and the quiet spell that ends a burst.
constexpr int kAnswerMs = 20000;
constexpr int kBurstQuietMs = 5;

}  // namespace

RealPeer::RealPeer(int line, Prompt prompt) : line_(line), prompt_(std::move(prompt)) {
    sim::LineAttach attach;
    attach.kind = sim::LineKind::kPty;
    endpoint_ = sim::open_endpoint(
        line, attach, [this](int, const uint8_t *d, size_t n) { inject(d, n); }, &error_);
    if (!endpoint_) return;
    hub_.add(endpoint_.get());
    simhw::line_set_peer(line, [this](const uint8_t *d, size_t n) {
        endpoint_->from_firmware(d, n);
        if (prompt_(d, n)) {
            owed_ = true;
            burst_ = false;
        }
    });
    simk::set_step_hook([this](simk::Micros next) { step(next); });
    // mkstemp creates the file here, so the child can open it without O_CREAT.
    char tmpl[] = "/tmp/spore-peer-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    err_path_ = tmpl;
}

RealPeer::~RealPeer() {
    simk::set_step_hook(nullptr);
    simhw::line_set_peer(line_, nullptr);
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // The hub was given a raw pointer, so the endpoint has to leave it before being destroyed.
    if (endpoint_) hub_.remove(endpoint_.get());
    endpoint_.reset();
    if (!err_path_.empty()) unlink(err_path_.c_str());
}

std::string RealPeer::path() const { return endpoint_ ? endpoint_->where() : ""; }

bool RealPeer::start(const std::vector<std::string> &argv) {
    if (!endpoint_ || argv.empty()) return false;
    std::string tty = path();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setsid();
        int fd = open(tty.c_str(), O_RDWR);
        int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || err < 0) _exit(126);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. A program
        // that cannot be executed thus shows as exit status 127, not as false from start().
        _exit(127);
    }
    pid_ = pid;
    status_ = -1;
    return true;
}

bool RealPeer::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by a signal gives 128 plus its number, 137 for SIGKILL. A status_ of 0 or more
        // also marks the child as reaped, so it is not waited for again.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        return false;
    }
    return true;
}

int RealPeer::finish(double limit_s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    while (running() && std::chrono::steady_clock::now() < end) wait_for_bytes(10);
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -1;
        pid_ = -1;
        return -1;
    }
    return status_;
}

std::string RealPeer::stderr_text() const {
    std::ifstream f(err_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void RealPeer::inject(const uint8_t *data, size_t n) {
    simhw::line_send(line_, data, n);
    received_ += n;
    owed_ = false;
    burst_ = true;
    simk::Micros now = simk::now_us();
    // Ten bits a character; the arrival of the last byte, rounded up.
    uint64_t baud = simhw::line_baud(line_);
    // For example, 1029 bytes at 115200 baud take 89322.9 us, rounded up to 89323.
    simk::Micros span = (n * 10 * 1000000 + baud - 1) / baud;
    // Bytes handed over while earlier ones are still arriving queue up behind them.
    arrival_end_ = std::max(arrival_end_, now) + span;
}

bool RealPeer::wait_for_bytes(int ms) {
    uint64_t before = received_;
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    hub_.wait(&ts);
    return received_ != before;
}

void RealPeer::step(simk::Micros next) {
    if (next <= arrival_end_) return;  // the program's bytes are still arriving
    if (wait_for_bytes(0)) return;
    if (!running()) return;
    if (owed_) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
        while (running() && std::chrono::steady_clock::now() < end)
            if (wait_for_bytes(10)) return;
        owed_ = false;  // it will not answer: time goes on
    } else if (burst_) {
        // Cleared before the wait, since inject() sets it again if more bytes come; each quiet
        // spell is waited out once.
        burst_ = false;
        wait_for_bytes(kBurstQuietMs);
    }
}

// Only the last byte decides: ACK followed by 'C' is a prompt, a log text ending in a newline or a
// run of CAN is not. Without the check for 0, data[n - 1] would read before the buffer.
bool ymodem_prompt(const uint8_t *data, size_t n) {
    if (n == 0) return false;
    uint8_t last = data[n - 1];
    return last == 'C' || last == 0x06 || last == 0x15;
}

}  // namespace test
