// The stored settings: each key of the settings store with the field of the
// state record it holds and the number of bytes stored. Every reader and
// writer of a setting goes through this table, so a key and its width are
// written once. The keys and widths are the stored format (the bootloader
// reads some of the same keys): never change one.
//
// A number is stored as the raw little-endian bytes of its field, a text as
// the whole field. A read copies at most the row's byte count and leaves the
// field alone when the key is missing.
#pragma once

#include <stdint.h>

// One row per key, named as the key.
enum class Setting : uint8_t {
    reboot_time,
    update_flag,
    iSave,
    dtype,
    dattim,
    stime,
    startBar,
    stopBar,
    timeSwitch,
    sunBar,
    jtime,
    jheat,
    shake_ws,
    shake_sec,
    tph,
    tpl,
    thsp,
    passWord,
    imei,
    iccid,
    lat,
    lng,
    ds,
    env_t,
    env_h,
    json_w_clock,
    json_w_reset,
    json_w_platform,
    version_type,
    driver_bl,
    platform,
    cul_time,
    cold_sw,
    heat_sw,
    collecting_sh1,
    collecting_eh1,
    collecting_sh2,
    collecting_eh2,
    collecting_sh3,
    collecting_eh3,
    run_sta,
    step_focus,
    stop_in_bootloader,
};
inline constexpr int kSettingCount = static_cast<int>(Setting::stop_in_bootloader) + 1;

enum class SettingEncoding : uint8_t { kU8, kI8, kU16, kU32, kI32, kText };

struct SettingRow {
    Setting id;
    const char *key;
    void *field;  // in device_status
    uint8_t bytes;
    SettingEncoding encoding;
};

const SettingRow &setting_row(Setting s);

// The stored bytes into the field.
void setting_read(Setting s);
// The field's bytes into the store.
void setting_store(Setting s);

// A number setting's field as an int, and v written into it (converted to
// the field's type, as an assignment does); the store is not touched. For a
// text row the value is 0 and an assignment does nothing.
int setting_value(Setting s);
void setting_assign(Setting s, int v);
