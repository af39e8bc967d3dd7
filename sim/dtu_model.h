// The DTU on uart2 as the controller meets it: a cellular terminal that
// answers the information request with its synchronisation message, hosts
// the camera (a photo request is answered with the sharpness value), and
// relays every JSON message to the cloud platform. What the controller sent
// is kept, message by message, for tests and the control channel.
//
// Framing: a JSON message runs from '{' to its matching '}' (braces inside
// strings do not count); other bytes are plain text, one text per write (the
// controller writes each text alone). A text that holds "volume" or "reset"
// is followed by a 4-byte trailer, which is stripped and kept with it.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "io.h"
#include "options.h"
#include "world.h"

namespace sim {

struct DtuRecord {
    uint64_t seq;          // from 0, in the order received
    simk::Micros t;        // when its last byte was in
    bool json;             // a JSON message (else plain text)
    bool cut;              // JSON whose write ended before its closing brace
    std::string text;      // the bytes, trailer excluded
    std::string trailer;   // the trailer's bytes (0 to 4; fewer when cut short)
};

// The DTU's own identity and state, as its synchronisation message reports it.
struct DtuParams {
    uint32_t reply_delay_ms = 200;   // information request -> synchronisation
    uint32_t net_delay_ms = 10000;   // network up this long after power-up
    uint32_t photo_delay_ms = 1500;  // photo request -> focus value
    // While the camera focuses (from the event message "start"/"autofocus"
    // until a "takephoto_done" report with a number for its status, or the
    // "focus_stream" key) it reports the sharpness every period; each value
    // is measured latency before it arrives. At most stream_max_ms at a time.
    uint32_t focus_period_ms = 100, focus_latency_ms = 150, stream_max_ms = 3600000;
    // Sharpness the camera reports: NaN (the default, "plant" on the control
    // channel) takes the plant's focus curve at the stage's true Y when the
    // photo is taken; a number is reported as it is.
    double focus = NAN;
    bool online = true;              // false: the network never comes up
    bool answers = true;             // false: a silent DTU (it still listens)
    std::string imei = "867530900000017";
    std::string iccid = "89860000000000000017";
    std::string csq = "24";
    std::string gps = "1";
    std::string lat = "34.7466";
    std::string lng = "113.6254";
    std::string volume = "7";
    std::string sim = "0";
    std::string dver = "1.0.0";
    std::string proj = "SPORE_TRAP";
    std::string mqttcfg1 = "";      // empty: the controller keeps its default platform
};

class DtuModel : public LineModel {
public:
    static constexpr size_t kMaxRecords = 4096;     // the oldest dropped beyond
    static constexpr size_t kMaxMessage = 64 * 1024;  // a longer JSON is cut here

    DtuModel() = default;
    ~DtuModel() override;

    std::string kind() const override { return "dtu"; }
    void attach(World &world, int line) override;
    void from_firmware(const uint8_t *data, size_t n) override;
    std::function<void()> prepare(const std::string &key, const cJSON *value, std::string *error) override;
    void describe(cJSON *out) const override;
    bool answer(const std::string &op, const cJSON *request, cJSON *out, std::string *error) override;

    const std::deque<DtuRecord> &records() const { return records_; }
    uint64_t dropped() const { return dropped_; }
    const DtuParams &params() const { return p_; }
    DtuParams &params() { return p_; }
    // The network is up (online, the platform's link up, and virtual time
    // past power-up + net_delay_ms).
    bool network_up() const;
    bool streaming() const { return streaming_; }
    // The synchronisation message as the DTU would send it now.
    std::string synchronization() const;

    // The cloud side: every JSON message the controller sends goes to sink
    // (one message, no line end); from_platform puts a platform message on
    // the line to the controller.
    void set_platform_sink(std::function<void(const std::string &)> sink) { sink_ = std::move(sink); }
    void from_platform(const std::string &message);
    // The platform's connection (a broker): while it is down the DTU reports
    // its network down too, whatever the cellular side does.
    void set_platform_link(bool up) { platform_link_ = up; }
    bool platform_link() const { return platform_link_; }

private:
    enum class State { kIdle, kText, kJson, kTrailer };
    void finish_text();
    void finish_json(bool cut);
    void record(bool json, bool cut);
    void act(const DtuRecord &r);
    void later(uint32_t ms, std::function<void()> fn);
    // Takes a photo now and answers with its sharpness photo_delay_ms later.
    void take_photo();
    double camera_focus() const;
    void send_focus(double focus);
    // The live sharpness reports of the focusing camera.
    void start_stream();
    void stream_tick();
    bool streaming_ = false;
    simk::Micros stream_end_ = 0;
    uint64_t stream_event_ = 0;

    DtuParams p_;
    simk::Micros power_up_ = 0;
    State state_ = State::kIdle;
    std::string partial_;
    int depth_ = 0;
    bool in_string_ = false, escaped_ = false;
    size_t trailer_left_ = 0;
    simk::Micros trailer_due_ = 0;  // when the text that asks for it was out
    std::deque<DtuRecord> records_;
    uint64_t next_seq_ = 0, dropped_ = 0;
    std::set<uint64_t> events_;
    std::function<void(const std::string &)> sink_;
    bool platform_link_ = true;
};

// The cloud platform attached outside (--platform): one JSON message per line
// each way; lines from it longer than kMaxLine are refused.
class PlatformLink : public Pollable {
public:
    static constexpr size_t kMaxLine = 4096;
    using LineFn = std::function<void(const std::string &line)>;

    static std::unique_ptr<PlatformLink> open(const PlatformAttach &attach, LineFn on_line, std::string *error);
    ~PlatformLink() override;

    // One message to the client (a line end is added).
    void to_client(const std::string &message);
    uint64_t refused() const { return refused_; }

    void want(std::vector<pollfd> &fds) override;
    void ready(const pollfd *fds, size_t n) override;
    // Splits incoming bytes into lines (public for tests).
    void take(const char *data, size_t n);

    PlatformLink(int listener, int in_fd, int out_fd, LineFn on_line)
        : listener_(listener), in_(in_fd), out_fd_(out_fd), on_line_(std::move(on_line)) {}

private:
    void drop();
    bool flush();
    int listener_;      // TCP: the listener; -1 on stdio
    int in_, out_fd_;   // the client (TCP: the same socket); -1 when none
    LineFn on_line_;
    std::string partial_, outbox_;
    bool skipping_ = false;
    uint64_t refused_ = 0;
};

}  // namespace sim
