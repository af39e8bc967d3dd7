/*
 * Plays the sending side of a YMODEM download and checks what reached the flash. A test builds the
 * frames of a batch, hands them to a ScriptedSender, and each prompt from the board releases the
 * next one. DownloadTest runs ymodem_ota in a board thread and reads the flash directly
 * afterwards.
 */
#include "ymodem_peer.h"

#include <algorithm>

#include "ymodem_ota.h"
#include "ymodem_sender.h"

namespace test {

// The frames are the simulator's sender's own (sim/ymodem_sender.h).
uint16_t crc16_reference(const std::string &data) { return sim::ymodem::crc16(data); }

std::string ymodem_block(uint8_t seq, const std::string &data, char pad, bool force_1k) {
    return sim::ymodem::block(seq, data, pad, force_1k);
}

std::string ymodem_header(const std::string &name, const std::string &size_text) {
    return sim::ymodem::header(name, size_text);
}

// A xorshift generator gives the low byte of each state, so a shorter file is a prefix of a longer
// one with the same seed. The + 1 keeps seed 0 off the all-zero state, which the shifts could
// never leave.
std::string file_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::vector<std::string> ymodem_batch(const std::string &name, const std::string &file, bool small_tail) {
    return sim::ymodem::batch(name, file, small_tail);
}

// A NAK also releases the next frame; nothing is ever repeated. With ignore_first at 1, the second
// prompt sends frame 0.
ScriptedSender::ScriptedSender(std::vector<std::string> f, int line) : frames(std::move(f)), line_(line) {
    simhw::line_set_peer(line_, [this](const uint8_t *d, size_t n) {
        seen.append(reinterpret_cast<const char *>(d), n);
        if (!ymodem_prompt(d, n)) return;
        ++prompts;
        if (prompts <= ignore_first || sent >= frames.size()) return;
        if (before_send) before_send(sent);
        const std::string &next = frames[sent++];
        simhw::line_send(line_, reinterpret_cast<const uint8_t *>(next.data()), next.size());
    });
}

// The callback holds this object's address, so it must be taken off the line first.
ScriptedSender::~ScriptedSender() { simhw::line_set_peer(line_, nullptr); }

bool all_erased(const std::string &bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\xff'; });
}

void DownloadTest::SetUp() {
    SimFixture::SetUp();
    boot(false);
    for (int line = 1; line <= simhw::kLines; ++line) clear_output(line);
}

bool DownloadTest::ota(const std::vector<std::string> &args, double limit_s) {
    // Built out here: a thread that ends in a reset never frees its locals.
    words_ = {"ymodem_ota"};
    words_.insert(words_.end(), args.begin(), args.end());
    argv_.clear();
    // Pointers are taken only once words_ is complete, since growing it could move the strings.
    for (auto &w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    return call([this] { result = ymodem_ota(static_cast<int>(words_.size()), argv_.data()); }, limit_s);
}

std::string DownloadTest::area(uint32_t addr, size_t n) {
    return std::string(reinterpret_cast<const char *>(flash().bytes()) + addr, n);
}

// For n = 5000 the check starts 8192 bytes into the area; the rest of the last used sector is not
// examined.
void DownloadTest::expect_untouched_beyond(size_t n) {
    // Whole sectors from the first one past the data, to the chip's end.
    uint32_t from = kFmArea + static_cast<uint32_t>((n + 4095) / 4096 * 4096);
    EXPECT_TRUE(all_erased(area(from, simhw::NorMemory::kSize - from))) << "written past " << n;
}

}  // namespace test
