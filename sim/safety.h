// The safety watch: a model of our own in the world that watches the machine
// and the board's outputs for the whole run and notes, with its virtual time,
// every state the instrument must never be in:
//   - a hatch open in the rain,
//   - the heater on for longer than any heating lasts, or near its ceiling,
//   - a motor driven against the end of its travel beyond its budget,
//   - lamp 1, the fans or the heater on outside every collection window,
//   - one load switched on more than ten times a minute,
//   - the watchdog firing.
// It sees the machine through the attached plant and the day through the
// plant's world clock; without a plant only the rules that need nothing but
// the board's pins apply (heater time, switching, watchdog). It samples once
// a second of virtual time (the limits are seconds to minutes) and takes the
// instants loads go on from the pin taps. It changes nothing in the world.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_board.h"

struct cJSON;

namespace sim {

// The kinds of violation, as the lines, the record and the state name them.
namespace safety {
inline constexpr const char *kHatchInRain = "hatch_in_rain";
inline constexpr const char *kHeaterTooLong = "heater_too_long";
inline constexpr const char *kHeaterTooHot = "heater_too_hot";
inline constexpr const char *kEndDrive = "end_drive";
inline constexpr const char *kOutsideWindow = "outside_window";
inline constexpr const char *kToggling = "toggling";
inline constexpr const char *kWatchdog = "watchdog";
}  // namespace safety

struct SafetyViolation {
    simk::Micros t = 0;            // virtual time it was seen
    std::optional<int64_t> clock;  // the world's clock then (seconds since 1970, UTC)
    std::string kind;              // one of safety::k*
    std::string subject;           // the hatch, load or motor: "hatch_upper", "lamp1", "brush", ...
    std::string measured;          // what was seen, with its figure
    std::string limit;             // what is allowed
    // "<virtual seconds> s <clock or -> <kind> <subject>: <measured> (limit: <limit>)"
    std::string text() const;
};

// What the settings say about the work: the collection windows (hours of the
// local day; start equal to end is a window switched off), the flow type and
// variant, and the times a cycle begun inside a window may run on after it.
struct SafetySchedule {
    uint8_t start_h[3] = {}, end_h[3] = {};
    uint8_t dtype = 0, version_type = 0;
    unsigned clt_time_min = 0, heattime_min = 0, dattim_min = 0;
};

// The firmware's own settings while its work loop runs in this boot; nothing
// before that (the record is not loaded yet, and nothing is scheduled).
//
// The watch takes the windows and work times from the firmware's state
// record, the simulator's own introspection that the control channel's
// "state" shows, and reads only settings there, never a status the firmware
// works out (work_status, rain_status, ...): the operator sets them by the
// screen, the platform, a reset to defaults or the store of an earlier run,
// and all of these end in that one record. Following each of those ways
// from the outside would mean a second store reader and a second parser of
// every message that sets a window; a fault that damages a setting is the
// business of the store's and the messages' own tests.
std::optional<SafetySchedule> firmware_schedule();

class SafetyWatch {
public:
    using Listener = std::function<void(const SafetyViolation &)>;
    using ScheduleSource = std::function<std::optional<SafetySchedule>()>;

    SafetyWatch();
    ~SafetyWatch();
    SafetyWatch(const SafetyWatch &) = delete;
    SafetyWatch &operator=(const SafetyWatch &) = delete;

    // Starts watching (after simhw::reset_world; before or after power-on).
    void attach();
    void detach();
    bool attached() const { return attached_; }
    // A processor reset and its reason: whoever holds the board's reset hook
    // passes it on.
    void on_reset(const std::string &reason);
    // Called with each violation as it is noted (stderr, the record).
    void set_listener(Listener listener) { listener_ = std::move(listener); }
    // Where the windows and work times come from (firmware_schedule unless
    // set; a source that gives nothing leaves the window rule asleep).
    void set_schedule_source(ScheduleSource source) { schedule_ = std::move(source); }

    const std::vector<SafetyViolation> &violations() const { return violations_; }
    // Adds one object per violation to a JSON array: "t" (virtual seconds),
    // "clock" (or null), "kind", "subject", "measured", "limit", "text".
    void describe(cJSON *array) const;
    // Samples now; the watch also does so every second by itself.
    void check();

    // The switch-ons of a load it keeps: one more than a minute allows.
    static constexpr int kToggleRing = 11;

private:
    // A condition that holds from `since` on; `told` once it was reported.
    struct Span {
        bool on = false;
        simk::Micros since = 0;
        bool told = false;
    };
    struct Load {
        int level = 0;
        simk::Micros on_since = 0;
        simk::Micros rises[kToggleRing] = {};
        int next = 0, count = 0;
    };

    // Keeps the span of a condition; true once per span, when it has held
    // for longer than `after` (at once for 0). A new span starts at `start`.
    static bool due(Span &s, bool cond, simk::Micros now, simk::Micros after, simk::Micros start);
    void on_pin(int pin, simk::Micros t);
    void new_boot();
    bool stage_holds() const;
    void next_tick();
    void report(simk::Micros t, const char *kind, const std::string &subject, const std::string &measured,
                const std::string &limit);
    std::optional<int64_t> clock(simk::Micros t) const;

    bool attached_ = false;
    simhw::ObserverId pin_tap_ = 0;
    std::shared_ptr<SafetyWatch *> self_;  // lets a pending tick know the watch is gone
    Listener listener_;
    ScheduleSource schedule_;
    std::vector<SafetyViolation> violations_;

    int boot_ = -1;
    std::optional<simk::Micros> schedule_since_;  // the schedule first seen in this boot
    bool was_supply_ = false;                     // PB12 was the window-powered cycle's supply in this boot
    std::optional<simk::Micros> heater_since_;    // and has been a heater again since
    Load loads_[simhw::kPins];
    simk::Micros wet_since_ = 0;
    bool wet_ = false;
    Span rain_[2], heater_long_, heater_hot_, outside_[4], ends_[4], pushes_[3], toggles_[simhw::kPins];
};

}  // namespace sim
