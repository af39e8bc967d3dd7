// The platform on a real broker: the simulator's reports arrive on the up
// topic and a platform command on the down topic reaches the firmware; the
// link follows the broker; a restart of the broker loses no message, and
// the queue kept while it is away is bounded.
#include "mqtt_platform.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "broker.h"
#include "dtu_model.h"
#include "helpers.h"
#include "io.h"
#include "options.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Message {
    std::string topic, payload;
};

// The platform's side: a client of the broker with a session of its own,
// kept across a restart of the broker, that takes every message under a
// filter and sends commands.
class PlatformClient {
public:
    PlatformClient(int port, const std::string &filter) : port_(port), filter_(filter) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new("test-platform", false, this);
        mosquitto_connect_callback_set(mosq_, [](struct mosquitto *m, void *self, int rc) {
            auto *c = static_cast<PlatformClient *>(self);
            if (rc == 0) mosquitto_subscribe(m, nullptr, c->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](struct mosquitto *, void *self, int, int, const int *) {
            static_cast<PlatformClient *>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(mosq_, [](struct mosquitto *, void *self, const struct mosquitto_message *m) {
            static_cast<PlatformClient *>(self)->got.push_back(
                {m->topic, std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen))});
        });
        mosquitto_connect(mosq_, "127.0.0.1", port_, 30);
    }
    ~PlatformClient() {
        mosquitto_disconnect(mosq_);
        mosquitto_destroy(mosq_);
    }
    // One look at the connection; a lost one is tried again.
    void pump(int ms) {
        if (mosquitto_loop(mosq_, ms, 1) != MOSQ_ERR_SUCCESS) {
            mosquitto_reconnect(mosq_);
            poll(nullptr, 0, ms);
        }
    }
    bool subscribed() const { return subscribed_; }
    void send(const std::string &topic, const std::string &text) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, false);
    }
    size_t count(const std::string &needle) const {
        size_t n = 0;
        for (const Message &m : got) n += m.payload.find(needle) != std::string::npos;
        return n;
    }
    std::vector<Message> got;

private:
    struct mosquitto *mosq_;
    int port_;
    std::string filter_;
    bool subscribed_ = false;
};

// Runs step until done() or the host-time limit (the broker and the
// simulator are real processes).
bool until(const std::function<bool()> &done, const std::function<void()> &step, Clock::duration limit = 20s) {
    Clock::time_point end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        step();
    }
    return true;
}

class MqttTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (mqtttest::broker_binary().empty()) GTEST_SKIP() << "mosquitto (the broker) is not installed";
        port = simtest::free_port();
        broker = std::make_unique<mqtttest::Broker>(dir / "broker", port);
    }
    void TearDown() override { broker.reset(); }
    void start_broker() {
        std::string error;
        ASSERT_TRUE(broker->start(&error)) << error;
    }
    sim::PlatformAttach attach(const std::string &prefix = "farm") const {
        return {sim::PlatformKind::kMqtt, port, "127.0.0.1", prefix};
    }
    simtest::TempDir dir;
    int port = 0;
    std::unique_ptr<mqtttest::Broker> broker;
};

// The simulator against the broker: a status report of the instrument comes
// up, and a work-settings change sent down is taken and reported back.
TEST_F(MqttTest, FirmwareReportsUpAndTakesParamconfFromDown) {
    start_broker();
    PlatformClient platform(port, "farm/+/up");
    ASSERT_TRUE(until([&] { return platform.subscribed(); }, [&] { platform.pump(10); }));
    std::string where = "mqtt://127.0.0.1:" + std::to_string(port) + "/farm";
    simtest::Child sim({"--pace", "virtual", "--for", "30d", "--flash", dir / "flash.img", "--line", "uart1=none",
                        "--platform", where},
                       simtest::Child::Stdin::kDevNull);
    const std::string up = "farm/867530900000017/up", down = "farm/867530900000017/down";
    auto reports_with = [&](const std::string &needle) {
        size_t n = 0;
        for (const Message &m : platform.got)
            n += m.topic == up && m.payload.find("\"cmd\":\"data\"") != std::string::npos &&
                 m.payload.find(needle) != std::string::npos;
        return n;
    };
    bool reported = until([&] { return reports_with("\"imei\":\"867530900000017\"") > 0; }, [&] { platform.pump(10); });
    EXPECT_TRUE(reported) << "no status report on " << up;
    EXPECT_GT(reports_with("\"dat_f\":\"20\""), 0u) << "the default upload interval first";
    EXPECT_EQ(reports_with("\"dat_f\":\"30\""), 0u);
    platform.send(down, R"({"cmd":"paramconf","ext":{"datt":30,"collt":5}})");
    bool taken = until([&] { return reports_with("\"dat_f\":\"30\"") > 0; }, [&] { platform.pump(10); });
    EXPECT_TRUE(taken) << "the new settings never came back in a report";
    EXPECT_GT(reports_with("\"collt\":\"5\""), 0u);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.finish(std::chrono::seconds(20)), 0) << sim.err();
    for (const Message &m : platform.got) EXPECT_EQ(m.topic, up) << "the instrument's IMEI names its topic";
}

// The platform in this process, driven as the simulator drives it.
class PlatformDriven : public MqttTest {
protected:
    void open(size_t queue_cap = sim::MqttPlatform::kQueueCap) {
        sim::MqttPlatform::Hooks hooks;
        hooks.imei = [this] { return imei; };
        hooks.on_message = [this](const std::string &m) { down.push_back(m); };
        hooks.on_link = [this](bool up) { links.push_back(up); };
        std::string error;
        platform = sim::MqttPlatform::open(attach(), hooks, &error, 3s, queue_cap);
        ASSERT_TRUE(platform) << error;
        hub.add(platform.get());
    }
    void look(PlatformClient *client) {
        timespec ts{0, 5000000};
        hub.wait(&ts);
        if (client) client->pump(5);
    }
    std::string imei = "860000000000001";
    std::vector<std::string> down;
    std::vector<bool> links;
    sim::IoHub hub;
    std::unique_ptr<sim::MqttPlatform> platform;
};

// A restart of the broker: the link goes down and comes back by itself, and
// every message, whether acknowledged before, in flight at the stop or sent
// while the broker was away, reaches the platform.
TEST_F(PlatformDriven, BrokerRestartLosesNoMessage) {
    start_broker();
    PlatformClient client(port, "farm/+/up");
    ASSERT_TRUE(until([&] { return client.subscribed(); }, [&] { client.pump(10); }));
    open();
    ASSERT_TRUE(platform->connected());
    auto text = [](int i) { return "{\"n\":" + std::to_string(i) + "}"; };
    for (int i = 0; i < 100; ++i) platform->publish(text(i));
    ASSERT_TRUE(until([&] { return platform->counts().acknowledged == 100; }, [&] { look(&client); }));
    for (int i = 100; i < 150; ++i) platform->publish(text(i));  // some still in flight at the stop
    broker->stop();
    ASSERT_TRUE(until([&] { return !platform->connected(); }, [&] { look(nullptr); }));
    for (int i = 150; i < 200; ++i) platform->publish(text(i));
    EXPECT_GE(platform->queued(), 50u);
    start_broker();
    // At least once: a message in flight at the stop may come twice.
    auto distinct = [&] {
        std::set<std::string> seen;
        for (const Message &m : client.got) seen.insert(m.payload);
        return seen.size();
    };
    ASSERT_TRUE(until(
        [&] {
            return platform->connected() && platform->queued() == 0 && platform->in_flight() == 0 && distinct() >= 200;
        },
        [&] { look(&client); }, 30s))
        << "acknowledged " << platform->counts().acknowledged << ", queued " << platform->queued() << ", received "
        << client.got.size();
    std::set<std::string> seen;
    for (const Message &m : client.got) {
        EXPECT_EQ(m.topic, "farm/860000000000001/up");
        seen.insert(m.payload);
    }
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.count(text(i))) << text(i) << " was lost";
    EXPECT_EQ(platform->counts().dropped, 0u);
    EXPECT_EQ(platform->counts().connects, 2u);
    EXPECT_EQ(links, (std::vector<bool>{true, false, true}));
}

// No broker at first: the link is down, what is sent waits in the bounded
// queue (the oldest dropped and counted), and once the broker is there the
// client finds it on its own and the newest messages go up.
TEST_F(PlatformDriven, QueueWhileAwayIsBoundedAndSentOnConnect) {
    open(5);
    EXPECT_FALSE(platform->connected());
    for (int i = 0; i < 8; ++i) platform->publish("{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(platform->queued(), 5u);
    EXPECT_EQ(platform->counts().dropped, 3u);
    for (int i = 0; i < 20; ++i) look(nullptr);  // tries that find nobody
    EXPECT_TRUE(links.empty());
    start_broker();
    PlatformClient client(port, "farm/+/up");
    ASSERT_TRUE(until([&] { return client.subscribed(); }, [&] { client.pump(10); }));
    ASSERT_TRUE(until([&] { return client.got.size() >= 5; }, [&] { look(&client); }));
    std::vector<std::string> got;
    for (const Message &m : client.got) got.push_back(m.payload);
    EXPECT_EQ(got, (std::vector<std::string>{"{\"n\":3}", "{\"n\":4}", "{\"n\":5}", "{\"n\":6}", "{\"n\":7}"}));
    EXPECT_EQ(links, (std::vector<bool>{true}));
}

// A broker that takes the connection and acknowledges nothing: no more than
// the queue's size is in flight, as many wait, the rest are dropped and
// counted; when it answers again the ones kept go up.
TEST_F(PlatformDriven, ABrokerThatAcknowledgesNothingHoldsABoundedBacklog) {
    start_broker();
    PlatformClient client(port, "farm/+/up");
    ASSERT_TRUE(until([&] { return client.subscribed(); }, [&] { client.pump(10); }));
    open(5);
    ASSERT_TRUE(platform->connected());
    broker->freeze();
    for (int i = 0; i < 14; ++i) platform->publish("{\"n\":" + std::to_string(i) + "}");
    for (int i = 0; i < 5; ++i) look(nullptr);
    EXPECT_EQ(platform->in_flight(), 5u);
    EXPECT_EQ(platform->queued(), 5u);
    EXPECT_EQ(platform->counts().dropped, 4u);
    broker->resume();
    ASSERT_TRUE(until([&] { return platform->in_flight() == 0 && platform->queued() == 0 && client.got.size() >= 10; },
                      [&] { look(&client); }));
    std::vector<std::string> got;
    for (const Message &m : client.got) got.push_back(m.payload);
    std::vector<std::string> want;
    for (int i : {0, 1, 2, 3, 4, 9, 10, 11, 12, 13}) want.push_back("{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(got, want);
}

// Down messages: one per message, line ends taken off, empty or overlong
// ones refused; those that come before the run starts wait for it. A change
// of the IMEI moves the subscription.
TEST_F(PlatformDriven, DownMessagesAndTheImeiTopic) {
    start_broker();
    PlatformClient client(port, "farm/+/up");
    ASSERT_TRUE(until([&] { return client.subscribed(); }, [&] { client.pump(10); }));
    open();
    ASSERT_TRUE(platform->connected());
    ASSERT_TRUE(until([&] { return platform->counts().subscriptions == 1; }, [&] { look(&client); }));
    client.send("farm/860000000000001/down", "{\"cmd\":\"read\"}\r\n");
    client.send("farm/860000000000001/down", "");
    client.send("farm/860000000000001/down", std::string(sim::MqttPlatform::kMaxDown + 1, 'x'));
    client.send("farm/860000000000002/down", "{\"cmd\":\"not mine\"}");
    client.send("farm/860000000000001/down", "{\"cmd\":\"paramconf\"}");
    ASSERT_TRUE(until([&] { return down.size() >= 2; }, [&] { look(&client); }));
    EXPECT_EQ(down, (std::vector<std::string>{"{\"cmd\":\"read\"}", "{\"cmd\":\"paramconf\"}"}));
    EXPECT_EQ(platform->counts().refused, 2u);
    imei = "860000000000002";
    ASSERT_TRUE(until([&] { return platform->counts().subscriptions == 2; }, [&] { look(&client); }));
    // The old topic is left before the new one is taken, on the one connection.
    client.send("farm/860000000000002/down", "{\"cmd\":\"now mine\"}");
    ASSERT_TRUE(until([&] { return down.size() >= 3; }, [&] { look(&client); }));
    client.send("farm/860000000000001/down", "{\"cmd\":\"not any more\"}");
    client.send("farm/860000000000002/down", "{\"cmd\":\"mine again\"}");
    ASSERT_TRUE(until([&] { return down.size() >= 4; }, [&] { look(&client); }));
    EXPECT_EQ(down[2], "{\"cmd\":\"now mine\"}");
    EXPECT_EQ(down[3], "{\"cmd\":\"mine again\"}");
    platform->publish("{\"n\":1}");
    ASSERT_TRUE(until([&] { return !client.got.empty(); }, [&] { look(&client); }));
    EXPECT_EQ(client.got[0].topic, "farm/860000000000002/up");
}

// The DTU reports its network down while the broker is away.
TEST_F(MqttTest, DtuNetworkFollowsTheBroker) {
    sim::DtuModel dtu;
    dtu.params().net_delay_ms = 0;
    std::vector<std::string> injected;
    std::string error;
    auto p = sim::MqttPlatform::attach(
        attach(), dtu, [&](const std::string &m) { injected.push_back(m); }, &error);
    ASSERT_TRUE(p) << error;
    EXPECT_FALSE(dtu.network_up());
    EXPECT_NE(dtu.synchronization().find("\"net\":\"1\""), std::string::npos);
    start_broker();
    sim::IoHub hub;
    hub.add(p.get());
    timespec ts{0, 5000000};
    ASSERT_TRUE(until([&] { return p->connected(); }, [&] { hub.wait(&ts); }));
    EXPECT_TRUE(dtu.network_up());
    EXPECT_NE(dtu.synchronization().find("\"net\":\"0\""), std::string::npos);
    broker->stop();
    ASSERT_TRUE(until([&] { return !p->connected(); }, [&] { hub.wait(&ts); }));
    EXPECT_FALSE(dtu.network_up());
    dtu.set_platform_sink(nullptr);
}

// tools/fleet: N simulators with IMEIs from the seed (check digit and all),
// each on its own topic; the same seed gives the same fleet.
TEST_F(MqttTest, FleetRunsTrapsWithDistinctImeisFromTheSeed) {
    start_broker();
    PlatformClient platform(port, "fleet/+/up");
    ASSERT_TRUE(until([&] { return platform.subscribed(); }, [&] { platform.pump(10); }));
    auto fleet = [&](const std::string &folder, int seed, const char *run_for) {
        std::string cmd = std::string(SPORE_FLEET_SCRIPT) + " 3 --broker mqtt://127.0.0.1:" + std::to_string(port) +
                          "/fleet --seed " + std::to_string(seed) + " --pace virtual --for " + run_for + " --dir '" +
                          (dir / folder) + "' --sim " + SPORE_SIM_BINARY + " 2>/dev/null";
        int rc = std::system(cmd.c_str());
        std::vector<std::string> imeis;
        std::istringstream in(simtest::read_file(dir / folder + "/imeis.txt"));
        for (std::string k, imei; in >> k >> imei;) imeis.push_back(imei);
        return std::make_pair(rc, imeis);
    };
    auto [rc, imeis] = fleet("a", 5, "20m");
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(imeis.size(), 3u);
    EXPECT_EQ(std::set<std::string>(imeis.begin(), imeis.end()).size(), 3u);
    for (const std::string &imei : imeis) {
        ASSERT_EQ(imei.size(), 15u) << imei;
        EXPECT_EQ(imei.substr(0, 2), "86");
        int sum = 0;  // Luhn: every second digit from the right doubled
        for (size_t i = 0; i < imei.size(); ++i) {
            int d = imei[imei.size() - 1 - i] - '0';
            if (i % 2) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
            sum += d;
        }
        EXPECT_EQ(sum % 10, 0) << imei << " has a wrong check digit";
        std::string topic = "fleet/" + imei + "/up";
        bool reported = until(
            [&] {
                for (const Message &m : platform.got)
                    if (m.topic == topic && m.payload.find("\"imei\":\"" + imei + "\"") != std::string::npos)
                        return true;
                return false;
            },
            [&] { platform.pump(10); });
        EXPECT_TRUE(reported) << "no report of " << imei << " on " << topic;
    }
    EXPECT_EQ(fleet("b", 5, "1s").second, imeis);
    auto other = fleet("c", 6, "1s").second;
    ASSERT_EQ(other.size(), 3u);
    for (const std::string &imei : other) EXPECT_EQ(std::count(imeis.begin(), imeis.end(), imei), 0) << imei;
}

// --platform mqtt://HOST:PORT[/PREFIX].
TEST(MqttOptions, PlatformAddress) {
    struct Case {
        const char *arg;
        bool ok;
        const char *host;
        int port;
        const char *prefix;
    } cases[] = {
        {"mqtt://127.0.0.1:1883", true, "127.0.0.1", 1883, ""},
        {"mqtt://localhost:1883/farm", true, "localhost", 1883, "farm"},
        {"mqtt://broker.example:8883/farm/traps/", true, "broker.example", 8883, "farm/traps"},
        {"mqtt://127.0.0.1", false, "", 0, ""},
        {"mqtt://:1883", false, "", 0, ""},
        {"mqtt://127.0.0.1:0", false, "", 0, ""},
        {"mqtt://127.0.0.1:70000", false, "", 0, ""},
        {"mqtt://127.0.0.1:1883/farm/#", false, "", 0, ""},
        {"mqtt://127.0.0.1:1883/a//b", false, "", 0, ""},
        {"mqtt://127.0.0.1:1883//a", false, "", 0, ""},
        {"mqtt://bad host:1883", false, "", 0, ""},
    };
    for (const Case &c : cases) {
        sim::ParseResult r = sim::parse_options({"--platform", c.arg});
        EXPECT_EQ(r.ok, c.ok) << c.arg << ": " << r.error;
        if (!r.ok || !c.ok) continue;
        EXPECT_EQ(r.options.platform.kind, sim::PlatformKind::kMqtt) << c.arg;
        EXPECT_EQ(r.options.platform.host, c.host) << c.arg;
        EXPECT_EQ(r.options.platform.port, c.port) << c.arg;
        EXPECT_EQ(r.options.platform.prefix, c.prefix) << c.arg;
    }
}

TEST(MqttRetry, DelayDoublesToItsCap) {
    using sim::MqttPlatform;
    EXPECT_EQ(MqttPlatform::retry_delay(1), std::chrono::milliseconds(250));
    EXPECT_EQ(MqttPlatform::retry_delay(2), std::chrono::milliseconds(500));
    EXPECT_EQ(MqttPlatform::retry_delay(5), std::chrono::seconds(4));
    EXPECT_EQ(MqttPlatform::retry_delay(100), std::chrono::seconds(30));
}

}  // namespace
