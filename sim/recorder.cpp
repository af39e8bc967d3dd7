#include "recorder.h"

#include <cerrno>
#include <cstring>

#include "io.h"
#include "text.h"

namespace sim {
namespace {

constexpr int kTimers[] = {3, 8};
constexpr int kChannels = 4;
constexpr size_t kPwmBase = simhw::kPins;

size_t pwm_var(int timer, int channel) {
    return kPwmBase + static_cast<size_t>((timer == 3 ? 0 : 1) * kChannels + (channel - 1)) * 3;
}

// VCD identifiers: printable characters from '!' on, in base 94.
std::string vcd_id(size_t n) {
    std::string id;
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n);
    return id;
}

}  // namespace

std::unique_ptr<Recorder> Recorder::open(const std::string &dir, std::string *error) {
    if (!make_dirs(dir, error)) {
        *error = "record: " + *error;
        return nullptr;
    }
    std::unique_ptr<Recorder> r(new Recorder());
    r->self_ = std::make_shared<Recorder *>(r.get());
    for (int line = 1; line <= simhw::kLines; ++line) {
        std::string path = dir + "/" + line_name(line) + ".log";
        r->lines_[line - 1] = fopen(path.c_str(), "w");
        if (!r->lines_[line - 1]) {
            *error = "cannot write " + path + ": " + strerror(errno);
            return nullptr;
        }
    }
    std::string vcd = dir + "/pins.vcd";
    r->vcd_ = fopen(vcd.c_str(), "w");
    if (!r->vcd_) {
        *error = "cannot write " + vcd + ": " + strerror(errno);
        return nullptr;
    }
    std::string safety = dir + "/safety.log";
    r->safety_ = fopen(safety.c_str(), "w");
    if (!r->safety_) {
        *error = "cannot write " + safety + ": " + strerror(errno);
        return nullptr;
    }
    r->write_header(simk::now_us());
    Recorder *self = r.get();
    r->taps_.push_back(simhw::add_line_monitor([self](int line, bool fw, const uint8_t *d, size_t n, simk::Micros t0,
                                                      simk::Micros) { self->on_line(line, fw, d, n, t0); }));
    r->taps_.push_back(simhw::add_pin_monitor([self](int, int, bool, simk::Micros t) { self->sample(t); }));
    r->taps_.push_back(
        simhw::add_pwm_monitor([self](int, int, const simhw::PwmChannel &, simk::Micros t) { self->sample(t); }));
    return r;
}

Recorder::~Recorder() {
    for (simhw::ObserverId id : taps_) simhw::remove_observer(id);
    for (FILE *f : lines_)
        if (f) fclose(f);
    if (vcd_) fclose(vcd_);
    if (safety_) fclose(safety_);
}

void Recorder::flush() {
    for (FILE *f : lines_)
        if (f) fflush(f);
    if (vcd_) fflush(vcd_);
    if (safety_) fflush(safety_);
}

void Recorder::safety(const std::string &line) {
    // Rare, and worth having even when the run ends badly.
    fprintf(safety_, "%s\n", line.c_str());
    fflush(safety_);
}

void Recorder::on_line(int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0) {
    FILE *f = lines_[line - 1];
    std::string text = escape_bytes(d, n);
    fprintf(f, "%s %s %s\n", seconds_text(t0).c_str(), from_fw ? "fw>" : "fw<", text.c_str());
}

void Recorder::write_header(simk::Micros t) {
    fputs("$version spore-sim $end\n$timescale 1 us $end\n$scope module board $end\n$scope module pins $end\n",
          vcd_);
    for (int pin = 0; pin < simhw::kPins; ++pin) {
        vars_.push_back({vcd_id(vars_.size()), true, 0, false});
        fprintf(vcd_, "$var wire 1 %s %s $end\n", vars_.back().id.c_str(), simhw::pin_name(pin).c_str());
    }
    fputs("$upscope $end\n", vcd_);
    for (int timer : kTimers) {
        fprintf(vcd_, "$scope module pwm%d $end\n", timer);
        for (int ch = 1; ch <= kChannels; ++ch) {
            static const char *kWhat[] = {"period_ns", "pulse_ns", "enabled"};
            for (int k = 0; k < 3; ++k) {
                bool wire = k == 2;
                vars_.push_back({vcd_id(vars_.size()), wire, 0, false});
                fprintf(vcd_, "$var %s %d %s ch%d_%s $end\n", wire ? "wire" : "integer", wire ? 1 : 32,
                        vars_.back().id.c_str(), ch, kWhat[k]);
            }
        }
        fputs("$upscope $end\n", vcd_);
    }
    fputs("$upscope $end\n$enddefinitions $end\n", vcd_);
    stamp(t);
    fputs("$dumpvars\n", vcd_);
    sample(t);
    fputs("$end\n", vcd_);
}

// A time stamp goes out before the first change of an instant only.
void Recorder::stamp(simk::Micros t) {
    if (stamped_ && t <= last_stamp_) return;
    fprintf(vcd_, "#%llu\n", static_cast<unsigned long long>(t));
    last_stamp_ = t;
    stamped_ = true;
}

void Recorder::put(size_t i, uint32_t value) {
    Var &v = vars_[i];
    if (v.known && v.value == value) return;
    v.value = value;
    v.known = true;
    stamp(sample_t_);
    if (v.wire) {
        fprintf(vcd_, "%c%s\n", value ? '1' : '0', v.id.c_str());
        return;
    }
    char bits[33];
    int n = 0;
    for (int b = 31; b >= 0; --b)
        if (n || (value >> b) & 1 || b == 0) bits[n++] = static_cast<char>('0' + ((value >> b) & 1));
    bits[n] = '\0';
    fprintf(vcd_, "b%s %s\n", bits, v.id.c_str());
}

// Takes every pin and channel as it is now and writes the ones that changed
// (the board reports level changes, but not a pin's new mode).
void Recorder::sample(simk::Micros t) {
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
    // At the current instant, but after the new boot has set the board up.
    std::weak_ptr<Recorder *> self = self_;
    simk::schedule_at(
        simk::now_us(),
        [self] {
            if (auto r = self.lock()) (*r)->sample(simk::now_us());
        },
        true);
}

}  // namespace sim
