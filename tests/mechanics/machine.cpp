/*
 * Builds the simulated world for a test, boots the firmware inside it and turns what the pins and
 * serial lines did into values a test can compare. SetUp() registers a pin monitor before the
 * boot, so pins_ covers the run from power-on; edges() filters that record and low_pulses() works
 * on the result of edges(). blocked_s() notes its start in started, which tests pass on as the
 * lower time bound. Changes to the plant go through set() as JSON, and the feed threads copy plant
 * readings into device_status while a routine runs.
 */
#include "machine.h"

#include <cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device_status.h"
#include "dtu_uart2.h"
#include "easyflash.h"
#include "json_heap.h"
#include "options.h"
#include "sht30_collect.h"

namespace mech {

void Machine::SetUp() {
    SimFixture::SetUp();
    world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
    world->attach_plant();
    world->attach_sht30();
    // The lambda keeps this, so the monitor must be removed before the fixture goes; TearDown()
    // does that first.
    pin_tap_ = simhw::add_pin_monitor([this](int pin, int level, bool output, simk::Micros t) {
        using namespace board_pins;
        if (output && pin != kStatusLed && pin != kSensorClock && pin != kSensorData)
            pins_.push_back({t, static_cast<uint16_t>(pin), static_cast<uint8_t>(level), 1});
    });
    if (with_dtu()) {
        auto model = std::make_unique<sim::DtuModel>();
        // The world takes ownership of the model, so dtu is a borrowed pointer that ends with
        // world.reset().
        dtu = model.get();
        world->set_model(2, std::move(model));
        world->attach_model(2);
    }
    if (whole_firmware()) {
        boot(true);
        return;
    }
    boot(false);
    // The settings store and the DTU line, as the start-up brings them up.
    ASSERT_TRUE(call([] {
        easyflash_init();
        dtu_data_play();
    }));
    run_for_ms(10);
    for (int line : {2, 4}) clear_output(line);
}

bool Machine::booted(double limit_s) {
    return run_until([] { return device_status.num_updata >= 1; }, limit_s, 100);
}

bool Machine::second_boot(double limit_s) {
    if (!booted(limit_s)) return false;
    simk::request_reset("test");
    run_for_ms(1);
    // A count left from the first boot would satisfy booted() at once, before the restarted
    // firmware has reported.
    device_status.num_updata = 0;
    return booted(limit_s);
}

// limit_s holds for each of the two boots separately; the wait for the new flow type (up to 30)
// and the 10 after it come on top.
bool Machine::window_powered_boot(double limit_s) {
    if (!booted(limit_s)) return false;
    send(2, R"({"cmd":"paramconf","ext":{"vt":"7"}})", true);
    if (!run_until([] { return device_status.dtype == 7; }, 30, 10)) return false;
    run_for(10);  // the paramconf's report, record and save
    return second_boot(limit_s);
}

void Machine::TearDown() {
    simhw::remove_observer(pin_tap_);
    world.reset();
    SimFixture::TearDown();
}

void Machine::set(const std::string &changes) {
    sim::HostJson scope;
    cJSON *root = cJSON_Parse(changes.c_str());
    // ASSERT leaves only set(), not the calling test, which runs on although it is already marked
    // as failed.
    ASSERT_NE(root, nullptr) << changes;
    std::string error;
    bool ok = world->set(root, &error);
    // Freed before the check below, because a failing ASSERT returns at once and would leak the
    // tree.
    cJSON_Delete(root);
    ASSERT_TRUE(ok) << error;
}

// Builds the list by hand: fit({"brush"}) sends {"plant":{"fitted":["brush"]}}, and fit({}) sends
// an empty list. Names are not escaped.
void Machine::fit(std::initializer_list<const char *> names) {
    std::string list;
    for (const char *n : names) list += std::string(list.empty() ? "" : ",") + "\"" + n + "\"";
    set(R"({"plant":{"fitted":[)" + list + "]}}");
}

double Machine::blocked_s(const std::function<void()> &fn, double limit_s) {
    simk::Micros t1 = 0;
    bool done = call(
        [&] {
            // Taken inside the thread, so the time until the thread gets to run does not count as
            // blocked time.
            started = simk::now_us();
            fn();
            t1 = simk::now_us();
        },
        limit_s);
    return done ? static_cast<double>(t1 - started) / 1e6 : -1;
}

std::vector<Warn> Machine::warnings() const {
    std::vector<Warn> out;
    sim::HostJson scope;
    for (const test::LineChunk &c : chunks(2)) {
        // rfind with position 0 is a prefix test: only chunks that begin with the warn command
        // pass.
        if (!c.from_firmware || c.bytes.rfind("{\"cmd\":\"warn\"", 0) != 0) continue;
        cJSON *root = cJSON_Parse(c.bytes.c_str());
        const cJSON *ext = cJSON_GetObjectItem(root, "ext");
        const cJSON *status = cJSON_GetObjectItem(ext, "status");
        const cJSON *type = cJSON_GetObjectItem(ext, "type");
        // The strings are copied into the Warn before the tree that holds them is deleted. A chunk
        // that does not parse gives null items, fails both checks and is skipped.
        if (cJSON_IsString(status) && cJSON_IsString(type)) out.push_back({status->valuestring, type->valuestring, c.t1});
        cJSON_Delete(root);
    }
    return out;
}

std::vector<std::string> Machine::dtu_texts() const {
    std::vector<std::string> out;
    for (const test::LineChunk &c : chunks(2))
        if (c.from_firmware && !c.bytes.empty() && c.bytes[0] != '{') out.push_back(c.bytes);
    return out;
}

std::vector<std::string> Machine::screen() const { return frames(4, "\xff\xff\xff"); }

// Repeated writes of the same level are no edge. Changes before from still update last: a pin set
// high at 5 and written high again at 12 gives nothing for from = 10. The first record of a pin
// always differs from -1, so it counts even if it is low.
std::vector<std::pair<simk::Micros, int>> Machine::edges(int pin, simk::Micros from) const {
    std::vector<std::pair<simk::Micros, int>> out;
    int last = -1;
    for (const simhw::PinChange &c : pins_) {
        if (c.pin != pin) continue;
        if (c.t >= from && c.level != last) out.emplace_back(c.t, c.level);
        last = c.level;
    }
    return out;
}

// Edges at (10, low) and (35, high) give the pulse (10, 25). A pulse that began before from, or
// that has not ended yet, is left out.
std::vector<std::pair<simk::Micros, simk::Micros>> Machine::low_pulses(int pin, simk::Micros from) const {
    std::vector<std::pair<simk::Micros, simk::Micros>> out;
    simk::Micros fell = 0;
    bool low = false;
    for (auto [t, lv] : edges(pin, from)) {
        if (lv == 0) {
            fell = t;
            low = true;
        } else if (low) {
            out.emplace_back(fell, t - fell);
            low = false;
        }
    }
    return out;
}

int Machine::level(int pin) { return simhw::pin_state(pin).out; }

void Machine::feed_current() {
    spawn("current_feed", [this] {
        for (;;) {
            // The cast cuts the fraction off: 399.8 mA is stored as "399".
            snprintf(device_status.power, sizeof device_status.power, "%d",
                     static_cast<int>(world->plant().current_ma()));
            rt_thread_mdelay(100);
        }
    }, 14);
}

void Machine::feed_heater_temperature() {
    spawn("heat_feed", [] {
        for (;;) {
            device_status.heattem = ntc_temperature(static_cast<uint32_t>(Read_Ntc_Voltage()));
            rt_thread_mdelay(500);
        }
    }, 14);
}

}  // namespace mech
