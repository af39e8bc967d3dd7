// The control channel: a test or a person drives the simulation in lockstep,
// one JSON request per line, one JSON answer per request.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io.h"
#include "safety.h"
#include "sim_board.h"
#include "text.h"
#include "world.h"

namespace sim {

class Control {
public:
    // Moves virtual time to target (µs); the default runs the board there.
    using Runner = std::function<void(simk::Micros target)>;
    // What "read" keeps per line between two reads; older bytes are dropped.
    static constexpr size_t kCaptureCap = 8u << 20;

    explicit Control(World &world, Runner run = nullptr);
    ~Control();
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    // Answers one request line (without its newline); never throws.
    std::string handle(const std::string &request);
    // {"ok":false,"error":message}
    static std::string refusal(const std::string &message);
    bool quit_requested() const { return quit_; }
    // The safety watch whose violations "state" shows (none: not shown).
    void set_safety(const SafetyWatch *watch) { safety_ = watch; }

private:
    struct Capture {
        ByteTail bytes{kCaptureCap};
    };
    World &world_;
    Runner run_;
    Capture captures_[simhw::kLines];
    simhw::ObserverId tap_;
    const SafetyWatch *safety_ = nullptr;
    bool quit_ = false;
};

// The channel's TCP side on 127.0.0.1: one client at a time; its requests
// queue here and the program answers them between runs, so that time only
// moves when the client says so.
class ControlServer : public Pollable {
public:
    static constexpr size_t kMaxLine = 1u << 20;

    // on_connect runs when a client arrives (the program stops free running).
    static std::unique_ptr<ControlServer> open(int port, std::function<void()> on_connect, std::string *error);
    ~ControlServer() override;

    // A client is on, or requests of one are still to answer.
    bool active() const { return client_ >= 0 || !queue_.empty(); }
    // The next request: a line, or nullopt for a line longer than kMaxLine.
    bool pop(std::optional<std::string> *request);
    void reply(const std::string &answer);

    void want(std::vector<pollfd> &fds) override;
    void ready(const pollfd *fds, size_t n) override;

private:
    ControlServer(int listener, std::function<void()> on_connect)
        : listener_(listener), on_connect_(std::move(on_connect)) {}
    void take(const char *data, size_t n);
    void drop();

    int listener_;
    int client_ = -1;
    std::function<void()> on_connect_;
    std::string partial_;
    bool skipping_ = false;  // inside a line that was too long
    std::deque<std::optional<std::string>> queue_;
};

}  // namespace sim
