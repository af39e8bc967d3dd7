// The kernel's formatter gives the C library's text and length for every
// conversion it does itself, and hands the others to the library.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kernel_core.h"

namespace {

// One call's result. Text and length are kept apart because a cut text is shorter than the length
// returned for it.
struct Formatted {
    std::string text;
    int length;
};

// The 0x7f fill makes a missing terminator show up as stray characters in the text. With size 0
// the buffer is not read at all.
Formatted kernel(size_t size, const char *fmt, ...) {
    std::string buf(size, '\x7f');
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vformat(buf.data(), size, fmt, ap);
    va_end(ap);
    return {size ? std::string(buf.c_str()) : std::string(), n};
}

Formatted library(size_t size, const char *fmt, ...) {
    std::string buf(size, '\x7f');
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf.data(), size, fmt, ap);
    va_end(ap);
    return {size ? std::string(buf.c_str()) : std::string(), n};
}

// The arguments are evaluated twice, once for each formatter, so they must have no side effects.
#define SAME(size, ...)                                                    \
    do {                                                                   \
        Formatted k = kernel(size, __VA_ARGS__), c = library(size, __VA_ARGS__); \
        EXPECT_EQ(k.text, c.text) << #__VA_ARGS__;                         \
        EXPECT_EQ(k.length, c.length) << #__VA_ARGS__;                     \
    } while (0)

TEST(KernelFormat, IntegersWithEveryFlagWidthPrecisionAndLength) {
    for (int v : {0, 1, -1, 7, -42, 255, 4096, INT_MAX, INT_MIN}) {
        // Zero matters for %.0d, which prints nothing for it, and INT_MIN because its magnitude
        // does not fit an int.
        SAME(64, "%d|%i|%5d|%-5d|%05d|%+d|% d|%.3d|%8.3d|%-8.3d|%.0d|%+05d", v, v, v, v, v, v, v, v, v, v, v, v);
        SAME(64, "%u|%x|%X|%o|%#x|%#X|%#o|%08x|%#010x|%.0x|%#.0o|%-#8x", v, v, v, v, v, v, v, v, v, v, v, v);
        // The length modifiers narrow the value: 255 prints as -1 with %hhd. A precision switches
        // zero padding off, so 7 with %08.3d is five spaces and 007.
        SAME(64, "%hhd|%hd|%hhu|%hu|%02X|%08.3d|%-08d|%08.3x|%#08o", v, v, v, v, v & 0xff, v, v, v, v);
    }
    for (long v : {0L, -3L, LONG_MAX, LONG_MIN})
        SAME(96, "%ld|%lu|%lx|%03ld|%08lx|%-12ld|%+ld", v, static_cast<unsigned long>(v), v, v, v, v, v);
    for (long long v : {0LL, -1LL, 1234567890123LL, LLONG_MIN, LLONG_MAX})
        SAME(96, "%lld|%llu|%llx|%20lld|%-20lld|", v, static_cast<unsigned long long>(v), v, v, v);
    SAME(64, "%zu|%zd|%jd|%td", static_cast<size_t>(77), static_cast<ssize_t>(-77), static_cast<intmax_t>(5),
         static_cast<ptrdiff_t>(-6));
}

TEST(KernelFormat, TextCharactersStarsAndPercent) {
    const char *name = "work_loop_thread_with_a_long_name";
    // A negative star width means left alignment: -6 with "ab" gives "ab" and four spaces.
    SAME(128, "[%s] [%-24s] [%24s] [%-24.24s] [%.16s] [%.*s] [%*s] [%-*s]", name, "tshell", "x", name, name, 3, name,
         -6, "ab", 4, "cd");
    SAME(64, "%c%c|%3c|%-3c|%%|100%%", 'o', 'k', 'x', 'y');
    // A negative star precision counts as none, so the last item is plain 42, while precision 4
    // gives 0042.
    SAME(64, "%*d|%-*d|%.*d|%.*d", 6, 42, 6, 42, 4, 42, -1, 42);
    SAME(64, "\xe8\x81\x94\xe7\xbd\x91\xe4\xb8\xad......%d", 180);
}

TEST(KernelFormat, CutTextKeepsTheWholeLength) {
    // Seven characters and the terminator fit, "somethi", yet the length is 14 + 9 = 23.
    SAME(8, "%s and more", "something long");
    SAME(1, "%d", 12345);
    // The cut falls inside the padding: "ab" and two spaces remain of 11 characters.
    SAME(5, "%-10s|", "ab");
    Formatted none = kernel(0, "%d", 123);
    EXPECT_EQ(none.length, 3);
}

TEST(KernelFormat, OtherConversionsAreTheLibrarys) {
    SAME(64, "%f|%.2f|%e|%g", 3.14159, 2.5 / 100.0 * 2.5, 1e-7, 0.0001);
    // The library's conversion sits between two others, so the arguments must stay in step across
    // the handover.
    SAME(64, "%d %f %s", 3, 6601.5, "mixed");
}

}  // namespace
