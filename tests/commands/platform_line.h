// The platform's side of the DTU line: messages go in as the DTU relays
// them, the receive thread handles them, and what left on the line, the
// console, the store and the plant is read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine.h"

namespace cmds {

// When the receive thread took a message and when it was through with it
// (virtual seconds).
struct Held {
    double start = -1, end = -1;
    bool done() const { return end >= 0; }
    double seconds() const { return end - start; }
};

std::string warn_json(const std::string &status, const std::string &type);

class PlatformLine : public mech::Machine {
public:
    // For the checks of case tables.
    using Machine::edges;
    using Machine::fit;
    using Machine::level;
    using Machine::plant;

protected:
    void SetUp() override;

    // One message from the platform. A marker message sent behind it tells
    // when the receive thread is free again.
    Held deliver(const std::string &message, double limit_s = 300);

public:
    // Forget what was sent on the DTU line so far.
    void mark_line() {
        clear_output(2);
        line_mark_ = chunks(2).size();
    }
    // JSON texts and plain texts the firmware sent on the DTU line, in order.
    std::vector<std::string> sent_json() const;
    std::vector<std::string> sent_texts() const;
    // The JSON text's last byte out (virtual seconds); -1 when not sent.
    double sent_at(const std::string &json) const;
    bool dtu_has(const std::string &bytes) const { return output(2).find(bytes) != std::string::npos; }
    bool console_has(const std::string &text) const { return output(1).find(text) != std::string::npos; }
    bool logged(const std::string &text) const;
    // Status reports sent.
    size_t reports() const;

    // A stored key read as its field's type; -1000 when its size differs.
    int stored_u8(const char *key);
    int stored_i8(const char *key);
    int stored_u16(const char *key);

private:
    int marker_ = 0;
    size_t line_mark_ = 0;
};

}  // namespace cmds
