// The panel (spore-sim --panel tcp:PORT): its rules, its HTTP and WebSocket
// side with a client of our own, and the page in Debian's Chromium, which
// touches the screen, sends a platform command and sticks a switch.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <string>

#include "devtools.h"
#include "helpers.h"
#include "panel.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using simtest::Json;

constexpr auto kLimit = 60s;  // hang guards only

TEST(PanelRules, PaceNames) {
    struct Case {
        const char *mode;
        bool ok, paused;
        sim::Pace pace;
        double factor;
    } cases[] = {
        {"realtime", true, false, sim::Pace::kRealtime, 1},
        {"x10", true, false, sim::Pace::kScaled, 10},
        {"x100", true, false, sim::Pace::kScaled, 100},
        {"x0.5", true, false, sim::Pace::kScaled, 0.5},
        {"virtual", true, false, sim::Pace::kVirtual, 1},
        {"pause", true, true, sim::Pace::kScaled, 10},  // the pace before stays
        {"x0", false, false, sim::Pace::kScaled, 10},
        {"x-2", false, false, sim::Pace::kScaled, 10},
        {"xnan", false, false, sim::Pace::kScaled, 10},
        {"x10s", false, false, sim::Pace::kScaled, 10},
        {"fast", false, false, sim::Pace::kScaled, 10},
    };
    for (const Case &c : cases) {
        sim::Panel::Pacing p{false, sim::Pace::kScaled, 10};
        EXPECT_EQ(sim::parse_panel_pace(c.mode, &p), c.ok) << c.mode;
        EXPECT_EQ(p.paused, c.paused) << c.mode;
        EXPECT_EQ(p.pace, c.pace) << c.mode;
        EXPECT_DOUBLE_EQ(p.factor, c.factor) << c.mode;
    }
    EXPECT_EQ(sim::panel_pace_name({false, sim::Pace::kScaled, 100}), "x100");
    EXPECT_EQ(sim::panel_pace_name({false, sim::Pace::kVirtual, 1}), "virtual");
}

// A page of another site in the same browser must not drive the simulator,
// nor a name that merely resolves to this machine (DNS rebinding).
TEST(PanelRules, OnlyPagesOfItsOwnAddress) {
    struct Case {
        const char *host, *origin;
        bool ok;
    } cases[] = {
        {"127.0.0.1:8080", "", true},
        {"localhost:8080", "http://localhost:8080", true},
        {"127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"127.0.0.1:8080", "http://evil.example", false},
        {"127.0.0.1:8080", "http://127.0.0.1:8081", false},
        {"127.0.0.1:8080", "https://127.0.0.1:8080", false},
        {"127.0.0.1:8080", "null", false},
        {"evil.example:8080", "", false},
        {"127.0.0.1", "", false},
        {"127.0.0.1:80800", "", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sim::panel_host_allowed(c.host, 8080) && sim::panel_origin_allowed(c.origin, 8080), c.ok)
            << c.host << " " << c.origin;
    for (const char *op : {"screen", "dtu", "world", "send", "pin", "pins", "state", "adc"})
        EXPECT_TRUE(sim::panel_op_allowed(op)) << op;
    // Time moves by the pace buttons only, and the program ends by itself.
    for (const char *op : {"run", "quit", "reset", "read", ""}) EXPECT_FALSE(sim::panel_op_allowed(op)) << op;
}

// The simulator with a panel, as the tests run it.
struct Sim {
    explicit Sim(const char *pace = "x10") : port(simtest::free_port()) {
        child = std::make_unique<simtest::Child>(
            std::vector<std::string>{"--pace", pace, "--panel", "tcp:" + std::to_string(port), "--flash",
                                     dir / "f.img", "--line", "uart1=none", "--for", "3h"},
            simtest::Child::Stdin::kDevNull);
        std::string line;
        ready = child->wait_stderr("panel: http://127.0.0.1:" + std::to_string(port) + "/", &line, kLimit);
    }
    // SIGTERM ends the run cleanly (exit 0); a sanitizer's report would not.
    ~Sim() {
        child->signal(SIGTERM);
        EXPECT_EQ(child->finish(kLimit), 0) << child->err();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    simtest::TempDir dir;
    int port;
    std::unique_ptr<simtest::Child> child;
    bool ready = false;
};

// A socket whose reads give up after a while (a silent server fails the test
// instead of hanging it).
tcp::socket connect_to(net::io_context &ioc, int port) {
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval tv{20, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

http::response<http::string_body> get(int port, const std::string &target, const std::string &host,
                                      http::verb verb = http::verb::get) {
    net::io_context ioc;
    tcp::socket s = connect_to(ioc, port);
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host);
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
}

TEST(PanelServer, ServesItsPageToItsOwnAddressOnly) {
    Sim sim;
    ASSERT_TRUE(sim.ready) << sim.child->err();
    const std::string host = "127.0.0.1:" + std::to_string(sim.port);
    auto page = get(sim.port, "/", host);
    EXPECT_EQ(page.result(), http::status::ok);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.body().find("<script src=\"panel.js\">"), std::string::npos);
    auto script = get(sim.port, "/panel.js", "localhost:" + std::to_string(sim.port));
    EXPECT_EQ(script.result(), http::status::ok);
    EXPECT_NE(script.body().find("new WebSocket"), std::string::npos);
    EXPECT_EQ(get(sim.port, "/panel.css", host).result(), http::status::ok);
    EXPECT_EQ(get(sim.port, "/etc/passwd", host).result(), http::status::not_found);
    EXPECT_EQ(get(sim.port, "/../CMakeLists.txt", host).result(), http::status::not_found);
    EXPECT_EQ(get(sim.port, "/", host, http::verb::post).result(), http::status::method_not_allowed);
    EXPECT_EQ(get(sim.port, "/", "evil.example:" + std::to_string(sim.port)).result(), http::status::forbidden);

    // A WebSocket from another site's page is refused before it opens.
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(connect_to(ioc, sim.port));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type &r) { r.set(http::field::origin, "http://evil.example"); }));
    beast::error_code ec;
    ws.handshake(host, "/ws", ec);
    EXPECT_TRUE(ec) << "handshake accepted";
}

// The page's side of the WebSocket, without a browser.
class PageClient {
public:
    explicit PageClient(int port) : ws_(connect_to(ioc_, port)) {
        ws_.set_option(websocket::stream_base::decorator([port](websocket::request_type &r) {
            r.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
        }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    }
    std::string next() {
        beast::flat_buffer buf;
        ws_.read(buf);
        return beast::buffers_to_string(buf.data());
    }
    void send(const std::string &text) { ws_.write(net::buffer(text)); }
    // The answer to the request with this id (state pushes are passed over).
    std::string answer(const std::string &id) {
        for (int i = 0; i < 400; ++i) {
            std::string m = next();
            if (m.rfind("{\"type\":\"answer\",\"id\":" + id + ",", 0) == 0) return m;
        }
        return "";
    }
    std::string state() {
        for (int i = 0; i < 400; ++i) {
            std::string m = next();
            if (m.rfind("{\"type\":\"state\"", 0) == 0) return m;
        }
        return "";
    }

private:
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

TEST(PanelServer, AnswersTheChannelsRequestsAndPushesTheState) {
    Sim sim;
    ASSERT_TRUE(sim.ready) << sim.child->err();
    PageClient page(sim.port);
    {
        Json first(page.state());
        ASSERT_TRUE(first.valid());
        EXPECT_TRUE(cJSON_IsObject(first.at("world.plant.state")));
        EXPECT_TRUE(cJSON_IsObject(first.at("screen")));
        EXPECT_TRUE(cJSON_IsNumber(first.at("pins.PA15")));
        EXPECT_TRUE(cJSON_IsNumber(first.at("firmware.work_status")));
        EXPECT_EQ(first.str("pace.mode"), "x10");
    }
    // Requests the channel refuses, and one the panel refuses.
    page.send("{\"id\":1,\"request\":{\"op\":\"run\",\"ms\":10}}");
    EXPECT_NE(page.answer("1").find("\"ok\":false,\"error\":\"the panel does not take op 'run'\""), std::string::npos);
    page.send("not json");
    EXPECT_NE(page.answer("null").find("\"ok\":false"), std::string::npos);
    page.send("{\"id\":2,\"request\":{\"op\":\"world\",\"set\":{\"plant\":{\"rain\":\"wet\"}}}}");
    EXPECT_NE(page.answer("2").find("\"ok\":false"), std::string::npos);
    // A world change is the world's, and the next push shows it.
    page.send("{\"id\":3,\"request\":{\"op\":\"world\",\"set\":{\"plant\":{\"rain\":1234}}}}");
    {
        Json a(page.answer("3"));
        EXPECT_TRUE(cJSON_IsTrue(a.at("answer.ok")));
        Json s(page.state());
        EXPECT_EQ(s.num("world.plant.rain"), 1234);
    }
    // Paused, virtual time stands while the pushes go on; x100 moves it again.
    page.send("{\"id\":4,\"request\":{\"op\":\"pace\",\"mode\":\"pause\"}}");
    EXPECT_NE(page.answer("4").find("\"paused\":true"), std::string::npos);
    double paused_at = Json(page.state()).num("now_ms");
    for (int i = 0; i < 3; ++i) {
        Json s(page.state());
        EXPECT_TRUE(cJSON_IsTrue(s.at("pace.paused")));
        EXPECT_EQ(s.num("now_ms"), paused_at);
    }
    page.send("{\"id\":5,\"request\":{\"op\":\"pace\",\"mode\":\"x100\"}}");
    EXPECT_NE(page.answer("5").find("\"mode\":\"x100\",\"paused\":false"), std::string::npos);
    double moved = paused_at;
    for (int i = 0; i < 40 && moved == paused_at; ++i) moved = Json(page.state()).num("now_ms");
    EXPECT_GT(moved, paused_at);
}

// The camera streaming its sharpness while the platform moves the stage in Y
// through the focus peak: the scan's samples, the stage's Y against the
// sharpness the camera reported there.
TEST(PanelServer, PushesTheFocusScan) {
    Sim sim("x100");
    ASSERT_TRUE(sim.ready) << sim.child->err();
    PageClient page(sim.port);
    for (int i = 0; i < 400; ++i) {
        Json s(page.state());
        // The firmware is up: its screen thread has written the clock.
        if (cJSON_GetObjectItemCaseSensitive(s.at("screen"), "workSta.rtc.txt")) break;
    }
    page.send(R"({"id":1,"request":{"op":"world","set":{"uart2":{"focus_stream":true}}}})");
    EXPECT_NE(page.answer("1").find("\"ok\":true"), std::string::npos);
    page.send(R"({"id":2,"request":{"op":"send","line":"uart2","text":"{\"cmd\":\"slide\",\"ext\":{\"movy\":\"f8000\"}}"}})");
    EXPECT_NE(page.answer("2").find("\"ok\":true"), std::string::npos);
    int points = 0;
    double y_lo = 1e9, y_hi = -1e9, best = 0;
    for (int i = 0; i < 1200 && !(points >= 20 && best > 500); ++i) {
        Json s(page.state());
        const cJSON *scan = s.at("scan");
        if (!cJSON_IsArray(scan)) continue;
        points = cJSON_GetArraySize(scan);
        const cJSON *p;
        cJSON_ArrayForEach(p, scan) {
            double y = cJSON_GetArrayItem(p, 0)->valuedouble, f = cJSON_GetArrayItem(p, 1)->valuedouble;
            y_lo = std::min(y_lo, y);
            y_hi = std::max(y_hi, y);
            best = std::max(best, f);
        }
    }
    EXPECT_GE(points, 20);
    EXPECT_GT(y_hi - y_lo, 100);  // the stage moved through the scan
    EXPECT_GT(best, 500);         // and passed near the plant's peak (1000 at Y 6600)
}

// ---- the page in a real browser ----

// Waits in the page until the expression holds (it is tried at each push).
void wait_for(paneltest::Browser &b, const std::string &condition, const std::string &what) {
    std::string error;
    std::string v = b.eval("new Promise((ok) => { const t0 = Date.now(); const f = () => { let r = false; "
                           "try { r = !!(" + condition + "); } catch (e) {} "
                           "if (r || Date.now() - t0 > 40000) ok(r); else setTimeout(f, 50); }; f(); })",
                           &error, 45s);
    ASSERT_EQ(v, "true") << what << ": " << condition << " " << error;
}

TEST(PanelBrowser, ThePageShowsTheInstrumentAndDrivesTheFirmware) {
    const std::string program = paneltest::Browser::find();
    ASSERT_FALSE(program.empty()) << "Debian's chromium is missing: tools/deps.sh installs it";
    Sim sim("x10");
    ASSERT_TRUE(sim.ready) << sim.child->err();
    std::string error;
    paneltest::Browser b(program, sim.dir / "profile", &error);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(b.open(sim.url(), &error)) << error;
    wait_for(b, "window.panel && panel.connected && panel.state", "the page connects and gets the state");
    // The firmware's screen thread is serving the screen.
    wait_for(b, "panel.state.screen['workSta.rtc.txt'] !== undefined", "the work status page is written");

    // A touch on the fill light: PA15 high and the screen's switch variable.
    ASSERT_TRUE(b.click("#screen-tabs button[data-page=test]", &error)) << error;
    ASSERT_TRUE(b.click("#test-fill", &error)) << error;
    wait_for(b,
             "panel.state.pins.PA15 === 1 && panel.state.screen['sysTest.switchFill.val'] === '1' && "
             "document.getElementById('led-PA15').classList.contains('on') && "
             "document.getElementById('test-fill').classList.contains('on')",
             "the fill light is on");

    // A settings page's field: the heating temperature, saved as the screen
    // sends it, becomes the thermostat's set point.
    ASSERT_TRUE(b.click("#screen-tabs button[data-page=settings]", &error)) << error;
    ASSERT_TRUE(b.click("#system-set-2", &error)) << error;
    ASSERT_NE(b.eval("(() => { const i = document.getElementById('system-set-2'); i.select(); return true; })()", &error),
              "");
    ASSERT_TRUE(b.type("45"));
    ASSERT_TRUE(b.click("#system-set-save", &error)) << error;
    wait_for(b, "panel.state.firmware.heatvalue === 45", "the set point is taken");

    // A platform command typed in the box: its way down and the reply in the log.
    ASSERT_TRUE(b.click("#platform-text", &error)) << error;
    ASSERT_TRUE(b.type("{\"cmd\":\"json_w_clock\"}"));
    ASSERT_TRUE(b.click("#platform-send", &error)) << error;
    wait_for(b,
             "(() => { const i = panel.log.findIndex(e => e.dir === 'down' && e.text === '{\"cmd\":\"json_w_clock\"}');"
             " return i >= 0 && panel.log.slice(i).some(e => e.dir === 'up' && e.text.includes('主动查询')); })()",
             "the command and its reply are in the log");
    wait_for(b, "document.getElementById('dtu-log').textContent.includes('主动查询')", "the log shows the reply");

    // Switch 1 stuck open: the turntable's homing never finds its place and
    // the firmware reports the missing switch to the platform.
    ASSERT_TRUE(b.click("#pace-x100", &error)) << error;
    wait_for(b, "panel.state.pace.mode === 'x100'", "the pace is x100");
    ASSERT_NE(b.eval("(() => { const s = document.getElementById('fault-PC13'); s.value = 'open';"
                     " s.dispatchEvent(new Event('change')); return true; })()",
                     &error),
              "");
    wait_for(b, "panel.state.world.plant.switches.PC13 === 'open'", "the switch is stuck");
    const std::string before = b.eval("panel.log.length", &error);
    ASSERT_TRUE(b.click("#screen-tabs button[data-page=test]", &error)) << error;
    ASSERT_TRUE(b.click("#test-turn-init", &error)) << error;
    wait_for(b, "panel.log.slice(" + before + ").some(e => e.dir === 'up' && e.text.includes('未检测到限位'))",
             "the firmware reports the missing switch");

    // The weather and the sensors' faults from the form, all keys at once (the
    // world takes all of them or none).
    ASSERT_NE(b.eval("(() => { document.getElementById('w-rain').value = '2500';"
                     " document.getElementById('w-probe-fault').value = 'crc'; return true; })()",
                     &error),
              "");
    ASSERT_TRUE(b.click("#world-apply", &error)) << error;
    wait_for(b,
             "panel.state.world.plant.rain === 2500 && panel.state.world.uart5.fault === 'crc' && "
             "panel.state.world.plant.switches.PC13 === 'open' && "
             "document.getElementById('world-error').textContent === ''",
             "the world takes the form");

    // Some history for the plots, then the picture.
    wait_for(b, "panel.samples.length >= 5", "plot samples");
    ASSERT_TRUE(b.click("#pace-pause", &error)) << error;
    wait_for(b, "panel.state.pace.paused", "paused");
    std::string png = b.screenshot();
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::ofstream(SPORE_PANEL_PNG, std::ios::binary) << png;
    std::cout << "screenshot: " << SPORE_PANEL_PNG << "\n";
}

}  // namespace

namespace {

TEST(PanelRules, TheOption) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int port;
    } cases[] = {
        {{"--panel", "tcp:8080"}, true, 8080},
        {{"--panel=tcp:65535"}, true, 65535},
        {{"--panel", "8080"}, false, 0},
        {{"--panel", "tcp:0"}, false, 0},
        {{"--panel", "tcp:65536"}, false, 0},
        {{"--panel", "tcp:7001", "--control", "tcp:7001"}, false, 0},
        {{"--panel"}, false, 0},
    };
    for (const Case &c : cases) {
        sim::ParseResult r = sim::parse_options(c.args);
        EXPECT_EQ(r.ok, c.ok) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << ": " << r.error;
        if (r.ok) {
            EXPECT_EQ(r.options.panel_port, c.port);
        }
    }
    EXPECT_NE(sim::usage_text().find("--panel tcp:PORT"), std::string::npos);
}

}  // namespace
