// The control channel's requests against a booted board: every request gets
// one answer, good ones do what they say, bad ones are refused by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "device_status.h"
#include "../harness/strict_utf8.h"
#include "control_channel.h"
#include "helpers.h"
#include "io.h"
#include "nor_flash.h"
#include "options.h"
#include "sim_board.h"
#include "state_record.h"
#include "text.h"

namespace {

using simtest::Json;

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        simhw::reset_world();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
        for (int line : {2, 4, 5}) world->attach_model(line);
        control = std::make_unique<sim::Control>(*world);
        // A quiet board: the console carries only what the requests cause.
        ASSERT_TRUE(simtest::boot_to_prompt(false));
    }
    void TearDown() override {
        // The channel was built on a reference to the world, so it goes first; the world itself
        // goes with the fixture's members.
        control.reset();
        simhw::reset_world();
    }
    std::string ask(const std::string &request) { return control->handle(request); }
    // Runs until the console shows text (bounded), reading as a client would.
    std::string console_after(const std::string &command) {
        // Empties the console first, so that the text returned holds what this command caused and
        // not the boot prompt or an earlier command's output.
        ask(R"({"op":"read","line":"uart1"})");
        // The command is pasted into the JSON unescaped, so it must hold no quote or backslash.
        // The \r sits in a raw string: JSON decodes it, and the shell receives a carriage return
        // that ends the line.
        Json sent(ask(std::string(R"({"op":"send","line":"uart1","text":")") + command + R"(\r"})"));
        EXPECT_TRUE(sent.ok());
        // A fixed 300 ms of virtual time for the command to run; what the firmware writes later is
        // left for the next read.
        ask(R"({"op":"run","ms":300})");
        Json r(ask(R"({"op":"read","line":"uart1"})"));
        return r.str("text");
    }
    std::unique_ptr<sim::World> world;
    std::unique_ptr<sim::Control> control;
};

TEST_F(ControlTest, RunMovesVirtualTimeByTheAskedAmount) {
    // The division drops any part of a millisecond, so the last check, made in microseconds, also
    // shows that the clock stands on a whole millisecond after the run.
    uint64_t start = simk::now_us() / 1000;
    Json a(ask(R"({"op":"run","ms":250})"));
    ASSERT_TRUE(a.ok()) << a.root();
    EXPECT_EQ(a.num("now_ms"), static_cast<double>(start + 250));
    // Zero is a valid amount: the request is answered with the time, and the clock stays where it
    // was.
    Json b(ask(R"({"op":"run","ms":0})"));
    EXPECT_EQ(b.num("now_ms"), static_cast<double>(start + 250));
    EXPECT_EQ(simk::now_us(), (start + 250) * 1000);
}

TEST_F(ControlTest, SendReachesTheShellAndReadGivesWhatTheFirmwareWrote) {
    std::string text = console_after("help");
    EXPECT_NE(text.find("shell commands:"), std::string::npos) << text;
    EXPECT_NE(text.find("msh >"), std::string::npos);
    // Read again: nothing new since.
    Json again(ask(R"({"op":"read","line":"uart1"})"));
    // An empty line is no error: the read succeeds with both forms empty, because the read before
    // it took everything.
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(again.str("text"), "");
    EXPECT_EQ(again.str("hex"), "");
}

TEST_F(ControlTest, ReadShowsBytesAsHexAndAsTextWithEscapes) {
    // Lets the prompt come out and takes it, so that the read further down holds the echo alone.
    ask(R"({"op":"run","ms":100})");
    ask(R"({"op":"read","line":"uart1"})");
    // The shell echoes what it is typed: a byte that is no UTF-8, a two-byte
    // character, a backslash.
    Json sent(ask(R"({"op":"send","line":"uart1","hex":"41ffc3a95c42"})"));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent.num("bytes"), 6);
    ask(R"({"op":"run","ms":50})");
    Json r(ask(R"({"op":"read","line":"uart1"})"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.str("hex"), "41ffc3a95c42");
    // 41 shows as A and ff as the four characters \xff, while c3 a9 is valid UTF-8 and stays as it
    // is. The backslash 5c is doubled, so that a real one can be told from the start of an escape;
    // 42 shows as B.
    EXPECT_EQ(r.str("text"), "A\\xff\xc3\xa9\\\\B");
}

TEST_F(ControlTest, PinDrivesAnInputAndPinsListsOnlyUsedOnes) {
    Json a(ask(R"({"op":"pin","name":"PB9","level":1})"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.str("name"), "PB9");
    EXPECT_EQ(a.num("level"), 1);
    EXPECT_EQ(simhw::pin_level(simhw::pin_from_name("PB9")), 1);
    // The name is taken in lower case too, and the level as a JSON boolean; the number 2 and the
    // string "1" are refused in the table of bad requests.
    ask(R"({"op":"pin","name":"pb9","level":false})");
    EXPECT_EQ(simhw::pin_level(simhw::pin_from_name("PB9")), 0);
    ask(R"({"op":"run","ms":100})");

    // Set through the pin API from the test itself, so the listing has an output pin whatever the
    // quiet board configured.
    rt_pin_mode(simhw::pin_from_name("PB3"), PIN_MODE_OUTPUT);  // as the status LED
    Json pins(ask(R"({"op":"pins"})"));
    ASSERT_TRUE(pins.ok());
    EXPECT_EQ(pins.str("pins.PB3.mode"), "output");
    EXPECT_EQ(pins.num("pins.PB3.level"), simhw::pin_level(simhw::pin_from_name("PB3")));
    EXPECT_EQ(pins.str("pins.PA0.mode"), "analog");
    // PB9 has no mode, but it is driven from outside, and that is enough to be listed. Its driven
    // level is the 0 from the second request, not the earlier 1.
    EXPECT_EQ(pins.str("pins.PB9.mode"), "unset");
    EXPECT_EQ(pins.num("pins.PB9.driven"), 0);
    EXPECT_EQ(pins.at("pins.PD2"), nullptr);  // neither configured nor driven
}

TEST_F(ControlTest, AdcSetsWhatAChannelConverts) {
    Json a(ask(R"({"op":"adc","channel":10,"count":600})"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(simhw::adc_get(10), 600u);
    // The highest channel and the highest count together; 18 and 4096, one step further, are
    // refused in the table of bad requests.
    EXPECT_TRUE(Json(ask(R"({"op":"adc","channel":17,"count":4095})")).ok());
    EXPECT_EQ(simhw::adc_get(17), 4095u);
}

TEST_F(ControlTest, StateGivesThreadsBootTimeAndTheRegisteredFields) {
    // A source adds its fields to the object under "state"; boot, now_ms and threads stand beside
    // that object in the answer.
    int id = sim::register_state_source([](cJSON *state) { cJSON_AddNumberToObject(state, "trap_count", 7); });
    Json a(ask(R"({"op":"state"})"));
    // Unregistered before the first ASSERT, which would leave the test on failure and let the
    // source live on into later tests.
    sim::unregister_state_source(id);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.num("state.trap_count"), 7);
    EXPECT_EQ(a.num("boot"), 1);
    EXPECT_EQ(a.num("now_ms"), static_cast<double>(simk::now_us() / 1000));
    const cJSON *threads = a.at("threads");
    // Must hold before the loop reads threads->child: a missing key gives a null pointer, which
    // cJSON_IsArray reports as false.
    ASSERT_TRUE(cJSON_IsArray(threads));
    bool shell = false;
    for (const cJSON *t = threads->child; t; t = t->next) {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(t, "name");
        // An ASSERT and not an EXPECT, because strcmp below reads valuestring, which is null for
        // an item that is not a string.
        ASSERT_TRUE(cJSON_IsString(name));
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(t, "priority")));
        EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(t, "status")));
        if (strcmp(name->valuestring, "tshell") == 0) {
            shell = true;
            EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(t, "priority")->valuedouble, 20);
        }
    }
    EXPECT_TRUE(shell);
    // The sources are asked anew for each request, so the field is gone as soon as its source is.
    Json empty(ask(R"({"op":"state"})"));
    EXPECT_EQ(empty.at("state.trap_count"), nullptr);
}

TEST_F(ControlTest, StateShowsTheFirmwareRecordByItsFieldNames) {
    int id = sim::register_firmware_state();
    Json a(ask(R"({"op":"state"})"));
    sim::unregister_state_source(id);
    ASSERT_TRUE(a.ok());
    // A quiet board: the record as a reset leaves it.
    for (const char *field : {"state.dtype", "state.tpl", "state.dattim", "state.rebootcnt", "state.focus_value",
                              "state.slide_para.en_slide", "state.slide_para.pulse_period"})
        EXPECT_EQ(a.num(field), 0) << field;
    EXPECT_EQ(a.str("state.net"), "");
    EXPECT_EQ(a.str("state.json_w_platform"), "");
}

// Whatever bytes the firmware holds, the answer is JSON in UTF-8: texts
// that are not UTF-8 are shown as the lines' "text" shows them.
TEST_F(ControlTest, StateAnswersUtf8WhateverBytesTheFirmwareHolds) {
    int firmware = sim::register_firmware_state();
    // Neither the key nor the value is UTF-8: ff occurs nowhere in it, and c3 is the first byte of
    // a two-byte character whose second is absent.
    int raw = sim::register_state_source([](cJSON *state) { cJSON_AddStringToObject(state, "raw\xff", "a\xc3"); });
    // Half a character, a byte no UTF-8 has, a backslash, an escape byte.
    strcpy(device_status.project, "\xe4\xb8\xff\\\x1b中");
    // Fields filled to the last byte: whole characters, and one cut short.
    memcpy(device_status.imei, (std::string(29, '8') + "中").data(), sizeof device_status.imei);
    // Thirty digits and two of a character's three bytes make 32, which leaves no room for a
    // terminator. The reader has to stop at the field's size and not look for a zero byte.
    memcpy(device_status.lat, (std::string(30, '1') + "\xe4\xb8").data(), sizeof device_status.lat);
    const std::string answer = ask(R"({"op":"state"})");
    sim::unregister_state_source(raw);
    sim::unregister_state_source(firmware);
    // Checked on the raw answer, before parsing: cJSON passes bytes that are not UTF-8 through
    // without complaint, so a good parse would prove nothing here.
    EXPECT_TRUE(test::strict_utf8(answer));
    Json a(answer);
    ASSERT_TRUE(a.ok()) << answer;
    // e4 b8 opens a three-byte character that ff breaks off, so all three bytes are escaped one by
    // one. The backslash is doubled, while the escape byte 1b and the whole character after it are
    // valid and come back unchanged.
    EXPECT_EQ(a.str("state.project"), "\\xe4\\xb8\\xff\\\\\x1b中");
    EXPECT_EQ(a.str("state.imei"), std::string(29, '8') + "中");
    EXPECT_EQ(a.str("state.lat"), std::string(30, '1') + "\\xe4\\xb8");
    // Keys are escaped by the same rule as values, so the field is found under a name with a
    // literal backslash, x, f, f.
    EXPECT_EQ(a.str("state.raw\\xff"), "a\\xc3");
}

TEST_F(ControlTest, WorldSetChangesTheClockAndModelsAllOrNothing) {
    Json a(ask(R"({"op":"world","set":{"clock":"2027-03-04T05:06:07","uart2":{"mode":"echo","echo_delay_ms":5}}})"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.str("world.clock"), "2027-03-04T05:06:07");
    EXPECT_EQ(a.str("world.uart2.model"), "dtu");
    EXPECT_EQ(a.str("world.uart2.mode"), "echo");
    EXPECT_EQ(a.num("world.uart2.echo_delay_ms"), 5);
    // The world's clock runs on virtual time: 2000 ms take it from 05:06:07 to 05:06:09.
    ask(R"({"op":"run","ms":2000})");
    Json later(ask(R"({"op":"world"})"));
    EXPECT_EQ(later.str("world.clock"), "2027-03-04T05:06:09");

    // The good uart4 setting stands before the unknown key. Were keys applied as they are met,
    // uart4 would already be in echo mode when 'weather' is refused; the "idle" below shows that
    // it is not.
    Json bad(ask(R"({"op":"world","set":{"uart4":{"mode":"echo"},"weather":"rain"}})"));
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.str("error").find("unknown key 'weather'"), std::string::npos) << bad.str("error");
    Json same(ask(R"({"op":"world"})"));
    EXPECT_EQ(same.str("world.uart4.mode"), "idle");  // nothing applied
}

TEST_F(ControlTest, ResetRebootsAtOnceAndKeepsTheFlash) {
    // Declared before the flash, so the directory is removed after the flash that keeps its image
    // there has been closed.
    simtest::TempDir dir;
    std::string error;
    auto flash = sim::NorFlash::open(dir / "f.img", &error);
    ASSERT_TRUE(flash) << error;
    const uint8_t mark[] = {0x5a, 0xa5};
    flash->program(4096, mark, 2);
    ask(R"({"op":"run","ms":500})");
    ask(R"({"op":"read","line":"uart1"})");  // what the first boot said
    Json a(ask(R"({"op":"reset"})"));
    ASSERT_TRUE(a.ok());
    // No run lies between the request and these checks: the reset has happened by the time it is
    // answered, and the boot count goes from 1 to 2.
    EXPECT_EQ(a.num("boot"), 2);
    EXPECT_EQ(simhw::boot_count(), 2);
    EXPECT_EQ(memcmp(flash->bytes() + 4096, mark, 2), 0);
    // The new boot runs: its shell comes up and answers.
    std::string text;
    // At most 1000 steps of 10 ms, ten virtual seconds. The output is collected across reads,
    // because the prompt may arrive split between two of them.
    for (int i = 0; i < 1000 && text.find("msh >") == std::string::npos; ++i) {
        ask(R"({"op":"run","ms":10})");
        text += Json(ask(R"({"op":"read","line":"uart1"})")).str("text");
    }
    std::string after = console_after("help");
    EXPECT_NE(after.find("shell commands:"), std::string::npos) << text << "\n----\n" << after;
}

TEST_F(ControlTest, QuitIsAnsweredAndNoted) {
    EXPECT_FALSE(control->quit_requested());
    EXPECT_TRUE(Json(ask(R"({"op":"quit"})")).ok());
    // The request is answered like the others and sets a flag; leaving is up to whoever runs the
    // channel.
    EXPECT_TRUE(control->quit_requested());
}

TEST_F(ControlTest, BadRequestsAreRefusedWithAReason) {
    // Each request stands with a fragment its error must contain, so the reason is fixed but not
    // the full wording. Requests are std::string because one holds a NUL byte, which would end a C
    // string early; its length, 20, is given by hand and counts the NUL.
    const std::pair<std::string, const char *> cases[] = {
        {"", "malformed JSON"},
        {"{", "malformed JSON"},
        {R"({"op":"run","ms":1} trailing)", "malformed JSON"},
        {std::string("{\"op\":\"run\"\0,\"ms\":1}", 20), "NUL byte"},
        {"[1,2]", "a request is a JSON object"},
        {"42", "a request is a JSON object"},
        {R"({"ms":5})", "missing \"op\""},
        {R"({"op":7})", "\"op\" must be a string"},
        {R"({"op":"fly"})", "unknown op 'fly'"},
        {R"({"op":"run"})", "missing \"ms\""},
        {R"({"op":"run","ms":"10"})", "\"ms\" must be a whole number"},
        {R"({"op":"run","ms":-1})", "\"ms\" must be a whole number"},
        {R"({"op":"run","ms":1.5})", "\"ms\" must be a whole number"},
        {R"({"op":"run","ms":1e300})", "\"ms\" must be a whole number"},
        {R"({"op":"send","line":"uart9","text":"x"})", "unknown line 'uart9'"},
        {R"({"op":"send","line":3,"text":"x"})", "\"line\" must be a string"},
        {R"({"op":"send","line":"uart2"})", "one of \"text\" and \"hex\""},
        {R"({"op":"send","line":"uart2","text":"a","hex":"00"})", "one of \"text\" and \"hex\""},
        {R"({"op":"send","line":"uart2","text":5})", "\"text\" must be a string"},
        {R"({"op":"send","line":"uart2","hex":"abc"})", "odd number of digits"},
        {R"({"op":"send","line":"uart2","hex":"zz"})", "not a hex digit"},
        {R"({"op":"read"})", "missing \"line\""},
        {R"({"op":"read","line":"console"})", "unknown line 'console'"},
        {R"({"op":"pin","name":"PZ1","level":1})", "unknown pin 'PZ1'"},
        {R"({"op":"pin","name":"PB16","level":1})", "unknown pin 'PB16'"},
        {R"({"op":"pin","level":1})", "missing \"name\""},
        {R"({"op":"pin","name":"PB9","level":2})", "\"level\" must be 0 or 1"},
        {R"({"op":"pin","name":"PB9","level":"1"})", "\"level\" must be 0 or 1"},
        {R"({"op":"pin","name":"PB9"})", "\"level\" must be 0 or 1"},
        {R"({"op":"adc","channel":18,"count":1})", "\"channel\" must be a whole number from 0 to 17"},
        {R"({"op":"adc","channel":1,"count":4096})", "\"count\" must be a whole number from 0 to 4095"},
        {R"({"op":"adc","channel":1,"count":-1})", "\"count\" must be"},
        {R"({"op":"adc","channel":1})", "missing \"count\""},
        {R"({"op":"world","set":5})", "\"set\" must be an object"},
        {R"({"op":"world","set":{"clock":"tomorrow"}})", "clock: 'tomorrow' is not a date and time"},
        {R"({"op":"world","set":{"clock":1}})", "clock: must be a string"},
        {R"({"op":"world","set":{"uart3":{"mode":"echo"}}})", "uart3 has no model attached"},
        {R"({"op":"world","set":{"uart2":"echo"}})", "uart2 must be an object"},
        {R"({"op":"world","set":{"uart2":{"mode":"loud"}}})", "uart2.mode must be \"idle\" or \"echo\""},
        {R"({"op":"world","set":{"uart2":{"echo_delay_ms":-5}}})", "uart2.echo_delay_ms must be"},
        {R"({"op":"world","set":{"uart2":{"speed":1}}})", "unknown key 'uart2.speed'"},
        {R"({"op":"world","set":{"uart2":{"model":"screen"}}})", "uart2.model cannot be changed"},
    };
    // Several refused requests are run requests. If the one with trailing text were taken for its
    // valid first part, the clock would move by 1 ms and the last check would fail.
    uint64_t before = simk::now_us();
    for (const auto &c : cases) {
        std::string answer = ask(c.first);
        Json a(answer);
        // A refusal must itself be well-formed JSON; without this check an unreadable answer could
        // pass for a mere "not ok".
        ASSERT_TRUE(a.valid()) << c.first << " -> " << answer;
        EXPECT_FALSE(a.ok()) << c.first;
        EXPECT_NE(a.str("error").find(c.second), std::string::npos) << c.first << " -> " << answer;
    }
    EXPECT_EQ(simk::now_us(), before);  // none of them ran the board
}

TEST_F(ControlTest, AnswersLiveOnTheHostHeapNotTheFirmwares) {
    ask(R"({"op":"run","ms":100})");
    // Nothing below runs the board, so no firmware thread can allocate or free in between: any
    // difference would come from building the answers. The last request covers the error path.
    uint32_t used = simk::heap_info().used;
    for (const char *r : {R"({"op":"state"})", R"({"op":"pins"})", R"({"op":"world"})", R"({"op":"read","line":"uart1"})",
                          "{bad json"})
        ask(r);
    EXPECT_EQ(simk::heap_info().used, used);
}

// The whole firmware among its peers, as a client of the channel meets it.
class ControlFirmwareTest : public ::testing::Test {
protected:
    // Unlike ControlTest, this leaves the board unbooted, so that a test can first set what the
    // peers will tell the firmware at start-up. Each line gets its peer model before it is
    // attached.
    void SetUp() override {
        simhw::reset_world();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
        for (int line : {2, 4, 5}) {
            world->set_model(line, sim::peer_model(line));
            world->attach_model(line);
        }
        control = std::make_unique<sim::Control>(*world);
        state_ = sim::register_firmware_state();
    }
    void TearDown() override {
        // Taken down in reverse: the state source, then the channel, then the world that the
        // channel refers to, and the simulated hardware last.
        sim::unregister_state_source(state_);
        control.reset();
        world.reset();
        simhw::reset_world();
    }
    std::string ask(const std::string &request) { return control->handle(request); }
    // Runs until the firmware has written a text beginning with start on the
    // DTU line (bounded); gives that text up to end.
    std::string dtu_text(const std::string &start, const std::string &end, int limit_ms) {
        // Gathers everything read so far, since a report may be spread over several 500 ms steps;
        // at the limit the result is empty.
        std::string line;
        for (int t = 0; t < limit_ms; t += 500) {
            ask(R"({"op":"run","ms":500})");
            Json r(ask(R"({"op":"read","line":"uart2"})"));
            std::vector<uint8_t> bytes;
            std::string error;
            // Uses the hex form because the text form escapes: a character split between two reads
            // would come back as \xe4 and the like, and no longer be the bytes sent.
            EXPECT_TRUE(sim::from_hex(r.str("hex"), &bytes, &error)) << error;
            line.append(bytes.begin(), bytes.end());
            size_t at = line.find(start);
            // The end is looked for from the start's position on, so an earlier match is not
            // taken; without a start, npos is passed on and the loop continues.
            size_t stop = at == std::string::npos ? at : line.find(end, at);
            // The end is included: with the start at 10 and "}}" found at 50, 50 + 2 - 10 = 42
            // characters are returned.
            if (stop != std::string::npos) return line.substr(at, stop + end.size() - at);
        }
        return "";
    }
    std::unique_ptr<sim::World> world;
    std::unique_ptr<sim::Control> control;

private:
    int state_ = 0;
};

// The DTU names its project in Chinese, longer than the field: the field keeps
// whole characters, so the status report and the channel's state stay UTF-8.
TEST_F(ControlFirmwareTest, LongChineseProjectNameLeavesTheReportAndTheStateUtf8) {
    const std::string name = "孢子捕捉仪田间监测站一号";  // 12 characters, 36 bytes; the field holds 31
    std::string error;
    // Has to come before the boot: the firmware takes the project name from the DTU while it
    // synchronises at start-up.
    ASSERT_TRUE(simtest::world_set(*world, R"({"uart2":{"proj":")" + name + R"("}})", &error)) << error;
    ASSERT_TRUE(simtest::boot_to_prompt());
    // The start-up report follows the DTU's synchronisation.
    const std::string report = dtu_text(R"({"cmd":"data")", "}}", 60000);
    ASSERT_FALSE(report.empty());
    EXPECT_TRUE(test::strict_utf8(report)) << report;
    Json r(report);
    // Ten characters of three bytes fill 30 of the 31; the last byte could hold just a third of
    // the eleventh character, so it stays unused.
    EXPECT_EQ(r.str("ext.proj"), name.substr(0, 30));

    const std::string answer = ask(R"({"op":"state"})");
    EXPECT_TRUE(test::strict_utf8(answer));
    Json state(answer);
    ASSERT_TRUE(state.ok()) << answer;
    EXPECT_EQ(state.str("state.project"), name.substr(0, 30));
}

// The TCP side: framing, one answer per line in order, over-long lines.
TEST(ControlServer, SplitsRequestLinesAndRefusesOverlongOnes) {
    // The server does its work inside hub.wait, so the test acts as client and event loop in one
    // thread, and each loop below is bounded by a count to end even if nothing arrives.
    int port = simtest::free_port();
    std::string error;
    bool connected = false;
    auto server = sim::ControlServer::open(port, [&] { connected = true; }, &error);
    ASSERT_TRUE(server) << error;
    sim::IoHub hub;
    // The hub gets a plain pointer; the server stays owned by the test and, being declared first,
    // outlives the hub.
    hub.add(server.get());
    int fd = simtest::connect_loopback(port);
    ASSERT_GE(fd, 0);
    timespec wait{1, 0};
    for (int i = 0; i < 50 && !connected; ++i) hub.wait(&wait);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(server->active());

    std::string big(sim::ControlServer::kMaxLine + 10, 'x');
    // In order: a request ended by CR LF, an empty line, a line of blanks, a line ten bytes over
    // the limit, a good request, and one still without its line end.
    std::string sent = "{\"op\":\"a\"}\r\n\n   \n" + big + "\n{\"op\":\"b\"}\n{\"op\":\"c\"";
    ASSERT_TRUE(sim::write_all(fd, sent.data(), sent.size()));
    // An entry without a value stands for an over-long line. It keeps its place in the queue, so
    // that its refusal can go out in the right order.
    std::vector<std::optional<std::string>> got;
    for (int i = 0; i < 200 && got.size() < 3; ++i) {
        hub.wait(&wait);
        std::optional<std::string> r;
        while (server->pop(&r)) got.push_back(r);
    }
    // Three and not more: the blank lines yield nothing, and the last request is held back until
    // its line ends.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::optional<std::string>("{\"op\":\"a\"}"));
    EXPECT_FALSE(got[1].has_value());
    EXPECT_EQ(got[2], std::optional<std::string>("{\"op\":\"b\"}"));

    server->reply("{\"ok\":true}");
    std::string buffer, line;
    ASSERT_TRUE(simtest::read_line(fd, &buffer, &line, std::chrono::seconds(5)));
    EXPECT_EQ(line, "{\"ok\":true}");

    // The unfinished request is answered once its line ends; the client may
    // leave right after.
    ASSERT_TRUE(sim::write_all(fd, "}\n", 2));
    // The line's end and the closing of the connection may reach the server together; the request
    // must still be handed out.
    close(fd);
    std::optional<std::string> last;
    for (int i = 0; i < 500 && !server->pop(&last); ++i) hub.wait(&wait);
    // The half kept from the first write and the "}" from the second are joined into one request.
    EXPECT_EQ(last, std::optional<std::string>("{\"op\":\"c\"}"));
    for (int i = 0; i < 500 && server->active(); ++i) hub.wait(&wait);
    EXPECT_FALSE(server->active());
}

}  // namespace
