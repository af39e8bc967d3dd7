/*
 * Answers JSON requests that drive the simulated board, and carries them over TCP as newline-ended
 * lines from one client at a time. Control::handle() parses a request, runs the matching op and
 * returns one JSON answer. Between requests a line monitor collects what the firmware sends, for
 * "read" to hand out. ControlServer cuts received bytes into lines and queues them for pop();
 * reply() sends an answer back. The two classes never call each other here, so whoever owns both
 * moves requests and answers between them.
 */
#include "control_channel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "json_heap.h"
#include "text.h"

namespace sim {
namespace {

// The bound is 3.1536e12 ms, or 3.1536e15 us. That is below 2^53, so a double holds every whole
// value exactly, and the product fits in 64 bits.
constexpr double kMaxRunMs = 100.0 * 365 * 86400 * 1000;  // a century

// Builds one answer; all of it on the host heap (the caller holds a HostJson).
// "ok" leads: true until fail() replaces everything with the error.
class Answer {
public:
    Answer() : root_(cJSON_CreateObject()) { cJSON_AddTrueToObject(root_, "ok"); }
    ~Answer() { cJSON_Delete(root_); }
    // A copy would own the same cJSON tree and delete it twice.
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
    cJSON *root() { return root_; }
    std::string ok() { return print(); }
    // Starts a fresh tree, so fields added before the failure do not reach the client beside the
    // error.
    std::string fail(const std::string &error) {
        cJSON_Delete(root_);
        root_ = cJSON_CreateObject();
        cJSON_AddFalseToObject(root_, "ok");
        cJSON_AddStringToObject(root_, "error", error.c_str());
        return print();
    }

private:
    std::string print() {
        texts_as_utf8(root_);
        char *text = cJSON_PrintUnformatted(root_);
        // cJSON returns null when it cannot allocate the text; the fixed string still gives the
        // client valid JSON.
        std::string out = text ? text : R"({"ok":false,"error":"out of memory"})";
        cJSON_free(text);
        return out;
    }
    cJSON *root_;
};

// A request field that must be a whole number in [lo, hi].
bool whole_number(const cJSON *req, const char *field, double lo, double hi, double *out, std::string *error) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(req, field);
    if (!v) {
        *error = std::string("missing \"") + field + "\"";
        return false;
    }
    // The floor test turns away 1.5 but lets 2.0 and 1e3 through, since JSON has one number type.
    // *out is written only on success.
    if (!cJSON_IsNumber(v) || v->valuedouble != std::floor(v->valuedouble) || v->valuedouble < lo ||
        v->valuedouble > hi) {
        char range[96];
        snprintf(range, sizeof range, " must be a whole number from %.0f to %.0f", lo, hi);
        *error = std::string("\"") + field + "\"" + range;
        return false;
    }
    *out = v->valuedouble;
    return true;
}

// A missing field and one of the wrong type get different messages. The text is copied, so *out
// may outlive the parsed request.
bool string_field(const cJSON *req, const char *field, std::string *out, std::string *error) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(req, field);
    if (!v) {
        *error = std::string("missing \"") + field + "\"";
        return false;
    }
    if (!cJSON_IsString(v)) {
        *error = std::string("\"") + field + "\" must be a string";
        return false;
    }
    *out = v->valuestring;
    return true;
}

// On success *line is never 0, which callers rely on when they index captures_ with line - 1.
bool line_field(const cJSON *req, int *line, std::string *error) {
    std::string name;
    if (!string_field(req, "line", &name, error)) return false;
    *line = line_from_name(name);
    if (*line == 0) {
        *error = "unknown line '" + shown(name) + "' (uart1 to uart5)";
        return false;
    }
    return true;
}

std::string pin_mode_name(uint8_t mode) {
    switch (mode) {
    case PIN_MODE_OUTPUT: return "output";
    case PIN_MODE_INPUT: return "input";
    case PIN_MODE_INPUT_PULLUP: return "input_pullup";
    case PIN_MODE_INPUT_PULLDOWN: return "input_pulldown";
    case PIN_MODE_OUTPUT_OD: return "output_od";
    case 0x10: return "af_input";  // the board's peripheral pin functions
    case 0x11: return "analog";
    case 0x12: return "af_pp";
    case 0xff: return "unset";
    default: {
        char b[8];
        // A uint8_t prints as at most "0xff", five bytes with the terminator, so the buffer is
        // large enough.
        snprintf(b, sizeof b, "0x%02x", mode);
        return b;
    }
    }
}

}  // namespace

Control::Control(World &world, Runner run) : world_(world), run_(std::move(run)) {
    // An empty Runner falls back to running the board directly, so run_ can be called without a
    // check.
    if (!run_) run_ = [](simk::Micros target) { simhw::run_until(target); };
    tap_ =
        simhw::add_line_monitor([this](int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros, simk::Micros) {
            // Keeps only the firmware's own output, so bytes injected by "send" do not come back
            // through "read".
            if (!from_fw) return;
            captures_[line - 1].bytes.append(d, n);
        });
}

// The monitor's callback holds this object's address, so it has to go before captures_ is
// destroyed.
Control::~Control() { simhw::remove_observer(tap_); }

std::string Control::refusal(const std::string &message) {
    // Declared before the Answer so that it is destroyed after it: the tree is then built and
    // freed under the same heap scope.
    HostJson scope;
    Answer a;
    return a.fail(message);
}

std::string Control::handle(const std::string &request) {
    HostJson scope;
    Answer a;
    // The parser gets a C string and would stop at the first NUL, silently ignoring whatever
    // follows it.
    if (memchr(request.data(), '\0', request.size())) return a.fail("malformed JSON: the request has a NUL byte");
    const char *end = nullptr;
    // The last argument demands that nothing but whitespace follows the value, so "{} x" is an
    // error. On failure, end points to where parsing stopped.
    cJSON *req = cJSON_ParseWithOpts(request.c_str(), &end, 1);
    if (!req) {
        size_t at = end && end >= request.c_str() ? static_cast<size_t>(end - request.c_str()) : 0;
        return a.fail("malformed JSON at offset " + std::to_string(at));
    }
    // Frees the request on every return below. It is declared after the HostJson scope, so the
    // tree is released while that scope still holds.
    struct Free {
        cJSON *p;
        ~Free() { cJSON_Delete(p); }
    } free_req{req};
    if (!cJSON_IsObject(req)) return a.fail("a request is a JSON object");
    std::string op, error;
    if (!string_field(req, "op", &op, &error)) return a.fail(error);
    cJSON *out = a.root();
    auto now_ms = [] { return static_cast<double>(simk::now_us() / 1000); };

    if (op == "run") {
        double ms = 0;
        if (!whole_number(req, "ms", 0, kMaxRunMs, &ms, &error)) return a.fail(error);
        {
            // Covers the run alone. The block closes before the answer is touched again, because
            // the answer's nodes belong to the host heap.
            FirmwareJson firmware;
            // The runner takes an absolute time: at 1000000 us, "ms" 250 gives the target 1250000.
            // Zero is allowed and targets the present instant.
            run_(simk::now_us() + static_cast<simk::Micros>(ms) * 1000);
        }
        cJSON_AddNumberToObject(out, "now_ms", now_ms());
        return a.ok();
    }
    if (op == "send") {
        int line = 0;
        if (!line_field(req, &line, &error)) return a.fail(error);
        const cJSON *text = cJSON_GetObjectItemCaseSensitive(req, "text");
        const cJSON *hex = cJSON_GetObjectItemCaseSensitive(req, "hex");
        // Equal results mean both fields are present or both are missing; either way it is unclear
        // what to send.
        if ((text != nullptr) == (hex != nullptr)) return a.fail("send takes one of \"text\" and \"hex\"");
        std::vector<uint8_t> bytes;
        if (text) {
            if (!cJSON_IsString(text)) return a.fail("\"text\" must be a string");
            // The length comes from strlen and no line ending is added, so a zero byte can only be
            // sent through "hex".
            bytes.assign(text->valuestring, text->valuestring + strlen(text->valuestring));
        } else {
            if (!cJSON_IsString(hex)) return a.fail("\"hex\" must be a string");
            if (!from_hex(hex->valuestring, &bytes, &error)) return a.fail(error);
        }
        // An empty payload is not an error: nothing is sent and the answer reports 0 bytes.
        if (!bytes.empty()) simhw::line_send(line, bytes.data(), bytes.size(), true);
        cJSON_AddNumberToObject(out, "bytes", static_cast<double>(bytes.size()));
        return a.ok();
    }
    if (op == "read") {
        int line = 0;
        if (!line_field(req, &line, &error)) return a.fail(error);
        Capture &c = captures_[line - 1];
        cJSON_AddStringToObject(out, "hex", to_hex(c.bytes.data(), c.bytes.size()).c_str());
        cJSON_AddStringToObject(out, "text", bytes_as_text(c.bytes.data(), c.bytes.size()).c_str());
        if (c.bytes.dropped()) cJSON_AddNumberToObject(out, "dropped", static_cast<double>(c.bytes.dropped()));
        // Cleared only after the contents and the dropped count are in the answer, so each
        // captured byte is handed out once.
        c.bytes.clear();
        return a.ok();
    }
    if (op == "pin") {
        std::string name;
        if (!string_field(req, "name", &name, &error)) return a.fail(error);
        int pin = simhw::pin_from_name(name);
        if (pin < 0) return a.fail("unknown pin '" + shown(name) + "'");
        const cJSON *level = cJSON_GetObjectItemCaseSensitive(req, "level");
        // Stays -1 unless the level is true, false, 0 or 1. A missing field, 0.5 and the string
        // "1" all end in the error below.
        int value = -1;
        if (cJSON_IsBool(level)) value = cJSON_IsTrue(level) ? 1 : 0;
        if (cJSON_IsNumber(level) && (level->valuedouble == 0 || level->valuedouble == 1))
            value = static_cast<int>(level->valuedouble);
        if (value < 0) return a.fail("\"level\" must be 0 or 1");
        simhw::pin_drive(pin, value);
        cJSON_AddStringToObject(out, "name", simhw::pin_name(pin).c_str());
        // Read back from the board, not echoed from the request.
        cJSON_AddNumberToObject(out, "level", simhw::pin_level(pin));
        return a.ok();
    }
    if (op == "pins") {
        cJSON *pins = cJSON_AddObjectToObject(out, "pins");
        for (int pin = 0; pin < simhw::kPins; ++pin) {
            simhw::PinState st = simhw::pin_state(pin);
            // Leaves out pins that the firmware has not set up and nobody drives. A driven pin is
            // listed even while its mode is unset.
            if (st.mode == 0xff && !st.driven) continue;
            cJSON *p = cJSON_AddObjectToObject(pins, simhw::pin_name(pin).c_str());
            cJSON_AddStringToObject(p, "mode", pin_mode_name(st.mode).c_str());
            cJSON_AddNumberToObject(p, "level", simhw::pin_level(pin));
            if (st.driven) cJSON_AddNumberToObject(p, "driven", st.in);
        }
        return a.ok();
    }
    if (op == "adc") {
        double channel = 0, count = 0;
        if (!whole_number(req, "channel", 0, 17, &channel, &error) ||
            !whole_number(req, "count", 0, 4095, &count, &error))
            return a.fail(error);
        simhw::adc_set(static_cast<int>(channel), static_cast<uint32_t>(count));
        return a.ok();
    }
    if (op == "state") {
        cJSON *state = cJSON_AddObjectToObject(out, "state");
        fill_state(state);
        cJSON *threads = cJSON_AddArrayToObject(out, "threads");
        for (const simk::ThreadInfo &t : simk::threads()) {
            cJSON *th = cJSON_CreateObject();
            cJSON_AddStringToObject(th, "name", t.name.c_str());
            cJSON_AddNumberToObject(th, "priority", t.priority);
            cJSON_AddStringToObject(th, "status", simk::thread_state_name(t.stat));
            // The array takes ownership of the object, so it is freed with the answer.
            cJSON_AddItemToArray(threads, th);
        }
        if (safety_) safety_->describe(cJSON_AddArrayToObject(out, "safety"));
        cJSON_AddNumberToObject(out, "boot", simhw::boot_count());
        cJSON_AddNumberToObject(out, "now_ms", now_ms());
        return a.ok();
    }
    if (op == "world") {
        const cJSON *set = cJSON_GetObjectItemCaseSensitive(req, "set");
        // Without "set" the op only reports. With it, the description below already shows the new
        // values.
        if (set && !world_.set(set, &error)) return a.fail(error);
        world_.describe(cJSON_AddObjectToObject(out, "world"));
        return a.ok();
    }
    if (op == "reset") {
        simk::request_reset("control");
        {
            // The reboot happens at this instant; the new boot runs up to
            // where it waits.
            FirmwareJson firmware;
            run_(simk::now_us());
        }
        cJSON_AddNumberToObject(out, "boot", simhw::boot_count());
        cJSON_AddNumberToObject(out, "now_ms", now_ms());
        return a.ok();
    }
    if (op == "quit") {
        // Only raises the flag; this request still gets its answer.
        quit_ = true;
        return a.ok();
    }
    return a.fail("unknown op '" + shown(op) + "'");
}

// ---- the TCP side ----

std::unique_ptr<ControlServer> ControlServer::open(int port, std::function<void()> on_connect, std::string *error) {
    int fd = listen_loopback(port, error);
    if (fd < 0) {
        *error = "control: " + *error;
        return nullptr;
    }
    return std::unique_ptr<ControlServer>(new ControlServer(fd, std::move(on_connect)));
}

ControlServer::~ControlServer() {
    drop();
    close(listener_);
}

// Forgets the half-received line too, so it cannot be joined to the next client's first bytes.
// Requests already queued stay.
void ControlServer::drop() {
    if (client_ >= 0) close(client_);
    client_ = -1;
    partial_.clear();
    skipping_ = false;
}

// An entry without a value stands for a line that was too long; it keeps its place in the order of
// requests.
bool ControlServer::pop(std::optional<std::string> *request) {
    if (queue_.empty()) return false;
    *request = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void ControlServer::reply(const std::string &answer) {
    if (client_ < 0) return;
    std::string line = answer + "\n";
    if (!write_all(client_, line.data(), line.size())) drop();
}

void ControlServer::want(std::vector<pollfd> &fds) {
    // The next client waits in the backlog until this one leaves.
    fds.push_back({client_ >= 0 ? client_ : listener_, POLLIN, 0});
}

// Relies on want() having pushed exactly one entry, for the client if there is one and otherwise
// for the listener.
void ControlServer::ready(const pollfd *fds, size_t) {
    if (client_ < 0) {
        if (!(fds[0].revents & POLLIN)) return;
        client_ = accept_client(listener_);
        if (client_ >= 0 && on_connect_) on_connect_();
        return;
    }
    char buf[65536];
    ssize_t r = read(client_, buf, sizeof buf);
    if (r > 0) return take(buf, static_cast<size_t>(r));
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Gone; requests already read are still answered (the answers are lost).
    drop();
}

void ControlServer::take(const char *data, size_t n) {
    for (size_t i = 0; i < n;) {
        const char *nl = static_cast<const char *>(memchr(data + i, '\n', n - i));
        size_t len = nl ? static_cast<size_t>(nl - (data + i)) : n - i;
        if (!skipping_) {
            // Takes at most one byte beyond the limit, enough to detect an overlong line without
            // storing it. With kMaxLine - 2 bytes held and 10 arriving, 3 are appended, which
            // makes kMaxLine + 1.
            partial_.append(data + i, std::min(len, kMaxLine + 1 - std::min(partial_.size(), kMaxLine + 1)));
            if (partial_.size() > kMaxLine) {
                // Queued as soon as the limit is passed, not at the newline. Skipping then
                // discards the rest, so one long line yields one entry.
                queue_.emplace_back(std::nullopt);
                partial_.clear();
                skipping_ = true;
            }
        }
        i += len;
        // No newline yet: the partial line, or the skipping state, carries over to the next read.
        if (!nl) break;
        ++i;
        if (!skipping_) {
            // Accepts CRLF endings. Lines holding only blanks are dropped here and get no answer.
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            if (partial_.find_first_not_of(" \t") != std::string::npos) queue_.emplace_back(std::move(partial_));
        }
        partial_.clear();
        skipping_ = false;
    }
}

}  // namespace sim
