/*
 * Simulates the terminal on the controller's serial line and links it to a platform outside. Bytes
 * enter through from_firmware(), whose state machine survives between writes only to await a
 * trailer; record() files each finished message and act() reacts to it. Delayed answers are events
 * in virtual time that hold a pointer to the model, so the destructor has to cancel them.
 * prepare() and describe() work on the same parameters that these answers read. PlatformLink is
 * separate: it exchanges lines over stdio or one TCP client, driven by want() and ready().
 */
#include "dtu_model.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "json_heap.h"
#include "text.h"

namespace sim {
namespace {

// 2592000000 still fits in a uint32_t (up to 4294967295), so the cast in prepare() cannot
// overflow.
constexpr double kMaxDelayMs = 30.0 * 86400 * 1000;  // a month
constexpr size_t kMaxParamText = 127;
// Bytes that may wait for a TCP client that reads slowly; see to_client().
constexpr size_t kOutboxCap = 1u << 20;

// A plain substring match, applied to JSON messages as well as to texts.
bool asks_for_trailer(const std::string &text) {
    return text.find("volume") != std::string::npos || text.find("reset") != std::string::npos;
}

// The JSON member as a text, or empty when it is missing or no text.
std::string text_member(const cJSON *obj, const char *name) {
    // A null obj yields no member, so act() can look into a missing "ext" without a check of its
    // own.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

// Copies the text so that cJSON's buffer can be freed here; root stays with the caller.
std::string printed(cJSON *root) {
    char *text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

// The text parameters of the synchronisation message, in the order it
// carries them (the date and the network state go in between).
struct TextParam {
    const char *key;
    std::string DtuParams::*field;
};
// A row makes a parameter settable in prepare(), visible in describe() and part of
// synchronization(). Reordering rows changes the message on the line.
const TextParam kTextParams[] = {
    {"imei", &DtuParams::imei}, {"iccid", &DtuParams::iccid},     {"lat", &DtuParams::lat},
    {"lng", &DtuParams::lng},   {"csq", &DtuParams::csq},         {"volume", &DtuParams::volume},
    {"sim", &DtuParams::sim},   {"gps", &DtuParams::gps},         {"dver", &DtuParams::dver},
    {"proj", &DtuParams::proj}, {"mqttcfg1", &DtuParams::mqttcfg1},
};

struct DelayParam {
    const char *key;
    uint32_t DtuParams::*field;
};
// Each row is checked against kMaxDelayMs in prepare() and listed by describe().
const DelayParam kDelayParams[] = {
    {"reply_delay_ms", &DtuParams::reply_delay_ms},
    {"net_delay_ms", &DtuParams::net_delay_ms},
    {"photo_delay_ms", &DtuParams::photo_delay_ms},
    {"focus_period_ms", &DtuParams::focus_period_ms},
    {"focus_latency_ms", &DtuParams::focus_latency_ms},
    {"stream_max_ms", &DtuParams::stream_max_ms},
};

// A number in the text, whole: the final report of a focus run carries the
// sharpness as its status.
bool numeric_text(const std::string &t) {
    // Without this an empty text would pass, since strtod would stop right at its terminating
    // zero. "12.5" passes; "12.5x" leaves end on the x and fails.
    if (t.empty()) return false;
    char *end = nullptr;
    strtod(t.c_str(), &end);
    return end && *end == '\0';
}

}  // namespace

// ---- the DTU ----

DtuModel::~DtuModel() {
    // The pending callbacks hold this. The stream's tick is scheduled outside later(), so it is
    // not in events_ and needs its own cancel.
    for (uint64_t id : events_) simk::cancel_event(id);
    if (stream_event_) simk::cancel_event(stream_event_);
}

void DtuModel::attach(World &world, int line) {
    LineModel::attach(world, line);
    // The DTU is powered with the board; its network comes up on its own
    // time, whatever the controller does meanwhile.
    power_up_ = simk::now_us();
}

bool DtuModel::network_up() const {
    // The cast comes before the multiplication because a 32-bit product would wrap above 4294967
    // ms. With the default of 10000 ms the network is up 10000000 µs after power_up_.
    return p_.online && platform_link_ && simk::now_us() >= power_up_ + static_cast<simk::Micros>(p_.net_delay_ms) * 1000;
}

void DtuModel::later(uint32_t ms, std::function<void()> fn) {
    // The callback must know its own event number, which exists only once schedule_at has
    // returned; the shared cell is filled in afterwards. This relies on the event not firing
    // inside that call.
    auto id = std::make_shared<uint64_t>(0);
    *id = simk::schedule_at(
        simk::now_us() + static_cast<simk::Micros>(ms) * 1000,
        [this, id, fn = std::move(fn)] {
            // Forgotten before fn runs, so that events_ holds only events still to come.
            events_.erase(*id);
            fn();
        },
        true);
    events_.insert(*id);
}

void DtuModel::from_firmware(const uint8_t *data, size_t n) {
    if (state_ == State::kTrailer) {
        // The trailer leaves right behind its text; a write that starts
        // later is no trailer, whatever its bytes.
        uint32_t baud = simhw::line_baud(line_);
        // Ten bit times per byte, in µs: about 1042 at 9600 baud.
        double char_us = baud ? 10e6 / baud : 0;
        // The call comes when the write's last byte is in, so its start is worked out backwards.
        // At 9600 baud a 4-byte trailer due at 1000000 arrives at about 1004167, which gives a
        // start near 1000000. The slack is two byte times plus 1 µs.
        double start = static_cast<double>(simk::now_us()) - static_cast<double>(n) * char_us;
        if (start > static_cast<double>(trailer_due_) + 2 * char_us + 1) state_ = State::kIdle;
    }
    // The index moves only where a byte is consumed. A continue without ++i hands the same byte to
    // the state just entered.
    for (size_t i = 0; i < n;) {
        char c = static_cast<char>(data[i]);
        switch (state_) {
        case State::kTrailer: {
            // The volume byte first, then zeros; anything else means the
            // trailer was cut short and the byte starts what follows.
            bool fits = trailer_left_ == 4 ? c != '{' : c == '\0';
            // After 07 00 00 a '{' does not fit: three trailer bytes are kept and the brace opens
            // a JSON message.
            if (!fits) {
                state_ = State::kIdle;
                continue;
            }
            // The last record is the one that asked for the trailer, because no other can be
            // finished before this state is left.
            if (!records_.empty()) records_.back().trailer.push_back(c);
            if (--trailer_left_ == 0) state_ = State::kIdle;
            ++i;
            continue;
        }
        case State::kIdle:
        case State::kText:
            if (c == '{') {
                // For "volume{" the brace is looked at three times: it ends the text, fails as a
                // trailer byte, then opens the message from kIdle.
                if (state_ == State::kText) {
                    finish_text();
                    continue;  // a trailer may be due before the message
                }
                partial_.assign(1, c);
                depth_ = 1;
                in_string_ = escaped_ = false;
                state_ = State::kJson;
                ++i;
                continue;
            }
            // With "reset" and four zero bytes in one write, the first zero ends the text;
            // record() has then set kTrailer, and the same zero is taken as the trailer's first
            // byte.
            if (state_ == State::kText && static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n' &&
                c != '\t' && asks_for_trailer(partial_)) {
                finish_text();  // the trailer came in the same write
                continue;
            }
            // An overlong text is not marked as cut; it goes on as a further record.
            if (partial_.size() >= kMaxMessage) {
                finish_text();
                continue;
            }
            partial_.push_back(c);
            state_ = State::kText;
            ++i;
            continue;
        case State::kJson:
            partial_.push_back(c);
            ++i;
            // In {"a":"}\""} the brace inside the string is not counted and the escaped quote does
            // not end the string, so only the last brace brings depth_ to 0.
            if (in_string_) {
                if (escaped_) escaped_ = false;
                else if (c == '\\') escaped_ = true;
                else if (c == '"') in_string_ = false;
            } else if (c == '"') {
                in_string_ = true;
            } else if (c == '{') {
                ++depth_;
            } else if (c == '}' && --depth_ == 0) {
                finish_json(false);
                continue;
            }
            // A message whose closing brace is the byte that reaches the limit is still whole, as
            // the branch above has already left. After a cut, the remaining bytes are read as text
            // up to the next '{'.
            if (partial_.size() >= kMaxMessage) finish_json(true);
            continue;
        }
    }
    // Every text leaves in a write of its own: what is open at the end of
    // the write is complete (or, for JSON, cut).
    if (state_ == State::kText) finish_text();
    // No JSON message spans two writes.
    if (state_ == State::kJson) finish_json(true);
}

void DtuModel::finish_text() { record(false, false); }

void DtuModel::finish_json(bool cut) { record(true, cut); }

// Files the open message, sets up the wait for a trailer and then acts on the message. The trailer
// is still missing from the record when act() sees it.
void DtuModel::record(bool json, bool cut) {
    DtuRecord r{next_seq_++, simk::now_us(), json, cut, std::move(partial_), ""};
    // A moved-from string has no specified content, so it is emptied explicitly.
    partial_.clear();
    bool trailer = asks_for_trailer(r.text);
    state_ = trailer ? State::kTrailer : State::kIdle;
    trailer_left_ = trailer ? 4 : 0;
    trailer_due_ = simk::now_us();
    records_.push_back(std::move(r));
    // Numbers are not reused when old records go, so a reader of answer() can tell that there is a
    // gap.
    if (records_.size() > kMaxRecords) {
        records_.pop_front();
        ++dropped_;
    }
    act(records_.back());
}

void DtuModel::act(const DtuRecord &r) {
    // A text must be exactly "takephoto"; in JSON the same word counts only as the value of "cmd".
    if (!r.json) {
        if (r.text == "takephoto" && p_.answers) take_photo();
        return;
    }
    // The platform gets each JSON message, even a cut one and even when the DTU is set not to
    // answer.
    if (sink_) sink_(r.text);
    if (r.cut) return;
    bool info = false, photo = false, focus_start = false, focus_done = false;
    {
        HostJson scope;
        cJSON *msg = cJSON_ParseWithLength(r.text.data(), r.text.size());
        // Text that does not parse gives a null msg, which fails this test and leaves the flags
        // false.
        if (cJSON_IsObject(msg)) {
            info = text_member(msg, "uart") == "getinfo";
            photo = text_member(msg, "cmd") == "takephoto";
            if (text_member(msg, "cmd") == "warn") {
                const cJSON *ext = cJSON_GetObjectItemCaseSensitive(msg, "ext");
                std::string status = text_member(ext, "status"), type = text_member(ext, "type");
                focus_start = status == "start" && type == "autofocus";
                focus_done = type == "takephoto_done" && numeric_text(status);
            }
        }
        cJSON_Delete(msg);
    }
    // Handled before the answers check, so a DTU silenced in the middle of a focus run still sees
    // the run end.
    if (focus_done) streaming_ = false;
    if (!p_.answers) return;
    if (focus_start) start_stream();
    // The message is built when the delay is over, so its time and network state are those of
    // sending, not of the request.
    if (info) later(p_.reply_delay_ms, [this] {
        std::string text = synchronization();
        send(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    });
    if (photo) take_photo();
}

double DtuModel::camera_focus() const {
    // A number that was set wins; NaN means the plant, and without a world the result is 0.
    if (std::isfinite(p_.focus) || !world_) return std::isfinite(p_.focus) ? p_.focus : 0;
    return world_->plant().focus_now();
}

void DtuModel::send_focus(double focus) {
    HostJson scope;
    // No "cmd": the controller takes the value and looks for no command.
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "focus", focus);
    std::string text = printed(root);
    cJSON_Delete(root);
    send(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

void DtuModel::take_photo() {
    // Measured now and carried by the callback, so a stage that moves during the delay does not
    // change the answer.
    double focus = camera_focus();
    later(p_.photo_delay_ms, [this, focus] { send_focus(focus); });
}

void DtuModel::start_stream() {
    // A start during a run only moves the end. A tick still pending from a stopped run is reused,
    // so there is never a second chain of ticks doubling the reports.
    stream_end_ = simk::now_us() + static_cast<simk::Micros>(p_.stream_max_ms) * 1000;
    streaming_ = true;
    if (!stream_event_) stream_tick();
}

// One measurement now, delivered after the latency; the next one a period
// later, for as long as the camera focuses.
void DtuModel::stream_tick() {
    // This event has fired; zero tells start_stream() and the destructor that no tick is pending.
    stream_event_ = 0;
    if (!streaming_ || simk::now_us() >= stream_end_) {
        streaming_ = false;
        return;
    }
    double focus = camera_focus();
    // Checked again on delivery, so values under way at the end of a run are discarded. With
    // period 100 and latency 150, a stop at 160 loses the value measured at 100.
    later(p_.focus_latency_ms, [this, focus] {
        if (streaming_) send_focus(focus);
    });
    // A period of 0 would schedule the next tick at the same instant for ever and virtual time
    // would stand still, hence at least 1 ms.
    stream_event_ = simk::schedule_at(
        simk::now_us() + static_cast<simk::Micros>(std::max<uint32_t>(p_.focus_period_ms, 1)) * 1000,
        [this] { stream_tick(); }, true);
}

std::string DtuModel::synchronization() const {
    HostJson scope;
    // The date is in UTC. Without a world the time is 0, which is sent as 19700101000000.
    time_t t = static_cast<time_t>(world_ ? world_->true_time(simk::now_us()) : 0);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char date[32];
    snprintf(date, sizeof date, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "synchronization");
    cJSON *ext = cJSON_AddObjectToObject(root, "ext");
    cJSON_AddStringToObject(ext, "imei", p_.imei.c_str());
    cJSON_AddStringToObject(ext, "iccid", p_.iccid.c_str());
    cJSON_AddStringToObject(ext, "datetime", date);
    // "0" means that the network is up, "1" that it is not.
    cJSON_AddStringToObject(ext, "net", network_up() ? "0" : "1");
    for (const TextParam &tp : kTextParams) {
        // These two were written above, ahead of the date.
        if (tp.field == &DtuParams::imei || tp.field == &DtuParams::iccid) continue;
        cJSON_AddStringToObject(ext, tp.key, (p_.*tp.field).c_str());
    }
    std::string text = printed(root);
    cJSON_Delete(root);
    return text;
}

// Sent at once and unchanged, without regard to online, answers or network_up().
void DtuModel::from_platform(const std::string &message) {
    send(reinterpret_cast<const uint8_t *>(message.data()), message.size());
}

// Checks the value and returns the change as a function; nothing is altered until the caller runs
// it. An empty function means refusal, with the reason in *error.
std::function<void()> DtuModel::prepare(const std::string &key, const cJSON *value, std::string *error) {
    std::string where = line_name(line_) + "." + shown(key);
    for (const DelayParam &dp : kDelayParams) {
        if (key != dp.key) continue;
        // Anything but a number becomes -1 and fails the range check below.
        double v = cJSON_IsNumber(value) ? value->valuedouble : -1;
        if (v < 0 || v > kMaxDelayMs || v != std::floor(v)) {
            *error = where + " must be a whole number of milliseconds from 0 to 2592000000";
            return {};
        }
        uint32_t ms = static_cast<uint32_t>(v);
        auto field = dp.field;
        return [this, field, ms] { p_.*field = ms; };
    }
    if (key == "focus") {
        bool plant = cJSON_IsString(value) && std::string(value->valuestring) == "plant";
        // For "plant" v stays NaN, the very value with which camera_focus() turns to the plant.
        double v = cJSON_IsNumber(value) ? value->valuedouble : NAN;
        if (!plant && (!std::isfinite(v) || v < -1e9 || v > 1e9)) {
            *error = where + " must be \"plant\" or a number from -1e9 to 1e9";
            return {};
        }
        return [this, v] { p_.focus = v; };
    }
    if (key == "focus_stream") {
        if (!cJSON_IsBool(value)) {
            *error = where + " must be true or false";
            return {};
        }
        bool on = cJSON_IsTrue(value);
        // Switching off leaves the pending tick in place; it finds streaming_ false and ends the
        // chain itself.
        return [this, on] {
            if (on)
                start_stream();
            else
                streaming_ = false;
        };
    }
    if (key == "online" || key == "answers") {
        if (!cJSON_IsBool(value)) {
            *error = where + " must be true or false";
            return {};
        }
        bool on = cJSON_IsTrue(value);
        bool DtuParams::*field = key == "online" ? &DtuParams::online : &DtuParams::answers;
        return [this, field, on] { p_.*field = on; };
    }
    for (const TextParam &tp : kTextParams) {
        if (key != tp.key) continue;
        // The limit counts bytes, so a text with multi-byte characters holds fewer than 127 of
        // them.
        if (!cJSON_IsString(value) || strlen(value->valuestring) > kMaxParamText) {
            *error = where + " must be a string of at most 127 bytes";
            return {};
        }
        std::string v = value->valuestring;
        auto field = tp.field;
        return [this, field, v] { p_.*field = v; };
    }
    return LineModel::prepare(key, value, error);
}

void DtuModel::describe(cJSON *out) const {
    for (const DelayParam &dp : kDelayParams) cJSON_AddNumberToObject(out, dp.key, p_.*dp.field);
    // JSON has no NaN, so the plant setting is shown by the word that prepare() accepts.
    if (std::isfinite(p_.focus))
        cJSON_AddNumberToObject(out, "focus", p_.focus);
    else
        cJSON_AddStringToObject(out, "focus", "plant");
    // The live state: it turns false by itself when a run ends.
    cJSON_AddBoolToObject(out, "focus_stream", streaming_);
    cJSON_AddBoolToObject(out, "online", p_.online);
    cJSON_AddBoolToObject(out, "answers", p_.answers);
    for (const TextParam &tp : kTextParams) cJSON_AddStringToObject(out, tp.key, (p_.*tp.field).c_str());
}

// False means that the operation is not this model's. A bad request still returns true, with
// *error set.
bool DtuModel::answer(const std::string &op, const cJSON *request, cJSON *out, std::string *error) {
    if (op != "dtu") return false;
    double from = 0;
    const cJSON *f = cJSON_GetObjectItemCaseSensitive(request, "from");
    if (f) {
        // Up to 9e15 a double holds every whole number exactly (the limit is 2^53, about
        // 9.007e15).
        if (!cJSON_IsNumber(f) || f->valuedouble < 0 || f->valuedouble != std::floor(f->valuedouble) ||
            f->valuedouble > 9e15) {
            *error = "\"from\" must be a whole number from 0";
            return true;
        }
        from = f->valuedouble;
    }
    cJSON *list = cJSON_AddArrayToObject(out, "messages");
    for (const DtuRecord &r : records_) {
        if (static_cast<double>(r.seq) < from) continue;
        cJSON *m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "seq", static_cast<double>(r.seq));
        cJSON_AddNumberToObject(m, "t_ms", static_cast<double>(r.t) / 1000.0);
        cJSON_AddStringToObject(m, "kind", r.json ? "json" : "text");
        const auto *d = reinterpret_cast<const uint8_t *>(r.text.data());
        cJSON_AddStringToObject(m, "text", bytes_as_text(d, r.text.size()).c_str());
        if (r.json && !r.cut) {
            cJSON *parsed = cJSON_ParseWithLength(r.text.data(), r.text.size());
            // m takes ownership of parsed, so it is freed along with the answer.
            if (parsed) cJSON_AddItemToObject(m, "json", parsed);
        }
        if (r.cut) cJSON_AddTrueToObject(m, "cut");
        if (!r.trailer.empty())
            cJSON_AddStringToObject(
                m, "trailer", to_hex(reinterpret_cast<const uint8_t *>(r.trailer.data()), r.trailer.size()).c_str());
        cJSON_AddItemToArray(list, m);
    }
    // Given back as "from", this fetches only newer messages: after records 0 to 4 it is 5.
    cJSON_AddNumberToObject(out, "next", static_cast<double>(next_seq_));
    if (dropped_) cJSON_AddNumberToObject(out, "dropped", static_cast<double>(dropped_));
    return true;
}

// ---- the platform outside ----

std::unique_ptr<PlatformLink> PlatformLink::open(const PlatformAttach &attach, LineFn on_line, std::string *error) {
    // Listener -1 marks stdio mode throughout the class; input is descriptor 0, output 1.
    if (attach.kind == PlatformKind::kStdio) return std::make_unique<PlatformLink>(-1, 0, 1, std::move(on_line));
    if (attach.kind != PlatformKind::kTcp) {
        *error = "platform: nothing to open";
        return nullptr;
    }
    int fd = listen_loopback(attach.port, error);
    if (fd < 0) {
        *error = "platform: " + *error;
        return nullptr;
    }
    return std::make_unique<PlatformLink>(fd, -1, -1, std::move(on_line));
}

PlatformLink::~PlatformLink() {
    // On stdio the descriptors belong to the process and stay open.
    if (listener_ >= 0) {
        drop();
        close(listener_);
    }
}

void PlatformLink::drop() {
    if (listener_ < 0) {
        in_ = -1;  // stdio: the input ended; output goes on
        return;
    }
    if (in_ >= 0) close(in_);
    in_ = out_fd_ = -1;
    // Leftovers of one client must not reach the next, neither half a line out nor half a line in.
    outbox_.clear();
    partial_.clear();
    skipping_ = false;
}

// True when all is sent or the socket is full for now; false when the client can no longer be
// written to.
bool PlatformLink::flush() {
    while (!outbox_.empty()) {
        ssize_t w = write_some(out_fd_, outbox_.data(), outbox_.size());
        if (w > 0) {
            outbox_.erase(0, static_cast<size_t>(w));
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void PlatformLink::to_client(const std::string &message) {
    if (out_fd_ < 0) return;  // nobody listening: the message is gone
    std::string line = message;
    // A raw line break in valid JSON stands only between tokens, so a space there keeps the
    // meaning.
    for (char &c : line)
        if (c == '\n' || c == '\r') c = ' ';  // one message, one line
    line.push_back('\n');
    if (listener_ < 0) {
        // After a failed write the output counts as closed and later messages are dropped at the
        // top.
        if (!write_all(out_fd_, line.data(), line.size())) out_fd_ = -1;
        return;
    }
    // The message is dropped whole, so the client never sees a broken line from it.
    if (outbox_.size() + line.size() > kOutboxCap) return;  // a reader that does not read loses messages
    outbox_ += line;
    if (!flush()) drop();
}

void PlatformLink::want(std::vector<pollfd> &fds) {
    // The listener is polled only while no client is on, which keeps it to one at a time. At most
    // one entry is added, and ready() reads that entry as fds[0].
    if (listener_ >= 0 && in_ < 0) {
        fds.push_back({listener_, POLLIN, 0});
        return;
    }
    if (in_ < 0) return;
    short ev = POLLIN;
    if (listener_ >= 0 && !outbox_.empty()) ev = static_cast<short>(ev | POLLOUT);
    fds.push_back({in_, ev, 0});
}

void PlatformLink::ready(const pollfd *fds, size_t n) {
    if (n == 0) return;
    if (listener_ >= 0 && in_ < 0) {
        if (!(fds[0].revents & POLLIN)) return;
        int c = accept_client(listener_);
        if (c >= 0) in_ = out_fd_ = c;
        return;
    }
    if (in_ < 0) return;
    if (listener_ >= 0 && (fds[0].revents & POLLOUT) && !flush()) return drop();
    // A hang-up also goes on to read(), which delivers bytes still waiting before it reports the
    // end.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    ssize_t r = read(in_, buf, sizeof buf);
    if (r > 0) return take(buf, static_cast<size_t>(r));
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    drop();
}

void PlatformLink::take(const char *data, size_t n) {
    for (size_t i = 0; i < n;) {
        const char *nl = static_cast<const char *>(memchr(data + i, '\n', n - i));
        size_t len = nl ? static_cast<size_t>(nl - (data + i)) : n - i;
        if (!skipping_) {
            // One byte beyond the limit is stored as proof of excess. With 4000 bytes held and 200
            // more without a line end, room is 97, partial_ reaches 4097 and the line is refused.
            size_t room = kMaxLine + 1 - std::min(partial_.size(), kMaxLine + 1);
            partial_.append(data + i, std::min(len, room));
            if (partial_.size() > kMaxLine) {
                ++refused_;
                fprintf(stderr, "platform: a line longer than %zu bytes was refused\n", kMaxLine);
                partial_.clear();
                // The rest of the line is passed over without being stored, and it is counted as
                // refused once.
                skipping_ = true;
            }
        }
        i += len;
        // The unfinished line stays in partial_ for the next call.
        if (!nl) break;
        ++i;
        if (!skipping_) {
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            if (!partial_.empty()) on_line_(partial_);
        }
        // The line end also ends the skipping, so the line after a refused one is read normally.
        partial_.clear();
        skipping_ = false;
    }
}

}  // namespace sim
