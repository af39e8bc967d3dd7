/*
 * Turns raw bytes into printable text and hex, and checks and parses short texts such as hex
 * strings, line names and integers. One UTF-8 decoder, utf8_sequence, decides for both the
 * validity check and the escaping, so the JSON clean-up rewrites just those texts that the check
 * refuses. The functions keep no state between calls; only ByteTail does, as a buffer with a
 * moving start.
 */
#include "text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cJSON.h>

#include "sim_board.h"

namespace sim {
namespace {

void append_hex_escape(std::string &out, uint8_t b) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
}

// Length of the valid UTF-8 sequence at p (1..4), or 0 when it is not one.
size_t utf8_sequence(const uint8_t *p, size_t left) {
    // The first byte is read before left is looked at, so callers ask only while at least one byte
    // remains.
    uint8_t b = p[0];
    if (b < 0x80) return 1;
    size_t len;
    uint32_t cp;
    // 0xc0 and 0xc1 could only start overlong forms and bytes above 0xf4 only code points past the
    // limit, so neither has a branch.
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
        cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the data counts as invalid.
    if (left < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac goes 0x02, 0x82, 0x20ac.
        cp = (cp << 6) | (p[k] & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string escape_bytes(const uint8_t *data, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        // Doubling the backslash keeps a literal \x41 in the data apart from an escaped byte.
        if (b == '\\')
            out += "\\\\";
        else if (b >= 0x20 && b < 0x7f)
            out += static_cast<char>(b);
        else
            append_hex_escape(out, b);
    }
    return out;
}

std::string bytes_as_text(const uint8_t *data, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        uint8_t b = data[i];
        // NUL is a valid one-byte sequence to utf8_sequence, so it is singled out here to be
        // escaped.
        size_t len = b == 0 ? 0 : utf8_sequence(data + i, n - i);
        if (len == 0) {
            // Only one byte is given up, then decoding resumes at the next: e2 82 41 becomes
            // \xe2\x82A.
            append_hex_escape(out, b);
            ++i;
        } else if (b == '\\') {
            out += "\\\\";
            ++i;
        } else {
            out.append(reinterpret_cast<const char *>(data + i), len);
            i += len;
        }
    }
    return out;
}

bool valid_utf8(const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n;) {
        size_t len = utf8_sequence(data + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

bool utf8_text(const char *s) { return valid_utf8(reinterpret_cast<const uint8_t *>(s), strlen(s)); }

std::string as_text(const char *s) { return bytes_as_text(reinterpret_cast<const uint8_t *>(s), strlen(s)); }

}  // namespace

// Siblings are walked by the loop and children by recursion, so the stack grows with nesting, not
// with the number of members.
void texts_as_utf8(cJSON *tree) {
    for (cJSON *item = tree; item; item = item->next) {
        if (item->string && !utf8_text(item->string)) {
            std::string name = as_text(item->string);
            // The name comes from cJSON's own allocator because cJSON_Delete will free it.
            auto *copy = static_cast<char *>(cJSON_malloc(name.size() + 1));
            if (copy) {
                memcpy(copy, name.c_str(), name.size() + 1);
                // A constant name is not owned by the item and must not be freed; clearing the
                // flag below hands the new copy to the item.
                if (!(item->type & cJSON_StringIsConst)) cJSON_free(item->string);
                item->string = copy;
                item->type &= ~cJSON_StringIsConst;
            }
        }
        if (cJSON_IsString(item) && item->valuestring && !utf8_text(item->valuestring) &&
            !cJSON_SetValuestring(item, as_text(item->valuestring).c_str()))
            cJSON_SetValuestring(item, "");  // out of memory: nothing rather than the bytes
        if (item->child) texts_as_utf8(item->child);
    }
}

std::string shown(const std::string &text) {
    constexpr size_t kMax = 64;
    // The cut comes before escaping, so 64 counts input bytes and the result can reach 259
    // characters.
    std::string s = escape_bytes(reinterpret_cast<const uint8_t *>(text.data()), std::min(text.size(), kMax));
    return text.size() > kMax ? s + "..." : s;
}

std::string to_hex(const uint8_t *data, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

bool from_hex(const std::string &hex, std::vector<uint8_t> *out, std::string *error) {
    if (hex.size() % 2) {
        *error = "hex has an odd number of digits";
        return false;
    }
    out->clear();
    out->reserve(hex.size() / 2);
    // A bad digit leaves the bytes decoded so far in *out, while an odd length leaves *out
    // untouched.
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            *error = "hex has a character that is not a hex digit at offset " + std::to_string(hi < 0 ? i : i + 1);
            return false;
        }
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

int line_from_name(const std::string &name) {
    // The exact length makes the last character the whole number, so "uart10" gives 0.
    if (name.size() != 5 || name.compare(0, 4, "uart") != 0) return 0;
    int n = name[4] - '0';
    return n >= 1 && n <= simhw::kLines ? n : 0;
}

std::string line_name(int line) { return "uart" + std::to_string(line); }

std::string seconds_text(uint64_t us) {
    char b[32];
    snprintf(b, sizeof b, "%" PRIu64 ".%06" PRIu64, us / 1000000, us % 1000000);
    return b;
}

bool parse_int(const std::string &s, long long lo, long long hi, long long *out) {
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    // An empty string or a lone '-' has no digit at i and is refused.
    if (i >= s.size() || s.size() > 19) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    long long v = strtoll(s.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

void ByteTail::append(const uint8_t *data, size_t n) {
    bytes_.append(reinterpret_cast<const char *>(data), n);
    if (size() <= cap_) return;
    // With a cap of 4, "abcd" followed by "ef" gives a cut of 2, and data() then starts at "cdef".
    size_t cut = size() - cap_;
    start_ += cut;
    dropped_ += cut;
    // Appending "gh" to that moves the start to 4, so the four dead bytes are erased at once and
    // "efgh" is left.
    if (start_ >= cap_) {
        bytes_.erase(0, start_);
        start_ = 0;
    }
}

void ByteTail::clear() {
    bytes_.clear();
    start_ = 0;
    // The count of lost bytes starts again too; only the cap survives.
    dropped_ = 0;
}

}  // namespace sim
