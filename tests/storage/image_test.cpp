// Start-up on damaged images: the log area's header combinations, damaged
// sector headers and nodes, and a set of randomly mutated images. The store
// must start (or refuse cleanly), never hang, and never touch flash outside
// its partition.
#include <cstring>
#include <random>

#include "easyflash.h"
#include "sim_fixture.h"

namespace {

constexpr uint32_t kLog0 = 0x2000, kLog1 = 0x3000;
constexpr uint32_t kUsing = 0xFEFEFEFE, kFull = 0xFCFCFCFC, kErased = 0xFFFFFFFF;

class Image : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
    }
    EfErrCode init(double limit_s = 600) {
        EfErrCode r = EF_ENV_INIT_FAILED;
        EXPECT_TRUE(call([&] { r = easyflash_init(); }, limit_s));
        return r;
    }
    // Writes bytes into the chip image directly (bits can only clear).
    void poke(uint32_t addr, const void *data, size_t n) { flash().program(addr, data, n); }
    void poke32(uint32_t addr, uint32_t v) { poke(addr, &v, 4); }
    uint32_t peek32(uint32_t addr) {
        uint32_t v;
        flash().read(addr, &v, 4);
        return v;
    }
    std::string get(const char *key) {
        char buf[256];
        size_t n = 0;
        EXPECT_TRUE(call([&] { n = ef_get_env_blob(key, buf, sizeof buf, nullptr); }));
        return std::string(buf, n);
    }
};

struct LogCase {
    const char *name;
    uint32_t magic0, w01, w02, magic1, w11, w12;
    const char *message;  // nullptr: accepted as it is
};

class LogArea : public Image, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogArea, HeaderCombinationsAreKeptOrTheAreaIsCleaned) {
    ASSERT_EQ(init(), EF_NO_ERR);
    // Erase the log area and lay out the case's headers.
    flash().erase_sector(kLog0);
    flash().erase_sector(kLog1);
    const LogCase &c = GetParam();
    poke32(kLog0, c.magic0);
    poke32(kLog0 + 4, c.w01);
    poke32(kLog0 + 8, c.w02);
    poke32(kLog1, c.magic1);
    poke32(kLog1 + 4, c.w11);
    poke32(kLog1 + 8, c.w12);
    uint64_t ops = flash().operations();
    clear_output(1);
    ASSERT_EQ(init(), EF_NO_ERR);
    if (!c.message) {
        EXPECT_EQ(flash().operations(), ops);
        return;
    }
    EXPECT_NE(output(1).find(std::string("[Flash] ") + c.message), std::string::npos) << output(1);
    EXPECT_EQ(peek32(kLog0), 0xEF30EF30u);
    EXPECT_EQ(peek32(kLog0 + 4), kUsing);
    EXPECT_EQ(peek32(kLog0 + 8), kErased);
    EXPECT_EQ(peek32(kLog1), 0xEF30EF30u);
    EXPECT_EQ(peek32(kLog1 + 4), kErased);
}

const char kHeaderError[] = "Error: Log sector header error! Now will clean all log area.\n";
const char kAreaError[] = "Error: Log area error! Now will clean all log area.\n";
const char kOneUsing[] = "Error: There must be only one sector status is USING! Now will clean all log area.\n";
constexpr uint32_t M = 0xEF30EF30;

INSTANTIATE_TEST_SUITE_P(
    Cases, LogArea,
    ::testing::Values(LogCase{"using_empty", M, kUsing, kErased, M, kErased, kErased, nullptr},
                      LogCase{"using_full", M, kUsing, kErased, M, kUsing, kFull, nullptr},
                      LogCase{"full_using", M, kUsing, kFull, M, kUsing, kErased, nullptr},
                      LogCase{"bad_magic", 0x12345678, kUsing, kErased, M, kErased, kErased, kHeaderError},
                      LogCase{"bad_word", M, 0x00FEFEFE, kErased, M, kErased, kErased, kHeaderError},
                      LogCase{"second_word_only", M, kErased, kFull, M, kErased, kErased, kHeaderError},
                      LogCase{"empty_using", M, kErased, kErased, M, kUsing, kErased, kAreaError},
                      LogCase{"empty_full", M, kErased, kErased, M, kUsing, kFull, kAreaError},
                      LogCase{"using_using", M, kUsing, kErased, M, kUsing, kErased, kAreaError},
                      LogCase{"empty_empty", M, kErased, kErased, M, kErased, kErased, kOneUsing},
                      LogCase{"full_empty", M, kUsing, kFull, M, kErased, kErased, kOneUsing},
                      LogCase{"full_full", M, kUsing, kFull, M, kUsing, kFull, kOneUsing}),
    [](const ::testing::TestParamInfo<LogCase> &i) { return std::string(i.param.name); });

TEST_F(Image, OneDamagedSectorHeaderIsFormattedAndTheOtherKept) {
    ASSERT_EQ(init(), EF_NO_ERR);
    // Sector 1 holds nothing: damage its magic.
    poke32(0x1000 + 24, 0);
    clear_output(1);
    ASSERT_EQ(init(), EF_NO_ERR);
    EXPECT_NE(output(1).find("[Flash] Warning: Sector header check failed. Format this sector (0x00001000).\n"),
              std::string::npos);
    EXPECT_EQ(output(1).find("All sector header check failed"), std::string::npos);
    EXPECT_EQ(get("iccid"), "012345678910");
}

// "combined" × 4096 is 2^32 here: the walk ends after sector 0.
TEST_F(Image, CombinedCountBeyondTheAreaEndsTheWalk) {
    ASSERT_EQ(init(), EF_NO_ERR);
    poke32(28, 0x00100000);
    ASSERT_EQ(init(60), EF_NO_ERR);
    EXPECT_EQ(get("iccid"), "012345678910");
}

TEST_F(Image, NodeWithBadCrcIsSkippedAndTheWalkResynchronises) {
    ASSERT_EQ(init(), EF_NO_ERR);
    // Clear a bit of the third node's value: its CRC fails.
    uint32_t at = 36;
    for (int i = 0; i < 2; ++i) at += peek32(at + 24);
    uint8_t zero = 0;
    poke(at + 40 + 20, &zero, 1);  // inside "iap_copy_app_size"'s value
    EXPECT_EQ(get("iap_copy_app_size"), "");
    EXPECT_EQ(get("stop_in_bootloader"), "0");  // the nodes after it still read
    EXPECT_EQ(get("step_focus"), "0");
}

TEST_F(Image, NodeWithImpossibleLengthIsMarkedHeaderError) {
    ASSERT_EQ(init(), EF_NO_ERR);
    uint32_t at = 36 + peek32(36 + 24);  // second node
    poke32(at + 24, 0x00000010);         // len 16 < 32
    EXPECT_EQ(get("iap_need_crc32_check"), "");
    EXPECT_NE(output(1).find("[Flash] Error: The ENV @0x00000064 length has an error.\n"), std::string::npos);
    uint8_t status[20];
    flash().read(at, status, sizeof status);
    EXPECT_EQ(status[16], 0x00);  // header error recorded
    EXPECT_EQ(get("stop_in_bootloader"), "0");
}

TEST_F(Image, RandomlyMutatedImagesNeverHangOrEscapeThePartition) {
    ASSERT_EQ(init(), EF_NO_ERR);
    ASSERT_TRUE(call([] {
        ef_set_env_blob("stime", "\x05", 1);
        ef_set_env_blob("imei", RT_NULL, 0);
        for (int i = 0; i < 12; ++i) ef_set_env_blob("json_w_clock", std::string(150, 'a' + i).c_str(), 150);
    }));
    std::vector<uint8_t> good(flash().bytes(), flash().bytes() + 0x4000);
    // Something recognisable outside the store's area.
    const uint8_t marker[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    poke(0x300000, marker, sizeof marker);
    std::vector<uint8_t> outside(flash().bytes() + 0x4000, flash().bytes() + 0x300100);
    std::mt19937 rng(12345);
    int started = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A fresh copy of the good image with a few corruptions: bytes set to
        // random values (any bits), runs of zeros or erased bytes.
        std::vector<uint8_t> img = good;
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            uint32_t at = rng() % img.size();
            switch (rng() % 3) {
            case 0: img[at] = static_cast<uint8_t>(rng()); break;
            case 1: std::fill(img.begin() + at, img.begin() + std::min<size_t>(img.size(), at + rng() % 64), 0x00); break;
            default: std::fill(img.begin() + at, img.begin() + std::min<size_t>(img.size(), at + rng() % 64), 0xFF); break;
            }
        }
        for (uint32_t s = 0; s < 0x4000; s += 4096) flash().erase_sector(s);
        poke(0, img.data(), img.size());
        simk::request_reset("test");
        run_for_ms(1);
        ASSERT_TRUE(run_until(simhw::components_ready, 5));
        EfErrCode r = init(60);
        if (r == EF_NO_ERR) {
            started++;
            EfErrCode w = EF_NO_ERR;
            ASSERT_TRUE(call([&] { w = ef_set_env_blob("after", "mutation", 8); }, 60));
            EXPECT_TRUE(w == EF_NO_ERR || w == EF_ENV_FULL) << w;
        }
        ASSERT_EQ(std::memcmp(flash().bytes() + 0x4000, outside.data(), outside.size()), 0);
    }
    EXPECT_GT(started, 140);
}

}  // namespace
