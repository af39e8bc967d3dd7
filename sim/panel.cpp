/*
 * Serves the browser panel on one loopback port: embedded files over HTTP, and state pushes and
 * requests over a WebSocket. It starts no thread of its own. want lists the descriptors to poll,
 * ready turns the poll results into flags and a wake call, and service does the work: it runs the
 * socket handlers, answers the queued requests and pushes state to the pages. Panel::Impl holds
 * the logs, plots and flags that sessions and service share. ready depends on the order of the
 * entries that want has made.
 */
#include "panel.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "control_channel.h"
#include "dtu_model.h"
#include "json_heap.h"
#include "panel_assets.h"
#include "screen_model.h"
#include "text.h"

namespace sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// ---- small pieces ----

bool panel_op_allowed(const std::string &op) {
    // Ops that dispatch passes on to the control handler. pace is absent because dispatch deals
    // with it itself, before this list is asked.
    static const std::set<std::string> kOps = {"screen", "dtu", "world", "send", "pin", "pins", "state", "adc"};
    return kOps.count(op) != 0;
}

bool parse_panel_pace(const std::string &mode, Panel::Pacing *out) {
    // Starts from the current setting, so pause changes only the flag and keeps pace and factor;
    // the other modes replace all three and end a pause. *out is written on success only.
    Panel::Pacing p = *out;
    if (mode == "pause") {
        p.paused = true;
    } else if (mode == "realtime") {
        p = {false, Pace::kRealtime, 1.0};
    } else if (mode == "virtual") {
        p = {false, Pace::kVirtual, 1.0};
    } else if (mode.size() > 1 && mode[0] == 'x') {
        char *end = nullptr;
        double f = strtod(mode.c_str() + 1, &end);
        // *end refuses trailing text such as x10y, and !(f > 0) catches NaN as well as zero and
        // negative numbers.
        if (!end || *end || !(f > 0) || !std::isfinite(f) || f > 1e6) return false;
        p = {false, Pace::kScaled, f};
    } else {
        return false;
    }
    *out = p;
    return true;
}

std::string panel_pace_name(const Panel::Pacing &p) {
    if (p.pace == Pace::kRealtime) return "realtime";
    if (p.pace == Pace::kVirtual) return "virtual";
    char b[32];
    snprintf(b, sizeof b, "x%g", p.factor);
    return b;
}

namespace {

// An exact match with the port included: for port 8080 localhost:8080 passes, while localhost
// alone or another name that resolves to this machine does not. This keeps pages of other sites
// from driving the panel through the user's browser.
bool names_this_server(const std::string &authority, int port) {
    const std::string p = ":" + std::to_string(port);
    return authority == "127.0.0.1" + p || authority == "localhost" + p;
}

std::string micros_as_seconds(simk::Micros t) {
    char b[32];
    snprintf(b, sizeof b, "%.3f", static_cast<double>(t) / 1e6);
    return b;
}

const char *content_type(const std::string &path) {
    auto ends = [&](const char *s) {
        size_t n = strlen(s);
        return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

const PanelAsset *find_asset(std::string path) {
    // The query is cut before the lookup, so /?a=1 becomes / and then /index.html. The lookup
    // compares with a table in memory; no request path reaches the file system.
    size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q);
    if (path == "/") path = "/index.html";
    for (size_t i = 0; i < kPanelAssetsCount; ++i)
        if (path == kPanelAssets[i].path) return &kPanelAssets[i];
    return nullptr;
}

// cJSON text of a tree (UTF-8 throughout), freed here.
std::string print_json(cJSON *tree) {
    texts_as_utf8(tree);
    char *text = cJSON_PrintUnformatted(tree);
    std::string out = text ? text : "null";
    cJSON_free(text);
    return out;
}

// The outputs and switch inputs the page shows.
constexpr const char *kShownPins[] = {"PA15", "PA12", "PA8",  "PC9",  "PB10", "PB11", "PB12", "PB13", "PB14",
                                      "PB15", "PC6",  "PB2",  "PC5",  "PC4",  "PB0",  "PB1",  "PC7",  "PC8",
                                      "PC13", "PB9",  "PB5",  "PB8"};

}  // namespace

bool panel_host_allowed(const std::string &host, int port) { return names_this_server(host, port); }

bool panel_origin_allowed(const std::string &origin, int port) {
    if (origin.empty()) return true;  // not a browser page (a test's client, a script)
    const std::string scheme = "http://";
    return origin.rfind(scheme, 0) == 0 && names_this_server(origin.substr(scheme.size()), port);
}

// ---- the server ----

struct Conn {
    virtual ~Conn() = default;
    // want asks these three for the descriptor to poll and for the events that the session's
    // unfinished operations wait for.
    virtual int fd() = 0;
    virtual bool reading() const = 0;
    virtual bool writing() const = 0;
};

class WsSession;

struct LogEntry {
    uint64_t seq;
    simk::Micros t;
    bool up;  // from the controller to the platform side
    std::string text;
};

struct Sample {
    uint64_t seq;
    simk::Micros t;
    // air_c, rh and set_c are NaN when their source did not report a number; the page then gets
    // null.
    double air_c, rh, supply_v, current_ma, heater_c, set_c;
};

struct Panel::Impl {
    Impl(World &w, int p, Pacing initial, std::function<void()> wk)
        : world(w), port(p), pacing(initial), wake(std::move(wk)), acceptor(ioc) {}

    World &world;
    int port;
    Pacing pacing;
    std::function<void()> wake;
    // The context is run from service alone, so a handler never runs by itself between two calls.
    net::io_context ioc{1};
    tcp::acceptor acceptor;
    int timer_fd = -1;
    bool io_pending = false;   // a socket was ready: the context has work
    bool push_due = false;
    // Weak, so that a session ends when its last handler lets go of it; want removes what has
    // expired.
    std::vector<std::weak_ptr<Conn>> conns;
    std::vector<std::shared_ptr<WsSession>> pages;
    std::deque<std::pair<std::weak_ptr<WsSession>, std::string>> requests;

    // DTU messages both ways.
    simhw::ObserverId tap = 0;
    std::deque<LogEntry> down_pending;   // to the controller, as the line tap saw them
    uint64_t dtu_next = 0;               // the DTU model's next record to take
    std::deque<LogEntry> log;
    uint64_t log_seq = 0;
    // Plots.
    std::deque<Sample> samples;
    uint64_t sample_seq = 0;
    simk::Micros next_sample = 0;
    // The autofocus scan: Y and the sharpness the camera reported there.
    static constexpr size_t kMaxScan = 2000;  // the newest samples of a long stream
    std::deque<std::pair<double, double>> scan;
    simk::Micros scan_last = 0;
    uint64_t scan_seq = 0;

    void accept();
    void track(const std::shared_ptr<Conn> &c) { conns.push_back(c); }
    void joined(const std::shared_ptr<WsSession> &s) {
        pages.push_back(s);
        // The new page gets its first state at the next service, without waiting for a timer tick.
        push_due = true;
        arm_timer();
    }
    void left(WsSession *s) {
        pages.erase(std::remove_if(pages.begin(), pages.end(), [s](const auto &p) { return p.get() == s; }),
                    pages.end());
        if (pages.empty()) arm_timer();
    }
    void arm_timer() {
        itimerspec its{};
        // A zeroed itimerspec disarms the timer, so nothing ticks while no page is open. tv_nsec
        // must stay under 1000000000, which limits kPushMs to less than 1000.
        if (!pages.empty()) {
            its.it_interval.tv_nsec = kPushMs * 1000000L;
            its.it_value = its.it_interval;
        }
        timerfd_settime(timer_fd, 0, &its, nullptr);
    }
    void on_line(bool from_fw, const uint8_t *d, size_t n, simk::Micros t0) {
        if (from_fw) return;  // the DTU model keeps those, message by message
        std::string text(reinterpret_cast<const char *>(d), n);
        // Each message the DTU or the platform sends is one burst.
        static constexpr char kFocus[] = "{\"focus\":";
        // A reply like {"focus":12.5} adds one point to the scan: sizeof counts the terminating
        // zero, so the number starts at offset 9, and strtod stops at what follows it.
        if (text.rfind(kFocus, 0) == 0) {
            double f = strtod(text.c_str() + sizeof kFocus - 1, nullptr);
            if (!scan.empty() && t0 - scan_last > 10000000) scan.clear();  // a new scan
            scan.emplace_back(static_cast<double>(world.plant().axis('y')), f);
            if (scan.size() > kMaxScan) scan.pop_front();
            scan_last = t0;
            ++scan_seq;
        }
        down_pending.push_back({0, t0, false, std::move(text)});
        if (down_pending.size() > kMaxLog) down_pending.pop_front();  // no page looks: the newest are kept
    }
    void collect_log();
    void sample(simk::Micros now);
    std::string common_state();
    std::string page_state(WsSession &s, const std::string &common);
    std::string dispatch(const std::string &text, const Handler &handle, const SetPace &set_pace);
};

// Answers one request after another on a connection: read, on_read, respond and, if the connection
// is kept, read again. The self pointer captured in each handler is what keeps the session alive;
// once no operation is pending, the object and its socket go.
class HttpSession : public Conn, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Panel::Impl &owner) : stream_(std::move(socket)), owner_(owner) {}
    void start() { read(); }
    int fd() override { return beast::get_lowest_layer(stream_).socket().native_handle(); }
    bool reading() const override { return reading_; }
    bool writing() const override { return writing_; }

private:
    void read();
    void on_read(beast::error_code ec);
    void respond(http::status status, const std::string &type, std::string body);
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Panel::Impl &owner_;
    bool keep_alive_ = false;
    bool reading_ = false, writing_ = false;
};

// One WebSocket connection. Two chains run side by side: reading puts each message into the
// owner's request queue, writing works through out_ one text at a time.
class WsSession : public Conn, public std::enable_shared_from_this<WsSession> {
public:
    static constexpr size_t kMaxQueued = 8;  // state pushes waiting; more are skipped
    WsSession(tcp::socket socket, Panel::Impl &owner) : ws_(std::move(socket)), owner_(owner) {}
    int fd() override { return beast::get_lowest_layer(ws_).socket().native_handle(); }
    bool reading() const override { return reading_; }
    bool writing() const override { return writing_; }

    void accept(http::request<http::string_body> req) {
        ws_.read_message_max(Panel::kMaxMessage);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        reading_ = true;
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            self->reading_ = false;
            if (ec) return;
            // The page counts as open only from here, after the handshake, so no push can go out
            // before it.
            self->owner_.joined(self);
            self->read();
        });
    }
    void send(std::string text, bool droppable) {
        // State pushes are droppable and skipped for a slow page once eight texts wait; answers
        // are queued regardless.
        if (closed_ || (droppable && out_.size() >= kMaxQueued)) return;
        out_.push_back(std::move(text));
        // Beast allows one outstanding write per stream. A text that comes during a write stays in
        // the queue, and the write handler goes on with it.
        if (!writing_) write_next();
    }
    // How far page_state has got for this page: the first log and sample numbers it has not yet
    // put into a push, and the scan_seq it last sent.
    uint64_t log_sent = 0, samples_sent = 0, scan_sent = 0;

private:
    void read() {
        reading_ = true;
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->reading_ = false;
            if (ec) return self->close();
            self->owner_.requests.emplace_back(self, beast::buffers_to_string(self->buffer_.data()));
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }
    void write_next() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->out_.pop_front();
            self->writing_ = false;
            if (ec) return self->close();
            if (!self->out_.empty()) self->write_next();
        });
    }
    void close() {
        // Read and write can each fail for the same broken connection; the flag makes the owner
        // drop the page once.
        if (closed_) return;
        closed_ = true;
        out_.clear();
        owner_.left(this);
    }
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> out_;
    Panel::Impl &owner_;
    bool reading_ = false, writing_ = false, closed_ = false;
};

void HttpSession::read() {
    // A Beast parser reads one message, so each request gets a new one. buffer_ is kept, because
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(Panel::kMaxMessage);
    // Sixty seconds for the request and its reply together; the next read sets a new deadline.
    stream_.expires_after(std::chrono::seconds(60));
    reading_ = true;
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->reading_ = false;
        self->on_read(ec);
    });
}

void HttpSession::on_read(beast::error_code ec) {
    if (ec) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
    }
    http::request<http::string_body> req = parser_->release();
    keep_alive_ = req.keep_alive();
    const std::string host(req[http::field::host]);
    const std::string origin(req[http::field::origin]);
    // Checked before anything else is answered. A missing header reads as an empty text: an empty
    // Host is refused, an empty Origin accepted.
    if (!panel_host_allowed(host, owner_.port) || !panel_origin_allowed(origin, owner_.port))
        return respond(http::status::forbidden, "text/plain", "this panel answers pages of its own address only\n");
    const std::string target(req.target());
    if (websocket::is_upgrade(req)) {
        if (target != "/ws") return respond(http::status::not_found, "text/plain", "no such WebSocket\n");
        // The WebSocket stream keeps its own timeouts, so the HTTP deadline is switched off before
        // the socket moves over. This session starts no further operation and ends with the
        // current handler.
        stream_.expires_never();
        auto ws = std::make_shared<WsSession>(stream_.release_socket(), owner_);
        // Tracked at once, so that the next want polls the socket during the handshake.
        owner_.track(ws);
        ws->accept(std::move(req));
        return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return respond(http::status::method_not_allowed, "text/plain", "GET only\n");
    const PanelAsset *a = find_asset(target);
    if (!a) return respond(http::status::not_found, "text/plain", "not found\n");
    std::string body(reinterpret_cast<const char *>(a->data), a->size);
    if (req.method() == http::verb::head) body.clear();
    respond(http::status::ok, content_type(a->path), std::move(body));
}

void HttpSession::respond(http::status status, const std::string &type, std::string body) {
    // 11 stands for HTTP/1.1. The response is shared with the handler because it must outlive the
    // asynchronous write.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, "spore-sim panel");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    // Any reply other than 200 ends the connection, whatever the client asked for.
    res->keep_alive(keep_alive_ && status == http::status::ok);
    res->body() = std::move(body);
    res->prepare_payload();
    writing_ = true;
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
        self->writing_ = false;
        if (ec || !res->keep_alive()) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        self->read();
    });
}

void Panel::Impl::accept() {
    // Each completed accept starts the next one, also after an error, so one failed connection
    // does not stop the listener.
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            auto s = std::make_shared<HttpSession>(std::move(socket), *this);
            track(s);
            s->start();
        }
        accept();
    });
}

// New DTU messages, both ways, in the order they were on the line.
void Panel::Impl::collect_log() {
    std::vector<LogEntry> fresh;
    // Without a DTU model on uart2 the cast gives null and only down messages are added. dtu_next
    // keeps records that the model still holds from being taken twice: with a last number of 41 it
    // becomes 42.
    if (auto *dtu = dynamic_cast<DtuModel *>(world.model(2))) {
        for (const DtuRecord &r : dtu->records())
            if (r.seq >= dtu_next) fresh.push_back({0, r.t, true, r.text});
        if (!dtu->records().empty()) dtu_next = std::max(dtu_next, dtu->records().back().seq + 1);
    }
    fresh.insert(fresh.end(), std::make_move_iterator(down_pending.begin()),
                 std::make_move_iterator(down_pending.end()));
    down_pending.clear();
    // The messages of the two directions come from separate lists, so sorting by time merges them.
    // Stability keeps an up message ahead of a down one with the same time.
    std::stable_sort(fresh.begin(), fresh.end(), [](const LogEntry &a, const LogEntry &b) { return a.t < b.t; });
    for (LogEntry &e : fresh) {
        // Numbered only after the sort, so seq rises along the log and one number per page tells
        // where its next push starts.
        e.seq = log_seq++;
        log.push_back(std::move(e));
        if (log.size() > kMaxLog) log.pop_front();
    }
}

void Panel::Impl::sample(simk::Micros now) {
    if (now < next_sample) return;
    // The next multiple of kSampleUs after now. A long jump in virtual time gives one sample, not
    // a row of late ones.
    next_sample = (now / kSampleUs + 1) * kSampleUs;
    Plant &plant = world.plant();
    double set_c = NAN, air_c = NAN, rh = NAN;
    {
        HostJson scope;
        auto number = [](cJSON *o, const char *name, double *out) {
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
            if (cJSON_IsNumber(v)) *out = v->valuedouble;
        };
        cJSON *state = cJSON_CreateObject();
        fill_state(state);
        number(state, "heatvalue", &set_c);  // the thermostat's set point
        cJSON_Delete(state);
        cJSON *air = cJSON_CreateObject();
        world.sht30().describe(air);
        number(air, "temperature_c", &air_c);
        number(air, "humidity_rh", &rh);
        cJSON_Delete(air);
    }
    Sample s{sample_seq++,
             now,
             air_c,
             rh,
             plant.params().supply_v,
             plant.current_ma(),
             plant.heater_c(),
             set_c};
    samples.push_back(s);
    if (samples.size() > kMaxSamples) samples.pop_front();
}

// The part of a push that every page gets alike (an object without its
// closing brace).
std::string Panel::Impl::common_state() {
    HostJson scope;
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "type", "state");
    const simk::Micros now = simk::now_us();
    cJSON_AddNumberToObject(root, "now_ms", static_cast<double>(now / 1000));
    cJSON_AddStringToObject(root, "clock", format_clock(world.true_time(now)).c_str());
    cJSON_AddNumberToObject(root, "boot", simhw::boot_count());
    cJSON *pace = cJSON_AddObjectToObject(root, "pace");
    cJSON_AddStringToObject(pace, "mode", panel_pace_name(pacing).c_str());
    cJSON_AddBoolToObject(pace, "paused", pacing.paused);
    cJSON *pins = cJSON_AddObjectToObject(root, "pins");
    for (const char *name : kShownPins) {
        int pin = simhw::pin_from_name(name);
        if (pin >= 0) cJSON_AddNumberToObject(pins, name, simhw::pin_level(pin));
    }
    cJSON *screen = cJSON_AddObjectToObject(root, "screen");
    if (auto *sm = dynamic_cast<ScreenModel *>(world.model(4)))
        for (const auto &[name, value] : sm->variables()) cJSON_AddStringToObject(screen, name.c_str(), value.c_str());
    world.describe(cJSON_AddObjectToObject(root, "world"));
    fill_state(cJSON_AddObjectToObject(root, "firmware"));
    std::string text = print_json(root);
    cJSON_Delete(root);
    text.pop_back();  // the closing brace: each page's part follows
    return text;
}

std::string Panel::Impl::page_state(WsSession &s, const std::string &common) {
    HostJson scope;
    cJSON *root = cJSON_CreateObject();
    cJSON *list = cJSON_AddArrayToObject(root, "log");
    // A new page gets what is kept; then only what is new.
    for (const LogEntry &e : log) {
        if (e.seq < s.log_sent) continue;
        cJSON *m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "seq", static_cast<double>(e.seq));
        cJSON_AddStringToObject(m, "t", micros_as_seconds(e.t).c_str());
        cJSON_AddStringToObject(m, "dir", e.up ? "up" : "down");
        const auto *d = reinterpret_cast<const uint8_t *>(e.text.data());
        cJSON_AddStringToObject(m, "text", bytes_as_text(d, e.text.size()).c_str());
        cJSON_AddItemToArray(list, m);
    }
    s.log_sent = log_seq;
    cJSON *hist = cJSON_AddArrayToObject(root, "samples");
    for (const Sample &x : samples) {
        if (x.seq < s.samples_sent) continue;
        const double row[] = {static_cast<double>(x.t) / 1e6, x.air_c, x.rh, x.supply_v, x.current_ma, x.heater_c,
                              x.set_c};
        cJSON *r = cJSON_CreateArray();
        // JSON has no NaN or infinity, so such a value is sent as null.
        for (double v : row) cJSON_AddItemToArray(r, std::isfinite(v) ? cJSON_CreateNumber(v) : cJSON_CreateNull());
        cJSON_AddItemToArray(hist, r);
    }
    s.samples_sent = sample_seq;
    // The scan goes out whole after a change and is left out otherwise, as old points may have
    // been cleared or dropped.
    if (s.scan_sent != scan_seq) {
        cJSON *sc = cJSON_AddArrayToObject(root, "scan");
        for (const auto &[y, f] : scan) {
            cJSON *p = cJSON_CreateArray();
            cJSON_AddItemToArray(p, cJSON_CreateNumber(y));
            cJSON_AddItemToArray(p, cJSON_CreateNumber(f));
            cJSON_AddItemToArray(sc, p);
        }
        s.scan_sent = scan_seq;
    }
    std::string own = print_json(root);
    cJSON_Delete(root);
    // Joins two objects: common lacks its closing brace and own loses its opening one, so
    // {"type":"state" and {"log":[]} become {"type":"state","log":[]}.
    return common + "," + own.substr(1);
}

std::string Panel::Impl::dispatch(const std::string &text, const Handler &handle, const SetPace &set_pace) {
    HostJson scope;
    auto refuse = [](const std::string &id, const std::string &error) {
        return "{\"type\":\"answer\",\"id\":" + id + ",\"answer\":" + Control::refusal(error) + "}";
    };
    // cJSON_Parse stops at the first zero byte and would accept the start of such a message, so a
    // text that contains one is refused.
    cJSON *msg = text.find('\0') == std::string::npos ? cJSON_Parse(text.c_str()) : nullptr;
    struct Free {
        cJSON *p;
        ~Free() { cJSON_Delete(p); }
    } free_msg{msg};
    if (!cJSON_IsObject(msg)) return refuse("null", "a message is a JSON object {\"id\":N,\"request\":{...}}");
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(msg, "id");
    std::string id_text = "null";
    // Below 9e15, under 2^53, whole numbers are exact in a double, so %.0f repeats the page's
    // number: 7 comes back as 7. An id that is not such a number is answered as null.
    if (cJSON_IsNumber(id) && std::isfinite(id->valuedouble) && std::fabs(id->valuedouble) < 9e15) {
        char b[32];
        snprintf(b, sizeof b, "%.0f", id->valuedouble);
        id_text = b;
    }
    cJSON *req = cJSON_GetObjectItemCaseSensitive(msg, "request");
    if (!cJSON_IsObject(req)) return refuse(id_text, "missing \"request\" object");
    const cJSON *op = cJSON_GetObjectItemCaseSensitive(req, "op");
    if (!cJSON_IsString(op)) return refuse(id_text, "missing \"op\"");
    const std::string op_name = op->valuestring;
    std::string answer;
    if (op_name == "pace") {
        const cJSON *mode = cJSON_GetObjectItemCaseSensitive(req, "mode");
        // A copy, so a refused mode leaves the running pace as it was, and pause can keep the
        // pace.
        Pacing p = pacing;
        if (!cJSON_IsString(mode) || !parse_panel_pace(mode->valuestring, &p))
            return refuse(id_text, "\"mode\" is pause, realtime, x10, x100, xN or virtual");
        pacing = p;
        set_pace(pacing);
        push_due = true;
        answer = "{\"ok\":true,\"mode\":\"" + panel_pace_name(pacing) + "\",\"paused\":" +
                 (pacing.paused ? "true" : "false") + "}";
    } else if (!panel_op_allowed(op_name)) {
        return refuse(id_text, "the panel does not take op '" + shown(op_name) + "'");
    } else {
        char *line = cJSON_PrintUnformatted(req);
        std::string request = line ? line : "";
        cJSON_free(line);
        // The handler's text goes into the reply unquoted, so it has to be valid JSON itself.
        answer = handle(request);
        push_due = true;  // show what it changed at once
    }
    return "{\"type\":\"answer\",\"id\":" + id_text + ",\"answer\":" + answer + "}";
}

// ---- Panel ----

Panel::Panel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Panel> Panel::open(int port, World &world, Pacing initial, std::function<void()> wake,
                                   std::string *error) {
    auto impl = std::make_unique<Impl>(world, port, initial, std::move(wake));
    beast::error_code ec;
    tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) impl->acceptor.non_blocking(true, ec);
    if (ec) {
        *error = "panel: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        return nullptr;
    }
    impl->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (impl->timer_fd < 0) {
        *error = std::string("panel: timerfd: ") + strerror(errno);
        return nullptr;
    }
    // A plain pointer will do for the monitor, as Impl does not move and the destructor removes
    // the monitor before Impl is destroyed.
    Impl *self = impl.get();
    impl->tap = simhw::add_line_monitor(
        [self](int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0, simk::Micros) {
            if (line == 2) self->on_line(from_fw, d, n, t0);
        });
    impl->accept();
    return std::unique_ptr<Panel>(new Panel(std::move(impl)));
}

Panel::~Panel() {
    // First of all, so that no line traffic reaches Impl while it is taken apart.
    simhw::remove_observer(impl_->tap);
    impl_->pages.clear();
    impl_->requests.clear();
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->ioc.stop();
    if (impl_->timer_fd >= 0) close(impl_->timer_fd);
}

const Panel::Pacing &Panel::pacing() const { return impl_->pacing; }

bool Panel::pending() const { return impl_->io_pending || impl_->push_due || !impl_->requests.empty(); }

void Panel::want(std::vector<pollfd> &fds) {
    Impl &m = *impl_;
    // Sweeps ended sessions first, so that the lock below yields a session for each entry left.
    m.conns.erase(std::remove_if(m.conns.begin(), m.conns.end(), [](const auto &w) { return w.expired(); }),
                  m.conns.end());
    // ready finds the timer by its position: the listener has to stay entry 0 and the timer entry
    // 1, with the sessions after them.
    fds.push_back({m.acceptor.native_handle(), POLLIN, 0});
    fds.push_back({m.timer_fd, POLLIN, 0});
    for (const auto &w : m.conns) {
        auto c = w.lock();
        short ev = static_cast<short>((c->reading() ? POLLIN : 0) | (c->writing() ? POLLOUT : 0));
        fds.push_back({c->fd(), ev, 0});
    }
}

void Panel::ready(const pollfd *fds, size_t n) {
    Impl &m = *impl_;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        if (i == 1) {
            uint64_t ticks;
            // Reading resets the descriptor, which would otherwise stay readable. The count of
            // ticks is not used: several missed ones make one push.
            if (read(m.timer_fd, &ticks, sizeof ticks) > 0) m.push_due = true;
        } else {
            m.io_pending = true;
        }
        any = true;
    }
    if (any && m.wake) m.wake();
}

void Panel::service(const Handler &handle, const SetPace &set_pace) {
    Impl &m = *impl_;
    // Before the early return, so that plots also grow while no page is connected.
    m.sample(simk::now_us());
    if (!pending()) return;
    m.io_pending = false;
    // poll returns at once on a stopped context; restart clears that state, which a poll that ran
    // out of work leaves behind.
    m.ioc.restart();
    m.ioc.poll();
    while (!m.requests.empty()) {
        auto [who, text] = std::move(m.requests.front());
        m.requests.pop_front();
        std::string answer = m.dispatch(text, handle, set_pace);
        // The request has been carried out even if its page is gone by now; only the answer is
        // dropped.
        if (auto s = who.lock()) s->send(std::move(answer), false);
    }
    // Comes after the requests, so a change made by one is shown in the same call.
    if (m.push_due && !m.pages.empty()) {
        m.push_due = false;
        m.collect_log();
        const std::string common = m.common_state();
        std::vector<std::shared_ptr<WsSession>> pages = m.pages;  // a failed write may drop one
        for (const auto &p : pages) p->send(m.page_state(*p, common), true);
    }
    // Without a page the flag would otherwise stay set and keep pending true.
    m.push_due = false;
    // Runs the handlers of writes that could finish at once, so queued texts move on without
    // waiting for the next round.
    m.ioc.restart();
    m.ioc.poll();
}

}  // namespace sim
