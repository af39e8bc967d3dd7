// A real program on a line of the simulated board: a new pseudo-terminal is
// attached as the line and the program runs with its standard input and
// output on the far end.
//
// Virtual time waits for the program. When the board is about to let time
// pass with nothing arriving on the line, and the program owes an answer
// (the board's last transmission was a prompt, as the protocol on the line
// defines it), the wait is for the program's answer, in wall time, as long as
// the program lives; a program that is sending gets a short quiet spell to
// finish its burst. So a timeout
// of the board never fires because the host was slow, and the program's
// bytes arrive back to back at the line rate as from a fast sender.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attach.h"
#include "io.h"
#include "sim_kernel.h"

namespace test {

class RealPeer {
public:
    // Whether the board's transmission asks the program for an answer.
    using Prompt = std::function<bool(const uint8_t *data, size_t n)>;
    RealPeer(int line, Prompt prompt);
    ~RealPeer();
    RealPeer(const RealPeer &) = delete;
    RealPeer &operator=(const RealPeer &) = delete;

    // Empty when the pseudo-terminal is attached.
    const std::string &error() const { return error_; }
    // The far end ("/dev/pts/N").
    std::string path() const;
    // Starts the program; its standard error goes to a file (stderr_text()).
    bool start(const std::vector<std::string> &argv);
    bool running();
    // Waits in wall time (at most limit_s) for the program to end, passing its
    // output on meanwhile; its exit status, or -1 (it is killed then).
    int finish(double limit_s);
    std::string stderr_text() const;
    // Bytes the program sent.
    uint64_t received() const { return received_; }

private:
    void step(simk::Micros next);
    void inject(const uint8_t *data, size_t n);
    // Waits up to ms for the program's output; true when some arrived.
    bool wait_for_bytes(int ms);

    int line_;
    Prompt prompt_;
    std::string error_;
    std::unique_ptr<sim::LineEndpoint> endpoint_;
    sim::IoHub hub_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string err_path_;
    bool owed_ = false;   // the board waits for an answer
    bool burst_ = false;  // the program was sending last
    simk::Micros arrival_end_ = 0;
    uint64_t received_ = 0;
};

// The prompts of a YMODEM receiver: its transmission ends in 'C', ACK or NAK.
bool ymodem_prompt(const uint8_t *data, size_t n);

}  // namespace test
