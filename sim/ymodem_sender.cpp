/*
 * Builds a complete YMODEM batch up front, then plays it out over a simulated line, paced by what
 * the firmware writes there. The constructor fills frames_ and registers a monitor that passes
 * those writes to heard(). Each call sends at most one frame, and next_ counts how far the batch
 * has got. Sending stops for good once done_ or cancelled_ is set.
 */
#include "ymodem_sender.h"

namespace sim {
namespace ymodem {

uint16_t crc16(const std::string &data) {
    uint16_t crc = 0;
    for (unsigned char c : data) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

std::string block(uint8_t seq, const std::string &data, char pad, bool force_1k) {
    // 128 bytes still fit the short block; 129 take the long one, with 895 bytes of padding.
    size_t len = data.size() <= 128 && !force_1k ? 128 : 1024;
    std::string body = data;
    body.resize(len, pad);
    uint16_t crc = crc16(body);
    std::string b;
    b += len == 128 ? kSoh : kStx;
    b += static_cast<char>(seq);
    b += static_cast<char>(~seq);
    b += body;
    b += static_cast<char>(crc >> 8);
    b += static_cast<char>(crc & 0xFF);
    return b;
}

std::string header(const std::string &name, const std::string &size_text) {
    std::string data = name;
    data += '\0';
    data += size_text;
    // A long name is cut here, so the header stays a 128-byte block.
    return block(0, data.substr(0, 128), '\0');
}

std::vector<std::string> batch(const std::string &name, const std::string &file, bool small_tail) {
    std::vector<std::string> frames{header(name, std::to_string(file.size()))};
    uint8_t seq = 1;
    // seq wraps from 255 to 0 in long files; an empty file yields no data block.
    for (size_t at = 0; at < file.size(); at += 1024, ++seq) {
        std::string part = file.substr(at, 1024);
        frames.push_back(block(seq, part, 0x1A, !(small_tail && part.size() <= 128)));
    }
    frames.push_back(std::string(1, kEot));
    frames.push_back(std::string(1, kEot));
    frames.push_back(header("", ""));
    return frames;
}

bool prompt(const uint8_t *data, size_t n) {
    if (n == 0) return false;
    uint8_t last = data[n - 1];
    return last == 'C' || last == kAck || last == kNak;
}

}  // namespace ymodem

YmodemSender::YmodemSender(int line, const std::string &name, const std::string &file)
    : line_(line), frames_(ymodem::batch(name, file)) {
    monitor_ = simhw::add_line_monitor(
        [this](int l, bool from_fw, const uint8_t *d, size_t n, simk::Micros, simk::Micros) {
            if (l == line_ && from_fw) heard(d, n);
        });
}

// The monitor's callback captures this, so it must not outlive the object.
YmodemSender::~YmodemSender() { simhw::remove_observer(monitor_); }

void YmodemSender::heard(const uint8_t *data, size_t n) {
    // The run carries over between calls, so two CANs split across writes still count.
    for (size_t i = 0; i < n; ++i) cans_ = data[i] == static_cast<uint8_t>(ymodem::kCan) ? cans_ + 1 : 0;
    if (cans_ >= 2) cancelled_ = true;
    if (done_ || cancelled_ || !ymodem::prompt(data, n)) return;
    uint8_t last = data[n - 1];
    // The closing header acknowledged: the batch is through.
    if (next_ == frames_.size()) {
        if (last == static_cast<uint8_t>(ymodem::kAck)) done_ = true;
        return;
    }
    // A NAK asks for the frame again (the first EOT is always answered so).
    size_t index = last == static_cast<uint8_t>(ymodem::kNak) && next_ > 0 &&
                           frames_[next_ - 1] != std::string(1, ymodem::kEot)
                       ? next_ - 1
                       : next_++;
    // With next_ at 3, a NAK resends frame 2 and next_ stays 3; if frame 2 is an EOT, frame 3 goes
    // out instead.
    const std::string &f = frames_[index];
    simhw::line_send(line_, reinterpret_cast<const uint8_t *>(f.data()), f.size());
}

}  // namespace sim
