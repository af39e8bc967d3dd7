// Outside ends of a line (TCP client, serial device) and the pacing of a
// virtual run, driven in-process over real descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include "attach.h"
#include "helpers.h"
#include "pacing.h"
#include "rt_device.h"
#include "sim_board.h"

namespace {

// Drives endpoints through a hub that the test turns by hand, then a pacer that looks outside from
// within a run. Bytes written to the outer descriptor reach the injector, and so got, once
// hub.wait has run; from_firmware carries the opposite direction. The pacing tests swap the host
// clock for a counting fake, so the number of looks can be worked out from the number of clock
// reads. Board and step hook are shared by the whole process, so tests that touch them reset the
// world and clear the hook before their local pacer dies.
struct Injected {
    int line;
    std::string bytes;
};

// The injector captures this fixture, so got must outlive the endpoints; tests hold those in
// locals, which go first.
class Endpoints : public ::testing::Test {
protected:
    void SetUp() override { simhw::reset_world(); }
    void TearDown() override { simhw::reset_world(); }
    sim::Injector injector() {
        return [this](int line, const uint8_t *d, size_t n) {
            got.push_back({line, std::string(reinterpret_cast<const char *>(d), n)});
        };
    }
    // Waits (bounded) until the injected bytes hold want.
    bool wait_injected(sim::IoHub &hub, const std::string &want) {
        // Fifty waits of 200 ms each bound the whole wait to roughly ten seconds.
        timespec t{0, 200000000};
        for (int i = 0; i < 50; ++i) {
            // A byte stream may arrive in several pieces, so the chunks are joined before
            // comparing. The match is on the whole text, not a part of it: leftovers from an
            // earlier step make it fail, and a test must clear got between steps.
            std::string all;
            for (auto &g : got) all += g.bytes;
            if (all == want) return true;
            hub.wait(&t);
        }
        return false;
    }
    std::unique_ptr<sim::LineEndpoint> endpoint(int line, sim::LineKind kind, int port, const std::string &path,
                                                std::string *error) {
        sim::LineAttach a;
        a.kind = kind;
        a.port = port;
        a.path = path;
        return sim::open_endpoint(line, a, injector(), error);
    }
    std::vector<Injected> got;
};

TEST_F(Endpoints, TcpLineCarriesBytesBothWaysOneClientAtATime) {
    int port = simtest::free_port();
    std::string error;
    auto e = endpoint(2, sim::LineKind::kTcp, port, "", &error);
    ASSERT_TRUE(e) << error;
    sim::IoHub hub;
    hub.add(e.get());
    e->from_firmware(reinterpret_cast<const uint8_t *>("lost"), 4);  // nobody there yet

    int c = simtest::connect_loopback(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(sim::write_all(c, "AT+CSQ\r", 7));
    ASSERT_TRUE(wait_injected(hub, "AT+CSQ\r"));
    EXPECT_EQ(got[0].line, 2);
    // Had the bytes sent before the connection been kept, the first line read would be "lost+CSQ:
    // 20\r", and the comparison below would fail.
    e->from_firmware(reinterpret_cast<const uint8_t *>("+CSQ: 20\r\n"), 10);
    std::string buffer, line;
    ASSERT_TRUE(simtest::read_line(c, &buffer, &line, std::chrono::seconds(5)));
    // read_line strips the newline and leaves the carriage return in place.
    EXPECT_EQ(line, "+CSQ: 20\r");

    // A second client waits until the first leaves.
    int c2 = simtest::connect_loopback(port);
    ASSERT_GE(c2, 0);
    // The write succeeds before the endpoint has accepted this client: the kernel completes the
    // handshake from the listen queue and buffers the six bytes until someone reads them.
    ASSERT_TRUE(sim::write_all(c2, "second", 6));
    close(c);
    got.clear();
    ASSERT_TRUE(wait_injected(hub, "second"));
    close(c2);
}

TEST_F(Endpoints, BusyPortIsRefusedByName) {
    int port = simtest::free_port();
    std::string error;
    // The holder takes the port first, so the endpoint's own listen on the same port has to fail.
    int holder = sim::listen_loopback(port, &error);
    ASSERT_GE(holder, 0) << error;
    EXPECT_FALSE(endpoint(4, sim::LineKind::kTcp, port, "", &error));
    EXPECT_NE(error.find("uart4: cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
    close(holder);
}

TEST_F(Endpoints, SerialDeviceFollowsTheLineBaudRate) {
    // A pseudo-terminal stands in for the USB serial adapter.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side can be opened only after grantpt and unlockpt, so these come before the first
    // open of path.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string path = ptsname(master);
    // Terminal settings belong to the terminal and not to a descriptor, so tcgetattr on this
    // second descriptor shows what the endpoint set on its own.
    int watch = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(watch, 0);

    simhw::power_on();
    std::string error;
    auto e = endpoint(3, sim::LineKind::kDev, 0, path, &error);
    ASSERT_TRUE(e) << error;
    sim::IoHub hub;
    hub.add(e.get());
    termios t{};
    ASSERT_EQ(tcgetattr(watch, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    // With canonical mode on, "probe" below would be held back for want of a line end; with echo
    // on, it would also come back to the master.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

    // The firmware sets the line to 9600 baud: the port follows.
    rt_device_t uart3 = rt_device_find("uart3");
    serial_configure cfg = RT_SERIAL_CONFIG_DEFAULT;
    cfg.baud_rate = 9600;
    ASSERT_EQ(rt_device_control(uart3, RT_DEVICE_CTRL_CONFIG, &cfg), RT_EOK);
    // A zero timeout gives the hub one pass without blocking. The new rate is looked for after
    // that pass, not straight after the control call.
    timespec zero{0, 0};
    hub.wait(&zero);
    ASSERT_EQ(tcgetattr(watch, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

    ASSERT_TRUE(sim::write_all(master, "probe", 5));
    ASSERT_TRUE(wait_injected(hub, "probe"));
    EXPECT_EQ(got[0].line, 3);
    e.reset();
    close(watch);
    close(master);
}

TEST_F(Endpoints, DevicePathThatCannotBeOpenedIsNamed) {
    std::string error;
    EXPECT_FALSE(endpoint(5, sim::LineKind::kDev, 0, "/nonexistent/ttyUSB7", &error));
    EXPECT_NE(error.find("uart5: cannot open /nonexistent/ttyUSB7"), std::string::npos) << error;
}

TEST(BaudRates, StandardRatesOnly) {
    unsigned s = 0;
    EXPECT_TRUE(sim::baud_speed(9600, &s));
    EXPECT_EQ(s, static_cast<unsigned>(B9600));
    EXPECT_TRUE(sim::baud_speed(115200, &s));
    // 12345 has no termios speed constant, so it is refused and not rounded to a neighbour.
    EXPECT_FALSE(sim::baud_speed(12345, &s));
}

// Counts how often the outside is looked at; once the shell is up, it has a
// command for it.
class Probe : public sim::Pollable {
public:
    // Keeps references to the pacer and the console text; both must outlive the probe.
    Probe(sim::Pacer &pacer, const std::string &console) : pacer_(pacer), console_(console) {}
    void want(std::vector<pollfd> &) override {
        ++looks;
        // The prompt stays in the console text once printed, so without the typed flag the command
        // would be injected again at each later look.
        if (!typed && console_.find("msh >") != std::string::npos) {
            typed = true;
            const uint8_t cmd[] = {'h', 'e', 'l', 'p', '\r'};
            pacer_.inject(1, cmd, sizeof cmd);
        }
    }
    // want adds no descriptors, so there is nothing to serve here.
    void ready(const pollfd *, size_t) override {}
    int looks = 0;
    bool typed = false;

private:
    sim::Pacer &pacer_;
    const std::string &console_;
};

// A host clock that moves a quarter of a millisecond each time it is read.
std::chrono::steady_clock::time_point g_fake_wall;
int g_wall_reads = 0;
std::chrono::steady_clock::time_point fake_wall() {
    ++g_wall_reads;
    // The clock moves before the value is returned, so two successive reads differ by exactly 250
    // microseconds.
    return g_fake_wall += std::chrono::microseconds(250);
}

TEST(Pacing, VirtualRunLooksOutsideAtMostOncePerMillisecondOfHostTimeAndTakesItsBytes) {
    simhw::reset_world();
    std::string console;
    simhw::line_set_peer(1, [&](const uint8_t *d, size_t n) { console.append(reinterpret_cast<const char *>(d), n); });
    sim::IoHub hub;
    volatile sig_atomic_t stop = 0;
    // Zeroed before the pacer exists, because the formula below counts the read that marks the
    // start. g_fake_wall needs no reset: differences matter, not the absolute time.
    g_wall_reads = 0;
    sim::Pacer pacer(sim::Pace::kVirtual, 1, hub, &stop, fake_wall);
    Probe probe(pacer, console);
    hub.add(&probe);
    pacer.install();
    simhw::power_on();
    simhw::run_until(3000000);
    EXPECT_TRUE(probe.typed);
    // Four reads of the clock make a millisecond (the first one is the start).
    EXPECT_LE(probe.looks, (g_wall_reads - 1) / 4);
    // With 41 reads, (41 - 1) / 4 = 10 full milliseconds have passed, so 9 or 10 looks are
    // accepted; the slack covers a last millisecond not yet acted on.
    EXPECT_GE(probe.looks, (g_wall_reads - 1) / 4 - 1);
    EXPECT_EQ(static_cast<uint64_t>(probe.looks), pacer.polls());
    EXPECT_NE(console.find("shell commands:"), std::string::npos);
    stop = 1;
    simk::Micros at = simk::now_us();
    // The flag is already set when the run begins, so it must end as stopped, short of the five
    // virtual seconds asked for.
    EXPECT_EQ(simhw::run_until(at + 5000000), simk::RunResult::kStopped);
    EXPECT_LT(simk::now_us(), at + 5000000);
    // The hook outlives this scope while the pacer and hub are locals, so it is taken out before
    // they are destroyed.
    simk::set_step_hook(nullptr);
    simhw::reset_world();
}

// What the firmware prints is the same whenever the outside is looked at:
// the same run with a host clock that looks at every chance and one that
// never looks.
TEST(Pacing, WhenTheOutsideIsLookedAtDoesNotChangeTheRun) {
    auto run = [](sim::Pacer::WallClock wall) {
        simhw::reset_world();
        std::string console;
        simhw::line_set_peer(1, [&](const uint8_t *d, size_t n) { console.append(reinterpret_cast<const char *>(d), n); });
        sim::IoHub hub;
        volatile sig_atomic_t stop = 0;
        sim::Pacer pacer(sim::Pace::kVirtual, 1, hub, &stop, wall);
        pacer.install();
        simhw::power_on();
        simhw::run_until(5000000);
        simk::set_step_hook(nullptr);
        simhw::reset_world();
        return std::make_pair(console, pacer.polls());
    };
    auto often = run(fake_wall);
    // The same instant on each read means no host time ever passes, so a look never falls due.
    auto never = run([] { return std::chrono::steady_clock::time_point{}; });
    // These two bounds keep the final comparison meaningful: the first run really did look
    // outside, and the transcripts are not both empty or trivially short.
    EXPECT_GE(often.second, 10u);
    EXPECT_EQ(never.second, 0u);
    EXPECT_GT(often.first.size(), 1000u);
    EXPECT_EQ(often.first, never.first);
}

}  // namespace
