// Recording of a run: each line's traffic in both directions
// (DIR/uartN.log.gz), every pin and PWM channel as a value change dump
// (DIR/pins.vcd.gz) and the safety watch's violations (DIR/safety.log, one
// line each), all in virtual time. The logs and the dump are gzip-compressed
// as they are written (zcat, zless and zgrep read them; GTKWave opens the
// dump as it is); a selection records only some lines, pins or timers.
//
// Log entry, one per chunk: "<seconds.6 decimals> fw>|fw< <bytes>" where fw>
// is what the firmware sent, fw< what it was sent; printable ASCII as is,
// backslash as \\, other bytes as \xNN.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gz_writer.h"
#include "sim_board.h"

namespace sim {

// What a record holds: by default everything.
struct RecordSelection {
    bool lines[simhw::kLines] = {true, true, true, true, true};
    std::vector<bool> pins = std::vector<bool>(simhw::kPins, true);
    bool pwm3 = true, pwm8 = true;
    // A comma-separated list of line names (uart2), pin names (PB12), "pins"
    // (every pin), pwm3, pwm8 or "pwm" (both): only those are recorded.
    // False with a message naming the first item that is none of these.
    static bool parse(const std::string &list, RecordSelection *out, std::string *error);
    bool any_var() const;
};

class Recorder {
public:
    // zlib level of the compressed files.
    static constexpr int kLevel = 6;

    // Creates DIR (and its parents) when missing; null with a message on failure.
    static std::unique_ptr<Recorder> open(const std::string &dir, std::string *error,
                                          const RecordSelection &selection = RecordSelection());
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
    void on_pin(simk::Micros t);
    void sample(simk::Micros t);
    void stamp(simk::Micros t);
    void put(size_t var, uint32_t value);
    void write_header(simk::Micros t, const RecordSelection &selection);

    struct Var {
        char id[4];
        uint8_t id_len;
        bool on;    // in the dump
        bool wire;  // 1 bit, else a 32-bit integer
        bool known;
        uint32_t value;
    };
    std::unique_ptr<GzWriter> lines_[simhw::kLines];
    std::unique_ptr<GzWriter> vcd_;
    FILE *safety_ = nullptr;
    std::vector<Var> vars_;  // pins first, then per PWM channel: period, pulse, enabled
    simk::Micros last_stamp_ = 0;
    simk::Micros sample_t_ = 0;
    bool stamped_ = false;
    uint64_t quiet_ = 0;        // the board's unlisted changes taken so far
    uint64_t pin_changes_ = 0;  // the pin changes taken so far
    std::string text_;       // a log entry being formatted
    std::shared_ptr<Recorder *> self_;  // lets a pending event know the recorder is gone
    std::vector<simhw::ObserverId> taps_;
};

}  // namespace sim
