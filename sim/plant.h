// The machine around the board: hatches, turntable, translation drive, tape
// reel, cleaning brush, swing and vibration motors, the X/Y/Z slide stage, the
// camera's focus curve, the heater's thermistor, and the analog inputs (supply,
// fuse, load current, light, rain, thermistors, chip temperature).
//
// The plant watches the board's outputs (pin and PWM taps), drives the switch
// inputs and answers the converter. Motion is analytic: a mechanism's position
// is a linear function of time while its drive is on, and the plant keeps one
// event on the timeline, at the next instant a switch changes or a travel ends.
// It lives across processor resets, like the rest of the world.
#pragma once

#include <cJSON.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sim_board.h"

namespace sim {

class World;

// The board's outputs as the machine sees them (the plant and the safety
// watch): what the firmware drives on an output (an input or unset pin
// drives nothing), whether a PWM channel runs, and a motor bridge of two
// outputs (+1 when only a is high, -1 when only b, else 0).
int output_level(int pin);
bool pwm_running(int timer, int channel);
int bridge(int a, int b);

// Numbers a test or the control channel may change ("plant" keys).
struct PlantParams {
    // hatches: full travel time of one run, open or close
    double hatch_run_ms = 10000;
    // turntable (bridge PB0/PB1, forward = PB0 high): speed and switch zones
    double turntable_dps = 36;
    double turntable_sw1_deg = 0, turntable_sw2_deg = 10, turntable_switch_width_deg = 20;
    // translation stepper (enable PB14, direction PB15, steps pwm3 ch1)
    double translation_travel_steps = 20000;
    double translation_limit_level = 1;  // level its limit switches read at the end of travel
    // tape reel (pwm8 ch2): passes switch 1 once per period, for dwell
    double reel_period_ms = 20000, reel_dwell_ms = 1000;
    // translation carriage of the window-powered variant (pwm3 ch4, the
    // vibration channel): a cam that holds the translation limit PB5 for the
    // dwell at the end of every period of run time
    double carriage_period_ms = 4000, carriage_dwell_ms = 800;
    // cleaning brush (pwm8 ch2 towards switch 1, ch3 towards switch 2)
    double brush_travel_ms = 6000, brush_switch_fraction = 0.05;
    // slide stage: travel limits in steps (the origin switch is at 0)
    double x_max = 18000, y_max = 18000, z_max = 10000;
    // focus curve over Y (the autofocus scans from 6000 to 7250 steps)
    double focus_peak_y = 6600, focus_width = 600, focus_max = 1000, focus_floor = 50, focus_noise = 5, focus_seed = 1;
    // heater: first-order model of the NTC at channel 12
    double heater_ceiling_c = 90, heater_tau_s = 300, ambient_c = 20;
    // analog inputs
    double supply_v = 24, fuse_v = 24, reference_count = 1489, rain = 0, chip_c = 30;
    double light_day = 3000, light_night = 100, sunrise_h = 6, sunset_h = 18;
    double light = -1;               // a fixed count; -1: day and night from the world's clock
    double box_c = -1, ntc2_c = -1;  // thermistors on channels 11 and 10 (-1: not fitted)
    // currents in mA
    double base_ma = 80, hatch_ma = 300, turntable_ma = 350, translation_ma = 500, carriage_ma = 450, reel_ma = 300,
           brush_ma = 400,
           brush_stall_ma = 2500, swing_ma = 250, vibration_ma = 600, pump_ma = 200;
};

class Plant {
public:
    explicit Plant(const World *world = nullptr);
    ~Plant();
    Plant(const Plant &) = delete;
    Plant &operator=(const Plant &) = delete;

    // Starts watching the board (after simhw::reset_world, before power-on).
    void attach();
    void detach();
    bool attached() const { return attached_; }
    // The plant that watches the board now (the newest attached), or null:
    // the safety watch looks at the machine through it.
    static Plant *attached_plant();
    // The world whose clock the plant follows (null when it has none).
    const World *world() const { return world_; }

    // One "plant" key of the control channel's world request: the change to
    // make, or an empty function with *error set.
    std::function<void()> prepare(const std::string &key, const cJSON *value, std::string *error);
    void describe(cJSON *out) const;

    PlantParams &params() { return p_; }
    // Applies changed parameters at once (levels, counts, next event).
    void refresh();

    // ---- the true state ----
    double hatch_open(bool upper);  // fraction open, 0..1
    double turntable_deg();         // 0 <= angle < 360
    double translation_steps();
    double reel_run_ms();
    double carriage_run_ms();
    double brush_position();        // 0 = at switch 1, 1 = at switch 2
    int64_t axis(char name) const;  // 'x', 'y', 'z': steps from the origin
    // Steps towards the origin an axis was given while it stood at it, since
    // it last stood away from it (the motor pushing against its stop).
    int64_t origin_pushes(char name) const;
    void set_axis(char name, int64_t steps);
    void set_brush_position(double fraction);
    void set_turntable_deg(double deg);
    double focus_at(double y) const;
    double focus_now() const { return focus_at(static_cast<double>(axis('y'))); }
    double heater_c();
    void set_heater_c(double c);
    double current_ma();
    // What the converter gives on a channel now.
    uint32_t count(int channel);

    // ---- faults ----
    // A switch input stuck at a level (-1 clears it).
    void stick_switch(int pin, int level);
    // Mechanisms that draw no current / do not move: "hatch_upper",
    // "hatch_lower", "turntable", "translation", "carriage", "reel", "brush", "swing",
    // "vibration", "pump", "x", "y", "z", or a pin name of a plain load.
    std::set<std::string> dead, stuck;

    // Fixed loads by output pin (mA while the pin is high).
    std::map<int, double> loads_ma;
    // Which mechanisms are fitted (they share switch inputs between variants).
    std::set<std::string> fitted;

    // ---- conversions (the inverses of the firmware's) ----
    static uint32_t supply_count(double volts, int offset);
    static uint32_t ntc_count(double celsius);
    static uint32_t chip_count(double celsius);

private:
    struct Linear {
        double pos = 0;  // position units
        double lo = 0, hi = 0;
        bool bounded = true;
        double rate = 0;  // units per µs, signed
    };
    void on_pin(int pin, bool output);
    void on_step(int pin);
    void advance();
    void update();
    void set_drives();
    void drive_switches();
    simk::Micros next_edge();
    bool has(const char *name) const { return fitted.count(name) != 0; }
    bool moving(const char *name) const { return stuck.empty() || stuck.count(name) == 0; }
    bool draws(const char *name) const { return dead.empty() || dead.count(name) == 0; }
    // A plain load on an output pin draws unless its pin name is dead.
    bool draws_at(int pin) const { return dead.empty() || dead.count(simhw::pin_name(pin)) == 0; }
    double light_count() const;

    const World *world_;
    PlantParams p_;
    bool attached_ = false;
    simhw::ObserverId pin_tap_ = 0, pwm_tap_ = 0;
    uint64_t event_ = 0;
    simk::Micros event_at_ = 0;
    simk::Micros t_ = 0;  // positions are as of this instant
    Linear hatch_up_, hatch_down_, turntable_, translation_, reel_, carriage_, brush_;
    int64_t axes_[3] = {6000, 3000, 4000};
    int64_t pushes_[3] = {};
    uint8_t last_out_[simhw::kPins] = {};
    int boot_ = 0;
    std::map<int, int> stuck_switch_;
    int driven_[simhw::kPins];
    // heater
    double heat_c0_;
    simk::Micros heat_t0_ = 0;
    bool heating_ = false;
};

}  // namespace sim
