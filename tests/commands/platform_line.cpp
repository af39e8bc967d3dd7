#include "platform_line.h"

#include <cstring>

#include "control.h"
#include "device_status.h"
#include "easyflash.h"

namespace cmds {

std::string warn_json(const std::string &status, const std::string &type) {
    return R"({"cmd":"warn","ext":{"status":")" + status + R"(","type":")" + type + R"("}})";
}

void PlatformLine::SetUp() {
    Machine::SetUp();
    ASSERT_TRUE(call([] { slide_Fresh(); }));
    device_status.num_updata = 1;  // start-up has reported
    strcpy(device_status.net, "0");
    run_for_ms(200);
    clear_output(2);
}

Held PlatformLine::deliver(const std::string &message, double limit_s) {
    Held h;
    size_t from = output(1).size();
    send(2, message);
    if (!run_until([&] { return output(1).find(message + "\n", from) != std::string::npos; }, 5)) return h;
    h.start = now_s();
    const double marker = 1000 + ++marker_;
    send(2, "{\"focus\":" + std::to_string(marker_ + 1000) + "}");
    if (run_until([&] { return device_status.focus_value == marker; }, limit_s)) h.end = now_s();
    return h;
}

std::vector<std::string> PlatformLine::sent_json() const {
    std::vector<std::string> out;
    for (const test::LineChunk &c : chunks(2))
        if (c.from_firmware && !c.bytes.empty() && c.bytes[0] == '{') out.push_back(c.bytes);
    return out;
}

double PlatformLine::sent_at(const std::string &json) const {
    for (const test::LineChunk &c : chunks(2))
        if (c.from_firmware && c.bytes == json) return static_cast<double>(c.t1) / 1e6;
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

std::string PlatformLine::stored(const char *key) {
    std::string out;
    EXPECT_TRUE(call([&] {
        char b[256];
        size_t saved = 0;
        size_t n = ef_get_env_blob(key, b, sizeof b, &saved);
        out.assign(b, n);
    }));
    return out;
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
    return static_cast<uint8_t>(s[0]) | (static_cast<uint8_t>(s[1]) << 8);
}

}  // namespace cmds
