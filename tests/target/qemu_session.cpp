/*
 * Runs a firmware image under QEMU as a child process and collects what its two serial lines
 * write. The constructor opens the socket for uart2, forks QEMU and accepts its connection; a
 * failure on the way fills error_ and leaves no running child. Output is read only in pump(),
 * which appends to console_ and dtu_, and the waits call it in a loop while they search those
 * buffers. The buffers only grow, so an offset taken before a command stays good for searching its
 * reply. stop() ends the child and closes the descriptors, and the destructor calls it before it
 * saves the logs and removes the folder.
 */
#include "qemu_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace qemu {

const char *emulator() { return "qemu-system-arm"; }

namespace {

// write() may take only part of the bytes, so the loop goes on from done, and a call interrupted
// by a signal is repeated. An empty string succeeds without a write.
bool write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool on_path(const char *program) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The bound is <= and the step goes past the colon, so the last folder is tried too: in
    // "/usr/bin:/bin" (13 characters) start is 0, then 9, then 14, which ends the loop.
    for (size_t start = 0; start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = dirs.substr(start, colon - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = colon + 1;
    }
    return false;
}

}  // namespace

Session::Session(const std::string &elf, const std::vector<std::string> &extra) {
    if (!on_path(emulator())) {
        error_ = std::string(emulator()) + " not found (tools/deps.sh installs qemu-system-arm)";
        return;
    }
    // mkdtemp writes the real name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qemu-session-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "no temporary folder";
        return;
    }
    dir_ = tmpl;
    std::string sock = dir_ + "/uart2";
    // The socket listens before the fork, so it is there when QEMU connects at its start.
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_, 1) != 0) {
        error_ = "cannot listen on " + sock;
        return;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        error_ = "no pipes";
        return;
    }
    std::vector<std::string> args = {emulator(), "-M", "mps2-an385", "-nographic", "-monitor", "none",
                                     "-no-reboot", "-kernel", elf, "-serial", "stdio",
                                     "-chardev", "socket,id=dtu,path=" + sock, "-serial", "chardev:dtu",
                                     "-serial", "null", "-serial", "null", "-serial", "null"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    // stop() sets pid_ back to -1; this copy still names the log files after it.
    logged_pid_ = pid_;
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copies, so QEMU keeps just these three and the pipes'
        // original ends close at exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit keeps the forked copy from running the test program's exit handlers and flushing
        // its buffers a second time.
        _exit(127);
    }
    // With the child's ends closed here, reading the console gives end of file once QEMU is gone.
    close(in[0]);
    close(out[1]);
    to_console_ = in[1];
    from_console_ = out[0];
    if (pid_ < 0) {
        error_ = "cannot start " + std::string(emulator());
        return;
    }
    // QEMU connects to uart2's socket as it starts.
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1 || (dtu_fd_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
        // Takes QEMU's own error text without waiting, before stop() closes the pipe.
        pump(0);
        error_ = std::string(emulator()) + " did not attach uart2: " + console_;
        stop();
    }
}

Session::~Session() {
    stop();
    keep_logs();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// With SPORE_QEMU_LOGS naming a folder, each session leaves what the board
// wrote on both lines there (uart1-<pid>.log, uart2-<pid>.log), for a run
// that failed under load to be read afterwards.
void Session::keep_logs() const {
    const char *dir = getenv("SPORE_QEMU_LOGS");
    if (!dir || !*dir || logged_pid_ <= 0) return;
    for (const auto &[name, text] : {std::pair{"uart1", &console_}, std::pair{"uart2", &dtu_}}) {
        std::string path = std::string(dir) + "/" + name + "-" + std::to_string(logged_pid_) + ".log";
        if (FILE *f = fopen(path.c_str(), "wb")) {
            fwrite(text->data(), 1, text->size(), f);
            fclose(f);
        }
    }
}

void Session::stop() {
    // The check matters beyond tidiness: kill() with -1 would signal every process it may reach.
    // Setting pid_ and the descriptors to -1 makes a second call harmless.
    if (pid_ > 0) {
        // Nothing of the board's state is kept: the emulator ends at once.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    for (int *fd : {&to_console_, &from_console_, &listen_, &dtu_fd_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// With WNOHANG, 0 means the child still runs; its pid, or -1 once it has been reaped, both read as
// ended.
bool Session::alive() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

void Session::send_console(const std::string &bytes) {
    if (to_console_ >= 0) write_all(to_console_, bytes);
}
void Session::send_dtu(const std::string &bytes) {
    if (dtu_fd_ >= 0) write_all(dtu_fd_, bytes);
}

// Takes what QEMU wrote on either line, waiting at most timeout_ms for it.
void Session::pump(int timeout_ms) {
    // poll() skips a negative descriptor, so a line that has ended is left out.
    pollfd p[2] = {{from_console_, POLLIN, 0}, {dtu_fd_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return;
    char buf[4096];
    if (p[0].revents) {
        ssize_t n = read(from_console_, buf, sizeof buf);
        if (n > 0) console_.append(buf, static_cast<size_t>(n));
        else from_console_ = -1;
    }
    if (p[1].revents) {
        ssize_t n = read(dtu_fd_, buf, sizeof buf);
        if (n > 0) dtu_.append(buf, static_cast<size_t>(n));
        else dtu_fd_ = -1;
    }
}

bool Session::wait(std::string &buf, const std::string &text, std::chrono::seconds limit, size_t from, size_t *end) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The search comes before the time check, so text already received is found even when the
        // time is up. It starts at from each round, which finds a text split between two reads.
        size_t at = buf.find(text, from);
        if (at != std::string::npos) {
            if (end) *end = at + text.size();
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || from_console_ < 0 || !alive()) return false;
        // Slices of at most 200 ms let the loop notice soon that QEMU has ended.
        pump(static_cast<int>(std::min<long long>(left.count(), 200)));
    }
}

bool Session::wait_console(const std::string &text, std::chrono::seconds limit, size_t from, size_t *end) {
    return wait(console_, text, limit, from, end);
}
bool Session::wait_dtu(const std::string &text, std::chrono::seconds limit, size_t from, size_t *end) {
    return wait(dtu_, text, limit, from, end);
}

std::string Session::shell(const std::string &command, const std::string &marker, std::chrono::seconds limit) {
    size_t start = console_.size(), at = 0, done = 0;
    send_console(command + "\r");
    // Other threads' log lines may come between, so the reply is found by
    // what it contains, up to the next prompt.
    if (!wait_console(marker, limit, start, &at)) return console_.substr(start);
    // The prompt is looked for after the marker, so an earlier prompt does not cut the reply
    // short. On a timeout the caller gets what came so far.
    if (!wait_console("msh >", limit, at, &done)) return console_.substr(start);
    return console_.substr(start, done - start);
}

}  // namespace qemu
