// Texts from outside (the DTU's messages, the settings store) copied into the
// fixed text fields of the state record. A text longer than its field is cut,
// and the cut never falls inside a UTF-8 character: a project name of Chinese
// characters cut to 31 bytes keeps whole characters only, so every report
// built from the field is still UTF-8. A text that fits is kept byte for byte.
#pragma once

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// How many bytes of text to keep in a field of max bytes: the whole text when
// it fits, otherwise at most max, ending before a character the cut would
// split. Reads text up to its terminator or up to text[max], whichever comes
// first.
size_t text_fit(const char *text, size_t max);

#ifdef __cplusplus
}

// Replaces the field whole with text, cut to fit with its terminator; the
// rest is zeroed, so a field stored whole carries nothing stale.
template <size_t N>
inline void copy_text(char (&field)[N], const char *text) {
    size_t n = text_fit(text, N - 1);
    memmove(field, text, n);
    memset(field + n, 0, N - n);
}

// A field filled as raw bytes (read from the store, which keeps what an older
// writer put there) ends in a terminator; a character its last byte would
// split goes with it.
template <size_t N>
inline void terminate_text(char (&field)[N]) {
    size_t n = text_fit(field, N - 1);
    if (field[n] != '\0') memset(field + n, 0, N - n);
    field[N - 1] = '\0';
}
#endif
