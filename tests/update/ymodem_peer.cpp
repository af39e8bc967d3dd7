/*
 * Plays the sending side of a YMODEM transfer against the simulated board. The builders turn a
 * name and contents into a list of complete frames, and a peer hooked to the line sends the next
 * one whenever the board's output counts as a prompt. The fixture runs the download command on a
 * booted board and reads the flash back for comparison.
 */
#include "ymodem_peer.h"

#include <algorithm>

#include "ymodem_ota.h"

namespace test {

uint16_t crc16_reference(const std::string &data) {
    uint16_t crc = 0;
    for (unsigned char c : data) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

std::string ymodem_block(uint8_t seq, const std::string &data, char pad, bool force_1k) {
    // 128 bytes still fit the short block and 129 take the long one; the resize cuts off anything
    // past 1024.
    size_t len = data.size() <= 128 && !force_1k ? 128 : 1024;
    std::string body = data;
    body.resize(len, pad);
    uint16_t crc = crc16_reference(body);
    std::string b;
    b += len == 128 ? kSoh : kStx;
    b += static_cast<char>(seq);
    b += static_cast<char>(~seq);
    b += body;
    b += static_cast<char>(crc >> 8);
    b += static_cast<char>(crc & 0xFF);
    return b;
}

std::string ymodem_header(const std::string &name, const std::string &size_text) {
    std::string data = name;
    data += '\0';
    data += size_text;
    // The cut keeps the header in a 128-byte block. With an empty name the data starts with NUL,
    // which the receiver takes as the end of the batch.
    return ymodem_block(0, data.substr(0, 128), '\0');
}

std::string file_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // Adding 1 keeps seed 0 from giving a zero state, which the xorshift steps could never leave.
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
    std::vector<std::string> frames{ymodem_header(name, std::to_string(file.size()))};
    uint8_t seq = 1;
    // 1100 bytes give parts of 1024 and 76; an empty file gives no data block. The number wraps
    // from 255 to 0.
    for (size_t at = 0; at < file.size(); at += 1024, ++seq) {
        std::string part = file.substr(at, 1024);
        frames.push_back(ymodem_block(seq, part, 0x1A, !(small_tail && part.size() <= 128)));
    }
    frames.push_back(std::string(1, kEot));
    frames.push_back(std::string(1, kEot));
    frames.push_back(ymodem_header("", ""));
    return frames;
}

ScriptedSender::ScriptedSender(std::vector<std::string> f, int line) : frames(std::move(f)), line_(line) {
    simhw::line_set_peer(line_, [this](const uint8_t *d, size_t n) {
        seen.append(reinterpret_cast<const char *>(d), n);
        if (!ymodem_prompt(d, n)) return;
        ++prompts;
        // Ignored prompts still count: with ignore_first at 2, the third prompt gets the first
        // frame.
        if (prompts <= ignore_first || sent >= frames.size()) return;
        if (before_send) before_send(sent);
        const std::string &next = frames[sent++];
        simhw::line_send(line_, reinterpret_cast<const uint8_t *>(next.data()), next.size());
    });
}

// The callback holds this object's address, so it must be gone before the object is.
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
    // The words must be complete before their pointers are taken, since growing the vector moves
    // the strings.
    words_.insert(words_.end(), args.begin(), args.end());
    argv_.clear();
    for (auto &w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    return call([this] { result = ymodem_ota(static_cast<int>(words_.size()), argv_.data()); }, limit_s);
}

std::string DownloadTest::area(uint32_t addr, size_t n) {
    return std::string(reinterpret_cast<const char *>(flash().bytes()) + addr, n);
}

// For n = 5000 the check starts 8192 bytes into the area; the tail of the last data sector is not
// looked at.
void DownloadTest::expect_untouched_beyond(size_t n) {
    // Whole sectors from the first one past the data, to the chip's end.
    uint32_t from = kFmArea + static_cast<uint32_t>((n + 4095) / 4096 * 4096);
    EXPECT_TRUE(all_erased(area(from, simhw::NorMemory::kSize - from))) << "written past " << n;
}

}  // namespace test
