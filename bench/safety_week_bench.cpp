// A week of each collection cycle under the safety watch: the whole firmware
// with the DTU, the screen, the probe, the SHT30 and the plant, windows 9-10
// and 14-16, while a seeded scatter of rain showers, hot spells, low supply
// and a silent DTU comes and goes. Prints the watch's violations per day of
// each cycle (the goal is none) and each violation's line.
//
//   safety_week_bench [--seed N] [--days D]
#include <cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_world.h"
#include "device_status.h"
#include "json_heap.h"
#include "nor_memory.h"
#include "options.h"
#include "safety.h"
#include "sim_board.h"
#include "world.h"

namespace {

constexpr simk::Micros kSecond = 1000000;
constexpr int64_t kDay = 86400;

// A world change at a virtual instant, with what it was for.
struct Change {
    simk::Micros at;
    std::string json, what;
};

struct Cycle {
    const char *name;
    const char *fitted;              // plant mechanisms
    std::function<void()> settings;  // applied once the start-up has sent its first report
    bool second_boot;                // set up as the window-powered variant, then restarted
    bool cleans;                     // an operator runs a due cleaning pass from the console
};

bool set(sim::World &world, const std::string &json) {
    sim::HostJson scope;
    cJSON *root = cJSON_Parse(json.c_str());
    std::string error;
    bool ok = root && world.set(root, &error);
    cJSON_Delete(root);
    if (!ok) fprintf(stderr, "safety_week_bench: %s: %s\n", json.c_str(), error.c_str());
    return ok;
}

// Spells of weather and trouble, each day at its own hours, from the seed.
std::vector<Change> scatter(std::mt19937_64 &rng, int days, int64_t day0) {
    std::vector<Change> out;
    auto at = [&](int day, double hour) {
        return static_cast<simk::Micros>((day0 + day * kDay + static_cast<int64_t>(hour * 3600)) -
                                         sim::kVirtualClockDefault) *
               kSecond;
    };
    std::uniform_real_distribution<double> hour(6, 20), unit(0, 1);
    auto spell = [&](int day, double from_h, double hours, const std::string &on, const std::string &off,
                     const std::string &what) {
        char b[64];
        snprintf(b, sizeof b, " %.1f h from %02d:%02d", hours, static_cast<int>(from_h),
                 static_cast<int>((from_h - static_cast<int>(from_h)) * 60));
        out.push_back({at(day, from_h), on, what + b});
        out.push_back({at(day, from_h + hours), off, ""});
    };
    for (int day = 0; day < days; ++day) {
        int showers = static_cast<int>(unit(rng) * 3);
        for (int i = 0; i < showers; ++i)
            spell(day, hour(rng), 0.2 + unit(rng) * 1.3, R"({"plant":{"rain":800}})", R"({"plant":{"rain":0}})",
                  "rain");
        if (unit(rng) < 0.4)
            spell(day, hour(rng), 0.5 + unit(rng) * 1.5, R"({"sht30":{"temperature_c":75}})",
                  R"({"sht30":{"temperature_c":23.5}})", "heat");
        if (unit(rng) < 0.4) {
            bool cut = unit(rng) < 0.3;  // below 12 V the power check cuts the loads
            spell(day, hour(rng), 0.3 + unit(rng) * 1.7,
                  cut ? R"({"plant":{"supply_v":11.5}})" : R"({"plant":{"supply_v":20}})",
                  R"({"plant":{"supply_v":24}})", cut ? "supply 11.5 V" : "supply 20 V");
        }
        if (unit(rng) < 0.4)
            spell(day, hour(rng), 1 + unit(rng) * 2, R"({"uart2":{"answers":false}})", R"({"uart2":{"answers":true}})",
                  "quiet DTU");
    }
    std::stable_sort(out.begin(), out.end(), [](const Change &a, const Change &b) { return a.at < b.at; });
    return out;
}

void run_cycle(const Cycle &c, uint64_t seed, int days) {
    simhw::NorMemory flash;
    bench::fresh_board(flash);
    sim::World world(sim::kVirtualClockDefault);
    bench::attach_peers(world);
    sim::SafetyWatch watch;
    watch.attach();
    simhw::ObserverId reset_observer =
        simhw::add_reset_observer([&watch](const std::string &reason) { watch.on_reset(reason); });
    set(world, std::string(R"({"plant":{"fitted":)") + c.fitted + "}}");

    simhw::set_machine_config(simhw::MachineConfig{});
    simhw::power_on();
    auto booted = [] {
        for (int i = 0; i < 600 && device_status.num_updata < 1; ++i) simhw::run_until(simk::now_us() + kSecond);
        return device_status.num_updata >= 1;
    };
    if (!booted()) fprintf(stderr, "safety_week_bench: %s: no first report\n", c.name);
    if (c.second_boot) {
        // The platform sets the trap up as the window-powered variant, which
        // the restart keeps.
        simhw::line_send(2, std::string(R"({"cmd":"paramconf","ext":{"vt":"7"}})"), true);
        for (int i = 0; i < 30 && device_status.dtype != 7; ++i) simhw::run_until(simk::now_us() + kSecond);
        simhw::run_until(simk::now_us() + 10 * kSecond);
        simk::request_reset("bench");
        simhw::run_until(simk::now_us() + 1000);
        device_status.num_updata = 0;
        if (!booted()) fprintf(stderr, "safety_week_bench: %s: no first report after the reset\n", c.name);
    }
    c.settings();

    // The days run from the next midnight on.
    const int64_t start = world.true_time(simk::now_us());
    const int64_t day0 = (start / kDay + 1) * kDay;
    std::mt19937_64 rng(seed);
    std::vector<Change> changes = scatter(rng, days, day0);
    auto virtual_at = [&](int64_t clock) {
        return static_cast<simk::Micros>(clock - sim::kVirtualClockDefault) * kSecond;
    };

    auto wall0 = std::chrono::steady_clock::now();
    size_t next = 0, seen = 0;
    int total = 0;
    printf("%s (seed %llu)\n", c.name, static_cast<unsigned long long>(seed));
    // Prints the violations since the last call, by kind, with their lines.
    auto tell = [&](const std::string &when, const std::string &events) {
        const auto &v = watch.violations();
        std::map<std::string, int> kinds;
        for (size_t i = seen; i < v.size(); ++i) ++kinds[v[i].kind];
        std::string by_kind;
        for (const auto &[k, n] : kinds) by_kind += (by_kind.empty() ? " (" : ", ") + k + " " + std::to_string(n);
        if (!by_kind.empty()) by_kind += ")";
        printf("  %s: %zu violation%s%s; %s\n", when.c_str(), v.size() - seen, v.size() - seen == 1 ? "" : "s",
               by_kind.c_str(), events.c_str());
        for (size_t i = seen; i < v.size(); ++i) printf("    %s\n", v[i].text().c_str());
        seen = v.size();
    };
    // Runs to end, applying the changes due on the way; an operator runs a
    // due cleaning pass (the door cycle marks one after each photo) when the
    // cycle rests.
    auto run_to = [&](simk::Micros end) {
        std::string events;
        while (simk::now_us() < end) {
            simk::Micros to = next < changes.size() ? std::min(end, changes[next].at) : end;
            while (simk::now_us() < to) {
                simhw::run_until(std::min(to, simk::now_us() + 600 * kSecond));
                if (c.cleans && device_status.clear_status == 1 && device_status.work_status == 0)
                    simhw::line_send(1, "ctr_clear\r");
            }
            for (; next < changes.size() && changes[next].at <= simk::now_us(); ++next) {
                set(world, changes[next].json);
                if (!changes[next].what.empty()) events += (events.empty() ? "" : ", ") + changes[next].what;
            }
        }
        return events.empty() ? std::string("a quiet day") : events;
    };
    run_to(virtual_at(day0));
    tell("the start-up's day, from 08:00", "no weather");
    for (int day = 0; day < days; ++day) {
        std::string events = run_to(virtual_at(day0 + (day + 1) * kDay));
        total += static_cast<int>(watch.violations().size() - seen);
        tell("day " + std::to_string(day + 1), events);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const int resets = simhw::boot_count() - (c.second_boot ? 2 : 1);
    printf("  %d violation%s in %d day%s (the start-up's day aside), %d processor reset%s; %.1f s of wall time\n\n",
           total, total == 1 ? "" : "s", days, days == 1 ? "" : "s", resets, resets == 1 ? "" : "s", wall);
    fflush(stdout);
    watch.detach();
    simhw::remove_observer(reset_observer);
    simhw::power_off();
    simhw::attach_spi_flash(nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t seed = 1;
    int days = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seed")) seed = strtoull(argv[i + 1], nullptr, 10);
        if (!strcmp(argv[i], "--days")) days = atoi(argv[i + 1]);
    }
    if (days < 1) days = 1;
    Device_Status_typedef &d = device_status;
    const Cycle cycles[] = {
        // The first boot on a fresh store: flow type 3, variant 4, with a
        // minute's collection and heating in time-controlled mode.
        {"door cycle", R"(["hatch_upper","hatch_lower","brush","vibration"])",
         [&d] {
             d.clt_time = 1;
             d.heattime = 1;
             d.timeSwitch = 1;
         },
         false, true},
        // Set up by the platform as the window-powered variant, then restarted.
        {"window-powered cycle", R"(["carriage","slide"])", [] {}, true, false},
        // Variant 6, chosen before the work loop's reset step.
        {"photo-only cycle", R"(["hatch_upper","hatch_lower","reel","vibration"])",
         [&d] {
             d.version_type = 6;
             d.shake_sec = 5;
         },
         false, false},
    };
    for (const Cycle &c : cycles) run_cycle(c, seed, days);
    return 0;
}
