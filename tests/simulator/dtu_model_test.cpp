// The DTU model: what it keeps of the controller's output, its answers to the
// information request and the photo request in virtual time, its world keys,
// the control-channel request, and the platform link outside.
#include "dtu_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "../harness/strict_utf8.h"
#include "helpers.h"
#include "options.h"
#include "sim_board.h"
#include "world.h"

namespace {

using simtest::Json;

// Virtual time counts microseconds, so 250 * kMs stands for 250 ms or 250000 ticks.
constexpr simk::Micros kMs = 1000;

// One write towards the controller as the line monitor reports it: the bytes, and the virtual
// times at which the transfer began and ended.
struct Burst {
    std::string bytes;
    simk::Micros t0, t1;
};

class DtuModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        simhw::reset_world();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);  // 2026-06-01T08:00:00
        world->set_model(2, sim::peer_model(2));
        world->attach_model(2);
        // The cast is unchecked: it relies on peer_model(2) having picked a DtuModel for this
        // line.
        dtu = static_cast<sim::DtuModel *>(world->model(2));
        tap = simhw::add_line_monitor(
            [this](int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0, simk::Micros t1) {
                if (line == 2 && !from_fw) to_fw.push_back({std::string(reinterpret_cast<const char *>(d), n), t0, t1});
            });
    }
    void TearDown() override {
        // The monitor's lambda holds this, so it has to be gone before the fixture is; the world
        // is then destroyed before the board beneath it is reset.
        simhw::remove_observer(tap);
        world.reset();
        simhw::reset_world();
    }
    // The controller wrote these bytes in one write, now.
    void feed(const std::string &bytes) {
        // This calls the model directly instead of sending over the simulated line, so it takes no
        // virtual time. Several feeds in a row therefore arrive at the same instant.
        dtu->from_firmware(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    // The argument is a point in virtual time, not a duration: run_to(1000 * kMs) followed by
    // run_to(3000 * kMs) advances two seconds the second time.
    void run_to(simk::Micros t) { simk::run_until(t); }
    bool set(const std::string &changes, std::string *error) { return simtest::world_set(*world, changes, error); }

    std::unique_ptr<sim::World> world;
    sim::DtuModel *dtu = nullptr;
    simhw::ObserverId tap = 0;
    std::vector<Burst> to_fw;
};

// The members of the synchronisation message, in order, as name=value.
std::vector<std::string> members(const std::string &text) {
    Json j(text);
    std::vector<std::string> out;
    if (!j.valid()) return out;
    out.push_back("cmd=" + j.str("cmd"));
    const cJSON *ext = j.at("ext");
    for (const cJSON *m = ext ? ext->child : nullptr; m; m = m->next)
        out.push_back(std::string(m->string) + "=" + (cJSON_IsString(m) ? m->valuestring : "?"));
    return out;
}

TEST_F(DtuModelTest, InformationRequestIsAnsweredWithTheSynchronisationAfterTheReplyDelay) {
    std::string error;
    // With these delays the first answer, at 250 ms, falls before the network comes up at 5000 ms,
    // so it has to report net=1.
    ASSERT_TRUE(set(R"({"uart2":{"reply_delay_ms":250,"net_delay_ms":5000}})", &error)) << error;
    feed(R"({"uart":"getinfo"})");
    run_to(1000 * kMs);
    ASSERT_EQ(to_fw.size(), 1u);
    EXPECT_EQ(to_fw[0].t0, 250 * kMs);  // one burst, starting after the delay
    const std::vector<std::string> before = {
        "cmd=synchronization", "imei=867530900000017", "iccid=89860000000000000017",
        "datetime=20260601080000", "net=1", "lat=34.7466", "lng=113.6254", "csq=24", "volume=7",
        "sim=0", "gps=1", "dver=1.0.0", "proj=SPORE_TRAP", "mqttcfg1="};
    EXPECT_EQ(members(to_fw[0].bytes), before) << to_fw[0].bytes;
    // The message goes out without a line break, so the receiver cannot count on one to find its
    // end.
    EXPECT_EQ(to_fw[0].bytes.find('\n'), std::string::npos);

    // Past the network delay the network is up; the date is the world's at
    // the moment of the answer.
    run_to(7000 * kMs);
    feed(R"({"uart":"getinfo"})");
    run_to(8000 * kMs);
    ASSERT_EQ(to_fw.size(), 2u);
    EXPECT_EQ(to_fw[1].t0, 7250 * kMs);
    std::vector<std::string> after = members(to_fw[1].bytes);
    ASSERT_EQ(after.size(), before.size());
    // The request came at 7000 ms and is answered at 7250 ms. The clock started at 08:00:00, so
    // the answer reads 08:00:07 with the fraction dropped.
    EXPECT_EQ(after[3], "datetime=20260601080007");
    EXPECT_EQ(after[4], "net=0");
}

TEST_F(DtuModelTest, SynchronisationCarriesTheWorldParametersAndTheWorldClock) {
    std::string error;
    // The keys are given in another order than the message uses, and lat is empty: the order of
    // the answer is fixed, and an empty value is sent as it is, not replaced by the default.
    ASSERT_TRUE(set(R"({"clock":"2027-12-31T23:59:59","uart2":{"reply_delay_ms":0,"net_delay_ms":0,)"
                    R"("imei":"1","iccid":"2","csq":"31","gps":"0","lat":"","lng":"-1.5","volume":"12",)"
                    R"("sim":"1","dver":"V9","proj":"P","mqttcfg1":"mqtt.example"}})",
                    &error))
        << error;
    feed(R"({"uart":"getinfo"})");
    run_to(2000 * kMs);
    ASSERT_EQ(to_fw.size(), 1u);
    // With no reply delay the answer starts at time 0, so the date is still the last second of the
    // year, although the run goes on for two seconds.
    EXPECT_EQ(to_fw[0].t0, 0u);
    const std::vector<std::string> expected = {"cmd=synchronization", "imei=1", "iccid=2", "datetime=20271231235959",
                                               "net=0", "lat=", "lng=-1.5", "csq=31", "volume=12", "sim=1",
                                               "gps=0", "dver=V9", "proj=P", "mqttcfg1=mqtt.example"};
    EXPECT_EQ(members(to_fw[0].bytes), expected);
}

TEST_F(DtuModelTest, OfflineReportsTheNetworkDownAndSilentAnswersNothing) {
    std::string error;
    // The network delay is zero here, so only online=false can be the cause of net=1.
    ASSERT_TRUE(set(R"({"uart2":{"online":false,"net_delay_ms":0}})", &error)) << error;
    feed(R"({"uart":"getinfo"})");
    run_to(1000 * kMs);
    ASSERT_EQ(to_fw.size(), 1u);
    EXPECT_EQ(members(to_fw[0].bytes)[4], "net=1");
    ASSERT_TRUE(set(R"({"uart2":{"online":true,"answers":false}})", &error)) << error;
    feed(R"({"uart":"getinfo"})");
    // Both forms of the photo request are sent as well, since answers=false has to silence every
    // kind of answer, not just the synchronisation.
    feed(R"({"cmd":"takephoto"})");
    feed("takephoto");
    run_to(5000 * kMs);
    EXPECT_EQ(to_fw.size(), 1u);
    // One request before the silence and three during it make four records.
    EXPECT_EQ(dtu->records().size(), 4u);  // still listening
    ASSERT_TRUE(set(R"({"uart2":{"answers":true}})", &error)) << error;
    feed(R"({"uart":"getinfo"})");
    run_to(6000 * kMs);
    // Only the new request is answered. The three that came during the silence are not made up for
    // once answers are on again, or there would be more than two bursts.
    ASSERT_EQ(to_fw.size(), 2u);
    EXPECT_EQ(members(to_fw[1].bytes)[4], "net=0");
    // The number 1 does not pass for true; the key takes a JSON boolean only.
    EXPECT_FALSE(set(R"({"uart2":{"online":1}})", &error));
    EXPECT_EQ(error, "uart2.online must be true or false");
}

TEST_F(DtuModelTest, EachRequestGetsItsOwnAnswer) {
    feed(R"({"uart":"getinfo"})");
    run_to(50 * kMs);
    // The second request comes while the answer to the first is still pending. It must neither
    // replace that answer nor restart its delay.
    feed(R"({"uart":"getinfo"})");
    run_to(1000 * kMs);
    ASSERT_EQ(to_fw.size(), 2u);
    // The default reply delay is 200 ms, counted from each request: 0 + 200 and 50 + 200.
    EXPECT_EQ(to_fw[0].t0, 200 * kMs);
    EXPECT_EQ(to_fw[1].t0, 250 * kMs);
    // Other messages, and requests that only look alike, get none.
    feed(R"({"cmd":"warn","ext":{"status":"getinfo","type":"uart"}})");
    // Keys are compared with case, so this is a message like any other.
    feed(R"({"UART":"getinfo"})");
    // The bare word is no request either, although the bare word takephoto is one.
    feed("getinfo");
    run_to(3000 * kMs);
    EXPECT_EQ(to_fw.size(), 2u);
}

TEST_F(DtuModelTest, RecordsJsonMessagesTextsAndTrailers) {
    run_to(10 * kMs);
    feed("volume=");
    // The length is given because a trailer contains zero bytes, at which a plain C string would
    // end.
    feed(std::string("\x05\0\0\0", 4));  // the trailer, written after its text
    // Nine characters of text plus four trailer bytes make the 13.
    feed(std::string("reset.mp3\x07\0\0\0", 13));  // in the same write
    feed(R"({"cmd":"warn","ext":{"status":"sysrem will reset","type":"control"}})");
    feed(std::string("\x07\0\0\0", 4));
    feed("takephoto.mp3");
    // Two objects in one write become two records. The brace inside the string and the escaped
    // quote must not end the first object early, so braces count only outside strings.
    feed(R"({"cmd":"warn","ext":{"status":"a}b{\"}","type":"x"}}{"a":{"b":{}}})");
    feed("{\"cmd\":\"data\",\"ext\":{\"dver\":\"1");  // cut short by the 798-character limit
    // This text must become a record of its own and not be added to the unfinished object before
    // it.
    feed("save");
    const auto &r = dtu->records();
    // Eleven characters of trailer and text aside, the count is by message: the two trailers
    // written separately join the record before them, and the double object adds one.
    ASSERT_EQ(r.size(), 8u);
    // The sequence number equals the index because nothing has been dropped yet, and the times are
    // all 10 ms because feeding takes no virtual time.
    auto expect = [&](size_t i, bool json, const std::string &text, const std::string &trailer, bool cut = false) {
        // The index is printed with a failure, which would otherwise point at the shared lambda
        // without telling which record was wrong.
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].seq, i);
        EXPECT_EQ(r[i].json, json);
        EXPECT_EQ(r[i].text, text);
        EXPECT_EQ(r[i].trailer, trailer);
        EXPECT_EQ(r[i].cut, cut);
        EXPECT_EQ(r[i].t, 10 * kMs);
    };
    expect(0, false, "volume=", std::string("\x05\0\0\0", 4));
    expect(1, false, "reset.mp3", std::string("\x07\0\0\0", 4));
    expect(2, true, R"({"cmd":"warn","ext":{"status":"sysrem will reset","type":"control"}})",
           std::string("\x07\0\0\0", 4));
    expect(3, false, "takephoto.mp3", "");
    expect(4, true, R"({"cmd":"warn","ext":{"status":"a}b{\"}","type":"x"}})", "");
    expect(5, true, R"({"a":{"b":{}}})", "");
    expect(6, true, "{\"cmd\":\"data\",\"ext\":{\"dver\":\"1", "", true);
    expect(7, false, "save", "");
}

TEST_F(DtuModelTest, MissingTrailerDoesNotSwallowTheNextMessage) {
    feed(R"({"cmd":"warn","ext":{"status":"volume","type":"x"}})");
    // A trailer may follow the first message, but the opening brace here has to be read as a new
    // message and not as the first of four trailer bytes.
    feed(R"({"uart":"getinfo"})");  // no trailer came in between
    ASSERT_EQ(dtu->records().size(), 2u);
    EXPECT_EQ(dtu->records()[0].trailer, "");
    EXPECT_EQ(dtu->records()[1].text, R"({"uart":"getinfo"})");
    run_to(1000 * kMs);
    // The request is not only recorded but acted upon, even straight after a message that lacked
    // its trailer.
    EXPECT_EQ(to_fw.size(), 1u);
    // A trailer that does not follow at once is not waited for.
    feed("volume=");
    run_to(2000 * kMs);
    // This word is exactly as long as a trailer. A model still waiting for four bytes after a
    // second of silence would take it for one, and record 3 would be missing.
    feed("save");
    ASSERT_EQ(dtu->records().size(), 4u);
    EXPECT_EQ(dtu->records()[2].trailer, "");
    EXPECT_EQ(dtu->records()[3].text, "save");
}

TEST_F(DtuModelTest, TrailerFromTheLineAsTheControllerWritesIt) {
    // Text and trailer as two writes, back to back at the line rate.
    run_to(100 * kMs);
    uint32_t baud = simhw::line_baud(2);
    ASSERT_GT(baud, 0u);
    // A character takes ten bits on the wire, start and stop bit included, so this is ten million
    // microsecond-bits over the baud rate. At 115200 baud the result is 86, rounded down.
    simk::Micros char_us = 10000000 / baud;
    feed("volume=");
    // The trailer is complete only after its four characters have crossed the line, so the model
    // has to wait at least this long after the text. At 86 us per character that is 345 us.
    run_to(100 * kMs + 4 * char_us + 1);  // the trailer's four bytes take this long
    feed(std::string("\x09\0\0\0", 4));
    ASSERT_EQ(dtu->records().size(), 1u);
    EXPECT_EQ(dtu->records()[0].trailer, std::string("\x09\0\0\0", 4));
}

TEST_F(DtuModelTest, PhotoRequestIsAnsweredWithTheFocusValue) {
    std::string error;
    // A number for focus fixes the reported value, so the answers here do not depend on the stage.
    ASSERT_TRUE(set(R"({"uart2":{"photo_delay_ms":1200,"focus":321.5}})", &error)) << error;
    feed("takephoto.mp3");  // the sound cue asks for nothing
    // The word appears as a status inside a warning, not as the command, so it is recorded without
    // being answered.
    feed(R"({"cmd":"warn","ext":{"status":"takephoto","type":"control"}})");
    run_to(1000 * kMs);
    feed(R"({"cmd":"takephoto"})");
    run_to(5000 * kMs);
    ASSERT_EQ(to_fw.size(), 1u);
    EXPECT_EQ(to_fw[0].bytes, R"({"focus":321.5})");
    // The request at 1000 ms plus the photo delay of 1200 ms. The cue and the warning at time 0
    // would have produced bursts at 1200 ms.
    EXPECT_EQ(to_fw[0].t0, 2200 * kMs);
    feed("takephoto");  // the plain instruction as well
    run_to(7000 * kMs);
    ASSERT_EQ(to_fw.size(), 2u);
    EXPECT_EQ(to_fw[1].bytes, R"({"focus":321.5})");
    EXPECT_EQ(to_fw[1].t0, 6200 * kMs);
}

// By default the camera looks through the stage: the sharpness is the
// plant's focus curve at the true Y when the photo is taken, not when the
// answer leaves.
TEST_F(DtuModelTest, PhotoSharpnessFollowsTheStageByDefault) {
    sim::PlantParams &p = world->plant().params();
    p.focus_peak_y = 4000;
    p.focus_width = 600;
    p.focus_max = 1000;
    p.focus_floor = 50;
    // Without noise the curve gives an exact value that the checks below can compare.
    p.focus_noise = 0;
    world->plant().set_axis('y', 4000);
    feed(R"({"cmd":"takephoto"})");
    // The stage moves at the same virtual instant as the request but after it, so the first photo
    // has to keep the value for 4000.
    world->plant().set_axis('y', 4600);  // moved before the answer: no effect
    run_to(3000 * kMs);
    feed("takephoto");
    run_to(6000 * kMs);
    ASSERT_EQ(to_fw.size(), 2u);
    // At the peak the curve gives floor plus full height, 50 + 950 = 1000.
    EXPECT_EQ(to_fw[0].bytes, R"({"focus":1000})");
    sim::HostJson scope;
    Json got(to_fw[1].bytes);
    // Y is 600 away from the peak, exactly one focus width, so the bell curve has fallen to
    // exp(-0.5) of its height: 50 + 950 * 0.6065, about 626.2. The number also has to survive
    // being printed as JSON and parsed again.
    EXPECT_DOUBLE_EQ(got.num("focus"), 50 + 950 * std::exp(-0.5));
}

TEST_F(DtuModelTest, GarbageAndAHugeBurstStayBounded) {
    std::string junk;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    uint32_t x = 12345;
    for (int i = 0; i < 600000; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles.
        junk.push_back(static_cast<char>(x >> 24));
    }
    feed(junk);
    // Without a closing brace the object could grow without end, so the model has to cut it at its
    // size limit.
    feed(std::string(200000, '{'));  // never closes
    // Three zero bytes are one short of a trailer.
    feed(std::string(3, '\0'));
    feed(std::string(200000, 'a'));
    for (const sim::DtuRecord &r : dtu->records()) EXPECT_LE(r.text.size(), sim::DtuModel::kMaxMessage);
    // Each write is a separate message, so these fill the record list to its limit. From then on
    // the list keeps its size and dropped() counts the loss.
    for (int i = 0; i < 5000; ++i) feed("x");
    EXPECT_EQ(dtu->records().size(), sim::DtuModel::kMaxRecords);
    EXPECT_GT(dtu->dropped(), 0u);
    // Still answering.
    to_fw.clear();
    feed(R"({"uart":"getinfo"})");
    // The time is taken relative to now, because run_to() expects an absolute time.
    run_to(simk::now_us() + 1000 * kMs);
    EXPECT_EQ(to_fw.size(), 1u);
}

TEST_F(DtuModelTest, WorldKeysAreCheckedAndDescribed) {
    // Each pair holds a change that must be refused and the text its error has to contain. They
    // cover a negative number, a fraction, a number in quotes, a wrong word, a wrong type and an
    // unknown key.
    const std::pair<const char *, const char *> bad[] = {
        {R"({"uart2":{"reply_delay_ms":-1}})", "uart2.reply_delay_ms must be a whole number"},
        {R"({"uart2":{"net_delay_ms":1.5}})", "uart2.net_delay_ms must be a whole number"},
        {R"({"uart2":{"photo_delay_ms":"5"}})", "uart2.photo_delay_ms must be a whole number"},
        {R"({"uart2":{"focus":"high"}})", "uart2.focus must be \"plant\" or a number"},
        {R"({"uart2":{"imei":5}})", "uart2.imei must be a string"},
        {R"({"uart2":{"mode":"echo"}})", "unknown key 'uart2.mode'"},
    };
    for (auto &b : bad) {
        std::string error;
        EXPECT_FALSE(set(b.first, &error)) << b.first;
        EXPECT_NE(error.find(b.second), std::string::npos) << error;
    }
    std::string error;
    // A string value has an upper length, and 128 characters are already too many.
    EXPECT_FALSE(set(R"({"uart2":{"imei":")" + std::string(128, '1') + R"("}})", &error));
    // Naming the model that is already in place is accepted together with changes to its
    // parameters.
    ASSERT_TRUE(set(R"({"uart2":{"model":"dtu","proj":"X","reply_delay_ms":10}})", &error)) << error;
    sim::HostJson scope;
    cJSON *out = cJSON_CreateObject();
    world->describe(out);
    // The printed text is a separate allocation. Json parses it into a tree of its own, so both
    // the text and the described object can be freed before the checks.
    char *text = cJSON_PrintUnformatted(out);
    Json d(text);
    cJSON_free(text);
    cJSON_Delete(out);
    EXPECT_EQ(d.str("uart2.model"), "dtu");
    EXPECT_EQ(d.str("uart2.proj"), "X");
    EXPECT_EQ(d.num("uart2.reply_delay_ms"), 10);
    // A key that was not set is still described, here with its default of ten seconds.
    EXPECT_EQ(d.num("uart2.net_delay_ms"), 10000);
    EXPECT_EQ(d.str("uart2.focus"), "plant");
    EXPECT_TRUE(cJSON_IsTrue(d.at("uart2.online")));
    EXPECT_TRUE(cJSON_IsTrue(d.at("uart2.answers")));
}

TEST_F(DtuModelTest, ControlChannelListsWhatTheDtuReceived) {
    run_to(1500 * kMs);
    feed(R"({"uart":"getinfo"})");
    feed("volume=");
    feed(std::string("\x03\0\0\0", 4));
    // The answer is optional and is read here without a check, so the world has to recognise this
    // request.
    Json all(*world->answer(R"({"op":"dtu"})"));
    ASSERT_TRUE(all.ok());
    // The messages have the numbers 0 and 1, so 2 is the number the next one will get. A client
    // can pass it as "from" to fetch only what is new.
    EXPECT_EQ(all.num("next"), 2);
    const cJSON *list = all.at("messages");
    // Three writes give two messages, since the four raw bytes belong to the text before them.
    ASSERT_EQ(cJSON_GetArraySize(list), 2);
    const cJSON *first = cJSON_GetArrayItem(list, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(first, "kind")->valuestring, "json");
    EXPECT_EQ(cJSON_GetObjectItem(first, "t_ms")->valuedouble, 1500);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(first, "json"), "uart")->valuestring, "getinfo");
    const cJSON *second = cJSON_GetArrayItem(list, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(second, "text")->valuestring, "volume=");
    // The trailer is shown as hex, byte by byte in the order of arrival, so 03 comes first.
    EXPECT_STREQ(cJSON_GetObjectItem(second, "trailer")->valuestring, "03000000");

    // The first message, number 0, is left out and one remains.
    Json later(*world->answer(R"({"op":"dtu","from":1})"));
    EXPECT_EQ(cJSON_GetArraySize(later.at("messages")), 1);
    Json bad(*world->answer(R"({"op":"dtu","from":-1})"));
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.str("error"), "\"from\" must be a whole number from 0");
    // Not the peers' requests: the control channel answers them.
    EXPECT_FALSE(world->answer(R"({"op":"state"})"));
    EXPECT_FALSE(world->answer("not json"));
    EXPECT_FALSE(world->answer(R"(["op","dtu"])"));
}

TEST_F(DtuModelTest, PlatformSeesEveryJsonMessageAndSpeaksThroughTheLine) {
    std::vector<std::string> seen;
    dtu->set_platform_sink([&](const std::string &m) { seen.push_back(m); });
    feed(R"({"cmd":"warn","ext":{"status":"turnon","type":"device_stm32"}})");
    // Plain texts are recorded but not passed on, so this one is absent from the expected list.
    feed("workstart.mp3");
    feed(R"({"uart":"getinfo"})");
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"cmd":"warn","ext":{"status":"turnon","type":"device_stm32"}})",
                                              R"({"uart":"getinfo"})"}));
    // The platform's message reaches the line without any run of virtual time. The answer to
    // getinfo is still waiting for its delay, which is why exactly one burst is there.
    dtu->from_platform(R"({"cmd":"read"})");
    ASSERT_EQ(to_fw.size(), 1u);
    EXPECT_EQ(to_fw[0].bytes, R"({"cmd":"read"})");
    // The sink refers to the local vector, while the model lives until TearDown, so it is unhooked
    // before the vector goes.
    dtu->set_platform_sink(nullptr);
}

TEST(PlatformLink, LinesAreSplitAndOverlongOnesRefused) {
    std::vector<std::string> lines;
    // No descriptors are needed, because take() is handed the received bytes directly.
    sim::PlatformLink link(-1, -1, -1, [&](const std::string &l) { lines.push_back(l); });
    std::string a = R"({"cmd":"read"})";
    // The message comes in two pieces and must be held back until its line ends.
    link.take(a.data(), 5);
    link.take(a.data() + 5, a.size() - 5);
    // The carriage return is removed from the line, and the empty line after it delivers nothing.
    link.take("\r\n\n", 3);
    // The limit itself is still accepted; one character more is refused, and the short line after
    // it has to come through unharmed.
    std::string exact(sim::PlatformLink::kMaxLine, 'x');
    std::string over(sim::PlatformLink::kMaxLine + 1, 'y');
    std::string burst = exact + "\n" + over + "\n" + "{}\n";
    link.take(burst.data(), burst.size());
    // Three MiB arrive with no line end. The rest of the line is skipped up to the next line
    // break, it counts as one refusal, and "ok" is read normally.
    std::string huge(3 << 20, 'z');
    link.take(huge.data(), huge.size());
    link.take("\nok\n", 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], a);
    EXPECT_EQ(lines[1], exact);
    EXPECT_EQ(lines[2], "{}");
    EXPECT_EQ(lines[3], "ok");
    // One for the line that is a character too long and one for the huge one.
    EXPECT_EQ(link.refused(), 2u);
}

TEST(PlatformLink, TcpClientGetsOneMessagePerLineAndIsHeard) {
    int port = simtest::free_port();
    std::vector<std::string> lines;
    std::string error;
    auto link = sim::PlatformLink::open({sim::PlatformKind::kTcp, port},
                                        [&](const std::string &l) { lines.push_back(l); }, &error);
    ASSERT_TRUE(link) << error;
    link->to_client("{\"lost\":1}");  // nobody there yet
    // The kernel completes the connection from the listening socket's queue, so this returns
    // before the link has accepted anything.
    int fd = simtest::connect_loopback(port);
    ASSERT_GE(fd, 0);
    sim::IoHub hub;
    hub.add(link.get());
    timespec wait{0, 200000000};
    ASSERT_TRUE(hub.wait(&wait));  // accepts
    link->to_client("{\"cmd\":\"warn\"}");
    std::string buffer, line;
    ASSERT_TRUE(simtest::read_line(fd, &buffer, &line, std::chrono::milliseconds(2000)));
    // This is the first line the client reads, so the message sent before anyone was connected was
    // discarded and not kept for later.
    EXPECT_EQ(line, "{\"cmd\":\"warn\"}");
    ASSERT_TRUE(simtest::write_all_fd(fd, "{\"cmd\":\"read\"}\r\n"));
    // The bytes may need more than one wait to arrive. Twenty waits of 0.2 s bound the loop at
    // about four seconds.
    for (int i = 0; i < 20 && lines.empty(); ++i) hub.wait(&wait);
    EXPECT_EQ(lines, std::vector<std::string>{"{\"cmd\":\"read\"}"});
    close(fd);
    // The hub was given a bare pointer, so the link is taken out while it still exists.
    hub.remove(link.get());
}

TEST(PlatformOption, ParsesAndChecks) {
    auto parse = [](std::vector<std::string> args) { return sim::parse_options(args); };
    EXPECT_EQ(parse({}).options.platform.kind, sim::PlatformKind::kNone);
    sim::ParseResult tcp = parse({"--platform", "tcp:7001"});
    ASSERT_TRUE(tcp.ok) << tcp.error;
    EXPECT_EQ(tcp.options.platform.kind, sim::PlatformKind::kTcp);
    EXPECT_EQ(tcp.options.platform.port, 7001);
    // The option is accepted with an equals sign as well as with the value as a separate argument.
    sim::ParseResult none = parse({"--platform=none"});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.options.platform.kind, sim::PlatformKind::kNone);
    // On stdio it takes the terminal from the console's default.
    sim::ParseResult std_io = parse({"--platform", "stdio"});
    ASSERT_TRUE(std_io.ok) << std_io.error;
    EXPECT_EQ(std_io.options.platform.kind, sim::PlatformKind::kStdio);
    EXPECT_EQ(std_io.options.lines[0].kind, sim::LineKind::kNone);
    // The cases cover a port out of range, an unknown kind, a repeated option, two users of the
    // same terminal or port, and a platform without the DTU model to speak through.
    const std::pair<std::vector<std::string>, const char *> bad[] = {
        {{"--platform", "tcp:0"}, "--platform takes tcp:PORT, stdio or none"},
        {{"--platform", "udp:5"}, "--platform takes tcp:PORT, stdio or none"},
        {{"--platform", "none", "--platform", "none"}, "--platform is given twice"},
        {{"--platform", "stdio", "--line", "uart1=stdio"}, "--platform stdio needs stdio"},
        {{"--platform", "tcp:7001", "--control", "tcp:7001"}, "TCP port 7001 is given twice"},
        {{"--platform", "tcp:7001", "--line", "uart5=tcp:7001"}, "TCP port 7001 is given twice"},
        {{"--platform", "tcp:7001", "--line", "uart2=pty"}, "--platform needs the DTU model on uart2"},
    };
    for (auto &b : bad) {
        sim::ParseResult r = parse(b.first);
        EXPECT_FALSE(r.ok) << b.second;
        EXPECT_NE(r.error.find(b.second), std::string::npos) << r.error;
    }
}

// The program with the firmware: the platform client sees what the DTU
// relays and reaches the firmware through it; the control channel lists what
// the peers got.
TEST(DtuProgram, PlatformClientAndPeerRequests) {
    const auto limit = std::chrono::milliseconds(20000);
    simtest::TempDir dir;
    int control_port = simtest::free_port();
    // free_port() releases its port before returning, so a second call may give the same one; the
    // loop draws again until the two differ.
    int platform_port = simtest::free_port();
    while (platform_port == control_port) platform_port = simtest::free_port();
    simtest::Child sim({"--pace", "virtual", "--control", "tcp:" + std::to_string(control_port), "--platform",
                        "tcp:" + std::to_string(platform_port), "--line", "uart1=none", "--record", dir / "rec",
                        "--flash", dir / "f.img"});
    // wait_stderr() passes over the lines it has looked at, so these two waits have to follow the
    // order in which the program prints its messages.
    ASSERT_TRUE(sim.wait_stderr("platform: listening on 127.0.0.1:" + std::to_string(platform_port), nullptr, limit))
        << sim.err();
    ASSERT_TRUE(sim.wait_stderr("control: listening", nullptr, limit)) << sim.err();
    // The client connects before virtual time is run, since messages sent while nobody is
    // connected are lost.
    int cloud = simtest::connect_loopback(platform_port);
    ASSERT_GE(cloud, 0);
    int fd = simtest::connect_loopback(control_port);
    ASSERT_GE(fd, 0);
    std::string buffer, answer;
    // Requests and answers alternate strictly on one connection. The last answer also stays in the
    // outer variable, so that a failing check can print it.
    auto ask = [&](const std::string &request) {
        EXPECT_TRUE(simtest::write_all_fd(fd, request + "\n"));
        EXPECT_TRUE(simtest::read_line(fd, &buffer, &answer, limit));
        return answer;
    };
    // Under virtual pace the program is moved on by these requests, here 30 seconds in steps of
    // one.
    for (int i = 0; i < 30; ++i) ask(R"({"op":"run","ms":1000})");
    // The platform saw the JSON messages the DTU got, one per line, in order.
    Json dtu(ask(R"({"op":"dtu"})"));
    ASSERT_TRUE(dtu.ok()) << answer;
    std::vector<std::string> relayed;
    bool asked = false;
    for (const cJSON *m = dtu.at("messages")->child; m; m = m->next) {
        if (std::string(cJSON_GetObjectItem(m, "kind")->valuestring) != "json") continue;
        relayed.push_back(cJSON_GetObjectItem(m, "text")->valuestring);
        // Remembers whether the firmware asked for the synchronisation, on which the last check
        // depends.
        asked |= relayed.back() == R"({"uart":"getinfo"})";
    }
    std::string cloud_buffer, line;
    std::vector<std::string> seen;
    // Reading stops at the expected count or after two seconds without a line, so a missing
    // message shows as a difference and does not hang the run.
    while (seen.size() < relayed.size() &&
           simtest::read_line(cloud, &cloud_buffer, &line, std::chrono::milliseconds(2000)))
        seen.push_back(line);
    EXPECT_EQ(seen, relayed);
    Json screen(ask(R"({"op":"screen"})"));
    ASSERT_TRUE(screen.ok()) << answer;
    EXPECT_EQ(screen.num("polls"), 30);

    ASSERT_TRUE(simtest::write_all_fd(cloud, "{\"cmd\":\"read\"}\n"));
    // Virtual time has to pass for the platform's message to be picked up and carried over the
    // line.
    for (int i = 0; i < 5; ++i) ask(R"({"op":"run","ms":1000})");
    ask(R"({"op":"quit"})");
    close(fd);
    close(cloud);
    EXPECT_EQ(sim.finish(limit), 0) << sim.err();
    // The log is read only after the program has exited, when the compressed file is complete.
    std::string log = simtest::read_gzip(dir / "rec/uart2.log.gz");
    EXPECT_NE(log.find(" fw< {\"cmd\":\"read\"}\n"), std::string::npos) << log;
    if (asked) {
        EXPECT_NE(log.find(" fw< {\"cmd\":\"synchronization\",\"ext\":{\"imei\""), std::string::npos);
    }
}


// Whatever bytes the controller sends, the answer is valid JSON in UTF-8: a
// half character in a message's text shows as \xNN.
TEST_F(DtuModelTest, DtuAnswerIsUtf8WhateverBytesTheControllerSent) {
    // The first three bytes form a whole character; the two after them begin another that never
    // ends.
    feed("{\"cmd\":\"data\",\"ext\":{\"proj\":\"\xe5\xad\xa2\xe5\xad\"}}");
    // The bytes ff and fe occur nowhere in valid UTF-8.
    feed("plain \xff\xfe text");
    std::optional<std::string> a = world->answer(R"({"op":"dtu"})");
    ASSERT_TRUE(a);
    EXPECT_TRUE(test::strict_utf8(*a)) << *a;
    Json j(*a);
    ASSERT_TRUE(j.valid()) << *a;
    // The search is in the raw JSON, where each backslash is doubled; once parsed, the text reads
    // \xe5\xad.
    EXPECT_NE(a->find("\\\\xe5\\\\xad"), std::string::npos) << *a;
}

}  // namespace
