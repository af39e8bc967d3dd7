// The cloud platform on an MQTT broker (--platform mqtt://HOST:PORT[/PREFIX]),
// the way a cellular DTU relays the instrument's serial JSON: every message
// the controller sends is published to PREFIX/<imei>/up (QoS 1), every
// message on PREFIX/<imei>/down goes to the controller as the platform's.
//
// The broker's socket is one of the simulator's outside connections: it is
// read and written at the simulator's looks at the outside (no thread of the
// library's own), so what comes from the broker takes its place on the one
// timeline as bytes from a terminal do. Without broker traffic the run is
// the same as without the broker.
//
// While the broker is away the link is down (the DTU reports its network
// down), the client tries again after a growing pause, and what the
// controller sends meanwhile waits in a bounded queue; the oldest are dropped
// (and counted) beyond it; so it is while the broker acknowledges nothing
// and as many as the queue holds are in flight. The session is kept by the broker (no clean
// start), so the down subscription and messages for the instrument survive
// the client's absence; messages in flight are sent again after a reconnect.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "options.h"

struct mosquitto;
struct mosquitto_message;

namespace sim {

class DtuModel;

struct MqttCounts {
    uint64_t up = 0;             // handed to the broker's connection
    uint64_t acknowledged = 0;   // ... and acknowledged by the broker (PUBACK)
    uint64_t down = 0;           // messages from the down topic passed on
    uint64_t refused = 0;        // down messages too long or empty
    uint64_t dropped = 0;        // up messages lost from the full queue
    uint64_t connects = 0;       // sessions the broker accepted
    uint64_t subscriptions = 0;  // down subscriptions the broker confirmed
};

class MqttPlatform : public Pollable {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();
    static constexpr size_t kMaxDown = 4096;   // a longer down message is refused
    static constexpr size_t kQueueCap = 1000;  // up messages kept while the broker is away
    static constexpr int kKeepaliveS = 30;
    static constexpr auto kFirstRetry = std::chrono::milliseconds(250);
    static constexpr auto kMaxRetry = std::chrono::seconds(30);

    struct Hooks {
        std::function<std::string()> imei;                    // the instrument's IMEI, now
        std::function<void(const std::string &)> on_message;  // a down message for the controller
        std::function<void(bool up)> on_link;                 // the broker connection came or went
    };

    // Connects and waits for the broker's answer at most connect_wait, so a
    // run against a broker that is there starts with the link up; a broker
    // that is not there is tried again later (null only for a bad client id
    // or a library failure, with the reason).
    static std::unique_ptr<MqttPlatform> open(const PlatformAttach &attach, Hooks hooks, std::string *error,
                                              std::chrono::milliseconds connect_wait = std::chrono::seconds(3),
                                              size_t queue_cap = kQueueCap, Now now = Clock::now);
    // The simulator's platform: the DTU model's messages go up, the down
    // messages go to the firmware through inject, the DTU's link follows the
    // connection.
    static std::unique_ptr<MqttPlatform> attach(const PlatformAttach &attach, DtuModel &dtu,
                                                std::function<void(const std::string &)> inject, std::string *error);
    ~MqttPlatform() override;
    MqttPlatform(const MqttPlatform &) = delete;
    MqttPlatform &operator=(const MqttPlatform &) = delete;

    // One message from the controller to the up topic.
    void publish(const std::string &message);
    // Waits at most this long for the broker to acknowledge what is in
    // flight (the end of a run); true when nothing is left unacknowledged.
    bool drain(std::chrono::milliseconds limit);
    // The end of a run: what is in flight gets a moment to be acknowledged,
    // and the counts go to stderr.
    void finish();

    bool connected() const { return connected_; }
    const MqttCounts &counts() const { return counts_; }
    size_t queued() const { return queue_.size(); }
    // Messages handed to the connection and not yet acknowledged.
    uint64_t in_flight() const { return counts_.up - counts_.acknowledged; }
    std::string up_topic() const { return topic("up"); }
    std::string down_topic() const { return topic("down"); }
    // The pause before the next try after n failed ones in a row.
    static Clock::duration retry_delay(unsigned failures);

    void want(std::vector<pollfd> &fds) override;
    void ready(const pollfd *fds, size_t n) override;

    MqttPlatform(const PlatformAttach &attach, Hooks hooks, size_t queue_cap, Now now);

private:
    std::string topic(const char *direction) const;
    bool start(std::string *error);
    void try_connect();
    void lost();
    void subscribe();
    void flush_queue();
    bool send_up(const std::string &message);
    void pump(short revents);
    static void on_connect(struct mosquitto *, void *self, int rc);
    static void on_disconnect(struct mosquitto *, void *self, int rc);
    static void on_publish(struct mosquitto *, void *self, int mid);
    static void on_subscribe(struct mosquitto *, void *self, int mid, int count, const int *granted);
    static void on_message(struct mosquitto *, void *self, const struct mosquitto_message *m);
    void set_connected(bool up);

    PlatformAttach attach_;
    Hooks hooks_;
    size_t queue_cap_;
    Now now_;
    struct mosquitto *mosq_ = nullptr;
    bool connected_ = false;
    bool connecting_ = false;  // a try is under way (socket open, no answer yet)
    bool started_ = false;     // the run is on: down messages go to the controller
    bool opening_ = false;     // open() waits for the first answer
    unsigned failures_ = 0;
    Clock::time_point next_try_{};
    std::string subscribed_;  // the down topic of the last subscription
    std::deque<std::string> queue_;
    std::vector<std::string> early_;  // down messages before the run started
    MqttCounts counts_;
    bool warned_topic_ = false;
};

}  // namespace sim
