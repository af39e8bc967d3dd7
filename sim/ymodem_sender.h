// A YMODEM sender on one of the board's lines, as a person at the other end
// with a terminal program sends a file: it waits for the receiver's prompt
// ('C', ACK or NAK as the last byte the board wrote) and answers each with
// the next frame (NAK: the same again). The frames are built here: a header
// block with the name and size, 1024-byte data blocks, EOT twice and the
// closing empty header, each with its CRC-16 (polynomial 0x1021, initial 0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_board.h"

namespace sim {

namespace ymodem {
constexpr char kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;

uint16_t crc16(const std::string &data);
// One block: SOH for up to 128 data bytes (unless force_1k), else STX; its
// number and complement, the data padded with pad, the CRC high byte first.
std::string block(uint8_t seq, const std::string &data, char pad = 0x1A, bool force_1k = false);
// The header block: name, NUL, size text, NUL-padded to 128 bytes.
std::string header(const std::string &name, const std::string &size_text);
// The frames of a batch of one file; a last block of at most 128 bytes goes
// as a 128-byte block when small_tail is true.
std::vector<std::string> batch(const std::string &name, const std::string &file, bool small_tail = false);
// The board's prompt for the next frame.
bool prompt(const uint8_t *data, size_t n);
}  // namespace ymodem

class YmodemSender {
public:
    YmodemSender(int line, const std::string &name, const std::string &file);
    ~YmodemSender();
    YmodemSender(const YmodemSender &) = delete;
    YmodemSender &operator=(const YmodemSender &) = delete;

    // Every frame went out and the last one was acknowledged.
    bool done() const { return done_; }
    // The receiver cancelled (two CAN in a row).
    bool cancelled() const { return cancelled_; }
    size_t frames_sent() const { return next_; }
    size_t frames() const { return frames_.size(); }

private:
    void heard(const uint8_t *data, size_t n);

    int line_;
    std::vector<std::string> frames_;
    size_t next_ = 0;
    bool done_ = false, cancelled_ = false;
    int cans_ = 0;
    simhw::ObserverId monitor_;
};

}  // namespace sim
