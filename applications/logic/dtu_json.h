// Shared pieces of the DTU message handlers: typed member lookup, the
// decimal reading of numbers and texts. Settings are stored through their
// table (settings_table.h).
// Received texts go into their fields with copy_text (text_field.h). Every
// handler runs in the DTU receive thread.
#pragma once

#include <cJSON.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "settings_table.h"
#include "text_field.h"

namespace dtu {

inline bool contains(const char *text, const char *word) { return text && strstr(text, word) != nullptr; }

// The member as text, or nullptr when it is missing or of another type.
inline const char *text_of(const cJSON *obj, const char *name) {
    const cJSON *item = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

// Leading decimal number of a text, as atoi reads it, held to the int range.
inline int decimal_of(const char *text) {
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

inline bool between(int v, int lo, int hi) { return v >= lo && v <= hi; }

// A text field as a terminated copy, whatever its last byte holds.
template <size_t N>
struct FieldCopy {
    char s[N + 1];
    explicit FieldCopy(const char (&field)[N]) {
        memcpy(s, field, N);
        s[N] = '\0';
    }
};

// ---- the handlers the command tables name ----

void synchronization(const cJSON *ext);
void parameter_configuration(const cJSON *ext);

void auto_test(const cJSON *ext);
void led_on(const cJSON *ext);
void led_off(const cJSON *ext);
void wind_on(const cJSON *ext);
void wind_off(const cJSON *ext);
void translate(const cJSON *ext);
void slide_request(const cJSON *ext);

void test_photo(const cJSON *ext);
void query_clock(const cJSON *ext);
void query_reset(const cJSON *ext);
void query_platform(const cJSON *ext);
void shake(const cJSON *ext);
void control(const cJSON *ext);
void platform_switch(const cJSON *ext);
void mvs_photo(const cJSON *ext);
void reboot(const cJSON *ext);
void reset_defaults(const cJSON *ext);
void read_info(const cJSON *ext);
void power_on(const cJSON *ext);
void power_off(const cJSON *ext);
void environment_values(const cJSON *ext);
void color(const cJSON *ext);

}  // namespace dtu
