// An image running on QEMU's Cortex-M3 board (mps2-an385) with its lines
// in the test's hands: uart1 on a pipe (QEMU's stdio), uart2 on a Unix
// socket that QEMU connects to, the other lines on nothing. Every wait is
// bounded; the session ends QEMU when it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qemu {

// The emulator the tests run; they fail when it is missing.
const char *emulator();

class Session {
public:
    // extra: further options (e.g. "-icount", "shift=3,sleep=off").
    Session(const std::string &elf, const std::vector<std::string> &extra = {});
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool started() const { return pid_ > 0; }
    const std::string &error() const { return error_; }

    // Bytes to uart1 / uart2.
    void send_console(const std::string &bytes);
    void send_dtu(const std::string &bytes);
    // Reads until `text` appears in the line's output at or after `from`;
    // false when the time is up or QEMU ended. Returns the offset just after it.
    bool wait_console(const std::string &text, std::chrono::seconds limit, size_t from = 0, size_t *end = nullptr);
    bool wait_dtu(const std::string &text, std::chrono::seconds limit, size_t from = 0, size_t *end = nullptr);
    // Everything the board wrote so far.
    const std::string &console() const { return console_; }
    const std::string &dtu() const { return dtu_; }
    // Types a shell command on uart1 and returns the console from then up to
    // the prompt that follows `marker` (a text of the reply).
    std::string shell(const std::string &command, const std::string &marker, std::chrono::seconds limit);
    // QEMU still running.
    bool alive();

private:
    bool wait(std::string &buf, const std::string &text, std::chrono::seconds limit, size_t from, size_t *end);
    void pump(int timeout_ms);
    void stop();
    void keep_logs() const;

    pid_t pid_ = -1, logged_pid_ = -1;
    int to_console_ = -1, from_console_ = -1;
    int listen_ = -1, dtu_fd_ = -1;
    std::string dir_;
    std::string console_, dtu_;
    std::string error_;
};

}  // namespace qemu
