// The touch screen on uart4 as the controller meets it: it polls with the
// refresh event at a set period and keeps the last value written to every
// screen variable. Commands arrive as text ended by 0xFF 0xFF 0xFF:
// "page.object.attribute=value" or a screen-global "name=value"; anything
// else ("play 1,4,0") is an instruction, kept in a short list. The operator's
// touches are event texts sent on request (press, or the control channel's
// {"op":"screen","press":"..."}).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "world.h"

namespace sim {

class ScreenModel : public LineModel {
public:
    static constexpr size_t kMaxCommand = 4096;     // longer ones are refused whole
    static constexpr size_t kMaxVariables = 4096;   // distinct names kept
    static constexpr size_t kMaxInstructions = 256; // the newest kept
    static constexpr uint32_t kDefaultPollMs = 1000;
    static constexpr size_t kMaxEvent = 512;        // the line driver's buffer

    ScreenModel() = default;
    ~ScreenModel() override;

    std::string kind() const override { return "screen"; }
    void attach(World &world, int line) override;
    void from_firmware(const uint8_t *data, size_t n) override;
    std::function<void()> prepare(const std::string &key, const cJSON *value, std::string *error) override;
    void describe(cJSON *out) const override;
    bool answer(const std::string &op, const cJSON *request, cJSON *out, std::string *error) override;

    // name -> value as written; a quoted text without its quotes.
    using Variables = std::map<std::string, std::string, std::less<>>;
    const Variables &variables() const { return vars_; }
    // The value, or nullptr when the variable was never written.
    const std::string *value(const std::string &name) const;
    const std::deque<std::string> &instructions() const { return instructions_; }
    uint64_t commands() const { return commands_; }
    // Commands that were no command: too long, no name, bytes a name cannot have.
    uint64_t rejected() const { return rejected_; }
    // Bytes of a command still waiting for its terminator.
    size_t pending() const { return partial_.size(); }
    uint32_t poll_ms() const { return full_.period_ms; }
    uint32_t clock_poll_ms() const { return clock_.period_ms; }
    uint64_t polls_sent() const { return polls_; }
    // The operator touches the screen: a button, a switch or a settings page
    // sends its event text ("putTest.switchLed=1", "saveUploadSet=30").
    void press(const std::string &event) const;

private:
    struct Poller {
        uint32_t period_ms = 0;
        uint64_t event = 0;  // 0: none pending
        const char *text = "";
    };
    // Appends text to the command being received (trimmed to what follows
    // its last line end when it is full).
    void push(const char *text, size_t n);
    // Takes the command received, its terminator seen.
    void take();
    void arm(Poller &p);
    void disarm(Poller &p);

    Poller full_{kDefaultPollMs, 0, "getFullData"};
    Poller clock_{0, 0, "getClockData"};
    std::string partial_;
    size_t last_line_end_ = std::string::npos;  // of partial_, its last '\r' or '\n'
    bool overlong_ = false;  // inside a command past kMaxCommand
    int ff_run_ = 0;         // terminator bytes seen in a row
    Variables vars_;
    std::deque<std::string> instructions_;
    uint64_t commands_ = 0, rejected_ = 0, polls_ = 0;
};

// Splits one command (without its terminator) into name and value; false when
// it is no assignment. A value in double quotes comes without them.
bool parse_screen_assignment(const std::string &command, std::string *name, std::string *value);

}  // namespace sim
