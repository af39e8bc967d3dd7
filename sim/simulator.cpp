#include "simulator.h"

#include "state_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>

#include "attach.h"
#include "control_channel.h"
#include "dtu_model.h"
#include "guard.h"
#include "io.h"
#include "json_heap.h"
#include "mqtt_platform.h"
#include "nor_flash.h"
#include "pacing.h"
#include "panel.h"
#include "progress.h"
#include "recorder.h"
#include "safety.h"
#include "scenario.h"
#include "sim_board.h"
#include "text.h"
#include "world.h"

namespace sim {
namespace {

// Free running goes in slices of this much virtual time.
constexpr simk::Micros kSliceUs = 1000000;
constexpr std::chrono::seconds kStallLimit{10};

// Zero until a signal comes, then its number. The handler writes it and the main loop reads it,
// hence volatile sig_atomic_t; the pacer gets its address too.
volatile sig_atomic_t g_stop = 0;
int g_signal_pipe[2] = {-1, -1};

// The first signal only asks for an orderly stop. A second one skips all of the shutdown in run
// and exits with 128 plus the signal number, so SIGINT (2) gives 130.
void on_signal(int sig) {
    if (g_stop) {
        // A second one while the first is not yet through: leave at once.
        restore_terminal();
        _exit(128 + sig);
    }
    // Stored before the pipe is written, so that a wait woken by the byte already finds the stop
    // request.
    g_stop = sig;
    char c = 0;
    if (g_signal_pipe[1] >= 0 && write(g_signal_pipe[1], &c, 1) < 0) {
        // Full pipe: a wake-up is already pending.
    }
}

// Wakes a wait when a signal arrives.
class SignalPipe : public Pollable {
public:
    void want(std::vector<pollfd> &fds) override { fds.push_back({g_signal_pipe[0], POLLIN, 0}); }
    void ready(const pollfd *, size_t) override {
        char buf[64];
        // Empties the pipe, since a byte left in it would make the next poll return at once. The
        // loop ends only because the read end is non-blocking: read then returns -1 instead of
        // waiting.
        while (read(g_signal_pipe[0], buf, sizeof buf) > 0) {
        }
    }
};

// Thrown by value during setup. It does not derive from std::exception, so run_simulator needs its
// own catch for it; code becomes the exit code.
struct Failure {
    int code;
    std::string message;
};

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string parent_dir(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? (slash == 0 ? "/" : ".") : path.substr(0, slash);
}

std::unique_ptr<NorFlash> open_flash(const Options &o) {
    std::string path = o.flash_path, error;
    // Directories are created for the default path only; with a path given by the user, a missing
    // directory is left for the open to report.
    if (path.empty()) {
        path = default_flash_path(getenv("XDG_DATA_HOME"), getenv("HOME"));
        if (path.empty()) throw Failure{2, "no place for the flash image: set HOME, or give --flash FILE"};
        if (!make_dirs(parent_dir(path), &error)) throw Failure{2, "flash: " + error};
    }
    // Must be asked before the open, because afterwards a new image could not be told from an old
    // one.
    bool existed = access(path.c_str(), F_OK) == 0;
    NorFlash::OpenError kind = NorFlash::OpenError::kNone;
    auto flash = NorFlash::open(path, &error, &kind);
    if (!flash) throw Failure{kind == NorFlash::OpenError::kInternal ? 1 : 2, error};
    if (!existed) fprintf(stderr, "sim: new blank flash image %s\n", path.c_str());
    return flash;
}

int64_t default_clock(const Options &o) {
    if (o.clock) return *o.clock;
    // Only a run that follows the wall clock takes the host's date; the others
    // repeat exactly.
    if (o.pace == Pace::kRealtime) return static_cast<int64_t>(time(nullptr));
    return kVirtualClockDefault;
}

// The pipe comes first, so the handlers never run without it, and it is non-blocking so that a
// full pipe cannot hang the handler. With SIGPIPE ignored, writing to a peer that has closed
// returns an error instead of ending the process.
void install_signals() {
    if (pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) throw Failure{1, std::string("pipe: ") + strerror(errno)};
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The scenario files, parsed before anything is opened: a bad file ends the
// program with its line and the reason.
std::vector<ScenarioStep> load_scenarios(const Options &o) {
    std::vector<ScenarioStep> steps;
    for (const std::string &path : o.scenarios) {
        std::string text, error;
        if (!read_scenario_file(path, &text, &error)) throw Failure{2, "scenario: " + error};
        if (!parse_scenario(path, text, default_clock(o), &steps, &error)) throw Failure{2, "scenario: " + error};
    }
    return steps;
}

int run(const Options &o) {
    std::vector<ScenarioStep> steps = load_scenarios(o);
    install_signals();
    // The board keeps the newest pin changes for whoever looks back; here
    // only the recorder does, at the last few. A short history stays in the
    // processor's cache (the status LED alone changes millions of times a day).
    simhw::set_pin_history_cap(4096);
    World world(default_clock(o));
    for (int line = 1; line <= simhw::kLines; ++line) world.set_model(line, peer_model(line));
    world.attach_plant();
    world.attach_sht30();
    SafetyWatch watch;
    watch.attach();
    IoHub hub;
    SignalPipe signals;
    hub.add(&signals);
    Pacer pacer(o.pace, o.factor, hub, &g_stop);
    Injector inject = [&pacer](int line, const uint8_t *d, size_t n) { pacer.inject(line, d, n); };

    // The world's ends of the lines; the terminal is taken last, so that a
    // failure on the way leaves it as it was.
    std::unique_ptr<LineEndpoint> endpoints[simhw::kLines];
    auto attach = [&](int line) {
        const LineAttach &a = o.lines[line - 1];
        std::string error;
        endpoints[line - 1] = open_endpoint(line, a, inject, &error);
        if (!endpoints[line - 1]) throw Failure{a.kind == LineKind::kPty ? 1 : 2, error};
        LineEndpoint *e = endpoints[line - 1].get();
        hub.add(e);
        simhw::line_set_peer(line, [e](const uint8_t *d, size_t n) { e->from_firmware(d, n); });
        if (a.kind == LineKind::kPty) fprintf(stderr, "%s: %s\n", line_name(line).c_str(), e->where().c_str());
    };
    int stdio_line = 0;
    for (int line = 1; line <= simhw::kLines; ++line) {
        switch (o.lines[line - 1].kind) {
        case LineKind::kModel: world.attach_model(line); break;
        case LineKind::kNone: simhw::line_set_peer(line, nullptr); break;
        case LineKind::kStdio: stdio_line = line; break;
        default: attach(line); break;
        }
    }
    for (const std::string &changes : o.world) {
        HostJson scope;
        std::string error;
        cJSON *set = cJSON_Parse(changes.c_str());
        bool ok = world.set(set, &error);
        cJSON_Delete(set);
        if (!ok) throw Failure{2, "--world: " + error};
    }
    {
        // Checked against the world before the flash is opened.
        std::string error;
        if (!check_scenario(steps, world, &error)) throw Failure{2, "scenario: " + error};
    }
    std::unique_ptr<NorFlash> flash = open_flash(o);
    set_flash(flash.get());
    simhw::attach_spi_flash(flash.get());
    int state_source = register_firmware_state();

    // The cloud platform behind the DTU: it sees what the DTU relays and
    // sends its messages through it.
    std::unique_ptr<PlatformLink> platform;
    std::unique_ptr<MqttPlatform> mqtt;
    DtuModel *dtu = dynamic_cast<DtuModel *>(world.model(2));
    if (o.platform.kind == PlatformKind::kMqtt && dtu) {
        std::string error;
        mqtt = MqttPlatform::attach(
            o.platform, *dtu,
            [&inject](const std::string &m) { inject(2, reinterpret_cast<const uint8_t *>(m.data()), m.size()); },
            &error);
        if (!mqtt) throw Failure{2, error};
        hub.add(mqtt.get());
    } else if (o.platform.kind != PlatformKind::kNone && dtu) {
        std::string error;
        platform = PlatformLink::open(
            o.platform, [&inject](const std::string &line) {
                inject(2, reinterpret_cast<const uint8_t *>(line.data()), line.size());
            },
            &error);
        if (!platform) throw Failure{2, error};
        hub.add(platform.get());
        PlatformLink *link = platform.get();
        dtu->set_platform_sink([link](const std::string &message) { link->to_client(message); });
        if (o.platform.kind == PlatformKind::kTcp)
            fprintf(stderr, "platform: listening on 127.0.0.1:%d\n", o.platform.port);
    }

    std::unique_ptr<Recorder> recorder;
    if (!o.record_dir.empty()) {
        std::string error;
        RecordSelection selection;
        if (!o.record_only.empty()) RecordSelection::parse(o.record_only, &selection, &error);
        recorder = Recorder::open(o.record_dir, &error, selection);
        if (!recorder) throw Failure{2, error};
    }
    watch.set_listener([&recorder](const SafetyViolation &v) {
        if (Progress *p = active_progress()) p->clear();
        std::string text = v.text();
        flush_all_output();  // the console's lines before it come first
        fprintf(stderr, "safety: %s\n", text.c_str());
        if (recorder) recorder->safety(text);
    });

    const simk::Micros limit = o.run_for_us ? *o.run_for_us : UINT64_MAX;
    std::unique_ptr<Control> control;
    std::unique_ptr<ControlServer> server;
    if (o.control_port) {
        control = std::make_unique<Control>(world, [limit](simk::Micros target) {
            simhw::run_until(std::min(target, limit));
        });
        control->set_safety(&watch);
        std::string error;
        server = ControlServer::open(o.control_port, [&pacer] { pacer.interrupt(); }, &error);
        if (!server) throw Failure{2, error};
        hub.add(server.get());
        fprintf(stderr, "control: listening on 127.0.0.1:%d\n", o.control_port);
    }
    // The panel in a browser: the page's requests go where the control
    // channel's go, between runs.
    std::unique_ptr<Control> panel_control;
    std::unique_ptr<Panel> panel;
    if (o.panel_port) {
        panel_control = std::make_unique<Control>(world);
        panel_control->set_safety(&watch);
        std::string error;
        // Its sockets stop a free run; a control client's run goes to its end.
        auto wake = [&pacer, &server] {
            if (!(server && server->active())) pacer.interrupt();
        };
        panel = Panel::open(o.panel_port, world, {false, o.pace, o.factor}, wake, &error);
        if (!panel) throw Failure{2, error};
        hub.add(panel.get());
        fprintf(stderr, "panel: http://127.0.0.1:%d/\n", o.panel_port);
    }
    if (stdio_line) attach(stdio_line);

    simhw::ObserverId reset_observer = simhw::add_reset_observer([&recorder, &watch](const std::string &reason) {
        if (Progress *p = active_progress()) p->clear();
        flush_all_output();
        fprintf(stderr, "sim: processor reset (%s), boot %d follows\n", reason.c_str(), simhw::boot_count() + 1);
        if (recorder) recorder->after_reset();
        watch.on_reset(reason);
    });
    Recorder *rec = recorder.get();
    StallGuard guard(kStallLimit, [rec](const std::string &thread, std::chrono::milliseconds lim) {
        fprintf(stderr, "%s\n", stall_message(thread, lim).c_str());
        flush_all_output();  // the firmware thread is stuck: nothing else writes
        if (rec) rec->flush();
        restore_terminal();
        _exit(1);
    });

    // The scenario asks as a control client would, on a channel of its own.
    std::unique_ptr<Control> scenario_control;
    std::unique_ptr<ScenarioRun> scenario;
    if (!o.scenarios.empty()) {
        scenario_control = std::make_unique<Control>(world, [limit](simk::Micros target) {
            simhw::run_until(std::min(target, limit));
        });
        scenario_control->set_safety(&watch);
        Control *c = scenario_control.get();
        scenario = std::make_unique<ScenarioRun>(std::move(steps), [c, &world](const std::string &request) {
            std::optional<std::string> answer = world.answer(request);
            return answer ? *answer : c->handle(request);
        });
    }
    // A long run shows where it stands, unless the console shares the terminal.
    bool console_on_terminal = stdio_line != 0 && isatty(STDOUT_FILENO);
    Progress progress(o.run_for_us.value_or(0),
                      isatty(STDERR_FILENO) && !console_on_terminal && (o.run_for_us || scenario));
    set_active_progress(&progress);

    pacer.install();
    simhw::power_on();
    pacer.restart();
    bool lockstep = false;
    // A virtual run that a client is to drive waits for it: time that ran off
    // before it came would make the run differ from the last one.
    bool await_client = server && o.pace == Pace::kVirtual;
    // With a broker attached an idle wait ends every second, so its
    // keep-alive and reconnects go on while a control client thinks.
    const timespec idle_look{1, 0};
    const timespec *idle = mqtt ? &idle_look : nullptr;
    while (!g_stop && simk::now_us() < limit) {
        if (panel) {
            Control *pc = panel_control.get();
            panel->service(
                [&world, pc](const std::string &request) {
                    std::optional<std::string> answer = world.answer(request);
                    return answer ? *answer : pc->handle(request);
                },
                [&pacer](const Panel::Pacing &p) {
                    if (!p.paused) pacer.set_pace(p.pace, p.factor);
                });
            // Paused: only the outside moves (a control client still drives).
            if (panel->pacing().paused && !(server && server->active())) {
                hub.wait(idle);
                continue;
            }
        }
        if (await_client && !server->active()) {
            hub.wait(idle);
            continue;
        }
        await_client = false;
        if (server && server->active()) {
            if (!lockstep) pacer.set_lockstep(lockstep = true);
            std::optional<std::string> request;
            if (!server->pop(&request)) {
                hub.wait(idle);
                continue;
            }
            // The peers answer their own requests; the rest is the channel's.
            std::optional<std::string> answer = request ? world.answer(*request) : std::nullopt;
            server->reply(answer     ? *answer
                          : request ? control->handle(*request)
                                    : Control::refusal("request line longer than 1 MiB"));
            if (control->quit_requested()) break;
            continue;
        }
        if (lockstep) pacer.set_lockstep(lockstep = false);
        // Slices end on whole seconds, also after a run cut short (the panel,
        // a control client's arrival): the firmware runs the same either way.
        simk::Micros target = std::min(limit, (simk::now_us() / kSliceUs + 1) * kSliceUs);
        if (scenario) target = std::max(simk::now_us(), std::min(target, scenario->next_due()));
        simhw::run_until(target);
        progress.update(simk::now_us());
        if (scenario) {
            scenario->advance(simk::now_us());
            // Without --for the run lasts as long as its scenario.
            if (scenario->failed() || (!o.run_for_us && scenario->done())) break;
        }
    }
    progress.clear();
    set_active_progress(nullptr);
    int code = 0;
    if (scenario) {
        if (g_stop && !scenario->failed() && !scenario->done()) {
            fprintf(stderr, "scenario: interrupted at %.3f s after %zu steps\n",
                    static_cast<double>(simk::now_us()) / 1e6, scenario->steps_run());
            code = kScenarioFailed;
        } else {
            scenario->finish(simk::now_us());
        }
        if (code) {
        } else if (scenario->failed()) {
            fprintf(stderr, "scenario: FAILED at %.3f s: %s\n", static_cast<double>(simk::now_us()) / 1e6,
                    scenario->failure().c_str());
            code = kScenarioFailed;
        } else {
            fprintf(stderr, "scenario: %zu steps, every expectation held (%.3f s of virtual time)\n",
                    scenario->steps_run(), static_cast<double>(simk::now_us()) / 1e6);
        }
        scenario.reset();
        scenario_control.reset();
    }

    simk::set_step_hook(nullptr);
    simhw::remove_observer(reset_observer);
    watch.set_listener(nullptr);
    watch.detach();
    simhw::power_off();
    for (int line = 1; line <= simhw::kLines; ++line) simhw::line_set_peer(line, nullptr);
    if (dtu) dtu->set_platform_sink(nullptr);
    if (mqtt) mqtt->finish();
    if (recorder) recorder->flush();
    restore_terminal();
    unregister_state_source(state_source);
    simhw::attach_spi_flash(nullptr);
    set_flash(nullptr);
    return code;
}

}  // namespace

// By the time a handler runs, unwinding has destroyed run's locals. The terminal is restored
// before the message is printed, so that the message appears on a normal screen.
int run_simulator(const Options &options) {
    try {
        return run(options);
    } catch (const Failure &f) {
        restore_terminal();
        fprintf(stderr, "spore-sim: %s\n", f.message.c_str());
        return f.code;
    } catch (const std::exception &e) {
        restore_terminal();
        fprintf(stderr, "spore-sim: internal failure: %s\n", e.what());
        return 1;
    }
}

int simulator_main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ParseResult p = parse_options(args);
    if (!p.ok) {
        fprintf(stderr, "spore-sim: %s\n\n%s", p.error.c_str(), usage_text().c_str());
        return 2;
    }
    // Help that was asked for goes to stdout with code 0, whereas the usage text after a bad
    // option goes to stderr with code 2.
    if (p.options.help) {
        fputs(usage_text().c_str(), stdout);
        return 0;
    }
    return run_simulator(p.options);
}

}  // namespace sim
