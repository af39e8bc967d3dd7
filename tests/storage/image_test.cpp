// Start-up on damaged images: the log area's header combinations, damaged
// sector headers, stray bytes and damaged nodes (random images are in
// property_test.cpp).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "easyflash.h"
#include "recovery.h"
#include "sim_fixture.h"
#include "store_image.h"

namespace {

// Starts the settings store on flash images that a test has damaged by hand or at random. The
// fixture boots the simulated target with the store not yet started. A test first runs init() to
// lay down a good image, alters bytes through poke(), then starts or reads the store again and
// compares console text, values and raw flash. Since poke() programs without erasing, a test that
// needs bits set again must erase the sector first.
constexpr uint32_t kLog0 = 0x2000, kLog1 = 0x3000;
constexpr uint32_t kUsing = 0xFEFEFEFE, kFull = 0xFCFCFCFC, kErased = 0xFFFFFFFF;

class Image : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
    }
    // The result starts as a failure, so a call that does not finish within limit_s cannot pass
    // for a successful start.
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
    // An absent key and an empty value both come back as "", and a value longer than 256 bytes as
    // its first 256.
    std::string get(const char *key) {
        char buf[256];
        size_t n = 0;
        EXPECT_TRUE(call([&] { n = ef_get_env_blob(key, buf, sizeof buf, nullptr); }));
        return std::string(buf, n);
    }
};

// Magic and two status words for each log sector. Erased/erased reads as empty, kUsing/erased as
// using and kUsing/kFull as full.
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
    // Counted after the pokes, so the comparison below sees only what the second init() does to
    // flash.
    uint64_t ops = flash().operations();
    clear_output(1);
    ASSERT_EQ(init(), EF_NO_ERR);
    if (!c.message) {
        EXPECT_EQ(flash().operations(), ops);
        return;
    }
    EXPECT_NE(output(1).find(std::string("[Flash] ") + c.message), std::string::npos) << output(1);
    EXPECT_EQ(peek32(kLog0), 0xEF30EF30u);
    // Cleaning leaves the first sector using and the second empty, whatever the case laid out.
    EXPECT_EQ(peek32(kLog0 + 4), kUsing);
    EXPECT_EQ(peek32(kLog0 + 8), kErased);
    EXPECT_EQ(peek32(kLog1), 0xEF30EF30u);
    EXPECT_EQ(peek32(kLog1 + 4), kErased);
}

const char kHeaderError[] = "Error: Log sector header error! Now will clean all log area.\n";
const char kAreaError[] = "Error: Log area error! Now will clean all log area.\n";
const char kOneUsing[] = "Error: There must be only one sector status is USING! Now will clean all log area.\n";
constexpr uint32_t M = 0xEF30EF30;

// The refusals fall into three groups: a sector whose own words form no state (wrong magic,
// unknown status word, kFull without kUsing before it); a pair in the wrong relation (first empty
// while the second is using or full, or both using); and a pair with no using sector.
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
    // Drops the text of the first start, which on a blank chip reports that all sector headers
    // failed and would upset the negative check below.
    clear_output(1);
    ASSERT_EQ(init(), EF_NO_ERR);
    EXPECT_NE(output(1).find("[Flash] Warning: Sector header check failed. Format this sector (0x00001000).\n"),
              std::string::npos);
    EXPECT_EQ(output(1).find("All sector header check failed"), std::string::npos);
    EXPECT_EQ(get("iccid"), "012345678910");
}

// Damage the start-up repairs: a sector header with a wrong "combined" word
// (nodes never span sectors, so it must be erased), or bytes written where no
// walk finds them. The sector is formatted, its keys moved out first, the
// message comes once, and every key reads as before.
struct DamageCase {
    const char *name;
    bool collected;  // the keys in sector 1 after a collection, sector 0 empty
    uint32_t addr;
    uint32_t value;  // programmed over what is there (bits only clear)
    const char *message;
};

class Damage : public Image, public ::testing::WithParamInterface<DamageCase> {
protected:
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < default_env_set_size; ++i) out.push_back(default_env_set[i].key);
        out.push_back("probe_last");
        return out;
    }
};

const char kHeaderWord[] = "[Flash] Warning: Sector header check failed. Format this sector (0x%08x).\n";
const char kStray[] = "[Flash] Warning: Sector holds data outside its ENV. Format this sector (0x%08x).\n";

TEST_P(Damage, SectorIsRepairedOnceAndEveryKeyKept) {
    const DamageCase &c = GetParam();
    ASSERT_EQ(init(), EF_NO_ERR);
    ASSERT_TRUE(call([&] {
        ef_set_env_blob("stime", "\x05", 1);
        for (int i = 0; c.collected && i < 14; ++i) ef_set_env_blob("json_w_clock", std::string(120, 'A' + i).c_str(), 120);
        ef_set_env_blob("probe_last", "kept", 4);
    }));
    ASSERT_EQ(flash().bytes()[c.collected ? 0x1000 : 0], 0x00);  // the keys' sector is in use
    std::map<std::string, std::string> before;
    for (const std::string &k : names()) before[k] = get(k.c_str());
    poke32(c.addr, c.value);
    clear_output(1);
    ASSERT_EQ(init(60), EF_NO_ERR);
    for (const std::string &k : names()) EXPECT_EQ(get(k.c_str()), before[k]) << k;
    char message[160];
    snprintf(message, sizeof message, c.message, static_cast<unsigned>(c.addr & ~0xFFFu));
    const std::string out = output(1);
    size_t at = out.find(message);
    ASSERT_NE(at, std::string::npos) << out;
    at += strlen(message);
    EXPECT_EQ(out.find("Warning: Sector", at), std::string::npos) << out;
    EXPECT_EQ(peek32((c.addr & ~0xFFFu) + 28), kErased);  // the header is whole again
    storetest::Recovery r;
    ASSERT_TRUE(call([&] { r = storetest::start_and_probe(); }, 60));
    EXPECT_EQ(r.set, EF_NO_ERR);
    EXPECT_TRUE(r.works()) << r.describe();
    EXPECT_EQ(output(1).find("Warning: Sector", at), std::string::npos) << output(1);  // once
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Damage,
    ::testing::Values(DamageCase{"empty_sector1_combined_79ffffff", false, 0x101C, 0x79ffffff, kHeaderWord},
                      DamageCase{"used_sector0_combined_00100000", false, 0x001C, 0x00100000, kHeaderWord},
                      DamageCase{"empty_sector0_combined_00100000", true, 0x001C, 0x00100000, kHeaderWord},
                      DamageCase{"used_sector1_combined_79ffffff", true, 0x101C, 0x79ffffff, kHeaderWord},
                      DamageCase{"stray_byte_in_empty_sector", false, 0x1700, 0xFFFFFFEF, kStray},
                      DamageCase{"stray_byte_past_the_nodes", false, 0x0F4C, 0xFFFEFFFF, kStray}),
    [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

// A reset after a sector was marked full for a node that then never came
// leaves a full sector with room and nothing dirty to collect: the next
// write collects it rather than fail for ever.
TEST_F(Image, FullSectorWithRoomLeftIsCollectedWhenNothingIsDirty) {
    storetest::ImageBuilder b;
    b.sector(0, storetest::kFull, storetest::kClean);
    b.sector(storetest::kSector, storetest::kEmpty, storetest::kClean);
    for (size_t i = 0; i < default_env_set_size; ++i)
        b.node(0, default_env_set[i].key, static_cast<const char *>(default_env_set[i].value));
    b.log_area();
    poke(0, b.bytes().data(), b.bytes().size());
    storetest::Recovery r;
    ASSERT_TRUE(call([&] { r = storetest::start_and_probe(); }, 60));
    EXPECT_EQ(r.set, EF_NO_ERR);
    EXPECT_TRUE(r.works()) << r.describe();
    EXPECT_EQ(get("iccid"), "012345678910");
    EXPECT_EQ(flash().bytes()[0x1000], 0x00);  // the keys moved to sector 1
}

// An image the store fuzzer found: sector 0 full and clean, a damaged node
// header whose header-error mark lands in the next node's status table and
// makes it pre-delete, a few bytes of waste, live data leaving room for a new
// key in a fresh sector. The pre-delete node's recovery and the new key both
// find no room while the one empty sector is kept for collections; the write
// collects the sector instead of refusing every new key.
TEST_F(Image, FullCleanSectorWithLittleWasteIsCollectedForANewKey) {
    FILE *f = fopen(STORE_CORPUS "/found-full_clean_sector_with_pre_delete", "rb");
    ASSERT_TRUE(f);
    std::vector<uint8_t> img(storetest::kImageSize, 0xFF);
    size_t n = fread(img.data(), 1, img.size(), f);
    fclose(f);
    poke(0, img.data(), n);
    storetest::Recovery r;
    ASSERT_TRUE(call([&] { r = storetest::start_and_probe(); }, 60));
    EXPECT_EQ(r.set, EF_NO_ERR) << r.describe();
    EXPECT_TRUE(r.works()) << r.describe();
    EXPECT_EQ(get("iap_need_crc32_check"), "0");  // the node the damage made pre-delete
    EXPECT_EQ(get("iccid"), "012345678910");
}

// Writes a whole node of key into an image at `at` (inside another node's
// bytes, say); returns where it ends.
uint32_t place(std::vector<uint8_t> &to, uint32_t at, const char *key, const char *value) {
    storetest::ImageBuilder one;
    one.sector(0, storetest::kUsing, storetest::kClean);
    const uint32_t from = one.node(0, key, value);
    std::copy(one.bytes().begin() + from, one.bytes().begin() + one.end(0), to.begin() + at);
    return at + (one.end(0) - from);
}

// A damaged node whose length spans the node after it, so the walk finds
// that node inside it and ends there, inside the damaged node's extent. Its
// CRC is that of its bytes once the probe key is written where the walk
// ends. Written there, the key would make the damaged node whole, and the
// walk would pass over the key from then on: the sector takes no more nodes,
// and the key goes to a fresh sector.
TEST_F(Image, NoNodeIsWrittenWhereADamagedNodesCrcReaches) {
    namespace st = storetest;
    st::ImageBuilder b = st::first_sector_in_use();
    const uint32_t span = b.node(0, "span", std::string(8, 'd') + std::string(192, '\xFF'));
    std::vector<uint8_t> img = b.bytes();
    const uint32_t len = st::le32(img.data() + span + 24), inner = span + 64;
    const uint32_t walk_end = place(img, inner, "in", "1");
    std::vector<uint8_t> later = img;
    place(later, walk_end, "probe", "value");
    st::put32(img.data() + span + 28, static_cast<uint32_t>(crc32(0, later.data() + span + 32, len - 32)));
    poke(0, img.data(), img.size());
    st::Recovery r;
    ASSERT_TRUE(call([&] { r = st::start_and_probe(); }, 60));
    EXPECT_TRUE(r.works()) << r.describe();
    EXPECT_EQ(get("in"), "1");
    EXPECT_EQ(get("span"), "");
    EXPECT_EQ(flash().bytes()[st::kSector], 0x00);  // the keys went to sector 1
}

TEST_F(Image, NodeWithBadCrcIsSkippedAndTheWalkResynchronises) {
    ASSERT_EQ(init(), EF_NO_ERR);
    // Clear a bit of the third node's value: its CRC fails.
    uint32_t at = 36;
    // Nodes start after the 36-byte sector header and hold their length at offset 24, so two hops
    // reach the third.
    for (int i = 0; i < 2; ++i) at += peek32(at + 24);
    uint8_t zero = 0;
    // The name's 17 characters are padded to 20, so the value begins 40 + 20 = 60 bytes into the
    // node.
    poke(at + 40 + 20, &zero, 1);  // inside "iap_copy_app_size"'s value
    EXPECT_EQ(get("iap_copy_app_size"), "");
    EXPECT_EQ(get("stop_in_bootloader"), "0");  // the nodes after it still read
    EXPECT_EQ(get("step_focus"), "0");
}

// A node whose bytes change on the flash after the start-up (a bit lost in
// the field) reads as damaged, and the walk goes on as a walk of the flash
// does: here it finds the whole node of the same key that the changed
// node's value holds, which the walk passed over while the outer node was
// whole.
TEST_F(Image, ANodeChangedAfterTheStartUpReadsAsTheFlashDoes) {
    namespace st = storetest;
    st::ImageBuilder b = st::first_sector_in_use();
    const uint32_t outer = b.node(0, "key", std::string(120, 'o'));
    std::vector<uint8_t> img = b.bytes();
    const uint32_t len = st::le32(img.data() + outer + 24);
    place(img, outer + 64, "key", "inner");
    st::put32(img.data() + outer + 28, static_cast<uint32_t>(crc32(0, img.data() + outer + 32, len - 32)));
    poke(0, img.data(), img.size());
    ASSERT_EQ(init(), EF_NO_ERR);
    EXPECT_EQ(get("key"), std::string(img.begin() + outer + 44, img.begin() + outer + 44 + 120));
    uint8_t zero = 0;
    poke(outer + 44, &zero, 1);  // the outer value's first byte, before the inner node
    EXPECT_EQ(get("key"), "inner");
    EXPECT_EQ(get("key"), "inner");
}

TEST_F(Image, NodeWithImpossibleLengthIsMarkedHeaderError) {
    ASSERT_EQ(init(), EF_NO_ERR);
    uint32_t at = 36 + peek32(36 + 24);  // second node
    // Programming only clears bits, so the stored length becomes the old one ANDed with 0x10: 16
    // or 0, too short either way.
    poke32(at + 24, 0x00000010);         // len 16 < 32
    EXPECT_EQ(get("iap_need_crc32_check"), "");
    EXPECT_NE(output(1).find("[Flash] Error: The ENV @0x00000064 length has an error.\n"), std::string::npos);
    uint8_t status[20];
    flash().read(at, status, sizeof status);
    EXPECT_EQ(status[16], 0x00);  // header error recorded
    // Later nodes must still be found, although this node's length cannot lead to them.
    EXPECT_EQ(get("stop_in_bootloader"), "0");
}

}  // namespace
