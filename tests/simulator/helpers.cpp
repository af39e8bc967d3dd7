/*
 * Gives the simulator tests their surroundings: scratch directories, file and JSON reading, a boot
 * in virtual time, loopback sockets, and the simulator program as a child process. The boot
 * helpers run the simulated machine inside the test and limit themselves by its virtual clock,
 * while socket reads and the child are limited by the real one. A child's output is collected only
 * while one of its wait functions or finish() is running, and finish() gives the exit code.
 */
#include "helpers.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "gz_writer.h"
#include "io.h"
#include "json_heap.h"
#include "sim_board.h"

namespace simtest {

// mkdtemp() writes the final name over the X characters, so it needs a writable copy with its own
// terminator.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "spore-sim-test-XXXXXX").string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

TempDir::~TempDir() {
    // With an error code the removal does not throw, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string, with no error.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string read_gzip(const std::string &path) {
    std::string text;
    // A failed read marks the test as failed but does not stop it; the caller goes on with
    // whatever text there is.
    EXPECT_TRUE(sim::read_gzip_file(path, &text)) << path;
    return text;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// Text that does not parse leaves a null root, for which at() finds nothing and cJSON_Delete()
// does nothing.
Json::Json(const std::string &text) : root_(cJSON_Parse(text.c_str())) {}
Json::~Json() { cJSON_Delete(root_); }

// Follows a dotted path one object at a time: "uart2.model" looks up "uart2" and then "model"
// inside it. A missing step gives null. The node belongs to this Json and must not be used after
// it.
const cJSON *Json::at(const std::string &path) const {
    const cJSON *node = root_;
    size_t start = 0;
    while (node && start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        node = cJSON_GetObjectItemCaseSensitive(node, key.c_str());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return node;
}

bool Json::ok() const { return cJSON_IsTrue(at("ok")); }

std::string Json::str(const std::string &path) const {
    const cJSON *v = at(path);
    // The replacement text carries the path, so a failed comparison shows which value was missing.
    return cJSON_IsString(v) ? v->valuestring : "<not a string: " + path + ">";
}

double Json::num(const std::string &path) const {
    const cJSON *v = at(path);
    // A value far from any expected one, so that a missing number is not mistaken for a zero.
    return cJSON_IsNumber(v) ? v->valuedouble : -1e300;
}

bool run_to_prompt() {
    std::string console;
    simhw::ObserverId tap =
        simhw::add_line_monitor([&](int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros, simk::Micros) {
            if (line == 1 && from_fw) console.append(reinterpret_cast<const char *>(d), n);
        });
    // Ten seconds of virtual time, run below in steps of 10 ms.
    simk::Micros end = simk::now_us() + 10000000;
    while (console.find("msh >") == std::string::npos && simk::now_us() < end)
        simhw::run_until(simk::now_us() + 10000);
    // The monitor refers to the local string and has to go before the function returns.
    simhw::remove_observer(tap);
    return console.find("msh >") != std::string::npos;
}

bool boot_to_prompt(bool application) {
    simhw::MachineConfig config;
    config.run_application = application;
    // The configuration is set before power is switched on, so that it applies to this boot.
    simhw::set_machine_config(config);
    simhw::power_on();
    return run_to_prompt();
}

namespace {
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname() tells which port it took. The socket
// is closed again, so the port is not reserved for the caller.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

// The caller owns the returned descriptor and closes it; -1 means that no connection was made.
int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all_fd(int fd, const std::string &bytes) { return sim::write_all(fd, bytes.data(), bytes.size()); }

// Bytes after the line break stay in the buffer for the next call, so the same buffer must be
// passed for the same descriptor. With "a\nb\n" received, the second call returns "b" without
// reading.
bool read_line(int fd, std::string *buffer, std::string *line, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t nl = buffer->find('\n');
        if (nl != std::string::npos) {
            *line = buffer->substr(0, nl);
            buffer->erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the check above decides whether
        // time is up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return false;
        buffer->append(buf, static_cast<size_t>(r));
    }
}

// Starts the simulator with its three standard streams on pipes, or with stdin on /dev/null.
Child::Child(const std::vector<std::string> &args, Stdin in) {
    int pin[2], pout[2], perr[2];
    // Close-on-exec keeps the pipe ends themselves out of the new program; the copies made by
    // dup2() do not inherit the flag and stay open.
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        if (in == Stdin::kDevNull) {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        } else {
            dup2(pin[0], 0);
        }
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        std::vector<char *> argv;
        static std::string binary = SPORE_SIM_BINARY;
        argv.push_back(binary.data());
        // The argument pointers refer to these strings, which therefore have to live until
        // execv().
        std::vector<std::string> copy = args;
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // Reached only if the program could not be started. _exit() skips the exit handlers and
        // buffers copied from the test process.
        _exit(127);
    }
    // Unless the parent closes its copies of the write ends, the output pipes never report their
    // end when the child exits.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in_ = pin[1];
    out_fd_ = pout[0];
    err_fd_ = perr[0];
    ::signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
    // After finish() the process has been reaped and pid_ is -1, so nothing is signalled here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_fd_, err_fd_})
        if (fd >= 0) close(fd);
}

void Child::write_stdin(const std::string &bytes) {
    // SIGPIPE is ignored, so writing to a child that has gone returns an error, and the pipe is
    // then closed.
    if (in_ >= 0 && write(in_, bytes.data(), bytes.size()) < 0) close_stdin();
}

void Child::close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

// Waits up to ms for output and appends what is there. False means that both streams have ended; a
// timeout still returns true.
bool Child::pump(int ms) {
    pollfd p[2];
    int n = 0;
    if (out_fd_ >= 0) p[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) p[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    if (poll(p, static_cast<nfds_t>(n), ms) <= 0) return true;
    for (int i = 0; i < n; ++i) {
        // This covers a hang-up too, so the read below sees the end of the stream and the
        // descriptor is retired.
        if (!p[i].revents) continue;
        char buf[65536];
        ssize_t r = read(p[i].fd, buf, sizeof buf);
        bool is_out = p[i].fd == out_fd_;
        if (r > 0) {
            (is_out ? out_ : err_).append(buf, static_cast<size_t>(r));
        } else {
            close(p[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
        }
    }
    return true;
}

// Only whole lines are looked at, and each only once: the search position moves past every line
// read, matching or not. A later call does not find text that an earlier one passed over.
bool Child::wait_stderr(const std::string &text, std::string *line, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t nl;
        while ((nl = err_.find('\n', err_scanned_)) != std::string::npos) {
            std::string l = err_.substr(err_scanned_, nl - err_scanned_);
            err_scanned_ = nl + 1;
            if (l.find(text) != std::string::npos) {
                if (line) *line = l;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= end || !pump(50)) return false;
    }
}

// Unlike wait_stderr() this searches all output so far, so text from before the call, or in an
// unfinished line, counts as well.
bool Child::wait_stdout(const std::string &text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end || !pump(50)) return false;
    }
    return true;
}

void Child::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// Closes stdin and reads both streams to their end first, since a child blocked on a full pipe
// could not exit. Returns the exit code, or -1 if the child had to be killed.
int Child::finish(std::chrono::milliseconds limit) {
    close_stdin();
    auto end = std::chrono::steady_clock::now() + limit;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < end) pump(50);
    // Wait for the exit on a process descriptor, bounded by what is left.
    int status = 0;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    // A negative timeout would make poll() wait without limit, hence the floor of zero.
    bool exited = pidfd >= 0 && poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) == 1;
    if (pidfd >= 0) close(pidfd);
    // Without a process descriptor, or with no time left, this asks once whether the child has
    // exited and collects its status if so.
    if (!exited && waitpid(pid_, &status, WNOHANG) != pid_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    if (exited) waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by a signal is reported the way shells do it: SIGTERM, number 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool world_set(sim::World &world, const std::string &changes, std::string *error) {
    // Opened before the parse and closed after the delete, so the whole life of the tree falls
    // within it.
    sim::HostJson scope;
    cJSON *c = cJSON_Parse(changes.c_str());
    bool ok = world.set(c, error);
    cJSON_Delete(c);
    return ok;
}

}  // namespace simtest
