// A month in the field: the whole firmware against the world (DTU and
// platform, screen, probe, SHT30, plant) for a number of virtual days, with
// random but plausible traffic from a seed: platform commands, screen
// touches, rain, heat, supply dips, SHT30 and probe faults and silent DTU
// periods. Prints per day: the kernel heap at a quiet moment (the day's last
// minute before midnight, nothing scheduled) and its peak, processor resets
// and their causes, each thread's stack high-water mark against its size,
// the reports the DTU received, and the safety watch's violations.
//
//   soak [--seed N] [--days D] [--check]
//
// --check (the short form make test runs under ASan) exits 1 when a goal is
// missed: a watchdog reset, a stack used to its end, a safety violation, a
// day without a report, or a quiet heap that grew from the start-up's day
// (power-on to the first midnight) to the last day.
#include <cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../bench_world.h"
#include "device_status.h"
#include "dtu_model.h"
#include "easyflash.h"
#include "json_heap.h"
#include "nor_memory.h"
#include "options.h"
#include "rt_kernel.h"
#include "safety.h"
#include "screen_model.h"
#include "sim_board.h"
#include "world.h"

namespace {

constexpr simk::Micros kSecond = 1000000;
constexpr int64_t kDay = 86400;
// The host port's stack of each thread (platform/sim/kernel.cpp; more under
// ASan).
constexpr uint32_t kHostStack = 256u << 10;

struct Event {
    simk::Micros at;
    enum Kind { kWorld, kPlatform, kScreen } kind;
    std::string text, what;  // what: for the day's line (empty: the end of a spell)
};

bool world_set(sim::World &world, const std::string &json) {
    sim::HostJson scope;
    cJSON *root = cJSON_Parse(json.c_str());
    std::string error;
    bool ok = root && world.set(root, &error);
    cJSON_Delete(root);
    if (!ok) fprintf(stderr, "soak: %s: %s\n", json.c_str(), error.c_str());
    return ok;
}

// The day's traffic: weather and trouble in spells, and what the platform
// and the people at the screen ask for, at random hours.
std::vector<Event> day_traffic(std::mt19937_64 &rng, simk::Micros midnight) {
    std::vector<Event> out;
    std::uniform_real_distribution<double> unit(0, 1);
    auto at = [&](double hour) { return midnight + static_cast<simk::Micros>(hour * 3600 * 1e6); };
    auto spell = [&](double p, const char *on, const char *off, const char *what, double min_h, double max_h) {
        if (unit(rng) >= p) return;
        double from = 5 + unit(rng) * 16, hours = min_h + unit(rng) * (max_h - min_h);
        out.push_back({at(from), Event::kWorld, on, what});
        out.push_back({at(std::min(from + hours, 23.5)), Event::kWorld, off, ""});
    };
    for (int i = static_cast<int>(unit(rng) * 3); i > 0; --i)
        spell(1, R"({"plant":{"rain":800}})", R"({"plant":{"rain":0}})", "rain", 0.2, 1.5);
    spell(0.4, R"({"sht30":{"temperature_c":75}})", R"({"sht30":{"temperature_c":23.5}})", "heat", 0.5, 2);
    spell(0.3, R"({"plant":{"supply_v":20}})", R"({"plant":{"supply_v":24}})", "supply 20 V", 0.3, 2);
    spell(0.15, R"({"plant":{"supply_v":11.5}})", R"({"plant":{"supply_v":24}})", "supply 11.5 V", 0.2, 1);
    spell(0.3, R"({"uart2":{"answers":false}})", R"({"uart2":{"answers":true}})", "silent DTU", 1, 3);
    static const char *kSht30Faults[] = {"nack", "bad_crc", "hold_sda", "stuck_byte"};
    static const char *kProbeFaults[] = {"crc", "address", "short", "exception"};
    std::string sht = std::string(R"({"sht30":{"fault":")") + kSht30Faults[rng() % 4] + "\"}}";
    std::string probe = std::string(R"({"uart5":{"fault":")") + kProbeFaults[rng() % 4] + "\"}}";
    spell(0.2, sht.c_str(), R"({"sht30":{"fault":"none"}})", "SHT30 fault", 0.1, 2);
    spell(0.2, probe.c_str(), R"({"uart5":{"fault":"none"}})", "probe fault", 0.1, 2);
    // The platform's requests (a reboot now and then) and screen touches.
    // (Not the loads' own switches: a lamp or fan the platform switches on
    // outside a window is the safety watch's business, not the firmware's.)
    static const char *kCommands[] = {R"({"cmd":"read"})",        R"({"cmd":"json_w_clock"})",
                                      R"({"cmd":"json_w_reset"})", R"({"cmd":"json_w_platform"})",
                                      R"({"cmd":"sensor","ext":{"new_hum":"55","new_tem":"21"}})",
                                      R"({"cmd":"ledoff"})",       R"({"cmd":"windoff"})",
                                      R"({"cmd":"json_w_clock"})", R"({"cmd":"read"})",
                                      R"({"cmd":"sensor","ext":{"new_hum":"60","new_tem":"18"}})"};
    // The platform reads the instrument's data every few hours.
    for (int i = 3 + static_cast<int>(rng() % 6); i > 0; --i)
        out.push_back({at(unit(rng) * 23.5), Event::kPlatform, R"({"cmd":"read"})", ""});
    for (int i = static_cast<int>(unit(rng) * 6); i > 0; --i)
        out.push_back({at(unit(rng) * 23.5), Event::kPlatform, kCommands[rng() % 10], ""});
    if (unit(rng) < 0.2) out.push_back({at(6 + unit(rng) * 12), Event::kPlatform, R"({"cmd":"reboot"})", "reboot command"});
    static const char *kTouches[] = {"getFullData", "getClockData", "getSim", "DisplayPower", "checkupdate"};
    for (int i = static_cast<int>(unit(rng) * 5); i > 0; --i)
        out.push_back({at(7 + unit(rng) * 12), Event::kScreen, kTouches[rng() % 5], ""});
    std::stable_sort(out.begin(), out.end(), [](const Event &a, const Event &b) { return a.at < b.at; });
    return out;
}

struct StackMark {
    uint32_t size = 0, used = 0;
};

}  // namespace

int main(int argc, char **argv) {
    uint64_t seed = 1;
    int days = 30;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--seed") && i + 1 < argc) seed = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--days") && i + 1 < argc) days = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--check")) check = true;
    }
    simhw::NorMemory flash;
    bench::fresh_board(flash);
    sim::World world(sim::kVirtualClockDefault);
    bench::attach_peers(world);
    world_set(world, R"({"plant":{"fitted":["hatch_upper","hatch_lower","brush","vibration"]}})");
    auto *dtu = dynamic_cast<sim::DtuModel *>(world.model(2));
    auto *screen = dynamic_cast<sim::ScreenModel *>(world.model(4));
    uint64_t reports = 0;
    std::map<std::string, uint64_t> sent;  // what the DTU received, by "cmd"
    if (dtu)
        dtu->set_platform_sink([&](const std::string &m) {
            size_t at = m.find(R"("cmd":")");
            size_t uart = m.find(R"("uart":")");  // the controller's requests to the DTU itself
            std::string cmd = at != std::string::npos     ? m.substr(at + 7, m.find('"', at + 7) - at - 7)
                              : uart != std::string::npos ? "uart " + m.substr(uart + 8, m.find('"', uart + 8) - uart - 8)
                                                          : "other";
            ++sent[cmd];
            if (cmd == "data" || cmd == "read_data") ++reports;
        });
    sim::SafetyWatch watch;
    watch.attach();
    std::vector<std::string> resets;
    simhw::ObserverId reset_observer = simhw::add_reset_observer([&](const std::string &reason) {
        watch.on_reset(reason);
        resets.push_back(reason);
    });
    simhw::set_machine_config(simhw::MachineConfig{});
    simhw::power_on();
    // The door cycle of a fresh store, set up as the safety week bench does
    // (a minute's collection and heating, time-controlled), and stored, so
    // that a restart keeps it.
    for (int i = 0; i < 600 && device_status.num_updata < 1; ++i) simhw::run_until(simk::now_us() + kSecond);
    device_status.clt_time = 1;
    device_status.heattime = 1;
    device_status.timeSwitch = 1;
    bool stored = false;
    rt_thread_t t = rt_thread_create(
        "soak",
        [](void *done) {
            const uint8_t one = 1;
            for (const char *key : {"stime", "jtime", "timeSwitch"}) ef_set_env_blob(key, &one, 1);
            *static_cast<bool *>(done) = true;
        },
        &stored, 2048, 15, 10);
    if (t) rt_thread_startup(t);
    for (int i = 0; i < 60 && !stored; ++i) simhw::run_until(simk::now_us() + kSecond);

    std::mt19937_64 rng(seed);
    const int64_t start = world.true_time(simk::now_us());
    const int64_t day0 = (start / kDay + 1) * kDay;
    auto virtual_at = [](int64_t clock) { return static_cast<simk::Micros>(clock - sim::kVirtualClockDefault) * kSecond; };
    auto wall0 = std::chrono::steady_clock::now();
    printf("soak: %d virtual day%s, seed %llu\n", days, days == 1 ? "" : "s", static_cast<unsigned long long>(seed));
    printf("%4s %9s %9s %7s %8s %10s  %s\n", "day", "heap_q", "heap_max", "resets", "reports", "violations", "events");
    std::map<std::string, StackMark> stacks;
    size_t seen_violations = 0;
    rt_uint32_t first_quiet = 0, last_quiet = 0;
    int watchdog_resets = 0, total_violations = 0, days_without_reports = 0;
    for (int day = -1; day < days; ++day) {
        // Day -1: from power-on to the first midnight, no traffic.
        const simk::Micros midnight = virtual_at(day0 + static_cast<int64_t>(day) * kDay);
        const simk::Micros end = day < 0 ? virtual_at(day0) : midnight + kDay * kSecond;
        std::vector<Event> events = day < 0 ? std::vector<Event>{} : day_traffic(rng, midnight);
        size_t next = 0, resets_before = resets.size();
        uint64_t reports_before = reports;
        rt_uint32_t peak = 0;
        std::string what;
        while (simk::now_us() < end) {
            simk::Micros to = std::min(end - 60 * kSecond, simk::now_us() + 60 * kSecond);
            if (next < events.size()) to = std::min(to, events[next].at);
            if (to <= simk::now_us()) to = end;
            simhw::run_until(to);
            rt_uint32_t total = 0, used = 0, max_used = 0;
            rt_memory_info(&total, &used, &max_used);
            peak = std::max(peak, used);
            for (const simk::ThreadInfo &t : simk::threads()) {
                StackMark &m = stacks[t.name];
                m.size = t.stack_size;
                m.used = std::max(m.used, t.stack_max_used);
            }
            for (; next < events.size() && events[next].at <= simk::now_us(); ++next) {
                const Event &e = events[next];
                if (e.kind == Event::kWorld) world_set(world, e.text);
                if (e.kind == Event::kPlatform && dtu) dtu->from_platform(e.text);
                if (e.kind == Event::kScreen && screen) screen->press(e.text);
                if (!e.what.empty()) what += (what.empty() ? "" : ", ") + e.what;
            }
            if (simk::now_us() >= end - 60 * kSecond && simk::now_us() < end) {
                // The quiet moment: the day's last minute.
                rt_uint32_t t0 = 0, u0 = 0, m0 = 0;
                rt_memory_info(&t0, &u0, &m0);
                last_quiet = u0;
                if (day == -1) first_quiet = u0;
                simhw::run_until(end);
            }
        }
        if (day < 0) continue;
        std::map<std::string, int> causes;
        for (size_t i = resets_before; i < resets.size(); ++i) {
            ++causes[resets[i]];
            if (resets[i].find("watchdog") != std::string::npos) ++watchdog_resets;
        }
        std::string reset_text = std::to_string(resets.size() - resets_before);
        for (const auto &[cause, n] : causes) reset_text += " " + cause + " x" + std::to_string(n);
        const auto &v = watch.violations();
        int violations = static_cast<int>(v.size() - seen_violations);
        total_violations += violations;
        uint64_t day_reports = reports - reports_before;
        if (day_reports == 0) ++days_without_reports;
        printf("%4d %9u %9u %7s %8llu %10d  %s\n", day + 1, static_cast<unsigned>(last_quiet), static_cast<unsigned>(peak),
               reset_text.c_str(), static_cast<unsigned long long>(day_reports), violations,
               what.empty() ? "a quiet day" : what.c_str());
        for (size_t i = seen_violations; i < v.size(); ++i) printf("      %s\n", v[i].text().c_str());
        seen_violations = v.size();
        fflush(stdout);
    }
    std::string by_cmd;
    for (const auto &[cmd, n] : sent) by_cmd += " " + cmd + " " + std::to_string(n);
    printf("messages the DTU received, by cmd:%s\n", by_cmd.c_str());
    // On the host a thread runs on a host stack of its own (frames are larger
    // than the Cortex-M3's): its high-water mark is shown next to the size
    // the firmware asked for; an overrun is a mark at the host stack's end.
    // The target's own figures: the QEMU boot test (tests/target).
    int overruns = 0;
    printf("threads' stacks: host high-water mark / size asked (bytes)\n");
    for (const auto &[name, m] : stacks) {
        bool over = m.used >= kHostStack;
        overruns += over;
        printf("  %-26s %7u / %6u%s\n", name.c_str(), static_cast<unsigned>(m.used), static_cast<unsigned>(m.size),
               over ? "  OVERRUN" : "");
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    printf("%zu processor resets (%d by the watchdog), %d stack overruns, %d violations, %d days without a report; "
           "quiet heap %u -> %u bytes; %.1f s of wall time\n",
           resets.size(), watchdog_resets, overruns, total_violations, days_without_reports,
           static_cast<unsigned>(first_quiet), static_cast<unsigned>(last_quiet), wall);
    watch.detach();
    simhw::remove_observer(reset_observer);
    simhw::power_off();
    simhw::attach_spi_flash(nullptr);
    bool missed = watchdog_resets || overruns || total_violations || days_without_reports || last_quiet > first_quiet;
    return check && missed ? 1 : 0;
}
