// The DTU link's chunk assembly on arbitrary chunks, without a board. Input:
// chunks, each a two-byte length (modulo 512) and its bytes. Every message
// handed on is NUL-terminated within the buffer and at most 511 characters;
// a message comes only from a chunk that ends with '}', and is that chunk
// (starting with '{') or the held fragment and the chunk joined, when they
// fit; a longer join is dropped with its length. After the chunks, a message of
// the input's bytes sent whole, and sent in two pieces, comes out unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dtu_chunks.h"

namespace {

DtuChunks chunks;
std::string held;  // what the assembly should hold

// One chunk through the assembly, checked against what it should do.
void feed(const char *bytes, size_t n) {
    memcpy(chunks.buffer(), bytes, n);
    rt_size_t dropped = 7;
    const char *got = chunks.take(n, &dropped);
    const std::string text(bytes, strnlen(bytes, n));
    std::string want;
    bool ends = n > 0 && bytes[n - 1] == '}';
    size_t want_dropped = 0;
    if (!ends) {
        held = text;
    } else if (bytes[0] == '{') {
        want = text;
    } else if (held.size() + text.size() > DtuChunks::kMax) {
        want_dropped = held.size() + text.size();
    } else {
        want = held + text;
    }
    if (ends) held.clear();
    if (dropped != want_dropped) abort();
    if ((got == nullptr) != (!ends || want_dropped != 0)) abort();
    if (got) {
        if (got != chunks.buffer()) abort();
        const size_t len = strnlen(got, DtuChunks::kMax + 1);
        if (len > DtuChunks::kMax || want != std::string(got, len)) abort();
    }
    if (held != chunks.held()) abort();
}

// A message of the input's bytes: '{', bytes without NUL or braces, '}'.
std::string message_of(const uint8_t *data, size_t size) {
    std::string m = "{";
    for (size_t i = 0; i < size && m.size() < DtuChunks::kMax - 1; ++i)
        m += (data[i] == 0 || data[i] == '{' || data[i] == '}') ? '"' : static_cast<char>(data[i]);
    m += '}';
    return m;
}

void expect_message(const std::string &m, size_t cut) {
    // In two pieces, over whatever is held: the first does not end with '}',
    // the second does not start with '{'.
    if (m.size() >= 3) {
        cut = 1 + cut % (m.size() - 2);
        feed(m.data(), cut);
        memcpy(chunks.buffer(), m.data() + cut, m.size() - cut);
        rt_size_t dropped = 0;
        const char *got = chunks.take(m.size() - cut, &dropped);
        if (!got || m != got) abort();
        held.clear();
    }
    // Whole.
    feed(m.data(), m.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char chunk[DtuChunks::kMax];
    // Each input starts with nothing held.
    feed("{}", 2);
    for (size_t at = 0; at + 2 <= size;) {
        size_t n = ((data[at] << 8) | data[at + 1]) % 512u;
        at += 2;
        if (n > DtuChunks::kMax) n = DtuChunks::kMax;
        if (n > size - at) n = size - at;
        memcpy(chunk, data + at, n);
        feed(chunk, n);
        at += n;
    }
    // Whatever the chunks left held, a message that comes in two pieces
    // arrives whole.
    expect_message(message_of(data, size), size ? data[size - 1] : 0);
    if (!held.empty() || *chunks.held()) abort();
    return 0;
}
