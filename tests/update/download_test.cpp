// The download as the console command runs it, against a scripted sender:
// arguments, the protocol's good and bad paths, the handshake limit, and
// where in the flash the bytes go.
#include <cstring>

#include "ymodem.h"
#include "ymodem_ota.h"
#include "ymodem_peer.h"

namespace {

using test::kAck;
using test::kCan;
using test::kDfArea;
using test::kEot;
using test::kFmArea;
using test::kNak;
using test::ScriptedSender;

// Seven CAN bytes in a row are how these tests recognise that the receiver called the transfer
// off; a shorter run does not match.
const std::string kCancel(7, kCan);

TEST(Crc16, MatchesTheReferenceAndTheCheckValue) {
    const std::string check = "123456789";
    // 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits. The lengths
    // below add the empty input, a single byte and the two block sizes, 128 and 1024.
    EXPECT_EQ(rym_crc16(reinterpret_cast<const rt_uint8_t *>(check.data()), check.size()), 0x31C3);
    for (size_t n : {0u, 1u, 128u, 1024u}) {
        std::string data = test::file_bytes(n, static_cast<uint32_t>(n) + 7);
        EXPECT_EQ(rym_crc16(reinterpret_cast<const rt_uint8_t *>(data.data()), n), test::crc16_reference(data)) << n;
    }
}

class Download : public test::DownloadTest {
protected:
    // The console's last line.
    std::string last_console_line() {
        auto lines = console_lines();
        return lines.empty() ? "" : lines.back();
    }
};

TEST_F(Download, OneThousandBytesGoInOneBlockWithTheSendersFiller) {
    const std::string file = test::file_bytes(1000, 1);
    ScriptedSender sender(test::ymodem_batch("fw.bin", file));
    // In these tests ota() gives false when the run ends in the restart, and true when the command
    // comes back, with its code in result.
    EXPECT_FALSE(ota({}));
    ASSERT_EQ(resets, std::vector<std::string>{"software reset"});
    // The 1000 bytes fill one 1024-byte block, so 24 bytes of the sender's filler 0x1a are stored
    // with them: the receiver does not cut the data to the size in the header.
    EXPECT_EQ(fm_area(1024), file + std::string(24, '\x1a'));
    // The flash is erased by 4 KiB sectors, so the rest of the first sector must read as erased.
    EXPECT_TRUE(test::all_erased(area(kFmArea + 1024, 4096 - 1024)));
    expect_untouched_beyond(1024);
    EXPECT_NE(output(1).find("Default save firmware on download partition.\n"
                             "Warning: Ymodem has started! This operator will not recovery.\n"
                             "Please select the ota firmware file and use Ymodem to send.\n"),
              std::string::npos);
    // Handshake, header, the block, both EOTs, the closing header; then the
    // texts on the line, and the restart 200 ms after them.
    const std::string protocol = std::string("C") + kAck + "C" + kAck + kNak + kAck + "C" + kAck;
    EXPECT_EQ(output(2), protocol + "Download firmware to flash success.\nSystem now will restart...\r\n");
    const auto &last = chunks(2).back();
    EXPECT_TRUE(last.from_firmware);
}

TEST_F(Download, RestartFollowsTheSuccessTextsAfter200Ms) {
    ScriptedSender sender(test::ymodem_batch("fw.bin", test::file_bytes(10, 2)));
    simk::Micros reset_at = 0;
    // The observer notes the simulated time of the reset in microseconds, to be set against the
    // end of the last bytes on the line.
    simhw::add_reset_observer([&](const std::string &) { reset_at = simk::now_us(); });
    EXPECT_FALSE(ota({}));
    ASSERT_EQ(resets.size(), 1u);
    const auto &last = chunks(2).back();
    ASSERT_NE(last.bytes.find("restart"), std::string::npos);
    // The pause counts from t1, when the last text has left the line, so the sender can read it
    // whole before the restart. The window is 200 ms to 202 ms.
    EXPECT_GE(reset_at, last.t1 + 200000);
    EXPECT_LT(reset_at, last.t1 + 202000);
}

TEST_F(Download, BlockSizesMixDuplicatesAreTakenOnceAndARepeatedHeaderIsAnsweredAgain) {
    // The 1252 bytes go as blocks of 128, 1024 and 128, the last with 100 bytes of data and 28 of
    // filler, which makes the 1280 bytes checked below. Had the repeated block 2 been stored
    // again, everything after it would lie 1024 bytes too far on.
    const std::string file = test::file_bytes(128 + 1024 + 100, 3);
    const std::string b1 = test::ymodem_block(1, file.substr(0, 128));
    const std::string b2 = test::ymodem_block(2, file.substr(128, 1024));
    const std::string b3 = test::ymodem_block(3, file.substr(1152));
    const std::string header = test::ymodem_header("fw.bin", std::to_string(file.size()));
    ScriptedSender sender(
        {header, header, b1, b2, b2, b3, std::string(1, kEot), std::string(1, kEot), test::ymodem_header("", "")});
    EXPECT_FALSE(ota({}));
    EXPECT_EQ(resets.size(), 1u);
    EXPECT_EQ(fm_area(1280), file + std::string(28, '\x1a'));
    expect_untouched_beyond(1280);
    // Header and its repeat each get ACK 'C'; every block, the duplicate too, an ACK.
    EXPECT_EQ(output(2).substr(0, 9), std::string("C") + kAck + "C" + kAck + "C" + kAck + kAck + kAck + kAck);
}

TEST_F(Download, ANewFileInTheBatchStartsAgainAtTheStartOfThePartition) {
    // The first file reaches into a second 4 KiB sector with 5000 - 4096 = 904 bytes, while the
    // second file needs only the first sector. That shows both the return to the start and how far
    // the new erase goes.
    const std::string first = test::file_bytes(5000, 4), second = test::file_bytes(1000, 5);
    auto frames = test::ymodem_batch("a.bin", first);
    frames.pop_back();  // no closing header: the next file follows
    auto more = test::ymodem_batch("b.bin", second);
    frames.insert(frames.end(), more.begin(), more.end());
    ScriptedSender sender(frames);
    EXPECT_FALSE(ota({}));
    EXPECT_EQ(resets.size(), 1u);
    EXPECT_EQ(fm_area(1024), second + std::string(24, '\x1a'));
    EXPECT_TRUE(test::all_erased(area(kFmArea + 1024, 4096 - 1024)));
    // The first file's second sector is not the second file's business.
    EXPECT_EQ(area(kFmArea + 4096, 904), first.substr(4096));
}

struct ArgsCase {
    const char *name;
    std::vector<std::string> args;
};
// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show the parameter by name
// in its messages.
void PrintTo(const ArgsCase &c, std::ostream *os) { *os << c.name; }

class Usage : public Download, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(Usage, WrongArgumentsPrintTheUsageAndNothingElse) {
    ScriptedSender sender(test::ymodem_batch("fw.bin", "x"));
    ASSERT_TRUE(ota(GetParam().args));
    EXPECT_LT(result, 0);
    EXPECT_EQ(output(1), "Usage: ymodem_ota -p <partiton name>.\n");
    EXPECT_EQ(output(2), "");
    EXPECT_TRUE(resets.empty());
}

// The last argument turns each case's name into the test's name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Arguments, Usage,
                         ::testing::Values(ArgsCase{"dash_p_alone", {"-p"}},
                                           ArgsCase{"other_option", {"-x", "df_area"}},
                                           ArgsCase{"option_alone", {"-x"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Download, DashPNamesTheTargetPartition) {
    const std::string file = test::file_bytes(3000, 6);
    ScriptedSender sender(test::ymodem_batch("fw.bin", file));
    EXPECT_FALSE(ota({"-p", "df_area"}));
    EXPECT_EQ(resets.size(), 1u);
    // Three blocks hold 3072 bytes, the 3000 of the file and 72 of filler.
    EXPECT_EQ(area(kDfArea, 3072), file + std::string(72, '\x1a'));
    // The range runs from the start of fm_area up to df_area, so a write to the default partition
    // would show here.
    EXPECT_TRUE(test::all_erased(area(kFmArea, kDfArea - kFmArea)));
    EXPECT_EQ(output(1).find("Default save firmware"), std::string::npos);
}

TEST_F(Download, UnknownPartitionIsReportedOnTheLineAndTheDownloadFails) {
    ScriptedSender sender(test::ymodem_batch("fw.bin", "abc"));
    ASSERT_TRUE(ota({"-p", "nowhere"}));
    EXPECT_LT(result, 0);
    // The reason goes out on the DTU line, where the sender's user sees it; the console gets just
    // the closing failure line.
    EXPECT_NE(output(2).find("\x1b[31m[E/ymodem] "), std::string::npos);
    EXPECT_NE(output(2).find("Firmware download failed! Partition (nowhere) find error!"), std::string::npos);
    EXPECT_NE(output(2).find(kCancel), std::string::npos);
    EXPECT_EQ(last_console_line(), "Update firmware fail.");
    expect_untouched_beyond(0);
}

// ---- bad input ----

struct BadCase {
    const char *name;
    // Turns a good batch of a 3000-byte file (header, three 1 KiB blocks,
    // EOT, EOT, closing header) into the bad one.
    void (*spoil)(std::vector<std::string> &frames);
    const char *logged;  // text on the line, or nullptr
    size_t stored;       // bytes of the file that reach the partition
    bool cancels;        // the sender is told to stop
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

// Changes one bit in the block's last byte, the low half of the CRC, so the data stays right and
// only the check fails.
void flip_crc(std::string &block) { block.back() = static_cast<char>(block.back() ^ 0x01); }

// In the batch f[0] is the header, f[1] to f[3] the data blocks, f[4] and f[5] the EOTs and f[6]
// the closing header. Spoiling f[2] therefore leaves block 1 stored, 1024 bytes, and spoiling f[0]
// leaves nothing. A bad end after the last block still fails, though all 3000 bytes are in the
// flash. A size too big for an int is reported as 2147483647, and a control byte in the size is
// shown as a question mark, so it cannot act on the terminal.
const BadCase kBadCases[] = {
    {"bad_crc_in_data", [](auto &f) { flip_crc(f[2]); }, nullptr, 1024, true},
    {"bad_crc_in_header", [](auto &f) { flip_crc(f[0]); }, nullptr, 0, true},
    {"wrong_block_number", [](auto &f) { f[2] = test::ymodem_block(3, f[2].substr(3, 1024)); }, nullptr, 1024, true},
    {"wrong_complement", [](auto &f) { f[2][2] = 0x00; }, nullptr, 1024, true},
    {"header_with_a_data_block_number", [](auto &f) { f[0] = test::ymodem_block(1, f[0].substr(3, 128)); }, nullptr, 0,
     true},
    {"truncated_block", [](auto &f) { f[2].resize(500); }, nullptr, 1024, true},
    {"silence_after_the_header", [](auto &f) { f.resize(1); }, nullptr, 0, true},
    {"unexpected_control_byte", [](auto &f) { f[2] = "X"; }, nullptr, 1024, true},
    {"sender_cancels", [](auto &f) { f[2] = std::string(2, kCan); }, nullptr, 1024, true},
    {"second_eot_missing", [](auto &f) { f[5] = "X"; }, nullptr, 3000, true},
    {"closing_header_missing", [](auto &f) { f.pop_back(); }, nullptr, 3000, true},
    {"huge_size", [](auto &f) { f[0] = test::ymodem_header("fw.bin", "99999999999999999999"); },
     "Firmware is too large! File size (2147483647), 'fm_area' partition size (524288)", 0, true},
    {"size_one_over_the_partition", [](auto &f) { f[0] = test::ymodem_header("fw.bin", "524289"); },
     "Firmware is too large! File size (524289), 'fm_area' partition size (524288)", 0, true},
    {"non_numeric_size", [](auto &f) { f[0] = test::ymodem_header("fw.bin", "12ab"); },
     "Firmware download failed! File size (12ab) error!", 0, true},
    {"no_size", [](auto &f) { f[0] = test::ymodem_header("fw.bin", ""); },
     "Firmware download failed! File size () error!", 0, true},
    {"name_without_end", [](auto &f) { f[0] = test::ymodem_block(0, std::string(128, 'n'), 'n'); },
     "Firmware download failed! File size () error!", 0, true},
    {"size_with_control_bytes", [](auto &f) { f[0] = test::ymodem_header("fw.bin", "1\x1b[2J"); },
     "Firmware download failed! File size (1?[2J) error!", 0, true},
    {"batch_without_a_file", [](auto &f) { f = {test::ymodem_header("", "")}; }, nullptr, 0, false},
};

class BadInput : public Download, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, EndsTheDownloadWithAFailureAndWritesNothingBeyondTheGoodBlocks) {
    const BadCase &c = GetParam();
    const std::string file = test::file_bytes(3000, 8);
    auto frames = test::ymodem_batch("fw.bin", file);
    // Each case starts from a fresh good batch, so the one change it makes is the only cause of
    // the failure.
    c.spoil(frames);
    ScriptedSender sender(frames);
    ASSERT_TRUE(ota({}, 30));
    EXPECT_LT(result, 0);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(last_console_line(), "Update firmware fail.");
    if (c.logged) {
        // The sender reads it after the cancel, never among the protocol's bytes.
        EXPECT_NE(output(2).find(c.logged), std::string::npos) << output(2);
        EXPECT_LT(output(2).find(kCancel), output(2).find(c.logged));
    }
    EXPECT_EQ(output(2).find("success"), std::string::npos);
    // Compared both ways: a cancel must come where the case expects one and must be absent
    // otherwise. The batch without a file ends in a failure but with no cancel.
    EXPECT_EQ(output(2).find(kCancel) != std::string::npos, c.cancels);
    // Rounds up to whole 1 KiB blocks: 3000 gives 4023 / 1024 = 3 blocks, or 3072 bytes, while 0
    // and 1024 stay as they are. Filler is therefore expected only when the whole file was stored,
    // 72 bytes of it.
    const size_t whole = (c.stored + 1023) / 1024 * 1024;
    std::string stored_bytes = file.substr(0, c.stored);
    if (c.stored == file.size()) stored_bytes += std::string(whole - c.stored, '\x1a');
    EXPECT_EQ(fm_area(whole), stored_bytes);
    expect_untouched_beyond(whole);
}

INSTANTIATE_TEST_SUITE_P(Protocol, BadInput, ::testing::ValuesIn(kBadCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Download, ASenderWithMoreThanThePartitionHoldsIsStoppedAtItsEnd) {
    const std::string file = test::file_bytes(test::kAreaLen + 1024, 9);
    auto frames = test::ymodem_batch("fw.bin", file);
    // The header claims exactly the partition's length, which passes the size check, while the
    // frames carry one block more. Only the check at the write can stop that block.
    frames[0] = test::ymodem_header("fw.bin", std::to_string(test::kAreaLen));
    ScriptedSender sender(frames);
    ASSERT_TRUE(ota({}));
    EXPECT_NE(output(2).find("Firmware download failed! Partition (fm_area) write data error!"), std::string::npos);
    EXPECT_NE(output(2).find(kCancel), std::string::npos);
    EXPECT_EQ(fm_area(test::kAreaLen), file.substr(0, test::kAreaLen));
    // The extra block must not spill into df_area.
    EXPECT_TRUE(test::all_erased(area(kDfArea, test::kAreaLen)));
}

struct FlashFault {
    const char *name;
    // Counts the frames from 0, the header, so frame n is data block n while data lasts.
    size_t before_frame;  // the chip stops answering before this frame
    const char *logged;
    size_t stored;
};

void PrintTo(const FlashFault &c, std::ostream *os) { *os << c.name; }

class FlashFaults : public Download, public ::testing::WithParamInterface<FlashFault> {};

TEST_P(FlashFaults, AFailingChipCancelsTheTransfer) {
    const FlashFault &c = GetParam();
    const std::string file = test::file_bytes(6000, 10);
    ScriptedSender sender(test::ymodem_batch("fw.bin", file));
    sender.before_send = [&](size_t frame) {
        // Taking the chip off the bus leaves its contents alone, so the blocks stored before the
        // fault can still be compared at the end.
        if (frame == c.before_frame) simhw::attach_spi_flash(nullptr);
    };
    ASSERT_TRUE(ota({}));
    simhw::attach_spi_flash(&flash());
    EXPECT_NE(output(2).find(c.logged), std::string::npos) << output(2);
    EXPECT_NE(output(2).find(kCancel), std::string::npos);
    // The cancel goes first, so that the sender has left the protocol when the text arrives.
    EXPECT_LT(output(2).find(kCancel), output(2).find(c.logged));
    EXPECT_EQ(last_console_line(), "Update firmware fail.");
    EXPECT_EQ(fm_area(c.stored), file.substr(0, c.stored));
}

INSTANTIATE_TEST_SUITE_P(
    Chip, FlashFaults,
    ::testing::Values(
        // Blocks are stored after their acknowledgement, that is while the
        // next one is on the line: the chip goes before block 2 is stored,
        // into the sector that block 1 had erased...
        FlashFault{"write", 3, "Firmware download failed! Partition (fm_area) write data error!", 1024},
        // ... and before block 5, the first of the second sector.
        FlashFault{"erase", 6, "Firmware download failed! Partition (fm_area) erase error!", 4096}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- handshake ----

TEST_F(Download, WithoutASenderTheBoardAsksEveryThreeSecondsAndResetsOnTheThirtiethMiss) {
    // With no frames the sender never answers; it only counts the prompts.
    ScriptedSender sender({});
    EXPECT_FALSE(ota({}, 200));
    ASSERT_EQ(resets, std::vector<std::string>{"software reset"});
    EXPECT_EQ(sender.prompts, 30);
    std::vector<simk::Micros> asked;
    for (const auto &c : chunks(2))
        if (c.from_firmware && c.bytes == "C") asked.push_back(c.t0);
    ASSERT_EQ(asked.size(), 30u);
    // Times are in microseconds: 3 s between prompts, give or take 2 ms.
    for (size_t i = 1; i < asked.size(); ++i) EXPECT_NEAR(asked[i] - asked[i - 1], 3000000.0, 2000.0) << i;
    // The thirtieth prompt also gets its full wait, so the end comes 30 times 3 s after the first
    // prompt, not 29 times.
    EXPECT_NEAR(now_s() - asked.front() / 1e6, 90.0, 0.1);
}

TEST_F(Download, ASenderThatAnswersAfterTwentyNineMissesIsStillTaken) {
    const std::string file = test::file_bytes(2000, 11);
    ScriptedSender sender(test::ymodem_batch("fw.bin", file));
    // The answer comes to the thirtieth prompt, the last one before the board would give up and
    // reset.
    sender.ignore_first = 29;
    EXPECT_FALSE(ota({}, 200));
    EXPECT_EQ(resets.size(), 1u);
    // Compares the file's own 2000 bytes and leaves out the 48 of filler behind them.
    EXPECT_EQ(fm_area(2000), file);
    EXPECT_NE(output(2).find("success"), std::string::npos);
}

TEST_F(Download, OtherBytesOnTheLineDoNotShortenAHandshakeRound) {
    // The bursts are set 0.5 s, 1.5 s and so on up to 39.5 s from now, about three in each of the
    // first thirteen rounds; the later rounds are quiet.
    ScriptedSender sender({});
    // The DTU talks on the line before any sender comes: each burst is only
    // dropped, and the rounds keep their three seconds.
    for (int i = 0; i < 40; ++i)
        simk::schedule_at(simk::now_us() + 500000 + i * 1000000ull, [] { simhw::line_send(2, "{\"net\":\"0\"}"); });
    EXPECT_FALSE(ota({}, 200));
    // The count is the same as on a silent line: a burst is neither taken for a sender nor
    // answered with a prompt of its own.
    EXPECT_EQ(sender.prompts, 30);
    EXPECT_EQ(resets.size(), 1u);
}

}  // namespace
