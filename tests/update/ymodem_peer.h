// A scripted YMODEM sender for the download tests: blocks built here with a
// bitwise reference CRC, and a peer on the DTU line that sends the next
// frame each time the board prompts ('C', ACK or NAK as last byte).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "real_peer.h"
#include "sim_fixture.h"

namespace test {

constexpr char kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr uint32_t kFmArea = 0x300000, kDfArea = 0x380000, kAreaLen = 0x80000;

// CRC-16, polynomial 0x1021, initial 0, bit by bit.
uint16_t crc16_reference(const std::string &data);
// One block: start byte (SOH for up to 128 data bytes, else STX), number,
// complement, data padded with pad to the block length, CRC high byte first.
std::string ymodem_block(uint8_t seq, const std::string &data, char pad = 0x1A, bool force_1k = false);
// Header block: name, NUL, size text, NUL-padded to 128 bytes.
std::string ymodem_header(const std::string &name, const std::string &size_text);
// Deterministic file contents.
std::string file_bytes(size_t n, uint32_t seed);
// The frames of a whole batch of one file in 1024-byte blocks (a last block
// of at most 128 bytes goes as a 128-byte block when small is true): header,
// data, EOT, EOT, closing header.
std::vector<std::string> ymodem_batch(const std::string &name, const std::string &file, bool small_tail = false);

class ScriptedSender {
public:
    explicit ScriptedSender(std::vector<std::string> frames, int line = 2);
    ~ScriptedSender();
    // Prompts answered with nothing before the first frame goes out.
    int ignore_first = 0;
    // Called with the index of each frame just before it goes out.
    std::function<void(size_t)> before_send;
    std::vector<std::string> frames;
    size_t sent = 0;   // frames sent
    int prompts = 0;   // prompts seen
    std::string seen;  // everything the board sent on the line

private:
    int line_;
};

bool all_erased(const std::string &bytes);

// A quiet board (components and shell) on which the download runs as the
// console command does, in a thread of its own.
class DownloadTest : public SimFixture {
protected:
    void SetUp() override;
    // Runs ymodem_ota with the words as its arguments; true when it returned
    // (the download failed) within limit_s, false when the board reset.
    bool ota(const std::vector<std::string> &args, double limit_s = 600);
    int result = 0;  // what ymodem_ota returned
    std::string area(uint32_t addr, size_t n);
    std::string fm_area(size_t n) { return area(kFmArea, n); }
    // Everything outside the first n bytes of "fm_area" is as a blank chip
    // has it (the settings store apart).
    void expect_untouched_beyond(size_t n);

private:
    std::vector<std::string> words_;
    std::vector<char *> argv_;
};

}  // namespace test
