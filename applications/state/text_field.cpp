#include "text_field.h"

namespace {

bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Bytes of the character a lead byte opens; 0 for a byte that opens none.
size_t sequence_length(unsigned char b) {
    if (b >= 0xc0 && b <= 0xdf) return 2;
    if (b >= 0xe0 && b <= 0xef) return 3;
    if (b >= 0xf0 && b <= 0xf7) return 4;
    return 0;
}

}  // namespace

extern "C" size_t text_fit(const char *text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != '\0') ++n;
    if (text[n] == '\0') return n;
    // text[n] is the first byte left out. When it continues a character, the
    // character's lead byte (at most three bytes back) and what follows it go
    // as well. Bytes that are no UTF-8 are cut where they fall.
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t start = n;
    while (start > 0 && n - start < 3 && continuation(s[start])) --start;
    if (start < n && sequence_length(s[start]) > n - start) return start;
    return n;
}
