// Recording of a run: each line's traffic in both directions (DIR/uartN.log),
// every pin and PWM channel as a value change dump (DIR/pins.vcd) and the
// safety watch's violations (DIR/safety.log, one line each), all in virtual
// time.
//
// Log entry, one per chunk: "<seconds.6 decimals> fw>|fw< <bytes>" where fw>
// is what the firmware sent, fw< what it was sent; printable ASCII as is,
// backslash as \\, other bytes as \xNN.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim_board.h"

namespace sim {

class Recorder {
public:
    // Creates DIR (and its parents) when missing; null with a message on failure.
    static std::unique_ptr<Recorder> open(const std::string &dir, std::string *error);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Pushes what is buffered to the files (they stay well-formed).
    void flush();
    // One violation of the safety watch, as its text gives it.
    void safety(const std::string &line);
    // After a processor reset the board's pins and PWM start afresh without
    // reporting it: take their state again as the new boot starts (what its
    // bring-up clears later shows with the next change the board reports).
    void after_reset();

private:
    Recorder() = default;
    void on_line(int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0);
    void sample(simk::Micros t);
    void stamp(simk::Micros t);
    void put(size_t var, uint32_t value);
    void write_header(simk::Micros t);

    struct Var {
        std::string id;
        bool wire;  // 1 bit, else a 32-bit integer
        uint32_t value;
        bool known;
    };
    FILE *lines_[simhw::kLines] = {};
    FILE *vcd_ = nullptr;
    FILE *safety_ = nullptr;
    std::vector<Var> vars_;  // pins first, then per PWM channel: period, pulse, enabled
    simk::Micros last_stamp_ = 0;
    simk::Micros sample_t_ = 0;
    bool stamped_ = false;
    std::shared_ptr<Recorder *> self_;  // lets a pending event know the recorder is gone
    std::vector<simhw::ObserverId> taps_;
};

}  // namespace sim
