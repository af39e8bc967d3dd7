// Lines attached to the outside: the terminal, a TCP client, a new
// pseudo-terminal, or a real serial device (hardware in the loop). Bytes from
// the outside go to the firmware through an injector; bytes from the firmware
// go out raw.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "io.h"
#include "options.h"

namespace sim {

using Injector = std::function<void(int line, const uint8_t *data, size_t n)>;

class LineEndpoint : public Pollable {
public:
    LineEndpoint(int line, Injector inject) : line_(line), inject_(std::move(inject)) {}
    int line() const { return line_; }
    // The firmware sent these bytes (its line peer).
    virtual void from_firmware(const uint8_t *data, size_t n) = 0;
    // Where the line is, for the start-up message ("/dev/pts/7"); empty when
    // nothing needs saying.
    virtual std::string where() const { return ""; }

protected:
    void received(const uint8_t *data, size_t n) { inject_(line_, data, n); }

private:
    int line_;
    Injector inject_;
};

// Opens the outside end of a line (stdio, tcp, pty, dev); null with a message
// naming the line and what failed.
std::unique_ptr<LineEndpoint> open_endpoint(int line, const LineAttach &attach, Injector inject,
                                            std::string *error);

// Puts the terminal back as the stdio attachment found it. Safe to call more
// than once and from a signal handler.
void restore_terminal();

// The termios speed for a baud rate; false when the rate is not a standard one.
bool baud_speed(uint32_t baud, unsigned *speed);

}  // namespace sim
