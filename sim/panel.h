// The panel: an HTTP server on 127.0.0.1 (spore-sim --panel tcp:PORT) that
// serves one page (sim/panel/) and a WebSocket at /ws. The page sends the
// requests the control channel takes ({"id":N,"request":{"op":"screen",
// "press":"..."}}) and gets each answer back ({"type":"answer","id":N,
// "answer":{...}}); a few times a second of wall time the server pushes the
// state ({"type":"state",...}: the screen's variables, the world and the
// plant, the pins, the firmware's state record, the DTU line's messages both
// ways, samples for the plots, the last autofocus scan, the pace).
//
// Nothing here runs beside the simulation: the sockets are looked at through
// the program's IoHub (ready() only notes that something came and wakes the
// program), and all network work, the requests and the pushes happen in
// service(), which the program calls between runs. Virtual time only moves
// as the program moves it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io.h"
#include "options.h"
#include "world.h"

namespace sim {

class Panel : public Pollable {
public:
    static constexpr size_t kMaxMessage = 64u << 10;      // a request from the page
    static constexpr size_t kMaxLog = 2000;               // DTU messages kept for new pages
    static constexpr size_t kMaxSamples = 6 * 360;        // six hours of plot samples
    static constexpr simk::Micros kSampleUs = 10000000;   // one every 10 s of virtual time
    static constexpr int kPushMs = 250;                   // state pushes, wall time

    // How the program runs: the panel's pace buttons.
    struct Pacing {
        bool paused = false;
        Pace pace = Pace::kRealtime;
        double factor = 1.0;
    };
    // The program's side: answers one control-channel request (the line
    // without its newline) and sets the pace.
    using Handler = std::function<std::string(const std::string &request)>;
    using SetPace = std::function<void(const Pacing &)>;

    // wake: called from ready() when a socket needs service (the program
    // stops its run and calls service()).
    static std::unique_ptr<Panel> open(int port, World &world, Pacing initial, std::function<void()> wake,
                                       std::string *error);
    ~Panel() override;

    const Pacing &pacing() const;
    // Network work, the page's requests and the state pushes that are due;
    // also samples the plots when their virtual instant has passed. Call with
    // the firmware stopped (between runs).
    void service(const Handler &handle, const SetPace &set_pace);
    // Pushes and network work are waiting (the program should call service()).
    bool pending() const;

    void want(std::vector<pollfd> &fds) override;
    void ready(const pollfd *fds, size_t n) override;

    struct Impl;

private:
    explicit Panel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What the panel's page may ask: the control channel's ops that do not move
// time or end the program.
bool panel_op_allowed(const std::string &op);
// "pause", "realtime", "x10", "x100", "virtual" (or "xN"); false for others.
bool parse_panel_pace(const std::string &mode, Panel::Pacing *out);
std::string panel_pace_name(const Panel::Pacing &p);
// Whether a request's Host and Origin headers name this server
// (127.0.0.1:PORT or localhost:PORT; no Origin is allowed): another site's
// page in the same browser must not drive the simulator.
bool panel_host_allowed(const std::string &host, int port);
bool panel_origin_allowed(const std::string &origin, int port);

}  // namespace sim
