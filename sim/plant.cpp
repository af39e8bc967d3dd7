/*
 * Models the machine around the board: outputs the firmware drives become motion, heat and
 * current, which return to it as switch levels and converter counts. Positions are held as of t_
 * with constant rates. update() settles the elapsed time in advance(), takes new rates from the
 * outputs, drives the switches and schedules one event for the next switch edge. The slide axes
 * instead move by whole steps on falling edges seen in on_pin(). prepare() checks a parameter and
 * returns the function that applies it; describe() writes parameters and state back. The hooks
 * into the simulated hardware exist between attach() and detach().
 */
#include "plant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "board_pins.h"
#include "rt_device.h"
#include "world.h"

namespace sim {
namespace {

// Board pins by port, and the converter channels, from the board's pin map.
using namespace board_pins::port;
using board_pins::kAdcChipTemperature, board_pins::kAdcCurrent, board_pins::kAdcFuse, board_pins::kAdcLight,
    board_pins::kAdcNtc, board_pins::kAdcRain, board_pins::kAdcReference, board_pins::kAdcSupply;
// drive_switches() fills its level array in this same order, so the two must change together.
constexpr int kSwitches[] = {board_pins::kSwitch1, board_pins::kSwitch2, board_pins::kLimitDir1,
                             board_pins::kLimitDir0};

// A reference to the function, so out(pin) below reads a driven output; a pin that is not in
// output mode counts as 0.
int (&out)(int) = output_level;

// A cam that closes its switch for the dwell at the end of every period.
bool in_dwell(double run, double period, double dwell) { return std::fmod(run, period) >= period - dwell; }

// True on the arc from start (included) to start + width (excluded), also across 0. With start
// 350, width 20 and deg 5, fmod gives -345, which becomes 15, and 15 < 20 puts it inside.
bool in_zone(double deg, double start, double width) {
    double d = std::fmod(deg - start, 360.0);
    if (d < 0) d += 360.0;
    return d < width;
}

// Mixes by shifts and multiplications modulo 2^64, so neighbouring inputs give unrelated outputs.
// It keeps no state, which is what lets focus_at() repeat its noise for a position.
uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Ties a JSON key to a member of PlantParams and its inclusive range. prepare() and describe()
// both walk the table, so one new row makes a parameter settable and shown.
struct NumberKey {
    const char *name;
    double PlantParams::*field;
    double lo, hi;
};

// The plain numeric keys, in the order describe() shows them.
const NumberKey kNumbers[] = {
    {"hatch_run_ms", &PlantParams::hatch_run_ms, 1, 3600000},
    {"turntable_dps", &PlantParams::turntable_dps, 0.001, 36000},
    {"turntable_sw1_deg", &PlantParams::turntable_sw1_deg, 0, 360},
    {"turntable_sw2_deg", &PlantParams::turntable_sw2_deg, 0, 360},
    {"turntable_switch_width_deg", &PlantParams::turntable_switch_width_deg, 0.001, 360},
    {"translation_travel_steps", &PlantParams::translation_travel_steps, 1, 1e9},
    {"translation_limit_level", &PlantParams::translation_limit_level, 0, 1},
    {"reel_period_ms", &PlantParams::reel_period_ms, 1, 3600000},
    {"reel_dwell_ms", &PlantParams::reel_dwell_ms, 0.001, 3600000},
    {"carriage_period_ms", &PlantParams::carriage_period_ms, 1, 3600000},
    {"carriage_dwell_ms", &PlantParams::carriage_dwell_ms, 0.001, 3600000},
    {"brush_travel_ms", &PlantParams::brush_travel_ms, 1, 3600000},
    {"brush_switch_fraction", &PlantParams::brush_switch_fraction, 0.0001, 0.5},
    {"x_max", &PlantParams::x_max, 1, 1e9},
    {"y_max", &PlantParams::y_max, 1, 1e9},
    {"z_max", &PlantParams::z_max, 1, 1e9},
    {"focus_peak_y", &PlantParams::focus_peak_y, -1e9, 1e9},
    {"focus_width", &PlantParams::focus_width, 0.001, 1e9},
    {"focus_max", &PlantParams::focus_max, -1e9, 1e9},
    {"focus_floor", &PlantParams::focus_floor, -1e9, 1e9},
    {"focus_noise", &PlantParams::focus_noise, 0, 1e9},
    {"focus_seed", &PlantParams::focus_seed, 0, 4294967295.0},
    {"heater_ceiling_c", &PlantParams::heater_ceiling_c, -60, 300},
    {"heater_tau_s", &PlantParams::heater_tau_s, 0.001, 1e7},
    {"ambient_c", &PlantParams::ambient_c, -60, 300},
    {"supply_v", &PlantParams::supply_v, 0, 40},
    {"fuse_v", &PlantParams::fuse_v, 0, 40},
    {"reference_count", &PlantParams::reference_count, 1, 4095},
    {"rain", &PlantParams::rain, 0, 4095},
    {"chip_c", &PlantParams::chip_c, -40, 125},
    {"light_day", &PlantParams::light_day, 0, 4095},
    {"light_night", &PlantParams::light_night, 0, 4095},
    {"sunrise_h", &PlantParams::sunrise_h, 0, 24},
    {"sunset_h", &PlantParams::sunset_h, 0, 24},
    {"base_ma", &PlantParams::base_ma, 0, 10000},
    {"hatch_ma", &PlantParams::hatch_ma, 0, 10000},
    {"turntable_ma", &PlantParams::turntable_ma, 0, 10000},
    {"translation_ma", &PlantParams::translation_ma, 0, 10000},
    {"reel_ma", &PlantParams::reel_ma, 0, 10000},
    {"carriage_ma", &PlantParams::carriage_ma, 0, 10000},
    {"brush_ma", &PlantParams::brush_ma, 0, 10000},
    {"brush_stall_ma", &PlantParams::brush_stall_ma, 0, 10000},
    {"swing_ma", &PlantParams::swing_ma, 0, 10000},
    {"vibration_ma", &PlantParams::vibration_ma, 0, 10000},
    {"pump_ma", &PlantParams::pump_ma, 0, 10000},
};

// The names accepted in the "fitted", "dead" and "stuck" lists. They must match the strings given
// to has(), moving() and draws() below, which the compiler cannot check.
const char *const kMechanisms[] = {"hatch_upper", "hatch_lower", "turntable", "translation", "carriage",
                                   "reel",        "brush",       "swing",     "vibration",   "pump",
                                   "slide",       "x",           "y",         "z"};

bool known_mechanism(const std::string &name) {
    for (const char *m : kMechanisms)
        if (name == m) return true;
    return false;
}

// Gives -1 for a letter that is no axis; callers test for it before indexing axes_ or pushes_.
int axis_index(char name) { return name == 'x' ? 0 : name == 'y' ? 1 : name == 'z' ? 2 : -1; }

// The plant attached last; detach() clears it only if it still points to the plant being detached.
Plant *g_attached = nullptr;

}  // namespace

Plant *Plant::attached_plant() { return g_attached; }

int output_level(int pin) {
    simhw::PinState s = simhw::pin_state(pin);
    return s.mode == PIN_MODE_OUTPUT ? s.out : 0;
}

// An enabled channel with a zero pulse counts as stopped. The test on the period also guards the
// division by period_ns in set_drives().
bool pwm_running(int timer, int channel) {
    simhw::PwmChannel c = simhw::pwm_state(timer, channel);
    return c.enabled && c.period_ns > 0 && c.pulse_ns > 0;
}

// Direction of a motor between two outputs: 1 with only a high, -1 with only b high, 0 when both
// are equal, so driving both high stops the motor just as both low does.
int bridge(int a, int b) { return out(a) && !out(b) ? 1 : (!out(a) && out(b) ? -1 : 0); }

// ---- conversions ----

uint32_t Plant::supply_count(double volts, int offset) {
    // The firmware reads ((raw * 330) >> 12) * 12 + offset, in 10 mV.
    long k = std::lround((volts * 100.0 - offset) / 12.0);
    // 329 is the largest value (raw * 330) >> 12 can reach, at raw 4095.
    k = std::clamp(k, 0L, 329L);
    // Finds the smallest raw count that the firmware's integer formula turns into k; the two loops
    // correct any rounding of the floating-point estimate. For 12 V and offset 20, k is 98 and raw
    // 1217: 1217 * 330 >> 12 is 98, while 1216 gives 97. The firmware then reads 98 * 12 + 20 =
    // 1196, or 11.96 V.
    uint32_t raw = static_cast<uint32_t>(std::ceil(k * 4096.0 / 330.0));
    while (raw > 0 && ((raw - 1) * 330u >> 12) >= static_cast<uint32_t>(k)) --raw;
    while (raw < 4095 && (raw * 330u >> 12) < static_cast<uint32_t>(k)) ++raw;
    return std::min<uint32_t>(raw, 4095);
}

uint32_t Plant::ntc_count(double celsius) {
    // Thermistor (B 3950, 10 kΩ at 25 °C) on the supply side, 10 kΩ to ground;
    // the constants are the firmware's, so its conversion gives celsius back.
    double r = 10000.0 * std::exp(3950.0 * (1.0 / (celsius + 273.13) - 0.003354));
    // The resistance falls with heat, so the count rises with temperature: 25 °C gives 2047, about
    // half the scale. The clamp keeps the count from reaching 0.
    long a = std::lround(4096.0 * 10000.0 / (r + 10000.0));
    return static_cast<uint32_t>(std::clamp(a, 1L, 4095L));
}

uint32_t Plant::chip_count(double celsius) {
    // A line that falls by 0.0043 per degree from 1.43 at 25 °C, divided by a converter step of
    // 3.3 / 4096. So 25 °C gives 1775 and 35 °C gives 1722; hotter means a lower count.
    long raw = std::lround((1.43 - (celsius - 25.0) * 0.0043) / 0.0008056640625);
    return static_cast<uint32_t>(std::clamp(raw, 0L, 4095L));
}

// ---- life ----

Plant::Plant(const World *world) : world_(world), heat_c0_(p_.ambient_c) {
    // The carriage shares the vibration channel: fitted on request only.
    fitted = {"hatch_upper", "hatch_lower", "turntable", "translation", "reel",
              "brush",       "swing",       "vibration", "pump",        "slide"};
    // Extra current by output pin, added in current_ma() while that output is high.
    loads_ma = {{PB12, 1000}, {PB10, 200}, {PB11, 200}, {PC9, 150}, {PA15, 300}, {PA12, 400}, {PB13, 150}};
    hatch_up_.hi = hatch_down_.hi = p_.hatch_run_ms;
    // An unbounded mechanism is not clamped to lo and hi in advance(); the turntable is wrapped to
    // one turn there instead.
    turntable_.bounded = false;
    turntable_.pos = 30;  // off both switches
    translation_.hi = p_.translation_travel_steps;
    translation_.pos = p_.translation_travel_steps / 2;
    reel_.bounded = false;
    carriage_.bounded = false;
    carriage_.pos = 1000;  // 2.2 s of run before the limit
    brush_.hi = 1;
    brush_.pos = 0.5;
    // -1 matches neither switch level, so the first drive_switches() writes all four pins.
    std::fill(std::begin(driven_), std::end(driven_), -1);
}

// The monitors, the converter source and the event capture this, so they must be gone before the
// object is.
Plant::~Plant() { detach(); }

// Connects the plant to the simulated hardware; a second call does nothing. The time base is set
// before refresh(), which would otherwise count the time before attaching as motion.
void Plant::attach() {
    if (attached_) return;
    attached_ = true;
    g_attached = this;
    t_ = simk::now_us();
    heat_t0_ = t_;
    boot_ = simhw::boot_count();
    // Forgets the levels driven during an earlier attachment, so that refresh() drives the switch
    // pins again.
    std::fill(std::begin(driven_), std::end(driven_), -1);
    pin_tap_ = simhw::add_pin_monitor([this](int pin, int, bool output, simk::Micros) { on_pin(pin, output); });
    pwm_tap_ = simhw::add_pwm_monitor([this](int, int, const simhw::PwmChannel &, simk::Micros) { update(); });
    // Asked at a conversion. Returning true supplies a value computed for that instant; returning
    // false declines the channel, whose count was stored by refresh().
    simhw::adc_set_source([this](int channel, uint32_t *value) {
        bool live =
            channel == kAdcCurrent || channel == kAdcNtc || (channel == kAdcLight && p_.ntc2_c < 0 && p_.light < 0);
        if (live) *value = count(channel);
        return live;
    });
    refresh();
}

void Plant::detach() {
    if (!attached_) return;
    attached_ = false;
    if (g_attached == this) g_attached = nullptr;
    simhw::remove_observer(pin_tap_);
    simhw::remove_observer(pwm_tap_);
    // A pending event would call update() on this object, so it is cancelled along with the taps.
    if (event_) simk::cancel_event(event_);
    event_ = 0;
    simhw::adc_set_source(nullptr);
}

// To be called after a change of parameters or state. It settles motion at the old rates, brings
// positions inside the new limits, then renews the stored counts and the switches. If x_max drops
// from 5000 to 3000 with the axis at 4000, the axis ends at 3000.
void Plant::refresh() {
    advance();
    hatch_up_.hi = hatch_down_.hi = p_.hatch_run_ms;
    translation_.hi = p_.translation_travel_steps;
    for (Linear *l : {&hatch_up_, &hatch_down_, &translation_}) l->pos = std::clamp(l->pos, l->lo, l->hi);
    for (int a = 0; a < 3; ++a) {
        double max = a == 0 ? p_.x_max : a == 1 ? p_.y_max : p_.z_max;
        axes_[a] = std::clamp<int64_t>(axes_[a], 0, static_cast<int64_t>(max));
    }
    // Without an attachment the state is still corrected above, but no pin or converter is
    // touched.
    if (!attached_) return;
    // The slow inputs hold fixed counts (the control channel's "adc" may
    // override them until the next plant change); current, heater NTC and the
    // clock-driven light are computed at each conversion.
    for (int ch : {kAdcSupply, kAdcRain, kAdcFuse, kAdcChipTemperature, kAdcReference}) simhw::adc_set(ch, count(ch));
    // Stored when the channel has a set value; otherwise the light follows the clock and the
    // source installed by attach() computes it.
    if (p_.ntc2_c >= 0 || p_.light >= 0) simhw::adc_set(kAdcLight, count(kAdcLight));
    update();
}

// ---- motion ----

void Plant::advance() {
    simk::Micros now = simk::now_us();
    // Makes repeated calls at the same instant harmless, so the getters can call this freely.
    if (now <= t_) return;
    double dt = static_cast<double>(now - t_);
    for (Linear *l : {&hatch_up_, &hatch_down_, &turntable_, &translation_, &reel_, &carriage_, &brush_}) {
        if (l->rate == 0) continue;
        // The rate has been constant since t_, so one multiplication covers any length of time. It
        // is in the mechanism's own unit per µs: ms of run, degrees, steps or a fraction of
        // travel.
        l->pos += l->rate * dt;
        if (l->bounded) l->pos = std::clamp(l->pos, l->lo, l->hi);
    }
    // Wraps to 0 up to 360, running backwards included. The reel and carriage are left to grow,
    // since in_dwell() and next_edge() take their remainder.
    turntable_.pos = std::fmod(turntable_.pos, 360.0);
    if (turntable_.pos < 0) turntable_.pos += 360.0;
    t_ = now;
}

// Derives the rates from the output levels and PWM channels as they are now. advance() must run
// first, or the time already passed would be charged at the new rates.
void Plant::set_drives() {
    double hatch = 1.0 / 1000.0;  // ms of run per µs
    hatch_up_.rate = has("hatch_upper") && moving("hatch_upper") ? bridge(PC5, PC4) * hatch : 0;
    hatch_down_.rate = has("hatch_lower") && moving("hatch_lower") ? bridge(PB0, PB1) * hatch : 0;
    // Shares PB0 and PB1 with the lower hatch, so when both are fitted one drive moves both. The
    // division by 1e6 turns degrees per second into degrees per µs.
    turntable_.rate = has("turntable") && moving("turntable") ? bridge(PB0, PB1) * p_.turntable_dps / 1e6 : 0;

    translation_.rate = 0;
    // One step per PWM period: a period of 500000 ns gives 1000 / 500000 = 0.002 steps per µs, or
    // 2000 steps per second. PB14 must be high, and PB15 picks the direction.
    simhw::PwmChannel steps = simhw::pwm_state(3, 1);
    if (has("translation") && moving("translation") && out(PB14) && pwm_running(3, 1))
        translation_.rate = (out(PB15) ? 1.0 : -1.0) * 1000.0 / steps.period_ns;  // steps per µs

    // Timer 8 channel 2 serves both reel and brush. With channels 2 and 3 both running the brush
    // stands still while the reel still turns.
    bool ch2 = pwm_running(8, 2), ch3 = pwm_running(8, 3);
    reel_.rate = has("reel") && moving("reel") && ch2 ? 1.0 / 1000.0 : 0;
    carriage_.rate = has("carriage") && moving("carriage") && pwm_running(3, 4) ? 1.0 / 1000.0 : 0;
    int dir = ch2 && !ch3 ? -1 : (ch3 && !ch2 ? 1 : 0);  // ch2 towards switch 1
    // The position runs from 0 to 1, so a travel of 2000 ms gives 1 / 2000000 per µs.
    brush_.rate = has("brush") && moving("brush") ? dir / (p_.brush_travel_ms * 1000.0) : 0;

    // heater_c() must be read before heating_ flips: it still follows the old target, and its
    // result becomes the start of the new curve. In the other order the temperature would jump.
    bool heat = out(PB12) != 0;
    if (heat != heating_) {
        set_heater_c(heater_c());
        heating_ = heat;
    }
}

// Several mechanisms share each of the four inputs, and a line reads 1 when one of them closes it.
// Positions must be current, so advance() comes before this.
void Plant::drive_switches() {
    bool fitted_slide = has("slide");
    double f = p_.brush_switch_fraction;
    // With limit level 0 a fitted translation reads 1 away from the end and 0 at it. When it is
    // not fitted it adds 0, leaving the line to the others.
    auto translation_level = [&](bool at_end) {
        int active = p_.translation_limit_level >= 0.5 ? 1 : 0;
        return has("translation") && (at_end ? active : !active);
    };
    int level[4];
    level[0] = (has("turntable") && in_zone(turntable_.pos, p_.turntable_sw1_deg, p_.turntable_switch_width_deg)) ||
               (has("reel") && in_dwell(reel_.pos, p_.reel_period_ms, p_.reel_dwell_ms)) ||
               (has("brush") && brush_.pos <= f) || (fitted_slide && axes_[2] == 0);
    level[1] = (has("turntable") && in_zone(turntable_.pos, p_.turntable_sw2_deg, p_.turntable_switch_width_deg)) ||
               (has("brush") && brush_.pos >= 1 - f) || (fitted_slide && axes_[0] == 0);
    level[2] = translation_level(translation_.pos >= translation_.hi) ||
               (has("carriage") && in_dwell(carriage_.pos, p_.carriage_period_ms, p_.carriage_dwell_ms));
    level[3] = translation_level(translation_.pos <= 0) || (fitted_slide && axes_[1] == 0);
    for (int k = 0; k < 4; ++k) {
        int pin = kSwitches[k];
        // A stuck switch overrides whatever the mechanisms would give.
        auto s = stuck_switch_.find(pin);
        int v = s != stuck_switch_.end() ? s->second : level[k];
        // Drives the pin on a change of level only; this runs far more often than the switches
        // move.
        if (driven_[pin] != v) {
            driven_[pin] = v;
            simhw::pin_drive(pin, v);
        }
    }
}

// Finds the earliest instant at which a moving mechanism could change a switch, or UINT64_MAX if
// none will. The hatches are left out because drive_switches() reads no switch from them.
simk::Micros Plant::next_edge() {
    double best = INFINITY;  // µs from now
    auto to = [&best](const Linear &l, double target) {
        if (l.rate == 0) return;
        double dt = (target - l.pos) / l.rate;
        // Skips targets behind the motion or already reached.
        if (dt > 1e-9) best = std::min(best, dt);
    };
    auto ends = [&](const Linear &l) {
        to(l, l.lo);
        to(l, l.hi);
        // An end switch releases as soon as the mechanism leaves the end.
        if ((l.rate > 0 && l.pos <= l.lo) || (l.rate < 0 && l.pos >= l.hi)) best = std::min(best, 1.0);
    };
    ends(translation_);
    ends(brush_);
    to(brush_, p_.brush_switch_fraction);
    to(brush_, 1 - p_.brush_switch_fraction);
    if (turntable_.rate != 0) {
        double w = p_.turntable_switch_width_deg;
        for (double b :
             {p_.turntable_sw1_deg, p_.turntable_sw1_deg + w, p_.turntable_sw2_deg, p_.turntable_sw2_deg + w}) {
            // Distance to the zone boundary in the direction of travel. Going forwards from 350 to
            // a boundary at 10, fmod gives -340, which becomes 20; going backwards it stays at
            // -340, and the negative rate makes the time positive.
            double d = std::fmod(b - turntable_.pos, 360.0);
            if (turntable_.rate > 0) {
                // A boundary exactly at the present position counts as a full turn away; otherwise
                // the next event would fall on the spot again and again.
                if (d <= 1e-9) d += 360.0;
                best = std::min(best, d / turntable_.rate);
            } else {
                if (d >= -1e-9) d -= 360.0;
                best = std::min(best, d / turntable_.rate);
            }
        }
    }
    // Time to the cam's next change. With period 5000 and dwell 100 the switch closes at 4900: at
    // phase 4000 there are 900 ms left to closing, at phase 4950 there are 50 left to opening.
    auto cam = [&best](const Linear &l, double period, double dwell) {
        if (l.rate == 0) return;
        double phase = std::fmod(l.pos, period);
        double on = period - dwell;
        double d = phase < on ? on - phase : period - phase;
        best = std::min(best, d / l.rate);
    };
    cam(reel_, p_.reel_period_ms, p_.reel_dwell_ms);
    cam(carriage_, p_.carriage_period_ms, p_.carriage_dwell_ms);
    if (!std::isfinite(best)) return UINT64_MAX;
    // At least a microsecond ahead, so that a rounding short of the edge
    // only costs one more event.
    return simk::now_us() + std::max<simk::Micros>(1, static_cast<simk::Micros>(std::ceil(best)));
}

// The one path by which time and outputs reach the switches. The order matters: settle motion at
// the old rates, take the new ones, show the switches, then look for the next edge with those
// rates.
void Plant::update() {
    if (!attached_) return;
    advance();
    set_drives();
    drive_switches();
    simk::Micros at = next_edge();
    // The pending event already stands at the right instant, so it is kept.
    if (event_ && at == event_at_) return;
    if (event_) simk::cancel_event(event_);
    event_ = 0;
    if (at == UINT64_MAX) return;
    event_at_ = at;
    event_ = simk::schedule_at(
        at,
        [this] {
            // The event has fired, so its handle is cleared first; update() would otherwise take
            // it for one still pending and might cancel it or schedule nothing.
            event_ = 0;
            update();
        },
        true);
}

void Plant::on_pin(int pin, bool output) {
    if (!output) return;
    if (simhw::boot_count() != boot_) {
        // A new boot starts with every output off, without telling anyone:
        // the first write of the new boot brings the drives up to date.
        boot_ = simhw::boot_count();
        // Matches the reset outputs. With the earlier level at 0, the first write of a boot cannot
        // look like a falling edge and step the slide.
        std::fill(std::begin(last_out_), std::end(last_out_), 0);
        last_out_[pin] = static_cast<uint8_t>(out(pin));
        update();
        return;
    }
    uint8_t level = static_cast<uint8_t>(out(pin));
    uint8_t before = last_out_[pin];
    last_out_[pin] = level;
    // A step is taken on the falling edge, which needs the level remembered from the previous
    // call.
    if ((pin == PB15 || pin == PC6) && before && !level) on_step(pin);
    // The outputs that set_drives() reads. The others matter only to the current, which is worked
    // out at each conversion. PB15 is both a slide step line and the translation's direction.
    switch (pin) {
        case PB0:
        case PB1:
        case PC4:
        case PC5:
        case PB14:
        case PB15:
        case PB12:
            update();
            break;
        default:
            break;
    }
}

void Plant::on_step(int pin) {
    // A low pulse on one step line while the other is held high steps every
    // selected axis: PB15 towards the origin, PC6 away from it.
    if (!has("slide") || !out(PB14)) return;
    // With both lines low neither edge counts, so only a pulse against a high partner moves the
    // axes.
    int other = pin == PB15 ? PC6 : PB15;
    if (!out(other)) return;
    int delta = pin == PB15 ? -1 : 1;
    const int selects[3] = {PC9, PB10, PB2};
    const double max[3] = {p_.x_max, p_.y_max, p_.z_max};
    const char *names[3] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
        if (!out(selects[a]) || !moving(names[a])) continue;
        // Counted before the move, so reaching the origin is not itself a push. From position 1,
        // two steps towards the origin give 0 with no push, then 0 with one push. Leaving the
        // origin clears the count.
        if (delta < 0 && axes_[a] == 0) ++pushes_[a];
        axes_[a] = std::clamp<int64_t>(axes_[a] + delta, 0, static_cast<int64_t>(max[a]));
        if (axes_[a] > 0) pushes_[a] = 0;
    }
    // PC6 does not lead to update() in on_pin(), so the switches must follow the step here.
    drive_switches();
}

// ---- the true state ----

double Plant::hatch_open(bool upper) {
    // pos is only valid as of t_, so the getters settle the motion first. Dividing by the full run
    // time gives a fraction from 0 to 1.
    advance();
    const Linear &l = upper ? hatch_up_ : hatch_down_;
    return l.pos / p_.hatch_run_ms;
}

double Plant::turntable_deg() {
    advance();
    return turntable_.pos;
}

double Plant::translation_steps() {
    advance();
    return translation_.pos;
}

double Plant::reel_run_ms() {
    advance();
    return reel_.pos;
}

double Plant::carriage_run_ms() {
    advance();
    return carriage_.pos;
}

double Plant::brush_position() {
    advance();
    return brush_.pos;
}

int64_t Plant::axis(char name) const {
    int a = axis_index(name);
    return a < 0 ? 0 : axes_[a];
}

// Steps taken towards the origin while already there, since the axis last left it or was set; 0
// for an unknown letter.
int64_t Plant::origin_pushes(char name) const {
    int a = axis_index(name);
    return a < 0 ? 0 : pushes_[a];
}

// The value may lie outside the travel, as refresh() clamps it. Earlier pushes no longer describe
// the new place, so they are cleared.
void Plant::set_axis(char name, int64_t steps) {
    int a = axis_index(name);
    if (a < 0) return;
    axes_[a] = steps;
    pushes_[a] = 0;
    refresh();
}

void Plant::set_brush_position(double fraction) {
    // Settles the elapsed motion before the position is replaced; refresh() would otherwise add it
    // to the new position.
    advance();
    brush_.pos = std::clamp(fraction, 0.0, 1.0);
    refresh();
}

void Plant::set_turntable_deg(double deg) {
    advance();
    // fmod keeps the sign, so the next line lifts negatives: -90 becomes 270, and 360 becomes 0.
    turntable_.pos = std::fmod(deg, 360.0);
    if (turntable_.pos < 0) turntable_.pos += 360.0;
    refresh();
}

// A bell curve over the floor. With floor 100 and maximum 1100, the peak gives 1100 and one
// focus_width to either side gives 100 + 1000 * 0.607, about 707.
double Plant::focus_at(double y) const {
    double z = (y - p_.focus_peak_y) / p_.focus_width;
    double v = p_.focus_floor + (p_.focus_max - p_.focus_floor) * std::exp(-0.5 * z * z);
    if (p_.focus_noise > 0) {
        // Noise as a function of the seed and the position only: the same Y
        // gives the same value whatever was asked before.
        uint64_t h = splitmix(static_cast<uint64_t>(p_.focus_seed) * 0x100000001b3ull ^
                              static_cast<uint64_t>(std::llround(y * 16.0)));
        // The top 53 bits over 2^53 fit a double exactly. The next line stretches the result to
        // plus or minus focus_noise.
        double u = static_cast<double>(h >> 11) / 9007199254740992.0;  // [0, 1)
        v += p_.focus_noise * (2.0 * u - 1.0);
    }
    return v;
}

// Computed in closed form from the last starting point, so it needs neither events nor advance().
// Starting at 20 with a ceiling of 60 and a time constant of 300 s, it reads about 45.3 after 300
// s.
double Plant::heater_c() {
    simk::Micros now = simk::now_us();
    double target = heating_ ? p_.heater_ceiling_c : p_.ambient_c;
    double dt_s = now > heat_t0_ ? static_cast<double>(now - heat_t0_) / 1e6 : 0.0;
    return target + (heat_c0_ - target) * std::exp(-dt_s / p_.heater_tau_s);
}

// The curve starts from this pair, so temperature and time are set together. The current target is
// kept and the temperature drifts towards it from here.
void Plant::set_heater_c(double c) {
    heat_c0_ = c;
    heat_t0_ = simk::now_us();
}

double Plant::current_ma() {
    advance();
    double ma = p_.base_ma;
    auto add = [&](const char *name, bool on, double value) {
        if (on && has(name) && draws(name)) ma += value;
    };
    add("hatch_upper", bridge(PC5, PC4) != 0, p_.hatch_ma);
    // One motor on the lower bridge: the lower hatch or the turntable.
    bool lower = bridge(PB0, PB1) != 0;
    // Both may be fitted on the same bridge, yet they stand for one motor, so the larger current
    // is taken and not the sum.
    double lower_ma = 0;
    if (lower && has("hatch_lower") && draws("hatch_lower")) lower_ma = p_.hatch_ma;
    if (lower && has("turntable") && draws("turntable")) lower_ma = std::max(lower_ma, p_.turntable_ma);
    ma += lower_ma;
    add("translation", out(PB14) && pwm_running(3, 1), p_.translation_ma);
    bool ch2 = pwm_running(8, 2), ch3 = pwm_running(8, 3);
    add("reel", ch2, p_.reel_ma);
    // Driven against the end it already rests on, the brush draws its stall current in place of
    // the running one.
    bool pushing = (ch2 && !ch3 && brush_.pos <= 0) || (ch3 && !ch2 && brush_.pos >= 1);
    add("brush", ch2 != ch3, pushing ? p_.brush_stall_ma : p_.brush_ma);
    add("swing", bridge(PC7, PC8) != 0, p_.swing_ma);
    add("vibration", out(PB2) || pwm_running(3, 4), p_.vibration_ma);
    add("carriage", pwm_running(3, 4), p_.carriage_ma);
    add("pump", pwm_running(3, 2), p_.pump_ma);
    // Two channels feed the pump figure, so with both running it is added twice.
    add("pump", pwm_running(3, 3), p_.pump_ma);
    for (const auto &[pin, load] : loads_ma)
        if (out(pin) && draws_at(pin)) ma += load;
    return ma;
}

double Plant::light_count() const {
    if (p_.light >= 0) return p_.light;
    if (!world_) return p_.light_day;
    int64_t t = world_->true_time(simk::now_us());
    // The double remainder keeps times before zero in the day: -3600 s becomes 82800, or 23 h.
    double h = static_cast<double>(((t % 86400) + 86400) % 86400) / 3600.0;
    // A sunset earlier than sunrise means a day across midnight: with sunrise 20 and sunset 4, 22
    // h is day and 12 h is night.
    bool day =
        p_.sunrise_h <= p_.sunset_h ? (h >= p_.sunrise_h && h < p_.sunset_h) : (h >= p_.sunrise_h || h < p_.sunset_h);
    return day ? p_.light_day : p_.light_night;
}

uint32_t Plant::count(int channel) {
    // Rounds and keeps the result within the converter's 12 bits.
    auto whole = [](double v) { return static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 4095L)); };
    switch (channel) {
        case kAdcSupply:
            return supply_count(p_.supply_v, 20);
        case kAdcFuse:
            return supply_count(p_.fuse_v, 8);
        // The firmware's figure is f1 x 1.2 / f17 x 100000 x 0.025 mA, i.e.
        // f1 x 3000 / f17.
        case kAdcCurrent:
            // Inverts that figure: 500 mA with a reference count of 1500 gives 250, and 250 x 3000
            // / 1500 is 500 again.
            return whole(current_ma() * p_.reference_count / 3000.0);
        case kAdcReference:
            return whole(p_.reference_count);
        case kAdcLight:
            return p_.ntc2_c >= 0 ? ntc_count(p_.ntc2_c) : whole(light_count());
        case kAdcRain:
            return p_.box_c >= 0 ? ntc_count(p_.box_c) : whole(p_.rain);
        case kAdcNtc:
            return ntc_count(heater_c());
        case kAdcChipTemperature:
            return chip_count(p_.chip_c);
        default:
            // Channels the plant does not model keep the count they already have.
            return simhw::adc_get(channel);
    }
}

// A negative level frees the switch to follow the mechanisms again; 0 holds it open and any other
// value holds it closed.
void Plant::stick_switch(int pin, int level) {
    if (level < 0)
        stuck_switch_.erase(pin);
    else
        stuck_switch_[pin] = level ? 1 : 0;
    refresh();
}

// ---- parameters ----

namespace {

// Both bounds are included. On failure *out is left as it was, so callers give it a starting
// value.
bool number_in(const cJSON *v, double lo, double hi, double *out) {
    if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble) || v->valuedouble < lo || v->valuedouble > hi)
        return false;
    *out = v->valuedouble;
    return true;
}

// Takes mechanism names and pin names alike. *bad is set for an unknown name but not for a wrong
// type, and prepare() words its message accordingly.
bool name_list(const cJSON *v, std::set<std::string> *out, std::string *bad) {
    if (!cJSON_IsArray(v)) return false;
    for (const cJSON *e = v->child; e; e = e->next) {
        if (!cJSON_IsString(e)) return false;
        std::string n = e->valuestring;
        if (!known_mechanism(n) && simhw::pin_from_name(n) < 0) {
            *bad = n;
            return false;
        }
        out->insert(n);
    }
    return true;
}

void add_list(cJSON *out, const char *key, const std::set<std::string> &names) {
    cJSON *a = cJSON_AddArrayToObject(out, key);
    for (const auto &n : names) cJSON_AddItemToArray(a, cJSON_CreateString(n.c_str()));
}

}  // namespace

// Checks now, applies later: nothing in the plant changes until the returned function is called. A
// rejected value sets *error and returns an empty function. The returned functions hold this, so
// the plant must outlive them.
std::function<void()> Plant::prepare(const std::string &key, const cJSON *value, std::string *error) {
    std::string where = "plant." + key;
    for (const NumberKey &k : kNumbers) {
        if (key != k.name) continue;
        double v = 0;
        if (!number_in(value, k.lo, k.hi, &v)) {
            char b[160];
            snprintf(b, sizeof b, " must be a number from %g to %g", k.lo, k.hi);
            *error = where + b;
            return {};
        }
        auto field = k.field;
        return [this, field, v] {
            advance();
            // Read before the parameter changes, because heater_c() depends on the ceiling, the
            // ambient and the time constant.
            double c = heater_c();
            p_.*field = v;
            set_heater_c(c);  // a new time constant or ceiling starts from the temperature now
            refresh();
        };
    }
    if (key == "light" || key == "box_c" || key == "ntc2_c") {
        // For "light", "auto" leaves v at -1, below the range of counts, and light_count() and
        // describe() take that as following the clock.
        double v = -1;
        bool ok = key == "light" ? (cJSON_IsString(value) && std::string(value->valuestring) == "auto") ||
                                       number_in(value, 0, 4095, &v)
                                 : cJSON_IsNull(value) || number_in(value, -60, 300, &v);
        if (!ok) {
            *error = where + (key == "light" ? " must be \"auto\" or a count from 0 to 4095"
                                             : " must be null or a temperature from -60 to 300");
            return {};
        }
        double PlantParams::*field = key == "light"   ? &PlantParams::light
                                     : key == "box_c" ? &PlantParams::box_c
                                                      : &PlantParams::ntc2_c;
        return [this, field, v] {
            p_.*field = v;
            refresh();
        };
    }
    if (key == "x" || key == "y" || key == "z") {
        double v = 0;
        // The upper bound here is general; set_axis() brings a larger value down to the axis's own
        // maximum when it is applied.
        if (!number_in(value, 0, 1e9, &v) || v != std::floor(v)) {
            *error = where + " must be a whole number of steps from 0";
            return {};
        }
        char axis = key[0];
        return [this, axis, v] { set_axis(axis, static_cast<int64_t>(v)); };
    }
    if (key == "turntable_deg" || key == "brush" || key == "heater_c" || key == "translation_steps") {
        double v = 0;
        double hi = key == "brush" ? 1 : key == "translation_steps" ? 1e9 : 360;
        double lo = key == "heater_c" ? -60 : 0;
        if (key == "heater_c") hi = 300;
        if (!number_in(value, lo, hi, &v)) {
            char b[120];
            snprintf(b, sizeof b, " must be a number from %g to %g", lo, hi);
            *error = where + b;
            return {};
        }
        if (key == "turntable_deg") return [this, v] { set_turntable_deg(v); };
        if (key == "brush") return [this, v] { set_brush_position(v); };
        if (key == "translation_steps")
            return [this, v] {
                advance();
                translation_.pos = v;
                refresh();
            };
        // Needs no refresh(), since the heater's converter channel is computed at each conversion.
        return [this, v] { set_heater_c(v); };
    }
    if (key == "switches") {
        // {"PC13": "open" | "closed" | "ok", ...}
        std::map<int, int> changes;
        bool ok = cJSON_IsObject(value);
        for (const cJSON *e = ok ? value->child : nullptr; e && ok; e = e->next) {
            int pin = simhw::pin_from_name(e->string ? e->string : "");
            std::string s = cJSON_IsString(e) ? e->valuestring : "";
            // An unknown name or a pin that is not one of the four switches ends the loop, and the
            // whole object is refused.
            ok = std::find(std::begin(kSwitches), std::end(kSwitches), pin) != std::end(kSwitches) &&
                 (s == "open" || s == "closed" || s == "ok");
            // -1 is what stick_switch() takes as a release. Switches that the object does not name
            // stay as they are.
            changes[pin] = s == "open" ? 0 : s == "closed" ? 1 : -1;
        }
        if (!ok) {
            *error = where + " must map PC13, PB9, PB5 or PB8 to \"open\", \"closed\" or \"ok\"";
            return {};
        }
        return [this, changes] {
            for (auto [pin, level] : changes) stick_switch(pin, level);
        };
    }
    if (key == "dead" || key == "stuck" || key == "fitted") {
        std::set<std::string> names;
        std::string bad;
        if (!name_list(value, &names, &bad)) {
            *error = where + " must be a list of mechanism or pin names" + (bad.empty() ? "" : " (not '" + bad + "')");
            return {};
        }
        std::set<std::string> Plant::*field = key == "dead"    ? &Plant::dead
                                              : key == "stuck" ? &Plant::stuck
                                                               : &Plant::fitted;
        return [this, field, names] {
            advance();
            // Replaces the whole list, so names left out are removed from it.
            this->*field = names;
            refresh();
        };
    }
    if (key == "loads_ma") {
        std::map<int, double> loads;
        bool ok = cJSON_IsObject(value);
        for (const cJSON *e = ok ? value->child : nullptr; e && ok; e = e->next) {
            int pin = simhw::pin_from_name(e->string ? e->string : "");
            double v = 0;
            ok = pin >= 0 && number_in(e, 0, 10000, &v);
            loads[pin] = v;
        }
        if (!ok) {
            *error = where + " must map pin names to currents from 0 to 10000 mA";
            return {};
        }
        return [this, loads] {
            // Also a replacement: the default loads vanish unless they are given again.
            loads_ma = loads;
            refresh();
        };
    }
    // A function that does nothing, as opposed to the empty one that the failing branches return.
    if (key == "state") return [] {};  // shown by describe(), not settable
    *error = "unknown key '" + where + "'";
    return {};
}

void Plant::describe(cJSON *out) const {
    // The getters below settle motion through advance() and so are not const. That brings the
    // stored positions up to now without changing the course of the simulation.
    Plant &self = const_cast<Plant &>(*this);
    for (const NumberKey &k : kNumbers) cJSON_AddNumberToObject(out, k.name, p_.*k.field);
    if (p_.light < 0)
        cJSON_AddStringToObject(out, "light", "auto");
    else
        cJSON_AddNumberToObject(out, "light", p_.light);
    for (auto [name, v] : {std::pair{"box_c", p_.box_c}, std::pair{"ntc2_c", p_.ntc2_c}}) {
        if (v < 0)
            cJSON_AddNullToObject(out, name);
        else
            cJSON_AddNumberToObject(out, name, v);
    }
    cJSON *loads = cJSON_AddObjectToObject(out, "loads_ma");
    for (const auto &[pin, ma] : loads_ma) cJSON_AddNumberToObject(loads, simhw::pin_name(pin).c_str(), ma);
    cJSON *sw = cJSON_AddObjectToObject(out, "switches");
    for (int pin : kSwitches) {
        auto s = stuck_switch_.find(pin);
        cJSON_AddStringToObject(sw, simhw::pin_name(pin).c_str(),
                                s == stuck_switch_.end() ? "ok"
                                : s->second              ? "closed"
                                                         : "open");
    }
    add_list(out, "fitted", fitted);
    add_list(out, "dead", dead);
    add_list(out, "stuck", stuck);
    cJSON *st = cJSON_AddObjectToObject(out, "state");
    cJSON_AddNumberToObject(st, "x", static_cast<double>(axes_[0]));
    cJSON_AddNumberToObject(st, "y", static_cast<double>(axes_[1]));
    cJSON_AddNumberToObject(st, "z", static_cast<double>(axes_[2]));
    cJSON_AddNumberToObject(st, "focus", focus_now());
    cJSON_AddNumberToObject(st, "turntable_deg", self.turntable_deg());
    cJSON_AddNumberToObject(st, "translation_steps", self.translation_steps());
    cJSON_AddNumberToObject(st, "brush", self.brush_position());
    cJSON_AddNumberToObject(st, "reel_ms", self.reel_run_ms());
    cJSON_AddNumberToObject(st, "carriage_ms", self.carriage_run_ms());
    cJSON_AddNumberToObject(st, "hatch_upper", self.hatch_open(true));
    cJSON_AddNumberToObject(st, "hatch_lower", self.hatch_open(false));
    cJSON_AddNumberToObject(st, "heater_c", self.heater_c());
    cJSON_AddNumberToObject(st, "current_ma", self.current_ma());
}

}  // namespace sim
