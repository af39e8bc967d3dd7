/*
 * Turns a run's line traffic, pin and PWM changes and safety messages into files. Opening a
 * recorder creates its writers and hooks it into the board's monitors; from then on the callbacks
 * push data in. Line chunks are formatted straight into their log, while pin and PWM callbacks go
 * through a table of last written values, so that only differences reach the dump, each under a
 * time stamp. That table has a fixed order, which the header, the sampling and the index
 * arithmetic must all share.
 */
#include "recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io.h"
#include "text.h"

namespace sim {
namespace {

constexpr int kTimers[] = {3, 8};
constexpr int kChannels = 4;
constexpr size_t kPwmBase = simhw::kPins;

// Index in vars_ of a channel's period; its pulse and enabled flag follow at +1 and +2. Timer 8,
// channel 2 gives kPwmBase + (4 + 1) * 3 = kPwmBase + 15. This must match the order in which
// write_header() adds the variables.
size_t pwm_var(int timer, int channel) {
    return kPwmBase + static_cast<size_t>((timer == 3 ? 0 : 1) * kChannels + (channel - 1)) * 3;
}

// VCD identifiers: printable characters from '!' on, in base 94.
std::string vcd_id(size_t n) {
    std::string id;
    // The lowest digit comes first: 0 gives "!", 93 gives "~" and 94 gives "!" followed by a
    // double quote. Testing after the body gives 0 an identifier too.
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n);
    return id;
}

// Decimal digits of v at the end of buf; returns where they start.
char *decimal(char *end, uint64_t v) {
    // Fills backwards from end, so the caller needs room for up to 20 digits before it; zero still
    // yields one digit.
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

// 1..kLines for "uart1".."uart5", else 0.
int line_of(const std::string &item) {
    for (int line = 1; line <= simhw::kLines; ++line)
        if (item == line_name(line)) return line;
    return 0;
}

}  // namespace

bool RecordSelection::parse(const std::string &list, RecordSelection *out, std::string *error) {
    RecordSelection s;
    // A default selection holds everything, so it is emptied before the named items are added.
    // Working on a local copy leaves *out untouched when an item is refused.
    for (bool &l : s.lines) l = false;
    s.pins.assign(simhw::kPins, false);
    s.pwm3 = s.pwm8 = false;
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        int line = line_of(item);
        int pin = simhw::pin_from_name(item);
        if (line > 0) {
            s.lines[line - 1] = true;
        } else if (pin >= 0) {
            s.pins[static_cast<size_t>(pin)] = true;
        } else if (item == "pins") {
            s.pins.assign(simhw::kPins, true);
        } else if (item == "pwm3") {
            s.pwm3 = true;
        } else if (item == "pwm8") {
            s.pwm8 = true;
        } else if (item == "pwm") {
            s.pwm3 = s.pwm8 = true;
        } else {
            *error = "--record-only takes line names (uart2), pin names (PB12), pins, pwm3, pwm8 or pwm, "
                     "comma-separated, not '" + shown(item) + "'";
            return false;
        }
        if (comma == std::string::npos) break;
        // At most the list's length, so substr() stays in range; after a trailing comma it yields
        // one last empty item.
        at = comma + 1;
    }
    *out = s;
    return true;
}

bool RecordSelection::any_var() const {
    for (bool p : pins)
        if (p) return true;
    return pwm3 || pwm8;
}

// On any failure the half-built recorder is destroyed on return, which closes whatever was already
// opened; files created by then stay on disk.
std::unique_ptr<Recorder> Recorder::open(const std::string &dir, std::string *error,
                                         const RecordSelection &selection) {
    if (!make_dirs(dir, error)) {
        *error = "record: " + *error;
        return nullptr;
    }
    std::unique_ptr<Recorder> r(new Recorder());
    r->self_ = std::make_shared<Recorder *>(r.get());
    for (int line = 1; line <= simhw::kLines; ++line) {
        if (!selection.lines[line - 1]) continue;
        r->lines_[line - 1] = GzWriter::open(dir + "/" + line_name(line) + ".log.gz", kLevel, error);
        if (!r->lines_[line - 1]) return nullptr;
    }
    if (selection.any_var()) {
        r->vcd_ = GzWriter::open(dir + "/pins.vcd.gz", kLevel, error);
        if (!r->vcd_) return nullptr;
    }
    std::string safety = dir + "/safety.log";
    r->safety_ = fopen(safety.c_str(), "w");
    if (!r->safety_) {
        *error = "cannot write " + safety + ": " + strerror(errno);
        return nullptr;
    }
    // The callbacks keep a raw pointer. It stays valid because the recorder lives on the heap,
    // cannot be copied, and removes its observers when destroyed.
    Recorder *self = r.get();
    r->taps_.push_back(simhw::add_line_monitor(
        [self](int line, bool fw, const uint8_t *d, size_t n, simk::Micros t0, simk::Micros) {
            // The monitor reports lines outside the selection too; those have no writer.
            if (self->lines_[line - 1]) self->on_line(line, fw, d, n, t0);
        }));
    if (r->vcd_) {
        // The header comes before the monitors are added: it fills vars_, which put() indexes, and
        // its first sample sets the change counts that on_pin() subtracts from.
        r->write_header(simk::now_us(), selection);
        r->taps_.push_back(simhw::add_pin_monitor([self](int, int, bool, simk::Micros t) { self->on_pin(t); }));
        r->taps_.push_back(
            simhw::add_pwm_monitor([self](int, int, const simhw::PwmChannel &, simk::Micros t) { self->sample(t); }));
    }
    return r;
}

Recorder::~Recorder() {
    // Observers go first, so no callback can reach a writer that is already closed.
    for (simhw::ObserverId id : taps_) simhw::remove_observer(id);
    for (auto &f : lines_) f.reset();
    vcd_.reset();
    if (safety_) fclose(safety_);
}

void Recorder::flush() {
    for (auto &f : lines_)
        if (f) f->flush();
    if (vcd_) vcd_->flush();
    if (safety_) fflush(safety_);
}

void Recorder::safety(const std::string &line) {
    // Rare, and worth having even when the run ends badly.
    fprintf(safety_, "%s\n", line.c_str());
    fflush(safety_);
}

// At t0 = 1234567, the bytes 'A' and 0x0a sent by the firmware become "1.234567 fw> A\x0a".
// Escaping newlines keeps each chunk on one line, and doubling backslashes keeps a literal "\x"
// distinct from an escaped byte. The line must have a writer.
void Recorder::on_line(int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0) {
    static const char kHex[] = "0123456789abcdef";
    std::string &s = text_;
    s.clear();
    char num[24];
    char *end = num + sizeof num;
    s.append(decimal(end, t0 / 1000000), end);
    s += '.';
    char frac[6];
    uint64_t us = t0 % 1000000;
    // Always six digits, filled from the right: 42 us gives "000042".
    for (int k = 5; k >= 0; --k, us /= 10) frac[k] = static_cast<char>('0' + us % 10);
    s.append(frac, sizeof frac);
    s += from_fw ? " fw> " : " fw< ";
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = d[i];
        if (b == '\\') {
            s += "\\\\";
        } else if (b >= 0x20 && b < 0x7f) {
            s += static_cast<char>(b);
        } else {
            char e[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
            s.append(e, sizeof e);
        }
    }
    s += '\n';
    lines_[line - 1]->put(s);
}

void Recorder::write_header(simk::Micros t, const RecordSelection &sel) {
    std::string h = "$version spore-sim $end\n$timescale 1 us $end\n$scope module board $end\n$scope module pins $end\n";
    size_t ids = 0;
    // Unselected variables get an entry as well, so indexes do not depend on the selection; only
    // selected ones use up an identifier.
    auto add = [&](bool on, bool wire) {
        Var v{};
        v.on = on;
        v.wire = wire;
        if (on) {
            std::string id = vcd_id(ids++);
            memcpy(v.id, id.data(), id.size());
            v.id_len = static_cast<uint8_t>(id.size());
        }
        vars_.push_back(v);
        return std::string(v.id, v.id_len);
    };
    for (int pin = 0; pin < simhw::kPins; ++pin) {
        bool on = sel.pins[static_cast<size_t>(pin)];
        std::string id = add(on, true);
        if (on) h += "$var wire 1 " + id + " " + simhw::pin_name(pin) + " $end\n";
    }
    h += "$upscope $end\n";
    for (int timer : kTimers) {
        bool on = timer == 3 ? sel.pwm3 : sel.pwm8;
        if (on) h += "$scope module pwm" + std::to_string(timer) + " $end\n";
        for (int ch = 1; ch <= kChannels; ++ch) {
            static const char *kWhat[] = {"period_ns", "pulse_ns", "enabled"};
            for (int k = 0; k < 3; ++k) {
                bool wire = k == 2;
                std::string id = add(on, wire);
                if (on)
                    h += std::string("$var ") + (wire ? "wire 1 " : "integer 32 ") + id + " ch" + std::to_string(ch) +
                         "_" + kWhat[k] + " $end\n";
            }
        }
        if (on) h += "$upscope $end\n";
    }
    h += "$upscope $end\n$enddefinitions $end\n";
    vcd_->put(h);
    // Stamping first keeps the time outside the $dumpvars block, since sample() at the same t then
    // adds no stamp. No value is known yet, so that sample writes every selected variable.
    stamp(t);
    vcd_->put("$dumpvars\n", 10);
    sample(t);
    vcd_->put("$end\n", 5);
}

// A time stamp goes out before the first change of an instant only.
void Recorder::stamp(simk::Micros t) {
    // stamped_ lets a first stamp at time 0 through, which would otherwise equal the initial
    // last_stamp_. A time earlier than the last stamp gets none, as times in the dump must not go
    // back.
    if (stamped_ && t <= last_stamp_) return;
    char b[24];
    char *end = b + sizeof b;
    *--end = '\n';
    char *p = decimal(end, t);
    *--p = '#';
    vcd_->put(p, static_cast<size_t>(end + 1 - p));
    last_stamp_ = t;
    stamped_ = true;
}

// Writes one variable if it is selected and differs from what was last written. A wire gives "1!",
// an integer of 1000 gives "b1111101000 !". The stamp uses sample_t_, so callers set that first.
// The longest entry is 39 bytes: 'b', 32 bits, a space, a 4-character identifier and the newline.
void Recorder::put(size_t i, uint32_t value) {
    Var &v = vars_[i];
    if (!v.on || (v.known && v.value == value)) return;
    v.value = value;
    v.known = true;
    stamp(sample_t_);
    char b[48];
    size_t n = 0;
    if (v.wire) {
        b[n++] = value ? '1' : '0';
    } else {
        b[n++] = 'b';
        bool lead = false;
        for (int bit = 31; bit >= 0; --bit) {
            bool one = (value >> bit) & 1;
            // Leading zeros are dropped, but bit 0 is always written, so zero comes out as "b0".
            if (lead || one || bit == 0) {
                b[n++] = one ? '1' : '0';
                lead = true;
            }
        }
        b[n++] = ' ';
    }
    memcpy(b + n, v.id, v.id_len);
    n += v.id_len;
    b[n++] = '\n';
    vcd_->put(b, n);
}

// A pin's reported change. The pins that moved since the last look are the
// ones the board's history lists since then (more than one when an observer
// before this one answered a change with another); they are written in the
// order a look at everything would write them. Changes the history does not
// list (a pin's mode, a reset, PWM) take a look at everything.
void Recorder::on_pin(simk::Micros t) {
    constexpr uint64_t kMost = 8;
    const simhw::PinHistory &h = simhw::pin_history();
    // Zero when an earlier call at this instant already took the change; nothing is written then.
    uint64_t n = simhw::pin_changes() - pin_changes_;
    // The full look also covers more changes than moved[] can hold or the history still lists.
    if (simhw::quiet_changes() != quiet_ || n > kMost || n > h.size()) return sample(t);
    pin_changes_ += n;
    sample_t_ = t;
    int moved[kMost];
    for (uint64_t k = 0; k < n; ++k) moved[k] = h[h.size() - n + k].pin;
    std::sort(moved, moved + n);
    // With 12, 5, 12 at the end of the history, pins 5 and 12 are each put once. The level is read
    // now, not from the history, so a pin that went up and back down writes nothing.
    for (uint64_t k = 0; k < n; ++k)
        if (k == 0 || moved[k] != moved[k - 1]) put(static_cast<size_t>(moved[k]), simhw::pin_level(moved[k]) ? 1 : 0);
}

// Takes every pin and channel as it is now and writes the ones that changed.
void Recorder::sample(simk::Micros t) {
    // Taking both counts here marks every change so far as seen, so the next on_pin() looks only
    // at later ones.
    quiet_ = simhw::quiet_changes();
    pin_changes_ = simhw::pin_changes();
    sample_t_ = t;
    for (int pin = 0; pin < simhw::kPins; ++pin) put(static_cast<size_t>(pin), simhw::pin_level(pin) ? 1 : 0);
    for (int timer : kTimers)
        for (int ch = 1; ch <= kChannels; ++ch) {
            simhw::PwmChannel st = simhw::pwm_state(timer, ch);
            size_t at = pwm_var(timer, ch);
            put(at, st.period_ns);
            put(at + 1, st.pulse_ns);
            put(at + 2, st.enabled ? 1 : 0);
        }
}

void Recorder::after_reset() {
    if (!vcd_) return;
    // At the current instant, but after the new boot has set the board up.
    std::weak_ptr<Recorder *> self = self_;
    simk::schedule_at(
        simk::now_us(),
        [self] {
            // The lock fails if the recorder was destroyed before the event ran, and nothing is
            // touched.
            if (auto r = self.lock()) (*r)->sample(simk::now_us());
        },
        true);
}

}  // namespace sim
