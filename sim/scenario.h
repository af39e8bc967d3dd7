// Scenarios: timed world changes, inputs and expectations in a text file, run
// on the simulation's one timeline. Each action becomes a request of the
// control channel, so a scenario does exactly what a client could do; each
// expectation watches the lines, pins, state, screen or safety watch from its
// instant until it holds or its time is up.
//
//   # a comment; blank lines are ignored
//   WHEN ACTION ...
//
// WHEN: "+90s" (after the step before; the first counts from power-on),
// "14:00" or "14:00:30" (the world's clock on the day of the step before, day 1
// at first), "day 2 06:30" (day 1 is the day of power-on). Steps never go back
// in time. The clock is the one at power-on moving with virtual time.
//
// ACTION:
//   world KEY=VALUE ...          world keys ("plant.rain=3000", "uart2.online=false",
//                                "sht30.fault=nack", "clock=2026-06-02T05:00:00");
//                                VALUE is JSON, a bare word is a text
//   world {JSON}                 the object as the control channel's "set"
//   press EVENT                  the operator's touch: the event text
//   platform TEXT                a message from the platform to the firmware on uart2
//   console TEXT                 a line typed on the console (uart1)
//   send LINE "TEXT"             bytes on a line as its peer sends them (\r \n \t \" \\ \xNN)
//   pin NAME 0|1                 the world drives a pin
//   reset                        a processor reset, flash kept
//   ymodem LINE FILE [within DUR]  sends FILE (next to the scenario file) by YMODEM
//                                when the board prompts for it; fails when it is not
//                                through within DUR (default 10m) or the board cancels
//   expect LINE "TEXT" [within DUR]    the firmware writes TEXT on LINE (default within 10s)
//   expect no LINE "TEXT" for DUR      ... and does not for that long
//   expect pin NAME 0|1 [within DUR]   the pin's level (at once without within)
//   expect state FIELD VALUE [within DUR]   a field of the firmware's state record
//   expect screen NAME VALUE [within DUR]   a screen variable as the firmware wrote it
//   expect safety KIND [SUBJECT] [within DUR]  the safety watch has noted it (by then)
//   expect safety none                 no violation so far but those the scenario expects
//   expect boot N [within DUR]         the processor is in its Nth boot since power-on
// LINE: uart1..uart5, or console, dtu, screen, probe ("expect screen" is the
// screen's variables; "expect uart4" its line).
//
// Any safety violation that no "expect safety" of the scenario names fails it
// at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_kernel.h"
#include "ymodem_sender.h"

namespace sim {

struct ScenarioStep {
    enum class Kind {
        kRequest,       // request
        kText,          // line, text, within
        kNoText,        // line, text, within
        kPin,           // name, value
        kState,         // name, value
        kScreen,        // name, value
        kSafety,        // name (kind), value (subject or empty)
        kSafetyNone,
        kYmodem,        // line, name (file name), text (its bytes), within
        kBoot,          // value, within
    };
    std::string where;  // "FILE:LINE"
    std::string written;
    simk::Micros at = 0;
    Kind kind = Kind::kRequest;
    std::string request;
    int line = 0;
    std::string name, value, text;
    simk::Micros within = 0;  // 0: at once
};

// Parses one file's text; clock0 is the world's clock at power-on (seconds
// since 1970, UTC). Appends to steps; false with "FILE:LINE: reason".
bool parse_scenario(const std::string &file, const std::string &text, int64_t clock0,
                    std::vector<ScenarioStep> *steps, std::string *error);

class World;

// Checks what a step can only be checked against the world it will run in:
// world keys and values, pin names. False with "FILE:LINE: reason".
bool check_scenario(const std::vector<ScenarioStep> &steps, World &world, std::string *error);

// A scenario file's text (at most 1 MiB); false with the reason.
bool read_scenario_file(const std::string &path, std::string *text, std::string *error);

class ScenarioRun {
public:
    // Asks the simulation one control request; returns its JSON answer.
    using Ask = std::function<std::string(const std::string &request)>;

    ScenarioRun(std::vector<ScenarioStep> steps, Ask ask);

    // When the run next has to look (a step or a watch's next check);
    // UINT64_MAX when nothing is left.
    simk::Micros next_due() const;
    // Runs the steps due by now and checks the watches.
    void advance(simk::Micros now);
    // The run has ended at now: steps not reached and watches still open fail,
    // and so do violations nobody expected.
    void finish(simk::Micros now);

    bool done() const { return failed() || (next_ == steps_.size() && watches_.empty()); }
    bool failed() const { return !failure_.empty(); }
    // "FILE:LINE: expect ...: what was seen"
    const std::string &failure() const { return failure_; }
    size_t steps_run() const { return next_; }

private:
    struct Watch {
        const ScenarioStep *step;
        simk::Micros deadline;
        std::string seen;  // the line's text since the step, a bounded tail
        std::shared_ptr<YmodemSender> sender;
    };
    void start(const ScenarioStep &s, simk::Micros now);
    // True when the watch holds now (done: it ended, failed or held).
    bool check(Watch &w, simk::Micros now, bool last);
    void fail(const ScenarioStep &s, const std::string &what);
    // Appends each watched line's new text to its watches; `also` (a line) is
    // read as well, its text going to the watches already open on it.
    void read_lines(int also = 0);
    bool unexpected_violations(std::string *what);

    std::vector<ScenarioStep> steps_;
    Ask ask_;
    size_t next_ = 0;
    std::vector<Watch> watches_;
    std::string failure_;
    simk::Micros last_check_ = 0;
};

// Exit code of a run whose scenario failed.
constexpr int kScenarioFailed = 3;

}  // namespace sim
