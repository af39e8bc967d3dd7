// The world: its true time, the stand-in peer models, byte helpers.
#include "world.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "options.h"
#include "sim_board.h"
#include "text.h"

namespace {

// Checks the simulated world's clock, the models standing on its serial lines, and the helpers
// that turn bytes into text, hex and line numbers. The World and Text tests call their subjects
// directly, without starting the firmware. The WorldLines test boots it, hands bytes to two models
// as if a line had delivered them, and lets virtual time run while a monitor records what travels
// back. Its fixture resets the simulated board on both sides of the test, so no line state carries
// over.
TEST(World, TrueTimeIsThePowerOnClockPlusVirtualTime) {
    sim::World w(sim::kVirtualClockDefault);
    EXPECT_EQ(w.true_time(0), sim::kVirtualClockDefault);
    // One microsecond short of a full second: fractions are cut off, not rounded.
    EXPECT_EQ(w.true_time(999999), sim::kVirtualClockDefault);
    EXPECT_EQ(w.true_time(90 * 1000000ull), sim::kVirtualClockDefault + 90);
    // Set at 2.5 s: the seconds turn over half a second later.
    w.set_true_time(1000, 2500000);
    EXPECT_EQ(w.true_time(2500000), 1000);
    EXPECT_EQ(w.true_time(2999999), 1000);
    // Together with the check before it, this places the turn to 1001 after 2,999,999 us and no
    // later than 3,500,000 us.
    EXPECT_EQ(w.true_time(3500000), 1001);
}

TEST(World, BuiltinModelsStandOnTheirLines) {
    sim::World w(0);
    // Indexed by line - 1; a null entry means that no built-in model stands on that line, as on
    // uart1 and uart3.
    const char *kinds[] = {nullptr, "dtu", nullptr, "screen", "probe"};
    for (int line = 1; line <= 5; ++line) {
        sim::LineModel *m = w.model(line);
        if (!kinds[line - 1]) {
            EXPECT_EQ(m, nullptr) << line;
            continue;
        }
        ASSERT_NE(m, nullptr) << line;
        EXPECT_EQ(m->kind(), kinds[line - 1]);
    }
}

class WorldLines : public ::testing::Test {
protected:
    void SetUp() override { simhw::reset_world(); }
    void TearDown() override {
        // Observers come off before the board is reset; each test has to push the id of every
        // monitor it adds into taps.
        for (auto id : taps) simhw::remove_observer(id);
        simhw::reset_world();
    }
    std::vector<simhw::ObserverId> taps;
};

TEST_F(WorldLines, EchoModelSendsBackAfterItsDelayIdleSaysNothing) {
    sim::World w(0);
    w.attach_model(2);
    w.attach_model(4);
    struct Seen {
        int line;
        std::string bytes;
        simk::Micros t0;
    };
    std::vector<Seen> to_fw;
    taps.push_back(
        simhw::add_line_monitor([&](int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0, simk::Micros) {
            // Keeps the traffic towards the firmware, with the instant its first byte started, so
            // that the echo's delay can be measured.
            if (!from_fw) to_fw.push_back({line, std::string(reinterpret_cast<const char *>(d), n), t0});
        }));
    {
        sim::HostJson scope;
        cJSON *set = cJSON_Parse(R"({"uart2":{"mode":"echo","echo_delay_ms":20}})");
        std::string error;
        EXPECT_TRUE(w.set(set, &error)) << error;
        // The tree stays the test's own: set() reads it and the test frees it afterwards.
        cJSON_Delete(set);
    }
    ASSERT_TRUE(simtest::boot_to_prompt());
    // Drops whatever was sent towards the firmware during boot, so the count below covers just the
    // answers to the bytes handed over next.
    to_fw.clear();
    simk::Micros t = simk::now_us();
    const uint8_t at[] = {'A', 'T', '\r'};
    w.model(2)->from_firmware(at, 3);  // as the line would deliver it
    w.model(4)->from_firmware(at, 3);
    // Runs 100 ms although the echo is due after 20 ms, which leaves time for an unwanted answer
    // from uart4 to show.
    simhw::run_until(t + 100000);
    // A single entry proves two things: the echo came back in one piece, and the model on uart4,
    // given the same bytes but no mode, stayed silent.
    ASSERT_EQ(to_fw.size(), 1u);
    EXPECT_EQ(to_fw[0].line, 2);
    EXPECT_EQ(to_fw[0].bytes, "AT\r");
    EXPECT_EQ(to_fw[0].t0, t + 20000);
    auto *dtu = static_cast<sim::StandInModel *>(w.model(2));
    EXPECT_EQ(dtu->bytes_seen(), 3u);
}

// Printable ASCII passes, a backslash is doubled so it can't be mistaken for the start of an
// escape, and the rest becomes \x with two lower-case digits. Valid UTF-8 is escaped too, unlike
// in bytes_as_text.
TEST(Text, EscapedBytesForRecords) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a\\b", "a\\\\b"},
        {std::string("\r\n\t\0", 4), "\\x0d\\x0a\\x09\\x00"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
        {"\xc3\xa9", "\\xc3\\xa9"},
        {"~ \x1f", "~ \\x1f"},
    };
    for (auto &c : cases)
        EXPECT_EQ(sim::escape_bytes(reinterpret_cast<const uint8_t *>(c.first.data()), c.first.size()), c.second)
            << c.second;
}

// What a line's capture keeps for a client that reads late or never: the
// newest bytes up to the cap, in order, with a count of the rest, however
// many appends came and wherever the compaction fell.
TEST(Text, ByteTailKeepsTheNewestBytesAndCountsTheRest) {
    sim::ByteTail tail(10);
    std::string all;
    for (int i = 0; i < 200; ++i) {
        // Chunks of 1 to 7 bytes, each in the next letter, so bytes lost or out of order change
        // the text. The 200 chunks add up to 794 bytes, of which 784 end up dropped.
        std::string chunk(static_cast<size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
        tail.append(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size());
        all += chunk;
        const size_t kept = std::min<size_t>(all.size(), 10);
        ASSERT_EQ(std::string(reinterpret_cast<const char *>(tail.data()), tail.size()), all.substr(all.size() - kept))
            << i;
        ASSERT_EQ(tail.dropped(), all.size() - kept) << i;
    }
    tail.clear();
    EXPECT_EQ(tail.size(), 0u);
    EXPECT_EQ(tail.dropped(), 0u);
    // One append larger than the cap: of 25 bytes the last 10 stay and 15 are counted as dropped.
    const std::string big(25, 'z');
    tail.append(reinterpret_cast<const uint8_t *>(big.data()), big.size());
    EXPECT_EQ(tail.size(), 10u);
    EXPECT_EQ(tail.dropped(), 15u);
}

TEST(Text, TextKeepsValidUtf8AndEscapesTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"msh >\r\n", "msh >\r\n"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8c\xbe", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8c\xbe"},  // é € 🌾
        {"\xff", "\\xff"},
        {"\xc3", "\\xc3"},                          // cut short
        {"\xc3(", "\\xc3("},                        // no continuation
        {"\xc0\xaf", "\\xc0\\xaf"},                 // overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},        // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {std::string("a\0b", 3), "a\\x00b"},
        {"back\\slash", "back\\\\slash"},
    };
    // After a bad byte, decoding resumes at the very next one: in "\xc3(" the bracket survives as
    // itself.
    for (auto &c : cases)
        EXPECT_EQ(sim::bytes_as_text(reinterpret_cast<const uint8_t *>(c.first.data()), c.first.size()), c.second)
            << c.second;
}

TEST(Text, HexBothWays) {
    const uint8_t bytes[] = {0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(sim::to_hex(bytes, 4), "007fabff");
    std::vector<uint8_t> back;
    std::string error;
    ASSERT_TRUE(sim::from_hex("007FabFF", &back, &error));
    EXPECT_EQ(back, std::vector<uint8_t>(bytes, bytes + 4));
    // Empty text is valid and empties the vector, which still held four bytes from the call
    // before.
    EXPECT_TRUE(sim::from_hex("", &back, &error));
    EXPECT_TRUE(back.empty());
    EXPECT_FALSE(sim::from_hex("0", &back, &error));
    EXPECT_FALSE(sim::from_hex("0g", &back, &error));
    EXPECT_FALSE(sim::from_hex(" 00", &back, &error));
}

TEST(Text, LineNamesAndSeconds) {
    EXPECT_EQ(sim::line_from_name("uart1"), 1);
    EXPECT_EQ(sim::line_from_name("uart5"), 5);
    // 0 stands for "no such line"; the match is exact in case and length.
    for (const char *bad : {"uart0", "uart6", "UART1", "uart", "uart11", "tty1", ""})
        EXPECT_EQ(sim::line_from_name(bad), 0) << bad;
    EXPECT_EQ(sim::seconds_text(0), "0.000000");
    EXPECT_EQ(sim::seconds_text(12000250), "12.000250");
    // One day and one microsecond, a count that does not fit in 32 bits.
    EXPECT_EQ(sim::seconds_text(86400000001ull), "86400.000001");
}

}  // namespace
