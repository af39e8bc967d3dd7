// A key that stands in more than one valid node: the factory pair of
// "run_sta", and images written by firmware that retired only one older node
// per replacement. A value written must be the value read after any number of
// resets, and a key keeps one valid node after any set.
#include <cstdio>
#include <functional>
#include <string>

#include "easyflash.h"
#include "sim_fixture.h"
#include "store_image.h"

namespace {

using namespace storetest;

class Twins : public test::SimFixture {
protected:
    const uint8_t *image() { return flash().bytes(); }
    EfErrCode init() {
        EfErrCode r = EF_ENV_INIT_FAILED;
        EXPECT_TRUE(call([&] { r = easyflash_init(); }));
        return r;
    }
    std::string get(const char *key, bool *found = nullptr) {
        char buf[256];
        size_t saved = 0, n = 0;
        EXPECT_TRUE(call([&] { n = ef_get_env_blob(key, buf, sizeof buf, &saved); }));
        if (found) *found = saved != 0 || n != 0;
        return std::string(buf, n);
    }
    // Everything the console lists for a key, one "key=" line each.
    std::vector<std::string> printed(const std::string &key) {
        std::vector<std::string> lines;
        std::string env = shell("printenv");
        for (size_t at = 0; (at = env.find(key + "=", at)) != std::string::npos; at += key.size())
            if (at == 0 || env[at - 1] == '\n') lines.push_back(env.substr(at, env.find('\n', at) - at));
        return lines;
    }
    bool logged(const std::string &text) const {
        for (const auto &l : log_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// The user's instrument: a fresh store, the first boot's factory branch
// stores "run_sta" as the byte 0; every later boot must load that 0, and a
// station stored later must load as stored.
TEST_F(Twins, RunStaStoredAtTheFirstBootIsLoadedAfterEveryReset) {
    boot();
    ASSERT_TRUE(run_until([&] { return logged("Default paramconf is:"); }, 30));
    EXPECT_EQ(valid_nodes(image(), "run_sta"), 1);
    for (int reset = 1; reset <= 4; ++reset) {
        SCOPED_TRACE("reset " + std::to_string(reset));
        if (reset == 3) {
            ASSERT_TRUE(call([] {
                uint8_t station = 5;
                ef_set_env_blob("run_sta", &station, 1);
            }));
        }
        clear_output(1);
        simk::request_reset("test");
        run_for_ms(1);
        ASSERT_TRUE(run_until([&] { return logged("孢子仪运行状态:"); }, 30));
        EXPECT_TRUE(logged(reset < 3 ? "孢子仪运行状态:0" : "孢子仪运行状态:5"));
        EXPECT_EQ(get("run_sta"), std::string(1, reset < 3 ? '\0' : '\5'));
        EXPECT_EQ(valid_nodes(image(), "run_sta"), 1);
    }
}

// A set or a delete of a key with two valid nodes retires both.
TEST_F(Twins, SetAndDeleteRetireEveryOlderNode) {
    boot(false);
    ASSERT_EQ(init(), EF_NO_ERR);
    ASSERT_EQ(valid_nodes(image(), "run_sta"), 2);
    EXPECT_EQ(printed("run_sta"), std::vector<std::string>{"run_sta=0"});
    ASSERT_TRUE(call([] { ef_set_env_blob("run_sta", "\0", 1); }));
    EXPECT_EQ(valid_nodes(image(), "run_sta"), 1);
    for (int reset = 0; reset < 3; ++reset) {
        ASSERT_EQ(init(), EF_NO_ERR);
        EXPECT_EQ(get("run_sta"), std::string(1, '\0'));
    }
    // The factory set written again at run time brings the pair back.
    ASSERT_TRUE(call([] { ef_env_set_default(); }));
    ASSERT_EQ(valid_nodes(image(), "run_sta"), 2);
    EfErrCode r = EF_ENV_INIT_FAILED;
    ASSERT_TRUE(call([&] { r = ef_set_env_blob("run_sta", nullptr, 0); }));
    EXPECT_EQ(r, EF_NO_ERR);
    EXPECT_EQ(valid_nodes(image(), "run_sta"), 0);
    ASSERT_EQ(init(), EF_NO_ERR);
    bool found = true;
    get("run_sta", &found);
    EXPECT_FALSE(found);
}

// Images holding more than one valid node of a key with different values.
struct TwinImage {
    const char *name;
    std::function<void(ImageBuilder &)> lay_out;
    const char *key;
    std::string newest;
};

void factory(ImageBuilder &b) { factory_image(b, kDeleted); }

// A collection of sector `from` into `to` was cut: "stime" held 0x0a, then
// 0x0b; the copy of the earlier node stands in `to`, the later one is still
// in `from` only, or its move was cut before the copy was complete.
void cut_collection(ImageBuilder &b, uint32_t from, uint32_t to, bool newest_moving) {
    b.sector(from, kFull, kCollecting);
    b.sector(to, kUsing, kClean);
    b.node(from, "stime", "\x0a", kDeleted);
    b.node(from, "stime", "\x0b", newest_moving ? kPreDelete : kWrite);
    b.node(to, "stime", "\x0a");
    if (newest_moving) b.node(to, "stime", "\x0b", kPreWrite);
    b.log_area();
}

const TwinImage kTwinImages[] = {
    // The first boot's store of "run_sta" retired only the first factory node.
    {"first_boot_run_sta",
     [](ImageBuilder &b) {
         factory(b);
         b.node(0, "run_sta", std::string(1, '\0'));
     },
     "run_sta", std::string(1, '\0')},
    {"three_values",
     [](ImageBuilder &b) {
         factory(b);
         b.node(0, "stime", "\x0a");
         b.node(0, "stime", "\x0b");
         b.node(0, "stime", "\x0c");
     },
     "stime", "\x0c"},
    // The newest value's replacement was cut: it comes back, not the older one.
    {"newest_cut_in_replacement",
     [](ImageBuilder &b) {
         factory(b);
         b.node(0, "stime", "\x0b");
         b.node(0, "stime", "\x0c", kPreDelete);
         b.node(0, "stime", "\x0d", kPreWrite);
     },
     "stime", "\x0c"},
    {"collection_into_sector_1", [](ImageBuilder &b) { cut_collection(b, 0, kSector, false); }, "stime", "\x0b"},
    {"collection_into_sector_0", [](ImageBuilder &b) { cut_collection(b, kSector, 0, false); }, "stime", "\x0b"},
    {"collection_cut_in_newest_move", [](ImageBuilder &b) { cut_collection(b, 0, kSector, true); }, "stime", "\x0b"},
};

void PrintTo(const TwinImage &t, std::ostream *os) { *os << t.name; }

class TwinImages : public Twins, public ::testing::WithParamInterface<TwinImage> {};

TEST_P(TwinImages, StartUpKeepsTheNewestValueAndRetiresTheOthers) {
    boot(false);
    ImageBuilder b;
    GetParam().lay_out(b);
    flash().program(0, b.bytes().data(), b.bytes().size());
    ASSERT_EQ(init(), EF_NO_ERR);
    const char *key = GetParam().key;
    EXPECT_EQ(get(key), GetParam().newest);
    EXPECT_EQ(valid_nodes(image(), key), 1);
    // The console lists the key once, with that node's value.
    for (uint32_t sector : {0u, kSector})
        for (const NodeView &v : nodes_of(image(), sector))
            if (v.name == key && v.status == kWrite) {
                char line[64];
                snprintf(line, sizeof line, "%s=blob @0x%08X 1bytes", key,
                         v.at + 40 + ((static_cast<uint32_t>(v.name.size()) + 3) & ~3u));
                EXPECT_EQ(printed(key), std::vector<std::string>{line});
            }
    // Settled: the next start-up writes nothing and reads the same.
    uint64_t ops = flash().operations();
    ASSERT_EQ(init(), EF_NO_ERR);
    EXPECT_EQ(flash().operations(), ops);
    EXPECT_EQ(get(key), GetParam().newest);
}

INSTANTIATE_TEST_SUITE_P(Images, TwinImages, ::testing::ValuesIn(kTwinImages),
                         [](const ::testing::TestParamInfo<TwinImage> &i) { return std::string(i.param.name); });

}  // namespace
