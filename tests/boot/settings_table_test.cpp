// The stored settings' table: every key with its field and byte count as the
// store holds them (the bootloader reads some of the same keys, so a changed
// key or width is a changed stored format), and the reads and writes through
// it: whole fields out, at most the row's bytes in, a missing key leaving
// the field alone, numbers converted as their field's type.
#include "settings_table.h"

#include <cstring>
#include <string>
#include <vector>

#include "device_status.h"
#include "easyflash.h"
#include "sim_fixture.h"

namespace {

Device_Status_typedef &d = device_status;

struct Stored {
    Setting id;
    const char *key;
    const void *field;
    int bytes;
};

// The stored format, written out once more on purpose.
const Stored kFormat[] = {
    {Setting::reboot_time, "reboot_time", &d.rebootcnt, 4},
    {Setting::update_flag, "update_flag", &d.update_flag, 1},
    {Setting::iSave, "iSave", &d.iSave, 1},
    {Setting::dtype, "dtype", &d.dtype, 1},
    {Setting::dattim, "dattim", &d.dattim, 2},
    {Setting::stime, "stime", &d.clt_time, 1},
    {Setting::startBar, "startBar", &d.startBar, 1},
    {Setting::stopBar, "stopBar", &d.stopBar, 1},
    {Setting::timeSwitch, "timeSwitch", &d.timeSwitch, 1},
    {Setting::sunBar, "sunBar", &d.sunBar, 1},
    {Setting::jtime, "jtime", &d.heattime, 1},
    {Setting::jheat, "jheat", &d.heatvalue, 1},
    {Setting::shake_ws, "shake_ws", &d.shake_ws, 1},
    {Setting::shake_sec, "shake_sec", &d.shake_sec, 2},
    {Setting::tph, "tph", &d.tph, 1},
    {Setting::tpl, "tpl", &d.tpl, 1},
    {Setting::thsp, "thsp", &d.thsp, 2},
    {Setting::passWord, "passWord", &d.passWord, 4},
    {Setting::imei, "imei", d.imei, 32},
    {Setting::iccid, "iccid", d.iccid, 32},
    {Setting::lat, "lat", d.lat, 32},
    {Setting::lng, "lng", d.lng, 32},
    {Setting::ds, "ds", &d.ds, 1},
    {Setting::env_t, "env_t", d.tempture, 12},
    {Setting::env_h, "env_h", d.humidity, 12},
    {Setting::json_w_clock, "json_w_clock", d.json_w_clock, 128},
    {Setting::json_w_reset, "json_w_reset", d.json_w_reset, 128},
    {Setting::json_w_platform, "json_w_platform", d.json_w_platform, 128},
    {Setting::version_type, "version_type", &d.version_type, 1},
    {Setting::driver_bl, "driver_bl", d.driver_bl, 64},
    {Setting::platform, "platform", d.mqttcfg1, 64},
    {Setting::cul_time, "cul_time", &d.cul_time, 1},
    {Setting::cold_sw, "cold_sw", &d.cold_sw, 1},
    {Setting::heat_sw, "heat_sw", &d.heat_sw, 1},
    {Setting::collecting_sh1, "collecting_sh1", &d.collecting_sh1, 1},
    {Setting::collecting_eh1, "collecting_eh1", &d.collecting_eh1, 1},
    {Setting::collecting_sh2, "collecting_sh2", &d.collecting_sh2, 1},
    {Setting::collecting_eh2, "collecting_eh2", &d.collecting_eh2, 1},
    {Setting::collecting_sh3, "collecting_sh3", &d.collecting_sh3, 1},
    {Setting::collecting_eh3, "collecting_eh3", &d.collecting_eh3, 1},
    {Setting::run_sta, "run_sta", &d.run_sta, 1},
    {Setting::step_focus, "step_focus", &d.step_focus, 1},
    {Setting::stop_in_bootloader, "stop_in_bootloader", &d.stop_in_bootloader, 1},
};

TEST(SettingsTable, EveryRowIsTheStoredFormat) {
    ASSERT_EQ(std::size(kFormat), static_cast<size_t>(kSettingCount));
    for (const Stored &s : kFormat) {
        const SettingRow &r = setting_row(s.id);
        EXPECT_STREQ(r.key, s.key);
        EXPECT_EQ(r.field, s.field) << s.key;
        EXPECT_EQ(r.bytes, s.bytes) << s.key;
    }
}

class SettingsStore : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
        ASSERT_TRUE(call([] { easyflash_init(); }));
    }
    std::string stored(const char *key) {
        char buf[256];
        size_t n = 0, saved = 0;
        EXPECT_TRUE(call([&] { n = ef_get_env_blob(key, buf, sizeof buf, &saved); }));
        EXPECT_EQ(n, saved) << key;
        return std::string(buf, n);
    }
};

// Each field with a pattern of its own width goes out whole and comes back
// into a cleared field.
TEST_F(SettingsStore, EveryFieldGoesOutWholeAndComesBack) {
    for (const Stored &s : kFormat) {
        auto *field = static_cast<unsigned char *>(setting_row(s.id).field);
        std::vector<unsigned char> pattern(s.bytes);
        for (int i = 0; i < s.bytes; ++i) pattern[i] = static_cast<unsigned char>(0x41 + (i + s.bytes) % 26);
        std::memcpy(field, pattern.data(), pattern.size());
        ASSERT_TRUE(call([&] { setting_store(s.id); }));
        EXPECT_EQ(stored(s.key), std::string(pattern.begin(), pattern.end())) << s.key;
        std::memset(field, 0, pattern.size());
        ASSERT_TRUE(call([&] { setting_read(s.id); }));
        EXPECT_EQ(std::memcmp(field, pattern.data(), pattern.size()), 0) << s.key;
    }
}

TEST_F(SettingsStore, AReadTakesAtMostTheRowsBytesAndAMissingKeyNothing) {
    // A longer value under a two-byte key: two bytes taken, the next field untouched.
    d.dattim = 0;
    d.shake_sec = 0x5555;
    ASSERT_TRUE(call([] { ef_set_env_blob("dattim", "\x01\x02\x03\x04", 4); }));
    ASSERT_TRUE(call([] { setting_read(Setting::dattim); }));
    EXPECT_EQ(d.dattim, 0x0201);
    EXPECT_EQ(d.shake_sec, 0x5555);
    // A shorter one: its byte only, the rest of the field as it was.
    d.passWord = 0x11223344;
    ASSERT_TRUE(call([] { ef_set_env_blob("passWord", "\x99", 1); }));
    ASSERT_TRUE(call([] { setting_read(Setting::passWord); }));
    EXPECT_EQ(d.passWord, 0x11223399);
    // The seed table has no "shake_ws": a fresh store leaves the field alone.
    d.shake_ws = 77;
    ASSERT_TRUE(call([] { setting_read(Setting::shake_ws); }));
    EXPECT_EQ(d.shake_ws, 77);
}

struct Conversion {
    Setting id;
    int given, value;
};

TEST(SettingsTable, AssignmentConvertsAsTheFieldsType) {
    const Conversion cases[] = {
        {Setting::tpl, -5, -5},         {Setting::tpl, 200, -56},
        {Setting::jheat, 300, 44},      {Setting::shake_sec, 70000, 4464},
        {Setting::dattim, -1, 65535},   {Setting::passWord, -7139, -7139},
        {Setting::reboot_time, 49, 49},
    };
    for (const Conversion &c : cases) {
        setting_assign(c.id, c.given);
        EXPECT_EQ(setting_value(c.id), c.value) << setting_row(c.id).key << " = " << c.given;
    }
    EXPECT_EQ(d.tpl, -56);
    EXPECT_EQ(d.heatvalue, 44);
    // A text row holds no number and takes none.
    std::strcpy(d.imei, "8675309");
    setting_assign(Setting::imei, 1);
    EXPECT_EQ(setting_value(Setting::imei), 0);
    EXPECT_STREQ(d.imei, "8675309");
}

}  // namespace
