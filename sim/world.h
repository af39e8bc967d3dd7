// The simulated world around the board: the true date and time, and one peer
// model per serial line (the DTU on uart2, the screen on uart4, the probe on
// uart5). Models live across processor resets. A world starts with the
// stand-ins; the program puts the peers that behave like the real ones
// (peer_model) on the lines.
#pragma once

#include <cJSON.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plant.h"
#include "sht30_model.h"
#include "sim_board.h"

namespace sim {

class World;

class LineModel {
public:
    virtual ~LineModel() = default;
    // "dtu", "screen", "probe": what stands at the other end of the line.
    virtual std::string kind() const = 0;
    // The model is on the line from now on (once, before power-on).
    virtual void attach(World &world, int line) {
        world_ = &world;
        line_ = line;
    }
    // The firmware sent these bytes; the last one is out now.
    virtual void from_firmware(const uint8_t *data, size_t n) = 0;
    // Checks one parameter change of the control channel's "world" request.
    // Returns the change to make, or an empty function with *error set (the
    // caller applies the changes only when every one of them checks).
    virtual std::function<void()> prepare(const std::string &key, const cJSON *value, std::string *error);
    // Adds the current parameters to out.
    virtual void describe(cJSON *out) const;
    // A control-channel request addressed to the model ("dtu", "screen"):
    // false when op is not its own; otherwise the answer's members go to out,
    // or *error is set. Runs with the host JSON allocator.
    virtual bool answer(const std::string &op, const cJSON *request, cJSON *out, std::string *error);

protected:
    // Bytes to the firmware, as the peer sends them.
    void send(const uint8_t *data, size_t n) const;
    World *world_ = nullptr;
    int line_ = 0;
};

// Until the peers get their behaviour: a model that takes what the firmware
// sends and says nothing ("idle"), or sends it back ("echo") after a delay.
class StandInModel : public LineModel {
public:
    enum class Mode { kIdle, kEcho };
    StandInModel(std::string kind, Mode mode) : kind_(std::move(kind)), mode_(mode) {}
    std::string kind() const override { return kind_; }
    void from_firmware(const uint8_t *data, size_t n) override;
    std::function<void()> prepare(const std::string &key, const cJSON *value, std::string *error) override;
    void describe(cJSON *out) const override;

    Mode mode() const { return mode_; }
    uint64_t bytes_seen() const { return seen_; }

private:
    std::string kind_;
    Mode mode_;
    uint32_t echo_delay_ms_ = 0;
    uint64_t seen_ = 0;
};

// The model that stands on a line by default (null for uart3, which has none).
std::unique_ptr<LineModel> builtin_model(int line);
// The peer that behaves like the real one: the DTU on uart2, the screen on
// uart4 and the probe on uart5. The program puts these on the lines.
std::unique_ptr<LineModel> peer_model(int line);

class World {
public:
    explicit World(int64_t clock_at_power_on);

    // Replaces the line's model (before attach_model).
    void set_model(int line, std::unique_ptr<LineModel> model);
    LineModel *model(int line) const;
    // Puts the line's model at the other end of the line (nothing, when it
    // has none).
    void attach_model(int line);
    bool model_attached(int line) const { return attached_[line - 1]; }

    // The machine around the board; it watches the board once attached
    // (after simhw::reset_world, before power-on).
    Plant &plant() { return *plant_; }
    void attach_plant() { plant_->attach(); }

    // The SHT30 on the I2C bus; it watches the bus once attached (after
    // simhw::reset_world, before power-on).
    Sht30Model &sht30() { return *sht30_; }
    void attach_sht30() { sht30_->attach(); }

    // The true date and time (seconds since 1970, UTC) at virtual time now.
    int64_t true_time(simk::Micros now) const;
    void set_true_time(int64_t epoch_s, simk::Micros now);

    // Applies {"clock": "...", "uart2": {"mode": "echo"}, ...}: every key is
    // checked first, nothing changes unless all are good. With apply false
    // only the checks run (a scenario's steps are checked before its run).
    bool set(const cJSON *changes, std::string *error, bool apply = true);
    // The parameters as set() takes them.
    void describe(cJSON *out) const;
    // Answers a control-channel request that one of the attached models owns
    // ({"op":"dtu"}, {"op":"screen"}): the whole answer line, or nothing
    // when no model takes the request.
    std::optional<std::string> answer(const std::string &request) const;

private:
    int64_t base_us_;  // true time at virtual time 0, in µs
    std::unique_ptr<LineModel> models_[simhw::kLines];
    bool attached_[simhw::kLines] = {};
    std::unique_ptr<Plant> plant_;
    std::unique_ptr<Sht30Model> sht30_;
};

// The firmware's state record, field by field, for the control channel's
// "state" request: code that knows a part of it registers a source that adds
// its fields. Sources run with the host JSON allocator and must not run the
// firmware.
using StateSource = std::function<void(cJSON *state)>;
int register_state_source(StateSource source);
void unregister_state_source(int id);
void fill_state(cJSON *state);

}  // namespace sim
