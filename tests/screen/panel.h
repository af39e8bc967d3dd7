// The screen thread running on the quiet board: events go in on uart4 as
// the screen sends them, the decoder acts in the screen thread, and the
// tests read the screen commands, the DTU texts, the console and the store.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "device_status.h"
#include "machine.h"

namespace panel {

class Panel : public mech::Machine {
protected:
    void SetUp() override;

    // The flow type and the product variant of the trap.
    static void trap(int dtype, int version_type) {
        device_status.dtype = static_cast<uint8_t>(dtype);
        device_status.version_type = static_cast<uint8_t>(version_type);
    }
    // The screen sends text; the firmware gets run_s seconds to act on it.
    void event(const std::string &text, double run_s = 0.3);
    // Sets the clock as the screen thread will read it.
    void set_clock(int year, int mon, int day, int hour, int min, int sec);
    // Forgets what the console, the DTU line and the screen line carried so
    // far (chunks() and the lists made from them keep it).
    void clear_all();
    // A log line of the screen thread at level 'E', 'I', 'W' or 'D' whose
    // message is text.
    bool logged(char level, const std::string &text) const;
    bool printed(const std::string &text) const { return output(1).find(text) != std::string::npos; }
    // A log line at level, or with level 0 a print (nothing for an empty text).
    void expect_said(char level, const std::string &text) const {
        if (level) {
            EXPECT_TRUE(logged(level, text)) << output(1);
        } else if (!text.empty()) {
            EXPECT_TRUE(printed(text)) << output(1);
        }
    }
    // What the store holds under key, at most size bytes; empty when missing.
    std::string stored(const char *key, size_t size);
    template <typename T>
    T stored_value(const char *key) {
        T v{};
        std::string b = stored(key, sizeof v);
        if (b.size() == sizeof v) std::memcpy(&v, b.data(), sizeof v);
        return v;
    }
    // The store's bytes under each key (the factory set holds every key).
    std::vector<std::string> store_of(std::initializer_list<const char *> keys) {
        std::vector<std::string> out;
        for (const char *k : keys) out.push_back(stored(k, 256));
        return out;
    }
    // The bytes the DTU line got after the text (volume and reset trailers).
    std::string dtu_line() const { return output(2); }
};

template <size_t N>
void put_text(char (&field)[N], const char *text) {
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

}  // namespace panel
