/*
 * Drives the firmware over the platform's serial line and reads back what it answered. deliver()
 * sends a message and then a numbered focus report as a marker; the moment the busy thread reads
 * the marker gives the end of the work. The readers of sent messages look only at chunks after the
 * last mark_line(), so a test marks the line before the traffic it wants to judge. The stored_
 * helpers turn raw key bytes into numbers.
 */
#include "platform_line.h"

#include <cstring>

#include "slide.h"
#include "device_status.h"
#include "easyflash.h"

namespace cmds {

// Nothing is escaped, and the result must match the firmware's message byte for byte, since
// sent_at() compares whole chunks.
std::string warn_json(const std::string &status, const std::string &type) {
    return R"({"cmd":"warn","ext":{"status":")" + status + R"(","type":")" + type + R"("}})";
}

void PlatformLine::SetUp() {
    Machine::SetUp();
    ASSERT_TRUE(call([] { slide_Fresh(); }));
    device_status.num_updata = 1;  // start-up has reported
    strcpy(device_status.net, "0");
    run_for_ms(200);
    mark_line();
}

// A wait that runs out returns early without an end time. The marker overwrites
// device_status.focus_value, so a test cannot keep a value there across a call.
Held PlatformLine::deliver(const std::string &message, double limit_s) {
    Held h;
    size_t from = output(1).size();
    send(2, message);
    if (!run_until([&] { return output(1).find(message + "\n", from) != std::string::npos; }, 5)) return h;
    h.start = now_s();
    // The thread is free again when it reads the marker's notice. While it
    // was busy the marker may have been split at the driver's half-buffer
    // point, and then only its first part comes with that notice: a closing
    // brace afterwards brings the rest.
    const int marker = 1000 + ++marker_;
    const size_t console_from = chunks(1).size();
    send(2, "{\"focus\":" + std::to_string(marker) + "}");
    // Gives the time of the first notice after the marker was sent, or 0 while there is none.
    auto freed = [&] {
        for (size_t i = console_from; i < chunks(1).size(); ++i)
            if (chunks(1)[i].bytes.find("recv data:{\"focus\"") != std::string::npos) return chunks(1)[i].t0;
        return simk::Micros(0);
    };
    if (!run_until([&] { return freed() != 0; }, limit_s)) return h;
    auto taken = [&] { return device_status.focus_value == marker; };
    if (!run_until(taken, 0.1)) {
        send(2, "}");
        if (!run_until(taken, 0.1)) return h;
    }
    // Uses the notice's own time, so the extra wait for a split marker does not lengthen the
    // result.
    h.end = static_cast<double>(freed()) / 1e6;
    return h;
}

std::vector<std::string> PlatformLine::sent_json() const {
    std::vector<std::string> out;
    for (size_t i = line_mark_; i < chunks(2).size(); ++i) {
        const test::LineChunk &c = chunks(2)[i];
        if (c.from_firmware && !c.bytes.empty() && c.bytes[0] == '{') out.push_back(c.bytes);
    }
    return out;
}

std::vector<std::string> PlatformLine::sent_texts() const {
    std::vector<std::string> out;
    for (size_t i = line_mark_; i < chunks(2).size(); ++i) {
        const test::LineChunk &c = chunks(2)[i];
        if (c.from_firmware && !c.bytes.empty() && c.bytes[0] != '{') out.push_back(c.bytes);
    }
    return out;
}

// Takes the end of the first matching chunk, in seconds; -1 means it was not sent.
double PlatformLine::sent_at(const std::string &text) const {
    for (size_t i = line_mark_; i < chunks(2).size(); ++i) {
        const test::LineChunk &c = chunks(2)[i];
        if (c.from_firmware && c.bytes == text) return static_cast<double>(c.t1) / 1e6;
    }
    return -1;
}

bool PlatformLine::logged(const std::string &text) const {
    for (const auto &l : log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

size_t PlatformLine::reports() const {
    size_t n = 0;
    for (const std::string &j : sent_json())
        if (j.rfind(R"({"cmd":"data")", 0) == 0) ++n;
    return n;
}

int PlatformLine::stored_u8(const char *key) {
    std::string s = stored(key);
    return s.size() == 1 ? static_cast<uint8_t>(s[0]) : -1000;
}

int PlatformLine::stored_i8(const char *key) {
    std::string s = stored(key);
    return s.size() == 1 ? static_cast<int8_t>(s[0]) : -1000;
}

int PlatformLine::stored_u16(const char *key) {
    std::string s = stored(key);
    if (s.size() != 2) return -1000;
    // Low byte first: 300 is stored as 0x2C 0x01 and gives 44 + 256. The casts keep bytes from
    // 0x80 up from turning negative.
    return static_cast<uint8_t>(s[0]) | (static_cast<uint8_t>(s[1]) << 8);
}

}  // namespace cmds
