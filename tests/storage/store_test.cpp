// The settings store against the byte format the bootloader reads: the
// factory image, node layout and CRC, replacement order, collection, limits,
// recovery after a reset, and the console commands.
#include <zlib.h>

#include <cstring>
#include <map>

#include "build_settings.h"
#include "easyflash.h"
#include "fal.h"
#include "sim_fixture.h"
#include "store_image.h"

namespace {

using storetest::kSector;
using storetest::le32;
using storetest::NodeView;
using storetest::state_of;

// Drives the store through its public calls and judges the result mostly by the raw bytes on the
// simulated chip, which the helpers parse from the layout themselves. SetUp boots the system but
// leaves the store uninitialised, so a test must start it before a set or get can succeed. Store
// calls run inside call(), which reports whether they finished; the wrappers expect that and hand
// back the store's own result. Tests that need flash operation counts, a power cut or an output
// pointer use call() directly. Messages are checked in output(1), which accumulates until it is
// cleared.
class Store : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
    }
    // The "easyflash" partition starts at 0 of the chip.
    const uint8_t *part() const { return const_cast<Store *>(this)->flash().bytes(); }
    EfErrCode init() {
        // Starts as a failure code, so a call that never finishes cannot pass for a successful
        // one; set() and del() do the same.
        EfErrCode r = EF_ENV_INIT_FAILED;
        EXPECT_TRUE(call([&] { r = easyflash_init(); }));
        return r;
    }
    EfErrCode set(const std::string &key, const std::string &value) {
        EfErrCode r = EF_ENV_INIT_FAILED;
        EXPECT_TRUE(call([&] { r = ef_set_env_blob(key.c_str(), value.data(), value.size()); }));
        return r;
    }
    // A null value of length 0 is how the store is asked to delete, so this takes the same entry
    // point as set().
    EfErrCode del(const std::string &key) {
        EfErrCode r = EF_ENV_INIT_FAILED;
        EXPECT_TRUE(call([&] { r = ef_set_env_blob(key.c_str(), nullptr, 0); }));
        return r;
    }
    // Returns just the bytes the store copied, so values holding zero bytes survive. The buffer is
    // a whole sector, more than a value can take once the sector and node headers are counted.
    // `found` is derived from the lengths alone, so a key holding an empty value would also come
    // out as not found.
    std::string get(const std::string &key, bool *found = nullptr) {
        char buf[4096];
        size_t saved = 0, n = 0;
        EXPECT_TRUE(call([&] { n = ef_get_env_blob(key.c_str(), buf, sizeof buf, &saved); }));
        if (found) *found = saved != 0 || n != 0;
        return std::string(buf, n);
    }
    std::vector<NodeView> nodes(uint32_t sector) const { return storetest::nodes_of(part(), sector); }
    // The sector header opens with two status tables of three words each, store state at byte 0
    // and dirty state at byte 12. The result is 1 to 3, or 0 if no word has been programmed.
    int store_state(uint32_t sector) const { return state_of(part() + sector, 3); }
    int dirty_state(uint32_t sector) const { return state_of(part() + sector + 12, 3); }
};

TEST_F(Store, BlankFlashGetsHeadersTheFactorySetAndTheLogArea) {
    ASSERT_EQ(init(), EF_NO_ERR);
    const uint8_t *p = part();
    // Sector 0: using, not dirty, "EF40", not combined.
    EXPECT_EQ(store_state(0), 2);
    EXPECT_EQ(dirty_state(0), 1);
    EXPECT_EQ(le32(p + 24), 0x30344645u);
    // Bytes 28 to 35 of the header must stay erased; the first node starts straight after them, at
    // byte 36.
    EXPECT_EQ(le32(p + 28), 0xFFFFFFFFu);
    EXPECT_EQ(le32(p + 32), 0xFFFFFFFFu);
    // Sector 1: formatted empty.
    const uint8_t want_empty[36] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0x45, 0x46, 0x34, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // One programmed word in each table reads as state 1 twice: empty and clean.
    EXPECT_EQ(memcmp(p + kSector, want_empty, 36), 0);
    // The 49 defaults in table order, each valid, ending at byte 2716.
    std::vector<NodeView> n = nodes(0);
    ASSERT_EQ(n.size(), 49u);
    for (size_t i = 0; i < n.size(); ++i) {
        EXPECT_EQ(n[i].name, default_env_set[i].key) << i;
        EXPECT_EQ(n[i].value, static_cast<const char *>(default_env_set[i].value)) << i;
        EXPECT_EQ(n[i].status, 2) << i;
    }
    EXPECT_EQ(n.back().at + n.back().len, 2716u);
    // ASSERT stops at the first stray byte; EXPECT could report up to 1380 failures here.
    for (uint32_t i = 2716; i < kSector; ++i) ASSERT_EQ(p[i], 0xFF) << i;
    // Log area: first sector using, second empty.
    const uint8_t log0[12] = {0x30, 0xEF, 0x30, 0xEF, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t log1[12] = {0x30, 0xEF, 0x30, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(p + 0x2000, log0, 12), 0);
    EXPECT_EQ(memcmp(p + 0x3000, log1, 12), 0);
    EXPECT_NE(output(1).find("[Flash] Warning: All sector header check failed. Set it to default.\n"), std::string::npos);

    // The count is taken after the first start has done its formatting, so an equal count
    // afterwards shows that the second start neither erased nor programmed.
    uint64_t ops = flash().operations();
    ASSERT_EQ(init(), EF_NO_ERR);
    EXPECT_EQ(flash().operations(), ops);  // a second start writes nothing
    EXPECT_EQ(get("iSave"), "0xAA");
    EXPECT_EQ(get("platform"), PLATFORM_ADDR_BIGDATA);
}

// The factory image as the bootloader and the instruments in the field hold
// it, laid out here from the format: "run_sta" stands twice, both valid.
TEST_F(Store, FactoryImageIsKeptByteForByte) {
    ASSERT_EQ(default_env_set_size, 49u);
    // The duplicate's two positions are pinned because the image compared below follows table
    // order; moving either entry changes the bytes that instruments already hold.
    EXPECT_STREQ(default_env_set[37].key, "run_sta");
    EXPECT_STREQ(default_env_set[41].key, "run_sta");
    ASSERT_EQ(init(), EF_NO_ERR);
    storetest::ImageBuilder want;
    storetest::factory_image(want);
    EXPECT_EQ(want.end(0), 2716u);
    // Gives the offset of the first differing byte, or -1 if the whole 0x4000 bytes match, log
    // sectors included. A failure therefore prints where the images part instead of a bare
    // mismatch.
    auto first_difference = [&] {
        for (uint32_t i = 0; i < storetest::kImageSize; ++i)
            if (part()[i] != want.bytes()[i]) return static_cast<int64_t>(i);
        return int64_t{-1};
    };
    EXPECT_EQ(first_difference(), -1);
    // Starting again on it changes nothing.
    ASSERT_EQ(init(), EF_NO_ERR);
    EXPECT_EQ(first_difference(), -1);
}

TEST_F(Store, ReplacingAValueMarksTheOldNodeAndWritesAnExactNewNode) {
    ASSERT_EQ(init(), EF_NO_ERR);
    std::vector<NodeView> before = nodes(0);
    // Nodes start at byte 36 at the earliest, so 0 can stand for "not found".
    uint32_t old_at = 0;
    for (const auto &v : before)
        if (v.name == "update_flag") old_at = v.at;
    ASSERT_NE(old_at, 0u);
    ASSERT_EQ(set("update_flag", std::string(1, '\x01')), EF_NO_ERR);
    // Old node: status words 0..3 programmed: deleted (4).
    const uint8_t *o = part() + old_at;
    EXPECT_EQ(state_of(o, 5), 4);
    // state_of() looks only for the highest programmed word. This checks that none of the four was
    // skipped, and the next line that the fifth, which would mean header error, is untouched.
    EXPECT_EQ(o[0] | o[4] | o[8] | o[12], 0);
    EXPECT_EQ(o[16], 0xFF);
    EXPECT_EQ(dirty_state(0), 2);
    // New node right after the defaults.
    const uint8_t *nn = part() + 2716;
    // The node takes 56 bytes: a 40-byte header, the 11-byte name padded to 12 and the 1-byte
    // value padded to 4. Filling with 0xFF first covers what the store must leave erased: bytes 33
    // to 35 after the name length, byte 51 after the name and 53 to 55 after the value.
    uint8_t want[56];
    memset(want, 0xFF, sizeof want);
    want[0] = 0x00;  // pre-write
    want[4] = 0x00;  // write
    const uint8_t tail[] = {0x4B, 0x56, 0x34, 0x30, 56, 0, 0, 0};
    memcpy(want + 20, tail, sizeof tail);
    want[32] = 11;
    want[36] = 1;
    want[37] = want[38] = want[39] = 0;
    memcpy(want + 40, "update_flag", 11);
    want[52] = 0x01;
    // The CRC runs from the name length to the end of the padded value, 24 bytes here, with the
    // 0xFF padding included. The status words lie outside it, so later state changes do not
    // invalidate the node.
    uint32_t crc = static_cast<uint32_t>(crc32(0, want + 32, 56 - 32));
    memcpy(want + 28, &crc, 4);
    EXPECT_EQ(memcmp(nn, want, sizeof want), 0);
    EXPECT_EQ(get("update_flag"), std::string(1, '\x01'));
}

TEST_F(Store, LimitsAreRefusedWithoutWriting) {
    ASSERT_EQ(init(), EF_NO_ERR);
    uint64_t ops = flash().operations();
    EXPECT_EQ(set(std::string(33, 'k'), "v"), EF_ENV_NAME_ERR);
    // 4096 less the 36-byte sector header and the 40-byte node header leaves 4020, so 4021 is one
    // byte over. The key's own bytes are not in that sum.
    EXPECT_EQ(set("k", std::string(4021, 'v')), EF_ENV_FULL);
    EXPECT_EQ(flash().operations(), ops);
    EXPECT_NE(output(1).find("[Flash] Error: The ENV name length is more than 32\n"), std::string::npos);
    EXPECT_NE(output(1).find("[Flash] Error: The ENV size is too big\n"), std::string::npos);
    EXPECT_EQ(set(std::string(32, 'k'), "v"), EF_NO_ERR);
    EXPECT_EQ(set("k", std::string(4020, 'v')), EF_ENV_FULL);  // fits a sector, not the free space
}

TEST_F(Store, ShortBufferGetsAPrefixAndTheFullLength) {
    ASSERT_EQ(init(), EF_NO_ERR);
    ASSERT_EQ(set("twelve", "0123456789ab"), EF_NO_ERR);
    char buf[4];
    size_t saved = 0, n = 0;
    // The return value counts the bytes copied, while `saved` gets the stored length. A caller can
    // tell a cut value by comparing them, here 4 against 12.
    ASSERT_TRUE(call([&] { n = ef_get_env_blob("twelve", buf, sizeof buf, &saved); }));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(saved, 12u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    ASSERT_TRUE(call([&] { n = ef_get_env_blob("absent", buf, sizeof buf, &saved); }));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(saved, 0u);
}

TEST_F(Store, DeleteAndMissingKeys) {
    ASSERT_EQ(init(), EF_NO_ERR);
    EXPECT_EQ(del("imei"), EF_NO_ERR);
    bool found = true;
    get("imei", &found);
    EXPECT_FALSE(found);
    // Deleting is not idempotent: a second delete of the same key is an error and prints a
    // message.
    EXPECT_EQ(del("imei"), EF_ENV_NAME_ERR);
    EXPECT_NE(output(1).find("[Flash] Not found 'imei' in ENV.\n"), std::string::npos);
}

TEST_F(Store, StoreThatIsNotInitialisedRefusesEverything) {
    // Both results start at the opposite of what is expected, so a call that left them alone would
    // fail the test.
    EfErrCode r = EF_NO_ERR;
    size_t n = 1;
    ASSERT_TRUE(call([&] {
        r = ef_set_env_blob("a", "b", 1);
        char buf[4];
        n = ef_get_env_blob("a", buf, 4, nullptr);
    }));
    EXPECT_EQ(r, EF_ENV_INIT_FAILED);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(output(1).find("Error: ENV isn't initialize OK.\n"), std::string::npos);
    EXPECT_EQ(flash().operations(), 0u);
}

TEST_F(Store, FillingDirtySectorZeroCollectsIntoSectorOneInTheSameCall) {
    ASSERT_EQ(init(), EF_NO_ERR);
    // Replace one key until sector 0 cannot take another node.
    std::string value(100, 'a');
    int sets = 0;
    // Each node takes 148 bytes: 40 of header, 8 for the padded key and 100 of value. The 1380
    // bytes after the defaults hold nine of them, with 48 left over, so the limit of 100 only
    // stops a store that never collects.
    while (store_state(0) == 2 && sets < 100) {
        // The first letter changes with each set, so the value read back at the end proves that
        // the latest node survived, not an older one.
        value[0] = static_cast<char>('a' + sets % 26);
        ASSERT_EQ(set("jheat", value), EF_NO_ERR);
        sets++;
    }
    // The set that made sector 0 full also collected it.
    EXPECT_EQ(store_state(0), 1);
    EXPECT_EQ(dirty_state(0), 1);
    EXPECT_EQ(store_state(kSector), 2);
    std::vector<NodeView> moved = nodes(kSector);
    // Collection carries over valid nodes without merging equal names: both "run_sta" nodes are
    // among the 48.
    ASSERT_EQ(moved.size(), 49u);  // the 48 other defaults and the last jheat
    EXPECT_EQ(get("jheat"), value);
    EXPECT_EQ(get("iccid"), "012345678910");
    // Sector 0 must have been erased, not just marked empty; bytes 0 to 35 are skipped because
    // they hold its new header.
    for (uint32_t i = 36; i < kSector; ++i) ASSERT_EQ(part()[i], 0xFF) << i;
}

TEST_F(Store, FullStoreOfLiveDataRefusesAndLosesNothing) {
    ASSERT_EQ(init(), EF_NO_ERR);
    std::map<std::string, std::string> live;
    EfErrCode r = EF_NO_ERR;
    // A node here needs at least 244 bytes, so 100 of them could not fit even in both sectors and
    // the loop must end in a refusal. Only accepted sets enter `live`; the refused key is not
    // expected back.
    for (int i = 0; i < 100 && r == EF_NO_ERR; ++i) {
        std::string k = "key" + std::to_string(i), v(200, static_cast<char>('A' + i % 26));
        r = set(k, v);
        if (r == EF_NO_ERR) live[k] = v;
    }
    EXPECT_EQ(r, EF_ENV_FULL);
    for (const auto &[k, v] : live) EXPECT_EQ(get(k), v) << k;
    EXPECT_EQ(get("passWord"), "0");
}

TEST_F(Store, ResetAfterTheNewNodeHeaderKeepsTheOldValue) {
    ASSERT_EQ(init(), EF_NO_ERR);
    // Writes of a set: pre-delete(old), dirty mark, pre-write(new), header,
    // name (whole words, last word), value, write(new), deleted(old); the dirty
    // mark follows the pre-delete. Cut after the value, before "write".
    flash().cut_power_after(8, 0);
    EXPECT_FALSE(call([] { ef_set_env_blob("stime", "99", 2); }));  // the reset ends the thread
    ASSERT_EQ(resets, (std::vector<std::string>{"power cut"}));
    run_until(simhw::components_ready, 5);
    ASSERT_EQ(init(), EF_NO_ERR);
    EXPECT_EQ(get("stime"), "20");
    EXPECT_NE(output(1).find("[Flash] Found an ENV (stime) which has changed value failed. Now will recovery it.\n"),
              std::string::npos);
    // The unfinished node became header error; a fresh copy of the old one is valid.
    std::vector<NodeView> n = nodes(0);
    // Exactly one valid node is wanted: none would mean the value was lost, two that recovery left
    // a duplicate.
    int stime_valid = 0;
    for (const auto &v : n) {
        if (v.name == "stime" && v.status == 2) stime_valid++;
        if (v.name == "stime" && v.value == "99") {
            EXPECT_EQ(v.status, 5);
        }
    }
    EXPECT_EQ(stime_valid, 1);
}

TEST_F(Store, CachesChangeNoByteWritten) {
    // Tearing the fixture down and setting it up again gives each run its own start, and the
    // framework's final TearDown matches the last SetUp. The 300 steps write far more than two
    // sectors hold, so collections are part of what is compared.
    auto run = [this](bool caches) {
        SimFixture::TearDown();
        SimFixture::SetUp();
        boot(false);
        EXPECT_TRUE(call([caches] {
            ef_cache_enable(caches);
            easyflash_init();
            for (int i = 0; i < 300; ++i) {
                std::string key = "k" + std::to_string(i % 23);
                std::string v(static_cast<size_t>(1 + i % 90), static_cast<char>('a' + i % 26));
                // Every seventeenth step deletes. Results are ignored on purpose: the first
                // delete, at i = 16, hits k16 before it was ever set, and both runs must treat
                // that alike.
                if (i % 17 == 16)
                    ef_set_env_blob(key.c_str(), nullptr, 0);
                else
                    ef_set_env_blob(key.c_str(), v.data(), v.size());
                char buf[128];
                // The value read is not checked. The read is there so that lookups fall between
                // the writes, where a stale cache could mislead the next set.
                ef_get_env_blob(key.c_str(), buf, sizeof buf, nullptr);
            }
            ef_cache_enable(1);
        }));
        return std::vector<uint8_t>(flash().bytes(), flash().bytes() + 0x4000);
    };
    std::vector<uint8_t> with = run(true), without = run(false);
    EXPECT_TRUE(with == without);
}

TEST_F(Store, ConsoleCommands) {
    ASSERT_EQ(init(), EF_NO_ERR);
    clear_output(1);
    // The shell splits on blanks and the command joins the words again with single spaces, so the
    // run of three spaces is not kept.
    shell("setenv greeting hello   big world");
    EXPECT_EQ(shell("getvalue greeting"), "The greeting value is hello big world.\n");
    EXPECT_EQ(shell("getvalue nothing"), "Can't find nothing.\n");
    EXPECT_EQ(shell("setenv"), "Please input: setenv <key> [value]\n");
    shell("setenv greeting");
    EXPECT_EQ(shell("getvalue greeting"), "Can't find greeting.\n");
    std::string env = shell("printenv");
    EXPECT_NE(env.find("iap_need_copy_app=0\n"), std::string::npos);
    EXPECT_NE(env.find("iccid=012345678910\n"), std::string::npos);
    // The size counts the sector header and live nodes only. The deleted "greeting" node still
    // occupies flash after byte 2716 but adds nothing.
    EXPECT_NE(env.find("\nmode: next generation\nsize: 2716/4096 bytes.\n"), std::string::npos) << env;
    EXPECT_EQ(shell("saveenv"), "");
    shell("setenv stime 5");
    shell("resetenv");
    EXPECT_EQ(shell("getvalue stime"), "The stime value is 20.\n");
    std::string help = shell("help");
    for (const char *line : {"setenv           - Set an envrionment variable.\n",
                             "printenv         - Print all envrionment variables.\n",
                             "saveenv          - Save all envrionment variables to flash.\n",
                             "getvalue         - Get an envrionment variable by name.\n",
                             "resetenv         - Reset all envrionment variable to default.\n"})
        EXPECT_NE(help.find(line), std::string::npos) << line;
}

TEST_F(Store, BinaryValuesPrintAsBlobs) {
    ASSERT_EQ(init(), EF_NO_ERR);
    ASSERT_EQ(set("reboot_time", std::string("\x31\x00\x00\x00", 4)), EF_NO_ERR);
    std::string env = shell("printenv");
    // The address is that of the value, not of the node: the node starts at 2716 (0xA9C), and 40
    // bytes of header plus 12 of padded name lead to 0xAD0.
    EXPECT_NE(env.find("reboot_time=blob @0x00000AD0 4bytes\n"), std::string::npos) << env;
    bool ok = false;
    ASSERT_TRUE(call([&] { ok = ef_get_env("reboot_time") == nullptr; }));
    EXPECT_TRUE(ok);
    EXPECT_NE(output(1).find("Warning: The ENV value isn't string. Could not be returned\n"), std::string::npos);
}

TEST_F(Store, PartitionTableRecordsAsTheBootloaderReadsThem) {
    ASSERT_EQ(partition_table_size, 5u);
    const auto *raw = reinterpret_cast<const uint8_t *>(partition_table_def);
    const char *names[] = {"bl", "app", "easyflash", "fm_area", "df_area"};
    const uint32_t offsets[] = {0, 0x32000, 0, 0x300000, 0x380000};
    const uint32_t lens[] = {0x32000, 0x4E000, 0x300000, 0x80000, 0x80000};
    for (int i = 0; i < 5; ++i) {
        // Records are 64 bytes apart: a magic word, the partition name at 4, the flash device name
        // at 28, then offset, length and a zero word from 52 on. Reordering or resizing the
        // struct's fields breaks this layout.
        const uint8_t *r = raw + 64 * i;
        EXPECT_EQ(le32(r), 0x45503130u);
        EXPECT_STREQ(reinterpret_cast<const char *>(r + 4), names[i]);
        EXPECT_STREQ(reinterpret_cast<const char *>(r + 28), i < 2 ? "onchip_flash" : "MYFLASH16");
        EXPECT_EQ(le32(r + 52), offsets[i]);
        EXPECT_EQ(le32(r + 56), lens[i]);
        EXPECT_EQ(le32(r + 60), 0u);
    }
    std::string out = shell("fal");
    EXPECT_NE(out.find("| easyflash        | MYFLASH16    | 0x00000000 | 0x00300000 |"), std::string::npos) << out;
    EXPECT_NE(shell("sf probe").find("MYFLASH16: JEDEC ID EF 40 18, 16777216 bytes, 4096-byte erase unit"),
              std::string::npos);
}

TEST_F(Store, PartitionAccessOutsideItsBoundsIsRefused) {
    const fal_partition *fm = nullptr;
    int past = 0, inside = 0;
    ASSERT_TRUE(call([&] {
        fm = fal_partition_find("fm_area");
        uint8_t b[16] = {};
        // Starts 8 bytes before the end and runs 8 past it, into df_area. The second write ends
        // exactly on the boundary and must pass, which catches a check that is one off.
        past = fal_partition_write(fm, 0x80000 - 8, b, 16);
        inside = fal_partition_write(fm, 0x80000 - 16, b, 16);
    }));
    ASSERT_NE(fm, nullptr);
    EXPECT_LT(past, 0);
    EXPECT_EQ(inside, 16);
    EXPECT_EQ(part()[0x380000], 0xFF);  // df_area untouched
    // part() starts at chip address 0, so the index is a chip address: 0x300000 + 0x80000 - 16.
    // The zeros written differ from erased 0xFF, which makes both checks meaningful.
    EXPECT_EQ(part()[0x37FFF0], 0x00);
}

}  // namespace
