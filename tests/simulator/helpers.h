// Shared pieces of the simulator tests: temporary directories, JSON answers,
// free loopback ports, and running the spore-sim program as a child.
#pragma once

#include "world.h"

#include <cJSON.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "json_heap.h"

namespace simtest {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
// A record's compressed file, decompressed (a failure to read fails the test).
std::string read_gzip(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// A parsed answer, on the host heap for as long as it lives.
class Json {
public:
    explicit Json(const std::string &text);
    ~Json();
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    bool valid() const { return root_ != nullptr; }
    const cJSON *root() const { return root_; }
    // Dotted path of object members: "world.uart2.mode".
    const cJSON *at(const std::string &path) const;
    bool ok() const;
    std::string str(const std::string &path) const;
    double num(const std::string &path) const;

private:
    sim::HostJson scope_;
    cJSON *root_;
};

// Runs until the shell's next prompt is out (bounded by 10 s of virtual
// time); false when it never came. The boot is through its bring-up then.
bool run_to_prompt();
// Powers the board on and runs to the first prompt.
// Powers on and runs to the shell's prompt; `application` false boots a quiet
// board (components and shell only).
bool boot_to_prompt(bool application = true);

// A loopback TCP port that was free a moment ago.
int free_port();
// Connects to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);
bool write_all_fd(int fd, const std::string &bytes);
// Reads one line (without the newline) from fd, waiting at most limit.
bool read_line(int fd, std::string *buffer, std::string *line, std::chrono::milliseconds limit);

// The program as a child process with its standard streams on pipes.
class Child {
public:
    enum class Stdin { kPipe, kDevNull };
    explicit Child(const std::vector<std::string> &args, Stdin in = Stdin::kPipe);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void write_stdin(const std::string &bytes);
    void close_stdin();
    // Reads stderr until a line containing text appears; false after limit.
    bool wait_stderr(const std::string &text, std::string *line, std::chrono::milliseconds limit);
    // Reads stdout until it contains text; false after limit.
    bool wait_stdout(const std::string &text, std::chrono::milliseconds limit);
    void signal(int sig);
    // Collects the rest of both streams and the exit code; the child is
    // killed when it has not finished within limit (exit code -1 then).
    int finish(std::chrono::milliseconds limit);

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    // Moves what is available on stdout/stderr into out_/err_, waiting up to ms.
    bool pump(int ms);
    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    size_t err_scanned_ = 0;
};


// Applies world changes given as JSON text; false with the world's error.
bool world_set(sim::World &world, const std::string &changes, std::string *error);

}  // namespace simtest
