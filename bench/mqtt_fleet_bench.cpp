// A fleet of simulated traps against one local broker (Debian's mosquitto on
// a free port): N simulators at a pace for a virtual period, each with its own
// IMEI and flash image, and a platform client taking every up message.
// Prints the processor time and the peak memory per instrument, the broker's
// own, and the messages per second the broker carried.
//
//   mqtt_fleet_bench [N [PERIOD [PACE]]]     (default 200 1d x10)
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "broker.h"
#include "helpers.h"
#include "options.h"

// Handed to posix_spawn below, so each simulator inherits this process's environment unchanged.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Filled by the message callback, which runs inside mosquitto_loop on the main thread, so the
// counts need no lock. A topic enters per_topic with its first message.
struct Counter {
    uint64_t up = 0;
    std::map<std::string, uint64_t> per_topic;
};

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Resident memory of a live process, in KiB (0 when it is gone).
long rss_kib(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    long size = 0, resident = 0;
    // The second field of statm is the resident size in pages; a line that cannot be parsed counts
    // as 0, like a process that is gone.
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    fclose(f);
    // Pages to KiB: with 4096-byte pages the factor is 4, so 2560 pages give 10240 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 200;
    std::string period = argc > 2 ? argv[2] : "1d", pace = argc > 3 ? argv[3] : "x10";
    uint64_t period_us = 0;
    std::string error;
    // atoi turns a word into 0, which the lower bound rejects. The pace is not checked here; it
    // goes to the simulators as typed.
    if (n < 1 || n > 2000 || !sim::parse_duration(period, &period_us, &error)) {
        fprintf(stderr, "usage: mqtt_fleet_bench [N (1 to 2000) [PERIOD (1h, 1d) [PACE (x10)]]] %s\n", error.c_str());
        return 2;
    }
    if (mqtttest::broker_binary().empty()) {
        fprintf(stderr, "mqtt_fleet_bench: mosquitto (the broker) is not installed\n");
        return 2;
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mqtt_fleet_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    int port = simtest::free_port();
    mqtttest::Broker broker(dir + "/broker", port);
    if (!broker.start(&error)) {
        fprintf(stderr, "mqtt_fleet_bench: %s\n", error.c_str());
        return 1;
    }

    // The platform: every instrument's up topic.
    Counter counter;
    mosquitto_lib_init();
    struct mosquitto *platform = mosquitto_new("bench-platform", true, &counter);
    // The library takes a plain function pointer, so the lambda captures nothing and reaches the
    // counter through the user pointer given to mosquitto_new.
    mosquitto_message_callback_set(platform, [](struct mosquitto *, void *c, const struct mosquitto_message *m) {
        auto *k = static_cast<Counter *>(c);
        ++k->up;
        ++k->per_topic[m->topic];
    });
    // The + matches exactly one topic level, so this one subscription covers the up topic of each
    // instrument. Success here only means the request was handed over; the broker's answer is read
    // by mosquitto_loop.
    if (mosquitto_connect(platform, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(platform, nullptr, "fleet/+/up", 1) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "mqtt_fleet_bench: the platform client cannot reach the broker\n");
        return 1;
    }
    // Up to about 200 ms (20 turns of 10 ms) for the handshake and the subscription to go through
    // before any simulator can publish.
    for (int i = 0; i < 20; ++i) mosquitto_loop(platform, 10, 1);

    std::string where = "mqtt://127.0.0.1:" + std::to_string(port) + "/fleet";
    std::vector<pid_t> pids;
    // Taken before the first spawn, so the wall time includes starting the fleet.
    Clock::time_point t0 = Clock::now();
    for (int k = 1; k <= n; ++k) {
        char imei[32];
        // Two digits, k padded to twelve, and a closing 0 make 15 digits, different for each k: k
        // = 7 gives 860000000000070.
        snprintf(imei, sizeof imei, "86%012d0", k);
        std::vector<std::string> args = {SPORE_SIM_BINARY,
                                         "--pace",
                                         pace,
                                         "--for",
                                         period,
                                         "--flash",
                                         dir + "/trap-" + std::to_string(k) + ".img",
                                         "--line",
                                         "uart1=none",
                                         "--platform",
                                         where,
                                         "--world",
                                         std::string("{\"uart2\":{\"imei\":\"") + imei + "\"}}"};
        // These pointers lead into the strings of args, which must stay alive and unmodified until
        // posix_spawn returns. The list has to end with a null pointer.
        std::vector<char *> argv_k;
        for (std::string &a : args) argv_k.push_back(a.data());
        argv_k.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = dir + "/trap-" + std::to_string(k) + ".log";
        // Only standard error goes to the log; standard output stays shared with the bench.
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv_k[0], &fa, nullptr, argv_k.data(), environ) != 0) {
            fprintf(stderr, "mqtt_fleet_bench: cannot start %s\n", argv_k[0]);
            return 1;
        }
        posix_spawn_file_actions_destroy(&fa);
        pids.push_back(pid);
    }

    // Until every simulator has run its period; the memory of the whole
    // fleet is looked at every few seconds.
    double cpu = 0, cpu_max = 0;
    // Both in KiB: the largest peak of a single simulator, and the largest sum over the fleet at
    // one sample.
    long rss_max = 0, fleet_rss_peak = 0;
    int failed = 0;
    size_t left = pids.size();
    Clock::time_point next_sample = Clock::now();
    while (left > 0) {
        // Takes in messages while the fleet runs, and its wait of up to 50 ms keeps this loop from
        // spinning.
        mosquitto_loop(platform, 50, 1);
        if (Clock::now() >= next_sample) {
            long sum = 0;
            for (pid_t p : pids)
                if (p > 0) sum += rss_kib(p);
            // Sampled about every 2 s, so a shorter peak can be missed. Pages the processes share
            // are counted once for each of them.
            fleet_rss_peak = std::max(fleet_rss_peak, sum);
            next_sample = Clock::now() + std::chrono::seconds(2);
        }
        for (pid_t &p : pids) {
            if (p <= 0) continue;
            int status = 0;
            rusage ru{};
            // With WNOHANG the result is 0 while the simulator still runs. wait4 is used because
            // it also returns the resource usage of that one child.
            if (wait4(p, &status, WNOHANG, &ru) != p) continue;
            double c = seconds(ru.ru_utime) + seconds(ru.ru_stime);
            cpu += c;
            cpu_max = std::max(cpu_max, c);
            rss_max = std::max(rss_max, ru.ru_maxrss);
            // A simulator killed by a signal counts as failed too.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
            // The slot is blanked because the system may reuse a reaped pid; the memory sampling
            // and this loop both skip it from now on.
            p = -1;
            --left;
        }
    }
    // Read before the final drain, so that second of waiting does not lower the rates, though
    // messages arriving in it are still counted.
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // What the broker still delivers after the last instrument ended.
    for (int i = 0; i < 40; ++i) mosquitto_loop(platform, 25, 1);
    mosquitto_disconnect(platform);
    mosquitto_destroy(platform);

    // Must come before getrusage, since RUSAGE_CHILDREN covers only children that have ended and
    // been waited for.
    broker.stop();
    rusage broker_ru{};
    getrusage(RUSAGE_CHILDREN, &broker_ru);
    double all_children = seconds(broker_ru.ru_utime) + seconds(broker_ru.ru_stime);

    // The minimum runs over topics that delivered something. A silent instrument shows up as a
    // topic count below N, not as a fewest of 0.
    uint64_t least = UINT64_MAX;
    for (auto &[topic, count] : counter.per_topic) least = std::min(least, count);
    if (counter.per_topic.empty()) least = 0;
    double virtual_s = static_cast<double>(period_us) / 1e6;
    printf("MQTT fleet: %d instruments at %s for %s of virtual time against one local broker\n", n, pace.c_str(),
           period.c_str());
    printf("  wall time                        %.1f s (%.1f times virtual over wall for each)\n", wall,
           virtual_s / wall);
    // The share of a core is processor time over wall time: 86.4 s in a run of 8640 s is 1.0%.
    printf("  processor per instrument         %.2f s average, %.2f s most (%.1f%% of a core on average)\n", cpu / n,
           cpu_max, 100.0 * cpu / n / wall);
    printf(
        "  memory per instrument            %.1f MiB peak resident, the largest; fleet %.1f MiB at most together "
        "(%.1f MiB each)\n",
        static_cast<double>(rss_max) / 1024, static_cast<double>(fleet_rss_peak) / 1024,
        static_cast<double>(fleet_rss_peak) / 1024 / n);
    // The simulators' own time is taken off the total of all children: 130 s in total with 120 s
    // summed above leaves 10 s.
    printf("  broker                           %.2f s of processor\n", all_children - cpu);
    printf(
        "  messages up                      %llu taken by the platform from %zu topics (the fewest: %llu), "
        "%.1f per second of wall time\n",
        static_cast<unsigned long long>(counter.up), counter.per_topic.size(), static_cast<unsigned long long>(least),
        static_cast<double>(counter.up) / wall);
    printf("  messages the broker carried      %.1f per second (each one in and out)\n",
           2.0 * static_cast<double>(counter.up) / wall);
    if (failed) printf("  %d simulators did not end with 0 (logs in %s)\n", failed, dir.c_str());
    // After a failure the directory stays, so the logs named above can be read.
    if (!failed) std::system(("rm -rf '" + dir + "'").c_str());
    return failed ? 1 : 0;
}
