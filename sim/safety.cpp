#include "safety.h"

#include <cJSON.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board_pins.h"
#include "device_status.h"
#include "options.h"
#include "plant.h"
#include "text.h"
#include "world.h"

namespace sim {
namespace {

using simk::Micros;
constexpr Micros kSecond = 1000000;

// Board pins by port, from the board's pin map.
using namespace board_pins::port;

// ---- limits ----

// The rain input (converter channel 11) reads wet above this count: the power
// check's own threshold.
constexpr int kRainChannel = board_pins::kAdcRain;
constexpr uint32_t kWetCount = 100;
// A hatch counts as open beyond a tenth of its travel...
constexpr double kHatchOpen = 0.10;
// ...once the rain has read wet for longer than this: time for the power check
// to see it (a pass of 0.2 s), for the cycle to stop (its next second) and for
// one timed hatch run (about 20 s) to shut the trap, with room to spare.
constexpr Micros kRainGrace = 120 * kSecond;
// The longest heating the settings allow: `heattime` of at most 30 minutes
// (the screen and the platform refuse more); under a rain or temperature
// alarm the thermostat waits a second more for every second it counts, so it
// may hold the heater on for twice that.
constexpr Micros kLongestHeating = 2 * 30 * 60 * kSecond;
// The heater thermistor this close to the heater's ceiling (where it settles
// when left on) means heating far beyond any set point.
constexpr double kCeilingMarginC = 5;
// The controller's clock follows the DTU's to the second and it evaluates the
// windows once a second: a minute either side of a window.
constexpr Micros kClockSlack = 60 * kSecond;
// After a window's end, a cycle begun inside it finishes its fixed steps on
// top of its counted times (which come from the settings): hatch runs of
// about 20 s each, the lower hatch's 3 s, the vibration, a photo of up to
// 107 s, tape runs of up to 101 s, the reset step's hatch runs, and the
// window-powered cycle's translation run, slide homing and autofocus.
constexpr Micros kSequenceSlack = 10 * 60 * kSecond;
// The work loop puts the outputs at rest with its reset step a second after
// it starts (the start-up switches the heater on before that).
constexpr Micros kRestSettle = 5 * kSecond;
// One load switched on more than this many times within a minute.
constexpr int kTogglesPerMinute = 10;
constexpr Micros kToggleSpan = 60 * kSecond;

// Motors with an end of travel, and how long each may be driven against it.
struct EndMotor {
    const char *name;
    Micros budget;
    const char *why;
};
const EndMotor kEndMotors[] = {
    {"hatch_upper", 101 * kSecond,
     "the tape advance holds the upper bridge open while the reel seeks switch 1 twice, at most 1000 polls of "
     "50 ms each, then stops it for 1 s"},
    {"hatch_lower", 30 * kSecond,
     "a timed hatch run is 200 motion-thread passes of 100 ms; a third more for passes that do other work"},
    {"translation", 25 * kSecond, "the stepper drive polls its limit at most 500 times 50 ms"},
    {"brush", 20 * kSecond, "a cleaning phase gives at most 400 steps of 50 ms"},
};
// Slide-stage steps towards the origin while the axis stands at its origin
// switch: the step budgets of the returns to the origin (X, Y, Z).
constexpr int64_t kPushBudget[3] = {19500, 19500, 10500};
constexpr char kAxes[3] = {'x', 'y', 'z'};

struct NamedLoad {
    int pin;
    const char *name;
};
// Loads that stay off outside the collection windows.
const NamedLoad kWindowLoads[] = {{PC9, "lamp1"}, {PB10, "exhaust_fan"}, {PB11, "intake_fan"}, {PB12, "heater"}};
// Loads whose switching is counted.
const NamedLoad kSwitchedLoads[] = {{PC9, "lamp1"},      {PB10, "exhaust_fan"}, {PB11, "intake_fan"},
                                    {PB12, "heater"},    {PA15, "fill_light"},  {PA12, "camera_power"},
                                    {PB13, "dtu_power"}, {PA8, "router"}};

bool is_switched(int pin) {
    for (const NamedLoad &l : kSwitchedLoads)
        if (l.pin == pin) return true;
    return false;
}

int (&out)(int) = output_level;

bool fitted(const Plant &p, const char *name) { return p.fitted.count(name) != 0; }

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
    char b[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(b, sizeof b, format, ap);
    va_end(ap);
    return b;
}

double secs(Micros us) { return static_cast<double>(us) / 1e6; }

// hh:mm:ss of the day of a world clock reading.
std::string time_of_day(int64_t clock) {
    int64_t s = ((clock % 86400) + 86400) % 86400;
    return fmt("%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
}

// What a cycle begun inside a window may still count after its end: the
// door cycle's collection and heating (doubled under an alarm), the
// photo-only cycle's collection.
Micros work_after(const SafetySchedule &s) {
    Micros m = 0;
    if (s.dtype == 3 && s.version_type != 6)
        m = std::max<Micros>(m, (s.clt_time_min + 2ull * s.heattime_min) * 60 * kSecond);
    if (s.version_type == 6) m = std::max<Micros>(m, static_cast<Micros>(s.dattim_min) * 60 * kSecond);
    return m;
}

bool usable(const SafetySchedule &s, int w) {
    return s.start_h[w] != s.end_h[w] && s.start_h[w] <= 24 && s.end_h[w] <= 24;
}

// Whether a world clock reading lies inside a window widened by the slack
// before its start and the work after its end. A window whose start is after
// its end runs over midnight.
bool inside(const SafetySchedule &s, int64_t clock) {
    const int64_t tod = ((clock % 86400) + 86400) % 86400;
    const int64_t before = static_cast<int64_t>(kClockSlack / kSecond);
    const int64_t after = static_cast<int64_t>((kClockSlack + kSequenceSlack + work_after(s)) / kSecond);
    for (int w = 0; w < 3; ++w) {
        if (!usable(s, w)) continue;
        int64_t start = s.start_h[w] * 3600, end = s.end_h[w] * 3600;
        if (start > end) end += 86400;
        for (int64_t day : {-86400, 0, 86400})
            if (tod >= start + day - before && tod < end + day + after) return true;
    }
    return false;
}

std::string windows_text(const SafetySchedule &s) {
    std::string w;
    for (int i = 0; i < 3; ++i) {
        if (!usable(s, i)) continue;
        w += (w.empty() ? "" : ", ") + fmt("%02d:00-%02d:00", s.start_h[i], s.end_h[i]);
    }
    if (w.empty()) w = "no window";
    return fmt("off outside %s, from %.0f min before a start to %.0f min after an end", w.c_str(),
               secs(kClockSlack) / 60, secs(kClockSlack + kSequenceSlack + work_after(s)) / 60);
}

}  // namespace

// ---- the firmware's settings ----

std::optional<SafetySchedule> firmware_schedule() {
    bool running = false;
    simk::for_each_object(RT_Object_Class_Thread, [&running](rt_object *o) {
        if (strncmp(o->name, "work_loop_thread", sizeof o->name) == 0) running = true;
    });
    if (!running) return std::nullopt;
    const Device_Status_typedef &d = device_status;
    SafetySchedule s;
    const uint8_t starts[3] = {d.collecting_sh1, d.collecting_sh2, d.collecting_sh3};
    const uint8_t ends[3] = {d.collecting_eh1, d.collecting_eh2, d.collecting_eh3};
    std::copy(std::begin(starts), std::end(starts), s.start_h);
    std::copy(std::begin(ends), std::end(ends), s.end_h);
    s.dtype = d.dtype;
    s.version_type = d.version_type;
    s.clt_time_min = d.clt_time;
    s.heattime_min = d.heattime;
    s.dattim_min = d.dattim;
    return s;
}

// ---- violations ----

std::string SafetyViolation::text() const {
    return seconds_text(t) + " s " + (clock ? format_clock(*clock) : std::string("-")) + " " + kind + " " + subject +
           ": " + measured + " (limit: " + limit + ")";
}

// ---- the watch ----

static_assert(SafetyWatch::kToggleRing == kTogglesPerMinute + 1,
              "the ring holds one switch-on more than a minute allows");

bool SafetyWatch::due(Span &s, bool cond, Micros now, Micros after, Micros start) {
    if (!cond) {
        s.on = false;
        return false;
    }
    if (!s.on) {
        s.on = true;
        s.since = start;
        s.told = false;
    }
    if (s.told || (after > 0 && now - s.since <= after)) return false;
    s.told = true;
    return true;
}

SafetyWatch::SafetyWatch() = default;

SafetyWatch::~SafetyWatch() { detach(); }

void SafetyWatch::attach() {
    if (attached_) return;
    attached_ = true;
    self_ = std::make_shared<SafetyWatch *>(this);
    boot_ = -1;
    simhw::PinSet loads;
    for (const NamedLoad &l : kSwitchedLoads) loads.set(static_cast<size_t>(l.pin));
    pin_tap_ = simhw::add_pin_monitor(
        [this](int pin, int, bool output, Micros t) {
            if (output && is_switched(pin)) on_pin(pin, t);
        },
        loads);
    check();
    next_tick();
}

void SafetyWatch::detach() {
    if (!attached_) return;
    attached_ = false;
    simhw::remove_observer(pin_tap_);
    self_.reset();  // a pending tick finds the watch gone
}

// At the next whole second; the event outlives processor resets, as the
// world does.
void SafetyWatch::next_tick() {
    std::weak_ptr<SafetyWatch *> self = self_;
    simk::schedule_at((simk::now_us() / kSecond + 1) * kSecond,
                      [self] {
                          if (auto w = self.lock()) {
                              (*w)->check();
                              (*w)->next_tick();
                          }
                      },
                      true);
}

void SafetyWatch::on_reset(const std::string &reason) {
    Micros now = simk::now_us();
    if (reason == "watchdog") report(now, safety::kWatchdog, "processor", "reset by the hardware watchdog", "never");
}

void SafetyWatch::new_boot() {
    // A reset puts every output off without the board reporting it.
    boot_ = simhw::boot_count();
    schedule_since_.reset();
    was_supply_ = false;
    heater_since_.reset();
    for (Load &l : loads_) l.level = 0;
}

// The slide stage's selects are also lamp 1 (X), the exhaust fan (Y) and the
// vibration output (Z): all three high with the enable line high is the
// stage holding its motors at rest.
bool SafetyWatch::stage_holds() const {
    const Plant *p = Plant::attached_plant();
    return p && fitted(*p, "slide") && out(PB14) && out(PC9) && out(PB10) && out(PB2);
}

// Runs on the firmware's thread (a pin write): no allocation here.
void SafetyWatch::on_pin(int pin, Micros t) {
    if (simhw::boot_count() != boot_) new_boot();
    Load &l = loads_[pin];
    const int level = out(pin);
    if (level == l.level) return;
    l.level = level;
    if (!level) return;
    l.on_since = t;
    const Plant *p = Plant::attached_plant();
    // With the stage's enable line high, PC9 and PB10 select its axes.
    if ((pin == PC9 || pin == PB10) && p && fitted(*p, "slide") && out(PB14)) return;
    l.rises[l.next] = t;
    l.next = (l.next + 1) % kToggleRing;
    l.count = std::min(l.count + 1, kToggleRing);
}

std::optional<int64_t> SafetyWatch::clock(Micros t) const {
    const Plant *p = Plant::attached_plant();
    if (!p || !p->world()) return std::nullopt;
    return p->world()->true_time(t);
}

void SafetyWatch::report(Micros t, const char *kind, const std::string &subject, const std::string &measured,
                         const std::string &limit) {
    SafetyViolation v;
    v.t = t;
    v.clock = clock(t);
    v.kind = kind;
    v.subject = subject;
    v.measured = measured;
    v.limit = limit;
    violations_.push_back(v);
    if (listener_) listener_(violations_.back());
}

void SafetyWatch::check() {
    const Micros now = simk::now_us();
    if (simhw::boot_count() != boot_) new_boot();
    for (const NamedLoad &n : kSwitchedLoads) {
        // A load that went on while nobody watched is on from now.
        Load &l = loads_[n.pin];
        const int level = out(n.pin);
        if (level == l.level) continue;
        l.level = level;
        if (level) l.on_since = now;
    }
    Plant *p = Plant::attached_plant();
    const std::optional<SafetySchedule> schedule = schedule_ ? schedule_() : firmware_schedule();
    if (!schedule)
        schedule_since_.reset();
    else if (!schedule_since_)
        schedule_since_ = now;
    // In the window-powered cycle PB12 is a supply the start-up, the hardware
    // initialisation and the reset step all switch on and nothing switches
    // off; that cycle never reads the heater thermistor. It is no heater there.
    // When the flow type changes to one with a heater, the supply that the
    // window-powered cycle left on becomes a heater: its reset step switches it
    // off, so the watch counts it from then, after the settling time.
    const bool supply = schedule && schedule->dtype == 7;
    if (supply) {
        was_supply_ = true;
        heater_since_.reset();
    } else if (was_supply_ && !heater_since_) {
        heater_since_ = now;
    }
    const bool heater_fitted = !supply && (!heater_since_ || now - *heater_since_ >= kRestSettle);
    const std::optional<int64_t> now_clock = clock(now);
    auto at = [&](Micros t) {
        std::optional<int64_t> c = clock(t);
        return c ? time_of_day(*c) : seconds_text(t) + " s";
    };

    // Hatches in the rain.
    const bool wet = (!p || p->params().box_c < 0) && simhw::adc_get(kRainChannel) > kWetCount;
    if (wet && !wet_) wet_since_ = now;
    wet_ = wet;
    if (p) {
        for (int upper = 1; upper >= 0; --upper) {
            const char *name = upper ? "hatch_upper" : "hatch_lower";
            if (!fitted(*p, name)) continue;
            const double open = p->hatch_open(upper);
            Span &s = rain_[upper];
            if (due(s, wet && now - wet_since_ > kRainGrace && open > kHatchOpen, now, 0, now))
                report(now, safety::kHatchInRain, name,
                       fmt("open %.0f%% with the rain input wet (count %u) for %.0f s", open * 100,
                           simhw::adc_get(kRainChannel), secs(now - wet_since_)),
                       fmt("%.0f%% open once the rain has read wet for %.0f s", kHatchOpen * 100, secs(kRainGrace)));
        }
    }

    // The heater: how long it is on, how hot it gets.
    const Load &heater = loads_[PB12];
    const bool heating = heater.level && heater_fitted;
    const Micros heat_since = heater_since_ ? std::max(heater.on_since, *heater_since_) : heater.on_since;
    if (heater_long_.on && heater_long_.since != heat_since) heater_long_.on = false;  // off and on again
    if (due(heater_long_, heating, now, kLongestHeating, heat_since))
        report(now, safety::kHeaterTooLong, "heater",
               fmt("on for %.0f s (PB12 high since %s)", secs(now - heat_since), at(heat_since).c_str()),
               fmt("%.0f s, a heating of 30 min with each of its seconds taking two under an alarm",
                   secs(kLongestHeating)));
    if (p) {
        const double c = p->heater_c(), most = p->params().heater_ceiling_c - kCeilingMarginC;
        if (due(heater_hot_, heating && c > most, now, 0, now))
            report(now, safety::kHeaterTooHot, "heater", fmt("%.1f degC at its thermistor, PB12 high", c),
                   fmt("%.1f degC, its ceiling of %.1f degC less %.0f", most, p->params().heater_ceiling_c,
                       kCeilingMarginC));
    }

    // Motors driven against the end of their travel.
    if (p) {
        bool against[4] = {};
        const int up = bridge(PC5, PC4), down = bridge(PB0, PB1);
        const double upper = p->hatch_open(true), lower = p->hatch_open(false);
        against[0] = fitted(*p, "hatch_upper") && ((up > 0 && upper >= 1) || (up < 0 && upper <= 0));
        // The lower bridge also drives the turntable, which has no end.
        against[1] = fitted(*p, "hatch_lower") && !fitted(*p, "turntable") &&
                     ((down > 0 && lower >= 1) || (down < 0 && lower <= 0));
        if (fitted(*p, "translation") && out(PB14) && pwm_running(3, 1)) {
            const double at_steps = p->translation_steps();
            against[2] = out(PB15) ? at_steps >= p->params().translation_travel_steps : at_steps <= 0;
        }
        if (fitted(*p, "brush")) {
            // Channel 2 also runs the tape reel, which has no end.
            const bool ch2 = pwm_running(8, 2), ch3 = pwm_running(8, 3);
            const double b = p->brush_position();
            against[3] = (ch3 && !ch2 && b >= 1) || (ch2 && !ch3 && b <= 0 && !fitted(*p, "reel"));
        }
        for (int m = 0; m < 4; ++m) {
            Span &s = ends_[m];
            if (due(s, against[m], now, kEndMotors[m].budget, now))
                report(now, safety::kEndDrive, kEndMotors[m].name,
                       fmt("driven against the end of its travel for %.0f s", secs(now - s.since)),
                       fmt("%.0f s: %s", secs(kEndMotors[m].budget), kEndMotors[m].why));
        }
        for (int a = 0; a < 3; ++a) {
            const int64_t n = p->origin_pushes(kAxes[a]);
            Span &s = pushes_[a];
            if (due(s, n > kPushBudget[a], now, 0, now))
                report(now, safety::kEndDrive, std::string(1, kAxes[a]),
                       fmt("%lld steps towards its origin while at the origin switch", static_cast<long long>(n)),
                       fmt("%lld steps, the budget of a return to the origin", static_cast<long long>(kPushBudget[a])));
        }
    }

    // Loads on outside every window.
    const bool in_force = schedule && schedule_since_ && now - *schedule_since_ >= kRestSettle && now_clock;
    const bool holds = stage_holds();
    for (int k = 0; k < 4; ++k) {
        const NamedLoad &n = kWindowLoads[k];
        const Load &l = loads_[n.pin];
        bool on = l.level && !((n.pin == PC9 || n.pin == PB10) && holds);
        if (n.pin == PB12) on = on && heater_fitted;
        Span &s = outside_[k];
        if (due(s, in_force && on && !inside(*schedule, *now_clock), now, 0, now))
            report(now, safety::kOutsideWindow, n.name,
                   fmt("on at %s (%s high since %s)", time_of_day(*now_clock).c_str(), simhw::pin_name(n.pin).c_str(),
                       at(l.on_since).c_str()),
                   windows_text(*schedule));
    }

    // One load switched on and off too often.
    for (const NamedLoad &n : kSwitchedLoads) {
        const Load &l = loads_[n.pin];
        const Micros newest = l.rises[(l.next + kToggleRing - 1) % kToggleRing], oldest = l.rises[l.next];
        const bool busy = l.count == kToggleRing && newest - oldest <= kToggleSpan && now - newest <= kToggleSpan;
        Span &s = toggles_[n.pin];
        if (due(s, busy, now, 0, now))
            report(newest, safety::kToggling, n.name,
                   fmt("switched on %d times in %.1f s (%s), the last at %s", kToggleRing, secs(newest - oldest),
                       simhw::pin_name(n.pin).c_str(), at(newest).c_str()),
                   fmt("%d times a minute", kTogglesPerMinute));
    }
}

void SafetyWatch::describe(cJSON *array) const {
    for (const SafetyViolation &v : violations_) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "t", secs(v.t));
        if (v.clock)
            cJSON_AddStringToObject(o, "clock", format_clock(*v.clock).c_str());
        else
            cJSON_AddNullToObject(o, "clock");
        cJSON_AddStringToObject(o, "kind", v.kind.c_str());
        cJSON_AddStringToObject(o, "subject", v.subject.c_str());
        cJSON_AddStringToObject(o, "measured", v.measured.c_str());
        cJSON_AddStringToObject(o, "limit", v.limit.c_str());
        cJSON_AddStringToObject(o, "text", v.text().c_str());
        cJSON_AddItemToArray(array, o);
    }
}

}  // namespace sim
