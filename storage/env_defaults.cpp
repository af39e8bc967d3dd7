// The settings store's factory set, in the order a fresh store writes it.
#include "build_settings.h"
#include "easyflash.h"

// Texts without terminator; the bootloader reads the "iap_" keys and
// "stop_in_bootloader".
const ef_env default_env_set[] = {
    {"iap_need_copy_app", "0", 0},   {"iap_need_crc32_check", "0", 0}, {"iap_copy_app_size", "0", 0},
    {"stop_in_bootloader", "0", 0},  {"reboot_time", "0", 0},          {"iSave", "0xAA", 0},
    {"dtype", "3", 0},               {"startBar", "20", 0},            {"stopBar", "0", 0},
    {"timeSwitch", "1", 0},          {"sunBar", "8", 0},               {"jtime", "20", 0},
    {"stime", "20", 0},              {"jheat", "110", 0},              {"thsp", "300", 0},
    {"tph", "70", 0},                {"tpl", "5", 0},                  {"vol", "30", 0},
    {"passWord", "0", 0},            {"shake_sw", "0", 0},             {"shake_sec", "1", 0},
    {"dattim", "20", 0},             {"update_flag", "0", 0},          {"imei", "0", 0},
    {"lat", "0", 0},                 {"lng", "0", 0},                  {"iccid", "012345678910", 0},
    {"ds", "0", 0},                  {"env_t", "26", 0},               {"env_h", "50", 0},
    {"version_type", "0", 0},        {"driver_bl", "0", 0},            {"platform", PLATFORM_ADDR_BIGDATA, 0},
    {"driver_compile", "0", 0},      {"json_w_clock", "0", 0},         {"json_w_reset", "0", 0},
    {"json_w_platform", "0", 0},     {"run_sta", "0", 0},              {"cul_time", "1", 0},
    {"cold_sw", "0", 0},             {"wind_sw", "0", 0},              {"run_sta", "0", 0},
    {"collecting_sh1", "0", 0},      {"collecting_eh1", "0", 0},       {"collecting_sh2", "0", 0},
    {"collecting_eh2", "0", 0},      {"collecting_sh3", "0", 0},       {"collecting_eh3", "0", 0},
    {"step_focus", "0", 0},
};
// Divides the table's bytes by the bytes of one row, so the count follows the table when rows are
// added or removed; the present 49 rows give 49. It counts rows, not distinct keys. The expression
// needs the full array definition in view, because the header declares the array without a size,
// so it has to stay below the table. A const object at namespace scope has internal linkage in C++
// by default; the extern declaration in easyflash.h is what lets other files link to it.
const size_t default_env_set_size = sizeof default_env_set / sizeof default_env_set[0];
