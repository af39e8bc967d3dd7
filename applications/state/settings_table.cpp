// The stored settings' table and its store reads and writes.
#include "settings_table.h"

#include <stddef.h>

#include "device_status.h"
#include "easyflash.h"

namespace {

using E = SettingEncoding;

// Tells whether a field of type T can carry encoding e: the size and the signedness must both
// match. Casting -1 to T shows the sign: uint8_t turns it into 255, above 0, so kU8 fits, while
// int8_t, the type of tpl, keeps -1 and fits kI8. kText gives false, so a NUMBER row cannot name
// it.
template <class T>
constexpr bool encodes(E e) {
    switch (e) {
        case E::kU8:
            return sizeof(T) == 1 && static_cast<T>(-1) > 0;
        case E::kI8:
            return sizeof(T) == 1 && static_cast<T>(-1) < 0;
        case E::kU16:
            return sizeof(T) == 2 && static_cast<T>(-1) > 0;
        case E::kU32:
            return sizeof(T) == 4 && static_cast<T>(-1) > 0;
        case E::kI32:
            return sizeof(T) == 4 && static_cast<T>(-1) < 0;
        case E::kText:
            return false;
    }
    return false;
}

// A row's byte count, checked against its field: a number is stored whole,
// as the type the row names; a text field is as wide as the row.
template <class T, int N, E Enc>
constexpr uint8_t number_bytes() {
    static_assert(sizeof(T) == N && encodes<T>(Enc), "a number setting is stored as its field's type, whole");
    return N;
}
// The count is returned as uint8_t, so a text field can be at most 255 bytes wide; the widest rows
// here take 128.
template <size_t Size, int N>
constexpr uint8_t text_bytes() {
    static_assert(Size == N, "a text setting is stored as its whole field");
    return N;
}

// The key argument becomes both the enumerator and, as a string, the key in the store, so renaming
// an enumerator renames the stored key. The field may have another name: the stime row holds
// clt_time.
#define NUMBER(key, field, n, enc) \
    { Setting::key, #key, &device_status.field, number_bytes<decltype(device_status.field), n, E::enc>(), E::enc }
#define TEXT(key, field, n) \
    { Setting::key, #key, device_status.field, text_bytes<sizeof device_status.field, n>(), E::kText }

// In the order of the enumeration (checked below).
constexpr SettingRow kRows[] = {
    NUMBER(reboot_time, rebootcnt, 4, kU32),
    NUMBER(update_flag, update_flag, 1, kU8),
    NUMBER(iSave, iSave, 1, kU8),
    NUMBER(dtype, dtype, 1, kU8),
    NUMBER(dattim, dattim, 2, kU16),
    NUMBER(stime, clt_time, 1, kU8),
    NUMBER(startBar, startBar, 1, kU8),
    NUMBER(stopBar, stopBar, 1, kU8),
    NUMBER(timeSwitch, timeSwitch, 1, kU8),
    NUMBER(sunBar, sunBar, 1, kU8),
    NUMBER(jtime, heattime, 1, kU8),
    NUMBER(jheat, heatvalue, 1, kU8),
    NUMBER(shake_ws, shake_ws, 1, kU8),
    NUMBER(shake_sec, shake_sec, 2, kU16),
    NUMBER(tph, tph, 1, kU8),
    NUMBER(tpl, tpl, 1, kI8),
    NUMBER(thsp, thsp, 2, kU16),
    NUMBER(passWord, passWord, 4, kI32),
    TEXT(imei, imei, 32),
    TEXT(iccid, iccid, 32),
    TEXT(lat, lat, 32),
    TEXT(lng, lng, 32),
    NUMBER(ds, ds, 1, kU8),
    TEXT(env_t, tempture, 12),
    TEXT(env_h, humidity, 12),
    TEXT(json_w_clock, json_w_clock, 128),
    TEXT(json_w_reset, json_w_reset, 128),
    TEXT(json_w_platform, json_w_platform, 128),
    NUMBER(version_type, version_type, 1, kU8),
    TEXT(driver_bl, driver_bl, 64),
    TEXT(platform, mqttcfg1, 64),
    NUMBER(cul_time, cul_time, 1, kU8),
    NUMBER(cold_sw, cold_sw, 1, kU8),
    NUMBER(heat_sw, heat_sw, 1, kU8),
    NUMBER(collecting_sh1, collecting_sh1, 1, kU8),
    NUMBER(collecting_eh1, collecting_eh1, 1, kU8),
    NUMBER(collecting_sh2, collecting_sh2, 1, kU8),
    NUMBER(collecting_eh2, collecting_eh2, 1, kU8),
    NUMBER(collecting_sh3, collecting_sh3, 1, kU8),
    NUMBER(collecting_eh3, collecting_eh3, 1, kU8),
    NUMBER(run_sta, run_sta, 1, kU8),
    NUMBER(step_focus, step_focus, 1, kU8),
    NUMBER(stop_in_bootloader, stop_in_bootloader, 1, kU8),
};

#undef NUMBER
#undef TEXT

// setting_row uses the enumerator as an index, so row i must have id i. With lat and lng swapped,
// the walk would meet id 21 where it expects 20. The final count catches rows missing at the end,
// which the walk alone would not notice.
constexpr bool in_order() {
    int i = 0;
    for (const SettingRow &r : kRows)
        if (static_cast<int>(r.id) != i++) return false;
    return i == kSettingCount;
}
static_assert(in_order(), "the rows follow the enumeration, one each");

}  // namespace

const SettingRow &setting_row(Setting s) { return kRows[static_cast<int>(s)]; }

void setting_read(Setting s) {
    const SettingRow &r = setting_row(s);
    // The bytes land as they were stored and no terminator is added to a text; terminate_text does
    // that.
    ef_get_env_blob(r.key, r.field, r.bytes, nullptr);
}

void setting_store(Setting s) {
    const SettingRow &r = setting_row(s);
    // The full width is written, including what follows a text's terminator; copy_text zeroes that
    // part beforehand.
    ef_set_env_blob(r.key, r.field, r.bytes);
}

namespace {

// Calls fn with the field as a pointer to its own type; a text row has none.
template <class Fn>
void as_number(Setting s, Fn fn) {
    const SettingRow &r = setting_row(s);
    // The casts from void rely on number_bytes having matched each field's size and signedness to
    // its encoding. Since fn is called with five pointer types, it has to be generic.
    switch (r.encoding) {
        case E::kU8:
            return fn(static_cast<uint8_t *>(r.field));
        case E::kI8:
            return fn(static_cast<int8_t *>(r.field));
        case E::kU16:
            return fn(static_cast<uint16_t *>(r.field));
        case E::kU32:
            return fn(static_cast<uint32_t *>(r.field));
        case E::kI32:
            return fn(static_cast<int32_t *>(r.field));
        case E::kText:
            return;
    }
}

// Takes T from the pointer, so the cast names the field's own type. There is no range check: 300
// assigned to a uint8_t field becomes 44, so callers check the range first.
template <class T>
void assign_to(T *field, int v) {
    *field = static_cast<T>(v);
}

}  // namespace

// A signed field keeps its sign, so tpl at -5 gives -5. A kU32 count above 2147483647 does not fit
// an int and comes back negative.
int setting_value(Setting s) {
    int v = 0;
    as_number(s, [&v](auto *field) { v = static_cast<int>(*field); });
    return v;
}

void setting_assign(Setting s, int v) {
    as_number(s, [v](auto *field) { assign_to(field, v); });
}
