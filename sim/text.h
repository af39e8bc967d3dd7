// Byte and name helpers shared by the recorder, the control channel and the
// option parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct cJSON;

namespace sim {

// Printable ASCII as it is, backslash as \\, every other byte as \xNN.
std::string escape_bytes(const uint8_t *data, size_t n);
// Valid UTF-8 as it is, backslash as \\, NUL and bytes that are not part of a
// valid UTF-8 sequence as \xNN.
std::string bytes_as_text(const uint8_t *data, size_t n);
// Whether the bytes are UTF-8 throughout (no overlong forms, no surrogates).
bool valid_utf8(const uint8_t *data, size_t n);
// Makes every text of a JSON tree (values and member names) UTF-8 before it
// is printed as an answer: a text that is not is shown as bytes_as_text
// shows it; UTF-8 texts stay as they are.
void texts_as_utf8(cJSON *tree);
// Outside text as a message quotes it: escaped, at most 64 bytes of it.
std::string shown(const std::string &text);

std::string to_hex(const uint8_t *data, size_t n);
// Pairs of hex digits (either case); false with a reason otherwise.
bool from_hex(const std::string &hex, std::vector<uint8_t> *out, std::string *error);

// "uart1".."uart5" -> 1..5; 0 for anything else.
int line_from_name(const std::string &name);
std::string line_name(int line);

// Virtual time in seconds with 6 decimals: "12.000250".
std::string seconds_text(uint64_t us);

// The newest bytes of a stream, at most `cap` of them, with a count of those
// that went. Forgetting the oldest moves a start and compacts only once a
// whole cap has gone, so a reader that never comes costs the writer no more
// per byte than one that reads often.
class ByteTail {
public:
    explicit ByteTail(size_t cap) : cap_(cap) {}
    void append(const uint8_t *data, size_t n);
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(bytes_.data()) + start_; }
    size_t size() const { return bytes_.size() - start_; }
    uint64_t dropped() const { return dropped_; }
    void clear();

private:
    size_t cap_;
    std::string bytes_;
    size_t start_ = 0;
    uint64_t dropped_ = 0;
};

// Strict decimal integer (optional leading '-'), no spaces; false when out of
// [lo, hi] or malformed.
bool parse_int(const std::string &s, long long lo, long long hi, long long *out);

}  // namespace sim
