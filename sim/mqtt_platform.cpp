/*
 * Carries messages between the controller and an MQTT broker by driving libmosquitto from the
 * hub's poll loop. Before a wait, want() starts due connection tries, lets the library do its
 * periodic work, renews the subscription and offers the socket. Afterwards ready() calls pump(),
 * whose library reads and writes run the static callbacks; these update the shared connection
 * flags, counts and queue. Up messages go from publish() to send_up(), directly or through queue_,
 * and down messages go through on_message() to the hook. lost() clears the connection state and
 * schedules the next try.
 */
#include "mqtt_platform.h"

#include <mosquitto.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "dtu_model.h"

namespace sim {
namespace {

constexpr int kQos = 1;
constexpr int kReadsPerLook = 256;  // packets taken at one look at the outside

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// A cap of 0 is raised to 1, because in_flight() < 0 could never hold and nothing would be sent.
MqttPlatform::MqttPlatform(const PlatformAttach &attach, Hooks hooks, size_t queue_cap, Now now)
    : attach_(attach), hooks_(std::move(hooks)), queue_cap_(std::max<size_t>(queue_cap, 1)), now_(now) {}

MqttPlatform::~MqttPlatform() {
    if (!mosq_) return;
    hooks_ = {};  // what they reach may be gone already
    bool was = connected_;
    // Cleared before the disconnect, so that lost(), if the library calls back from here, sees no
    // live connection to report as lost.
    connected_ = false;
    if (was) mosquitto_disconnect(mosq_);
    mosquitto_destroy(mosq_);
}

std::unique_ptr<MqttPlatform> MqttPlatform::open(const PlatformAttach &attach, Hooks hooks, std::string *error,
                                                 std::chrono::milliseconds connect_wait, size_t queue_cap, Now now) {
    auto p = std::make_unique<MqttPlatform>(attach, std::move(hooks), queue_cap, now);
    // While this is set, want() does not take its call as the start of the run, so down messages
    // that arrive now are kept in early_.
    p->opening_ = true;
    if (!p->start(error)) return nullptr;
    // The first answer is waited for, so a broker that is there is there
    // from power-on (the same run every time).
    Clock::time_point end = Clock::now() + connect_wait;
    std::vector<pollfd> fds;
    while (!p->connected_ && Clock::now() < end) {
        fds.clear();
        p->want(fds);
        if (fds.empty()) break;  // refused at once: tried again later
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 1))) > 0)
            p->ready(fds.data(), fds.size());
    }
    p->opening_ = false;
    return p;
}

bool MqttPlatform::start(std::string *error) {
    library_init();
    // One session per instrument, kept by the broker across reconnects.
    std::string id = "spore-" + hooks_.imei();
    // The false asks for a session that is not clean, which is what makes the broker keep it. The
    // library hands this back to each callback as self, so the object must stay at its address
    // while mosq_ exists.
    mosq_ = mosquitto_new(id.c_str(), false, this);
    if (!mosq_) {
        *error = "platform: cannot make an MQTT client for '" + id + "'";
        return false;
    }
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    try_connect();
    return true;
}

// The first failure gives 250 ms and each further one doubles it: 500 ms after two, 16 s after
// seven. The eighth would give 32 s and is cut to 30 s. Doubling stops at the limit, so a large
// count cannot overflow the duration.
MqttPlatform::Clock::duration MqttPlatform::retry_delay(unsigned failures) {
    Clock::duration d = kFirstRetry;
    for (unsigned i = 1; i < failures && d < kMaxRetry; ++i) d *= 2;
    return std::min<Clock::duration>(d, kMaxRetry);
}

void MqttPlatform::try_connect() {
    int rc = mosquitto_connect_async(mosq_, attach_.host.c_str(), attach_.port, kKeepaliveS);
    // Success means only that the try has begun; the broker's answer comes later through
    // on_connect().
    if (rc == MOSQ_ERR_SUCCESS) {
        connecting_ = true;
        return;
    }
    connecting_ = false;
    ++failures_;
    next_try_ = now_() + retry_delay(failures_);
}

void MqttPlatform::lost() {
    connecting_ = false;
    // A connection that had been up starts the failure count afresh, so the pauses grow from the
    // short end again.
    if (connected_) {
        set_connected(false);
        failures_ = 0;
    }
    // Forgetting the topic makes subscribe() ask again after the next connect.
    subscribed_.clear();
    ++failures_;
    next_try_ = now_() + retry_delay(failures_);
}

void MqttPlatform::set_connected(bool up) {
    // Only changes are logged and passed to the hook, so repeated calls with the same state are
    // harmless.
    if (connected_ == up) return;
    connected_ = up;
    fprintf(stderr, up ? "platform: connected to the broker at %s:%d\n" : "platform: lost the broker at %s:%d\n",
            attach_.host.c_str(), attach_.port);
    if (hooks_.on_link) hooks_.on_link(up);
}

// With prefix "a/b" and IMEI "123", the up topic is "a/b/123/up"; with no prefix it is "123/up".
// The IMEI is asked for at each call, so a changed one takes effect at once.
std::string MqttPlatform::topic(const char *direction) const {
    std::string imei = hooks_.imei ? hooks_.imei() : "";
    return (attach_.prefix.empty() ? "" : attach_.prefix + "/") + imei + "/" + direction;
}

// Called on connecting and at each want() while connected, so the subscription follows a change of
// IMEI; with the topic unchanged it returns without traffic.
void MqttPlatform::subscribe() {
    std::string down = down_topic();
    if (down == subscribed_) return;
    if (mosquitto_sub_topic_check(down.c_str()) != MOSQ_ERR_SUCCESS) {
        if (!warned_topic_) fprintf(stderr, "platform: '%s' is no topic to subscribe to\n", down.c_str());
        warned_topic_ = true;
        // Remembered although it was not subscribed, so the same bad topic is not checked again at
        // every look.
        subscribed_ = down;
        return;
    }
    if (!subscribed_.empty()) mosquitto_unsubscribe(mosq_, nullptr, subscribed_.c_str());
    if (mosquitto_subscribe(mosq_, nullptr, down.c_str(), kQos) == MOSQ_ERR_SUCCESS) subscribed_ = down;
}

void MqttPlatform::on_connect(struct mosquitto *, void *self, int rc) {
    auto *p = static_cast<MqttPlatform *>(self);
    p->connecting_ = false;
    if (rc != 0) {
        fprintf(stderr, "platform: the broker refused the connection: %s\n", mosquitto_connack_string(rc));
        p->lost();
        return;
    }
    p->failures_ = 0;
    ++p->counts_.connects;
    // Must come before flush_queue(), which sends nothing while connected_ is false.
    p->set_connected(true);
    p->subscribe();
    p->flush_queue();
}

void MqttPlatform::on_disconnect(struct mosquitto *, void *self, int) { static_cast<MqttPlatform *>(self)->lost(); }

void MqttPlatform::on_publish(struct mosquitto *, void *self, int) {
    auto *p = static_cast<MqttPlatform *>(self);
    ++p->counts_.acknowledged;
    p->flush_queue();  // room in flight again
}

void MqttPlatform::on_subscribe(struct mosquitto *, void *self, int, int, const int *) {
    ++static_cast<MqttPlatform *>(self)->counts_.subscriptions;
}

void MqttPlatform::on_message(struct mosquitto *, void *self, const struct mosquitto_message *m) {
    auto *p = static_cast<MqttPlatform *>(self);
    std::string text(static_cast<const char *>(m->payload), m->payload ? static_cast<size_t>(m->payloadlen) : 0);
    // One message, as a line-based platform would send it: no line end.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty() || text.size() > kMaxDown) {
        ++p->counts_.refused;
        fprintf(stderr, "platform: a down message of %d bytes was refused (1 to %zu)\n", m->payloadlen, kMaxDown);
        return;
    }
    ++p->counts_.down;
    // Until the run starts the message is only stored; want() delivers the stored ones in order of
    // arrival.
    if (!p->started_) {
        p->early_.push_back(std::move(text));
        return;
    }
    if (p->hooks_.on_message) p->hooks_.on_message(text);
}

// True means the message is dealt with and may leave the queue, which includes one dropped for an
// unusable topic: keeping it would block those behind it. False means the library did not take it
// and the caller should keep it.
bool MqttPlatform::send_up(const std::string &message) {
    std::string up = up_topic();
    if (mosquitto_pub_topic_check(up.c_str()) != MOSQ_ERR_SUCCESS) {
        if (!warned_topic_) fprintf(stderr, "platform: '%s' is no topic to publish to\n", up.c_str());
        warned_topic_ = true;
        ++counts_.dropped;
        return true;
    }
    int rc =
        mosquitto_publish(mosq_, nullptr, up.c_str(), static_cast<int>(message.size()), message.data(), kQos, false);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++counts_.up;
        return true;
    }
    return false;
}

void MqttPlatform::publish(const std::string &message) {
    // The direct way is open only while the queue is empty, so a new message cannot overtake one
    // that waits.
    if (connected_ && queue_.empty() && in_flight() < queue_cap_ && send_up(message)) return;
    queue_.push_back(message);
    if (queue_.size() > queue_cap_) {
        queue_.pop_front();
        // The text is printed for the first drop only; later ones are just counted.
        if (counts_.dropped++ == 0)
            fprintf(stderr,
                    "platform: the broker is away or acknowledges nothing and %zu messages wait; the oldest "
                    "are dropped\n",
                    queue_cap_);
    }
    if (connected_) flush_queue();
}

void MqttPlatform::flush_queue() {
    while (connected_ && !queue_.empty() && in_flight() < queue_cap_) {
        // The message is removed only after it was taken, so a failed send leaves it at the front
        // for the next flush.
        if (!send_up(queue_.front())) return;
        queue_.pop_front();
    }
}

void MqttPlatform::want(std::vector<pollfd> &fds) {
    // The first call after open() has finished marks the start of the run. The stored messages are
    // delivered here, before the socket is read again, so they precede newer ones.
    if (!started_ && !opening_) {
        started_ = true;
        std::vector<std::string> early = std::move(early_);
        early_.clear();
        for (const std::string &m : early)
            if (hooks_.on_message) hooks_.on_message(m);
    }
    if (!connected_ && !connecting_ && now_() >= next_try_) try_connect();
    if (!connected_ && !connecting_) return;
    // Keep-alive and retries of what is unacknowledged.
    if (mosquitto_loop_misc(mosq_) != MOSQ_ERR_SUCCESS) {
        lost();
        return;
    }
    if (connected_) subscribe();
    int s = mosquitto_socket(mosq_);
    if (s < 0) {
        // The library may have closed the socket and already reported it through on_disconnect();
        // the flags tell whether lost() is still due.
        if (connected_ || connecting_) lost();
        return;
    }
    // POLLOUT is asked for only when the library has bytes to send; a socket with room would
    // otherwise end every wait at once.
    fds.push_back({s, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0});
}

void MqttPlatform::ready(const pollfd *fds, size_t n) {
    if (n == 0) return;
    pump(fds[0].revents);
}

void MqttPlatform::pump(short revents) {
    if (revents & POLLNVAL) return lost();
    if (revents & POLLOUT) {
        if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) return lost();
    }
    // A hang-up or error also leads to a read, so that data still waiting is taken and the library
    // finds the failure itself.
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    // The bound keeps a busy broker from holding up the other connections; what remains makes the
    // socket ready again at the next wait.
    for (int i = 0; i < kReadsPerLook; ++i) {
        if (mosquitto_loop_read(mosq_, 1) != MOSQ_ERR_SUCCESS) return lost();
        int s = mosquitto_socket(mosq_), waiting = 0;
        if (s < 0) return lost();
        // Another read is made only if bytes are waiting in the socket.
        if (ioctl(s, FIONREAD, &waiting) != 0 || waiting <= 0) break;
    }
    // What the callbacks queued (acknowledgements, subscriptions) goes now.
    if (mosquitto_want_write(mosq_) && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) lost();
}

// Runs want(), poll and ready() by itself, outside the hub, so reconnecting and flushing the queue
// go on meanwhile. Each wait lasts 1 to 50 ms, so a due retry or the time limit is noticed soon.
// Queued messages count as unfinished too.
bool MqttPlatform::drain(std::chrono::milliseconds limit) {
    Clock::time_point end = Clock::now() + limit;
    std::vector<pollfd> fds;
    while ((in_flight() > 0 || !queue_.empty()) && Clock::now() < end) {
        fds.clear();
        want(fds);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        int wait = static_cast<int>(std::clamp<long long>(left, 1, 50));
        if (fds.empty()) {
            poll(nullptr, 0, wait);  // waiting for the next try
            continue;
        }
        if (poll(fds.data(), fds.size(), wait) > 0) ready(fds.data(), fds.size());
    }
    return in_flight() == 0 && queue_.empty();
}

void MqttPlatform::finish() {
    bool through = drain(std::chrono::seconds(2));
    fprintf(stderr,
            "platform: %llu messages up, %llu acknowledged%s, %llu down, %llu refused, %llu dropped, %llu "
            "sessions\n",
            static_cast<unsigned long long>(counts_.up), static_cast<unsigned long long>(counts_.acknowledged),
            through ? "" : " (the rest were not by the end)", static_cast<unsigned long long>(counts_.down),
            static_cast<unsigned long long>(counts_.refused), static_cast<unsigned long long>(counts_.dropped),
            static_cast<unsigned long long>(counts_.connects));
}

std::unique_ptr<MqttPlatform> MqttPlatform::attach(const PlatformAttach &a, DtuModel &dtu,
                                                   std::function<void(const std::string &)> inject,
                                                   std::string *error) {
    Hooks hooks;
    // The hooks refer to dtu, which must therefore live as long as the platform is in use; the
    // destructor drops them before it disconnects.
    hooks.imei = [&dtu] { return dtu.params().imei; };
    hooks.on_message = std::move(inject);
    hooks.on_link = [&dtu](bool up) { dtu.set_platform_link(up); };
    auto p = open(a, std::move(hooks), error);
    if (!p) return nullptr;
    // set_connected() reports changes only, so a broker that never answered has produced no call
    // yet; this gives the DTU its initial state.
    dtu.set_platform_link(p->connected());
    if (!p->connected())
        fprintf(stderr, "platform: no broker at %s:%d yet; the DTU reports no network until it answers\n",
                a.host.c_str(), a.port);
    MqttPlatform *raw = p.get();
    // The sink holds a plain pointer and does not keep the platform alive, so nothing may be sent
    // through it once the returned object is gone.
    dtu.set_platform_sink([raw](const std::string &message) { raw->publish(message); });
    return p;
}

}  // namespace sim
