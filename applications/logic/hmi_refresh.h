// Screen refresh: the answers to the screen's two polls. Called by the event
// decoder in the screen thread.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// "getFullData": the counters that pace the DTU status request and notice a
// silent DTU, then every screen variable of this variant. now is the time
// the event was taken.
void hmi_refresh_full(const struct tm *now);
// "getClockData": the work-time page.
void hmi_refresh_clock(void);

#ifdef __cplusplus
}

// Length of a text field that a writer may have filled to its last byte
// without a terminator; with "%.*s" a field never prints past its end.
template <size_t N>
inline int hmi_field_len(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return static_cast<int>(n);
}
// The two arguments of "%.*s" for a text field.
#define HMI_FIELD(f) hmi_field_len(f), (f)

// The decimal value of a text field (atoi on a terminated copy).
template <size_t N>
inline int hmi_field_int(const char (&field)[N]) {
    char copy[N + 1];
    int n = hmi_field_len(field);
    for (int i = 0; i < n; ++i) copy[i] = field[i];
    copy[n] = '\0';
    return atoi(copy);
}

// Whether a text field holds text (an empty text is in no field).
template <size_t N>
inline bool hmi_field_has(const char (&field)[N], const char *text) {
    if (!text[0]) return false;
    char copy[N + 1];
    int n = hmi_field_len(field);
    for (int i = 0; i < n; ++i) copy[i] = field[i];
    copy[n] = '\0';
    return strstr(copy, text) != nullptr;
}

// Replaces a text field whole, cut to its size.
template <size_t N>
inline void hmi_set_text(char (&field)[N], const char *text) {
    memset(field, 0, N);
    strncpy(field, text, N - 1);
}
#endif
