// The sensors' world keys: what the control channel may set on the SHT30 and
// the probe, what it refuses by name, and what the world shows back.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "json_heap.h"
#include "options.h"
#include "probe_model.h"
#include "sim_board.h"
#include "world.h"

namespace {

class SensorKeys : public ::testing::Test {
protected:
    void SetUp() override {
        simhw::reset_world();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
        world->set_model(5, std::make_unique<sim::ProbeModel>());
        world->attach_model(5);
        world->attach_sht30();
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the world is destroyed first, and then the board under it is
        // reset for the next test.
        world.reset();
        simhw::reset_world();
    }
    bool set(const std::string &changes, std::string *error) {
        // Opened before the parse and still open at cJSON_Delete, so the tree is built and freed
        // under the same scope.
        sim::HostJson scope;
        cJSON *c = cJSON_Parse(changes.c_str());
        bool ok = world->set(c, error);
        cJSON_Delete(c);
        return ok;
    }
    std::string shown(const char *member) {
        sim::HostJson scope;
        cJSON *out = cJSON_CreateObject();
        world->describe(out);
        char *text = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(out, member));
        // cJSON finds no item for an unknown member and prints a null item as null, so a misspelt
        // member gives an empty string here instead of a crash.
        std::string s = text ? text : "";
        cJSON_free(text);
        cJSON_Delete(out);
        return s;
    }
    std::unique_ptr<sim::World> world;
};

TEST_F(SensorKeys, DefaultsAndChanges) {
    EXPECT_EQ(shown("sht30"), R"({"present":true,"temperature_c":23.5,"humidity_rh":55,"fault":"none",)"
                              R"("state":{"measurements":0,"reads":0,"resets":0,"heater":false}})");
    EXPECT_EQ(shown("uart5"), R"({"model":"probe","temperature":2350,"humidity":5500,"answers":true,)"
                              R"("reply_delay_ms":10,"fault":"none","requests":0})");
    std::string error;
    // A partial change: humidity and reply_delay_ms are not named for uart5 and keep 5500 and 10.
    // An empty state object and the model's present name are accepted and change nothing. The
    // probe's temperature is in hundredths, so -505 is -5.05.
    ASSERT_TRUE(set(R"({"sht30":{"temperature_c":-12.5,"humidity_rh":80,"fault":"bad_crc_rh","state":{}},)"
                    R"("uart5":{"model":"probe","temperature":-505,"answers":false,"fault":"short"}})",
                    &error))
        << error;
    EXPECT_EQ(shown("sht30"), R"({"present":true,"temperature_c":-12.5,"humidity_rh":80,"fault":"bad_crc_rh",)"
                              R"("state":{"measurements":0,"reads":0,"resets":0,"heater":false}})");
    EXPECT_EQ(shown("uart5"), R"({"model":"probe","temperature":-505,"humidity":5500,"answers":false,)"
                              R"("reply_delay_ms":10,"fault":"short","requests":0})");
}

TEST_F(SensorKeys, BadValuesAreRefusedByNameAndChangeNothing) {
    struct Case {
        const char *changes, *error;
    };
    // Several numbers sit just past a limit, such as 131 against 130, 32768 against 32767 and
    // 60001 against 60000, so moving a limit by one shows up here.
    const Case cases[] = {
        {R"({"sht30":{"temperature_c":131}})", "sht30.temperature_c must be a number from -45 to 130"},
        {R"({"sht30":{"humidity_rh":-1}})", "sht30.humidity_rh must be a number from 0 to 100"},
        {R"({"sht30":{"fault":"smoke"}})",
         "sht30.fault must be \"none\", \"nack\", \"bad_crc\", \"bad_crc_rh\", \"hold_sda\" or \"stuck_byte\""},
        {R"({"sht30":{"present":1}})", "sht30.present must be true or false"},
        {R"({"sht30":{"colour":1}})", "unknown key 'sht30.colour'"},
        {R"({"sht30":[1]})", "sht30 must be an object of sensor parameters"},
        {R"({"uart5":{"temperature":32768}})",
         "uart5.temperature must be a whole number of hundredths from -32768 to 32767"},
        {R"({"uart5":{"humidity":1.5}})", "uart5.humidity must be a whole number of hundredths from -32768 to 32767"},
        {R"({"uart5":{"reply_delay_ms":60001}})",
         "uart5.reply_delay_ms must be a whole number of milliseconds from 0 to 60000"},
        {R"({"uart5":{"fault":"fire"}})",
         "uart5.fault must be \"none\", \"crc\", \"address\", \"short\" or \"exception\""},
        {R"({"uart5":{"mode":"echo"}})", "unknown key 'uart5.mode'"},
    };
    std::string before = shown("sht30") + shown("uart5");
    for (const Case &c : cases) {
        std::string error;
        // A good change next to the bad one is not made either.
        std::string changes = std::string(c.changes);
        // Position 1 is just after the opening brace, so {"sht30":...} becomes
        // {"clock":...,"sht30":...} with the valid key in front.
        changes.insert(1, R"("clock":"2030-01-01T00:00:00",)");
        EXPECT_FALSE(set(changes, &error)) << c.changes;
        EXPECT_EQ(error, c.error) << c.changes;
    }
    EXPECT_EQ(shown("sht30") + shown("uart5"), before);
}

TEST(SensorKeysDetached, TheSensorMustBeAttached) {
    // No fixture here, since its SetUp would attach the SHT30.
    simhw::reset_world();
    sim::World world(sim::kVirtualClockDefault);
    sim::HostJson scope;
    cJSON *c = cJSON_Parse(R"({"sht30":{"present":false}})");
    std::string error;
    EXPECT_FALSE(world.set(c, &error));
    EXPECT_EQ(error, "sht30 is not attached");
    cJSON_Delete(c);
}

}  // namespace
