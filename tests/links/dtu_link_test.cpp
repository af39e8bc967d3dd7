// DTU link: burst assembly, the echo to the screen, the notice queue, link
// supervision and the send primitive with its trailers.
#include <string>

#include "actuators.h"
#include "device_status.h"
#include "dtu_uart2.h"
#include "hmi.h"
#include "hooks.h"
#include "sim_fixture.h"

namespace {

const std::string kTerm = "\xff\xff\xff";
// Pins are numbered 16 to a port, so PB12 is 28.
constexpr int kHeaterPin = 16 + 12;  // PB12, the output the supervision cycles

// The command as frames() returns it, without the terminator.
std::string echo(const std::string &text) { return "sysTest.result.txt=\"" + text + "\""; }

class DtuLink : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        links::reset();
        boot(false);
        links::install();
    }
    void TearDown() override {
        links::reset();
        SimFixture::TearDown();
    }
    void start() { ASSERT_TRUE(call([] { dtu_data_play(); })); }
    // The peer sends one burst and the line goes quiet.
    void burst(const std::string &bytes) {
        send(2, bytes);
        run_for_ms(100);
    }
    bool console_has(const std::string &text) const { return output(1).find(text) != std::string::npos; }
    size_t count_on_console(const std::string &text) const {
        size_t n = 0;
        for (size_t at = output(1).find(text); at != std::string::npos; at = output(1).find(text, at + 1)) ++n;
        return n;
    }
};

using Texts = std::vector<std::string>;

TEST_F(DtuLink, StartOpensTheLineCreatesTheQueueAndTheThread) {
    start();
    EXPECT_TRUE(console_has("消息队列创建成功!!"));
    EXPECT_FALSE(console_has("消息队列创建失败!!"));
    EXPECT_TRUE(simhw::line_open(2));
    EXPECT_EQ(dtuserial, rt_device_find("uart2"));
    EXPECT_EQ(dtuconfig.bufsz, 1024u);
    EXPECT_EQ(dtuconfig.baud_rate, 115200u);
    EXPECT_EQ(dtuserial->rx_indicate, dtu_input);
    rt_thread_t t = rt_thread_find("DTU_Uart_thread_recv");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rt_thread_priority(t), 6);
}

TEST_F(DtuLink, WholeObjectIsParsedAtOnceAndNothingIsHeld) {
    start();
    burst("{\"cmd\":\"reboot\"}");
    // Comparing the whole list also checks the order and that nothing extra was parsed.
    EXPECT_EQ(links::parsed, Texts{"{\"cmd\":\"reboot\"}"});
    EXPECT_EQ(output(4), "");  // both braces: no echo
    burst("\"x\"}");           // a closing fragment with nothing held joins nothing
    EXPECT_EQ(links::parsed, (Texts{"{\"cmd\":\"reboot\"}", "\"x\"}"}));
}

TEST_F(DtuLink, ReceivedChunkIsLoggedAtDebugLevel) {
    start();
    burst("{\"a\":1}");
    bool found = false;
    for (const auto &l : log_lines())
        if (l.rfind("\x1b[0m[D/dtu] ", 0) == 0 && l.find("recv data:{\"a\":1}") != std::string::npos) found = true;
    EXPECT_TRUE(found);
}

TEST_F(DtuLink, MessageInTwoChunksIsJoinedAndBothAreEchoed) {
    start();
    burst("{\"cmd\":\"color\",");
    EXPECT_TRUE(links::parsed.empty());
    burst("\"ext\":\"red\"}");
    // The first chunk has no closing brace and is held; the second closes it, and the parser gets
    // both as one text.
    EXPECT_EQ(links::parsed, Texts{"{\"cmd\":\"color\",\"ext\":\"red\"}"});
    EXPECT_EQ(frames(4, kTerm), (Texts{echo("{\"cmd\":\"color\","), echo("\"ext\":\"red\"}")}));
}

TEST_F(DtuLink, MessageInThreeChunksLosesItsOpening) {
    start();
    burst("{\"cmd\":");
    burst("\"reb");
    burst("oot\"}");
    // Only the latest fragment is held: "reb replaces the opening, and the closing chunk joins
    // that alone.
    EXPECT_EQ(links::parsed, Texts{"\"reboot\"}"});
}

TEST_F(DtuLink, ObjectFollowedByCrLfIsHeldAndTheNextWholeObjectStandsAlone) {
    start();
    burst("{\"cmd\":\"a\"}\r\n");
    // The CR LF after the brace is enough to have the object held like a fragment instead of
    // parsed.
    EXPECT_TRUE(links::parsed.empty());
    burst("{\"cmd\":\"b\"}");
    EXPECT_EQ(links::parsed, Texts{"{\"cmd\":\"b\"}"});
    burst("\"c\"}");  // the held fragment went with the parse
    EXPECT_EQ(links::parsed, (Texts{"{\"cmd\":\"b\"}", "\"c\"}"}));
}

TEST_F(DtuLink, PlainTextReplyIsEchoedAndHeld) {
    start();
    burst("OK");
    EXPECT_TRUE(links::parsed.empty());
    EXPECT_EQ(frames(4, kTerm), Texts{echo("OK")});
    burst("}");
    // A closing chunk joins whatever is held, even text that never had an opening brace.
    EXPECT_EQ(links::parsed, Texts{"OK}"});
}

TEST_F(DtuLink, ScreenTerminatorBytesInAReplyCannotStartAScreenCommand) {
    start();
    burst("OK\xff\xff\xffpage 0");
    // Each 0xff becomes one question mark. Passed through unchanged, the three bytes would end the
    // text command and the screen would take "page 0" as a command of its own.
    EXPECT_EQ(frames(4, kTerm), Texts{echo("OK???page 0")});
}

// While a command keeps the thread busy, messages pile up in the driver's
// ring; however the ring's half and full marks fall among them, each is
// parsed whole and in order, and no notice is refused.
TEST_F(DtuLink, MessagesThatArriveWhileTheThreadIsBusyAreEachParsedWhole) {
    links::on_parse = [](const std::string &text) {
        if (text.find("one") != std::string::npos) rt_thread_mdelay(2000);  // a command's own wait
    };
    start();
    const Texts sent = {"{\"cmd\":\"one\"}", "{\"cmd\":\"two\",\"v\":\"" + std::string(300, 'a') + "\"}",
                        "{\"cmd\":\"three\",\"v\":\"" + std::string(400, 'b') + "\"}", "{\"cmd\":\"four\"}",
                        "{\"cmd\":\"five\",\"v\":\"" + std::string(200, 'c') + "\"}"};
    for (const auto &m : sent) {
        send(2, m, true);
        run_for_ms(150);
    }
    run_for(3);
    EXPECT_EQ(links::parsed, sent);
    EXPECT_EQ(count_on_console("message queue full！"), 0u);
}

// Two messages back to back, with just the idle gap between them, stay two.
TEST_F(DtuLink, MessagesOneIdleCharacterApartStayApart) {
    start();
    send(2, "{\"cmd\":\"a\"}", true);
    send(2, "{\"cmd\":\"b\"}", true);
    run_for_ms(100);
    EXPECT_EQ(links::parsed, (Texts{"{\"cmd\":\"a\"}", "{\"cmd\":\"b\"}"}));
}

TEST_F(DtuLink, NoticeWithNothingBehindItChangesNothing) {
    start();
    burst("{\"cmd\":");
    ASSERT_TRUE(call([] { dtu_input(dtuserial, 5); }));
    run_for_ms(100);
    burst("\"a\"}");
    EXPECT_EQ(links::parsed, Texts{"{\"cmd\":\"a\"}"});
    EXPECT_EQ(frames(4, kTerm), (Texts{echo("{\"cmd\":"), echo("\"a\"}")}));
}

// A message longer than the ring overwrites its own start: it is dropped
// whole, and what follows is read as it came.
TEST_F(DtuLink, BurstLongerThanTheRingIsDroppedWhole) {
    start();
    send(2, "{\"cmd\":\"paramconf\",\"ext\":{\"v\":\"" + std::string(1200, 'q') + "\"}}", true);
    run_for_ms(300);
    EXPECT_TRUE(links::parsed.empty());
    EXPECT_TRUE(frames(4, kTerm).empty());
    burst("{\"cmd\":\"next\"}");
    EXPECT_EQ(links::parsed, Texts{"{\"cmd\":\"next\"}"});
}

// The driver also reports at every half of its 1024-byte buffer; the joins
// below are sized so that no such report splits their chunks.
TEST_F(DtuLink, JoinLongerThanTheBufferIsDroppedWhole) {
    start();
    // The head is 31 + 280 = 311 characters and the tail 198 + 3 = 201, together 512: one more
    // than the longest join that is accepted.
    std::string head = "{\"cmd\":\"paramconf\",\"ext\":{\"v\":\"" + std::string(280, 'x');
    std::string tail = std::string(512 - head.size() - 3, 'y') + "\"}}";
    ASSERT_EQ(head.size() + tail.size(), 512u);
    burst(head);
    burst(tail);
    EXPECT_TRUE(links::parsed.empty());
    bool warned = false;
    for (const auto &l : log_lines())
        if (l.rfind("\x1b[33m[W/dtu] ", 0) == 0 && l.find("dropped") != std::string::npos) warned = true;
    EXPECT_TRUE(warned);
    // A leftover fragment would show up in front of this chunk.
    burst("\"z\"}");  // nothing held after the drop
    EXPECT_EQ(links::parsed, Texts{"\"z\"}"});
}

TEST_F(DtuLink, BurstLongerThan511BytesIsReadInTwoChunksAndTheMessageDropped) {
    start();
    // 31 + 486 + 3 = 520 bytes, so the first read takes 511 and the second the remaining 9. Joined
    // they are again 520, over the limit of 511.
    std::string message = "{\"cmd\":\"paramconf\",\"ext\":{\"v\":\"" + std::string(486, 'q') + "\"}}";
    ASSERT_EQ(message.size(), 520u);
    send(2, message);
    run_for_ms(400);  // the thread logs and echoes the long chunk meanwhile
    // Neither chunk holds both braces, so both show in the result box (the
    // first cut like any long command).
    EXPECT_EQ(frames(4, kTerm), (Texts{echo(message.substr(0, 511)).substr(0, 511), echo(message.substr(511))}));
    EXPECT_TRUE(links::parsed.empty());
    burst("{\"cmd\":\"next\"}");
    EXPECT_EQ(links::parsed, Texts{"{\"cmd\":\"next\"}"});
}

TEST_F(DtuLink, JoinOfExactly511CharactersIsParsed) {
    start();
    std::string a = "{\"k\":\"" + std::string(300, 'a');
    // 306 characters in a, then 203 + 2 in b, make exactly 511, the longest join that still
    // reaches the parser.
    std::string b = std::string(511 - a.size() - 2, 'b') + "\"}";
    burst(a);
    burst(b);
    EXPECT_EQ(links::parsed, Texts{a + b});
}

// An output that was off before the silence is off after it; one switched
// on meanwhile by its owner stays on.
TEST_F(DtuLink, HourOfSilenceLeavesTheHeaterOutputAsItsOwnerHasIt) {
    ASSERT_TRUE(call([] {
        ctr_Heat(0);
        dtu_data_play();
    }));
    run_for(3600 + 20);
    EXPECT_EQ(simhw::pin_state(kHeaterPin).out, 0);
    EXPECT_EQ(device_status.heat_status, 0);
    // The next hour: the owner switches it on while the silence holds it off.
    run_for(3600);
    ASSERT_TRUE(call([] { ctr_Heat(1); }));
    run_for(20);
    EXPECT_EQ(simhw::pin_state(kHeaterPin).out, 1);
    EXPECT_EQ(pin_changes(kHeaterPin).size(), 1u);  // only the owner's switch-on
    // The hour after: on when the silence takes it, and the owner's switch-off
    // meanwhile (its heating ended) stands. (An hour's heating on a quiet
    // board is this test's own doing.)
    expect_safety_violations({sim::safety::kHeaterTooLong, sim::safety::kHeaterTooHot});
    run_for(3600 - 10 + 5);
    EXPECT_EQ(simhw::pin_state(kHeaterPin).out, 0);  // the silence's
    ASSERT_TRUE(call([] { ctr_Heat(0); }));
    run_for(20);
    EXPECT_EQ(simhw::pin_state(kHeaterPin).out, 0);
}

TEST_F(DtuLink, HourOfSilenceCyclesTheHeaterOutputAndAByteRestartsTheHour) {
    expect_safety_violations({sim::safety::kHeaterTooLong});  // the output stays on for hours
    // As at start-up: the output is on when the link starts.
    ASSERT_TRUE(call([] {
        ctr_Heat(1);
        dtu_data_play();
    }));
    const double t0 = now_s();
    auto changes_after_start = [&] {
        auto all = pin_changes(kHeaterPin);
        return std::vector<simhw::PinChange>(all.begin() + 1, all.end());
    };
    ASSERT_EQ(pin_changes(kHeaterPin).size(), 1u);
    run_for(3599);
    EXPECT_TRUE(changes_after_start().empty());
    run_for(2);
    auto changes = changes_after_start();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].level, 0);
    EXPECT_NEAR(static_cast<double>(changes[0].t) / 1e6 - t0, 3600, 1);
    run_for(15);
    changes = changes_after_start();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].level, 1);
    EXPECT_NEAR(static_cast<double>(changes[1].t - changes[0].t) / 1e6, 15, 0.5);
    size_t warnings = 0;
    for (const auto &l : log_lines())
        if (l.rfind("\x1b[33m[W/dtu] ", 0) == 0 && l.find("通信中断,RTU重新上电") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(links::parsed.empty());

    // The next switch-off follows an hour after the switch-on.
    run_for(3598);
    EXPECT_EQ(changes_after_start().size(), 2u);
    run_for(4);
    changes = changes_after_start();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].level, 0);
    EXPECT_NEAR(static_cast<double>(changes[2].t - changes[1].t) / 1e6, 3600, 1);
    run_for(20);
    ASSERT_EQ(changes_after_start().size(), 4u);

    // Half an hour in, a single byte arrives: the hour starts again from it.
    run_for(1800);
    const double byte_at = now_s();
    send(2, "x");
    run_for(3598);
    EXPECT_EQ(changes_after_start().size(), 4u);
    run_for(4);
    changes = changes_after_start();
    ASSERT_EQ(changes.size(), 5u);
    EXPECT_EQ(changes[4].level, 0);
    EXPECT_NEAR(static_cast<double>(changes[4].t) / 1e6 - byte_at, 3600, 1);
}

struct SendCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    std::string text;
    int volume;
    std::string line;  // what the DTU receives
};

// Four bytes, the value first: trailer(5) is 05 00 00 00. Built from counts because a string
// literal would end at its first zero.
std::string trailer(int first) { return std::string(1, static_cast<char>(first)) + std::string(3, '\0'); }
std::string text_of(size_t n, const std::string &word = "", size_t at = 0) {
    std::string s(n, 'a');
    // The word overwrites letters and keeps the length only if it fits: "reset" at 796 of 798
    // gives 801 characters, which is why that case cuts its expected text back to 798.
    if (!word.empty()) s.replace(at, word.size(), word);
    return s;
}

class DtuLinkSend : public DtuLink, public ::testing::WithParamInterface<SendCase> {};

TEST_P(DtuLinkSend, TextAndTrailerByteForByte) {
    start();
    device_status.vol = static_cast<uint8_t>(GetParam().volume);
    // Drops what the start itself may have sent, so only DTU_Write's bytes are compared.
    clear_output(2);
    ASSERT_TRUE(call([] { DTU_Write("%s", GetParam().text.c_str()); }));
    EXPECT_EQ(output(2), GetParam().line);
}
// The cut to 798 comes before the search for the words. "volume" at 790 ends at 796 and survives,
// and its trailer goes out on top of the 798; of "reset" at 796 only "re" is left, so no trailer
// follows. When both words are present, the volume decides.
INSTANTIATE_TEST_SUITE_P(
    Texts, DtuLinkSend,
    ::testing::Values(SendCase{"VolumeInstruction", "volume=", 5, "volume=" + trailer(5)},
                      SendCase{"ResetSoundWhateverTheVolume", "reset.mp3", 5, "reset.mp3" + trailer(7)},
                      SendCase{"BothWordsGetTheVolumeTrailer", "volume reset", 3, "volume reset" + trailer(3)},
                      SendCase{"JsonWithTheWordGetsItToo", "{\"status\":\"sysrem will reset\"}", 9,
                               "{\"status\":\"sysrem will reset\"}" + trailer(7)},
                      SendCase{"PlainTextNoTrailer", "takephoto.mp3", 5, "takephoto.mp3"},
                      SendCase{"LongTextIsCutTo798", text_of(900), 5, text_of(798)},
                      SendCase{"WordInsideTheCutKeepsItsTrailer", text_of(900, "volume", 790), 4,
                               text_of(798, "volume", 790) + trailer(4)},
                      SendCase{"WordCutAwayLosesItsTrailer", text_of(900, "reset", 796), 4,
                               text_of(798, "reset", 796).substr(0, 798)},
                      SendCase{"EmptyTextNothing", "", 5, ""}),
    [](const ::testing::TestParamInfo<SendCase> &info) { return std::string(info.param.name); });

TEST_F(DtuLink, TextFormatIsApplied) {
    start();
    ASSERT_TRUE(call([] { DTU_Write("play %d,%s", 3, "ok"); }));
    EXPECT_EQ(output(2), "play 3,ok");
}

TEST_F(DtuLink, WriteBeforeTheLineIsOpenIsDropped) {
    ASSERT_TRUE(call([] { DTU_Write("%s", "volume="); }));
    run_for_ms(10);
    EXPECT_EQ(output(2), "");
}

TEST_F(DtuLink, TextsFromTwoThreadsLeaveWithTheirTrailers) {
    start();
    device_status.vol = 6;
    clear_output(2);
    spawn("slow", [] { DTU_Write("%s", (std::string(700, 'v') + "volume=").c_str()); }, 20);
    // Priority 3 is more urgent than 20. The slow text with its trailer is 711 bytes, about 60 ms
    // at 115200 baud, so this thread wakes in the middle of it and must wait until the trailer is
    // out too.
    spawn("urgent", [] {
        rt_thread_mdelay(10);
        DTU_Write("%s", "reset.mp3");
    }, 3);
    run_for_ms(300);
    EXPECT_EQ(output(2), std::string(700, 'v') + "volume=" + trailer(6) + "reset.mp3" + trailer(7));
}

}  // namespace
