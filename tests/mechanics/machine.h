// The firmware's routines on the simulated board with the plant around it:
// a quiet board (components and shell, no application threads) whose DTU
// line is open, so that the event messages of the routines go out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board_pins.h"
#include "dtu_model.h"
#include "plant.h"
#include "sim_board.h"
#include "sim_fixture.h"
#include "world.h"

namespace mech {

using namespace board_pins::port;

struct Warn {
    std::string status, type;
    simk::Micros t;  // when its last byte was out
    bool operator==(const Warn &o) const { return status == o.status && type == o.type; }
};

class Machine : public test::SimFixture {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fixture that wants the whole firmware (every thread, the start-up
    // with its network wait) and the DTU model on uart2 says so here; the
    // first boot then runs on a fresh store (see second_boot()).
    virtual bool whole_firmware() const { return false; }
    // The DTU model on uart2 also for a quiet board (the camera's reports).
    virtual bool with_dtu() const { return whole_firmware(); }
    // Resets the board and runs until the start-up has sent its first report
    // (the whole-firmware fixtures); false when it did not within limit_s.
    bool second_boot(double limit_s = 300);
    // The platform sets the trap up as the window-powered variant ("vt" 7,
    // stored with its flow type), then the board restarts with it.
    bool window_powered_boot(double limit_s = 300);
    bool booted(double limit_s = 300);
    sim::DtuModel *dtu = nullptr;  // the whole-firmware fixtures' DTU

    sim::Plant &plant() { return world->plant(); }
    // Applies {"plant": {...}} style changes; fails the test on an error.
    void set(const std::string &changes);
    // Only these mechanisms are fitted (they share switch inputs).
    void fit(std::initializer_list<const char *> names);

    // Runs fn in a thread of priority 15 and gives the virtual seconds it
    // blocked that thread (negative when it did not return within limit_s).
    double blocked_s(const std::function<void()> &fn, double limit_s = 600);
    simk::Micros started = 0;  // when the last blocked_s call began

    // The event messages on the DTU line, and its plain texts (JSON excluded).
    std::vector<Warn> warnings() const;
    std::vector<std::string> dtu_texts() const;
    // Screen commands (terminators removed).
    std::vector<std::string> screen() const;
    // Output changes of a pin from t on: (t, level).
    std::vector<std::pair<simk::Micros, int>> edges(int pin, simk::Micros from = 0) const;
    // Low pulses of a pin from t on: (start, width) in µs.
    std::vector<std::pair<simk::Micros, simk::Micros>> low_pulses(int pin, simk::Micros from = 0) const;
    static int level(int pin);

    // A stand-in for the power check: keeps device_status.power at the
    // plant's load current, every 100 ms.
    void feed_current();
    // Keeps device_status.heattem at the heater thermistor's reading, as the
    // firmware converts it, every 500 ms.
    void feed_heater_temperature();

    std::unique_ptr<sim::World> world;

private:
    // Output changes of every pin but the status LED (toggled by the idle
    // thread all the time) and the I2C bus to the SHT30, from power-on.
    std::vector<simhw::PinChange> pins_;
    simhw::ObserverId pin_tap_ = 0;
};

}  // namespace mech
