// The probe read against a real Modbus RTU slave: libmodbus serves the
// registers on a pseudo-terminal that the simulator attaches as uart5. Virtual
// time stands still while the slave (in wall time) answers a request, so the
// reply comes within the master's time-out however slow the host is.
#include <modbus.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "attach.h"
#include "device_status.h"
#include "io.h"
#include "sample_mb_master.h"
#include "sensing.h"
#include "sim_fixture.h"

namespace {

using sensing::text;

class RealSlave : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
        sim::LineAttach a;
        a.kind = sim::LineKind::kPty;
        std::string error;
        pty = sim::open_endpoint(
            5, a,
            [this](int line, const uint8_t *d, size_t n) {
                simhw::line_send(line, d, n);
                injected += n;
            },
            &error);
        ASSERT_TRUE(pty) << error;
        hub.add(pty.get());
        simhw::line_set_peer(5, [e = pty.get()](const uint8_t *d, size_t n) { e->from_firmware(d, n); });
    }
    void TearDown() override {
        stop = true;
        if (slave.joinable()) slave.join();
        simhw::line_set_peer(5, nullptr);
        if (pty) hub.remove(pty.get());
        pty.reset();
        SimFixture::TearDown();
    }
    // libmodbus as slave 1 with `registers` holding registers; the test's
    // values are copied in before each reply.
    void serve(int registers) {
        std::string path = pty->where();
        std::atomic<bool> ready{false};
        slave = std::thread([this, path, registers, &ready] {
            modbus_t *ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
            modbus_mapping_t *map = modbus_mapping_new(0, 0, registers, 0);
            bool ok = ctx && map && modbus_set_slave(ctx, 1) == 0 && modbus_connect(ctx) == 0;
            if (ok) modbus_set_indication_timeout(ctx, 0, 100000);
            slave_ok = ok;
            ready = true;
            uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
            while (ok && !stop) {
                int rc = modbus_receive(ctx, query);
                if (rc <= 0) continue;
                map->tab_registers[0] = static_cast<uint16_t>(reg0.load());
                if (registers > 1) map->tab_registers[1] = static_cast<uint16_t>(reg1.load());
                modbus_reply(ctx, query, rc, map);
                ++served;
            }
            if (map) modbus_mapping_free(map);
            if (ctx) {
                modbus_close(ctx);
                modbus_free(ctx);
            }
        });
        while (!ready) std::this_thread::yield();
        ASSERT_TRUE(slave_ok);
    }
    size_t requests() const {
        size_t n = 0;
        for (const auto &c : chunks(5))
            if (c.from_firmware) ++n;
        return n;
    }
    // Lets the outside connection move bytes for at most ms of wall time.
    void look(int ms) {
        timespec t{0, static_cast<long>(ms) * 1000000};
        hub.wait(&t);
    }
    // Runs virtual time; after each request the slave's reply is awaited in
    // wall time (the reply ends when nothing more comes for 30 ms).
    void run_with_slave(double seconds) {
        simk::Micros end = simk::now_us() + static_cast<simk::Micros>(seconds * 1e6);
        while (simk::now_us() < end) {
            simhw::run_until(std::min(end, simk::now_us() + 1000));
            look(0);
            if (requests() <= answered) continue;
            answered = requests();
            size_t before = injected;
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (injected == before && std::chrono::steady_clock::now() < limit) look(20);
            for (size_t last = 0; last != injected;) {
                last = injected;
                look(30);
            }
        }
    }
    int last_result() const {
        std::vector<int> r = sensing::printed_results(console_lines());
        return r.empty() ? -1 : r.back();
    }
    void start() {
        int r = 1;
        ASSERT_TRUE(call([&] { r = mb_master_samlpe(); }));
        ASSERT_EQ(r, 0);
    }

    sim::IoHub hub;
    std::unique_ptr<sim::LineEndpoint> pty;
    std::thread slave;
    std::atomic<bool> stop{false}, slave_ok{false};
    std::atomic<int16_t> reg0{2534}, reg1{5000};
    std::atomic<size_t> injected{0}, served{0};
    size_t answered = 0;
};

TEST_F(RealSlave, ServesTheTwoRegisters) {
    serve(2);
    start();
    run_with_slave(1);
    ASSERT_EQ(served, 1u) << "libmodbus took no request";
    EXPECT_EQ(last_result(), 0);
    EXPECT_EQ(text(device_status.tempture), "25.34");
    EXPECT_EQ(text(device_status.humidity), "50.00");
    EXPECT_EQ(device_status.sensor_485_sta, 100);
    reg0 = static_cast<int16_t>(0xFE07);
    reg1 = 4321;
    run_with_slave(6);
    EXPECT_EQ(served, 2u);
    EXPECT_EQ(last_result(), 0);
    EXPECT_EQ(text(device_status.tempture), "-5.05");
    EXPECT_EQ(text(device_status.humidity), "43.21");
}

TEST_F(RealSlave, AnExceptionFromTheSlaveIsAFailure) {
    serve(1);  // register 1 does not exist: illegal data address
    strcpy(device_status.tempture, "-15");
    start();
    run_with_slave(1);
    ASSERT_EQ(served, 1u);
    EXPECT_EQ(last_result(), 6);
    EXPECT_EQ(text(device_status.tempture), "-15");
    EXPECT_EQ(device_status.sensor_485_sta, 0);
}

}  // namespace
