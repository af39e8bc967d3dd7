// From its start-up on, the settings store keeps each sector's node walk in
// RAM, across the state marks its recovery writes. This build of the
// store checks every kept walk, each time before it is used, against a walk
// of the flash (every CRC computed): the same nodes at the same addresses,
// the same CRC results, names and extents, and the same end. The store runs
// on the RAM flash through a start-up, a running instrument's reads and
// writes and a second start-up (store_steps.h), over every image the store
// fuzzer keeps and random damaged images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "easyflash.h"
#include "ram_flash.h"
#include "random_image.h"
#include "store_steps.h"

namespace {

std::vector<uint32_t> g_mismatches;

}  // namespace

extern "C" void ef_list_mismatch(uint32_t sector) { g_mismatches.push_back(sector); }

namespace {

using namespace storetest;

void drive(const std::vector<uint8_t> &img) {
    ramflash::load(img.data(), img.size());
    std::string said;
    storesteps::run(&said);
}

// A damaged node that spans a node cut in pre-write, its CRC that of its
// bytes once the start-up marks that node header error: the mark lies in
// what the damaged node's CRC covers and makes it whole, so the walk goes
// another way (the damaged node's length) after it.
std::vector<uint8_t> mark_makes_a_spanning_node_whole() {
    ImageBuilder b = first_sector_in_use();
    const uint32_t span = b.node(0, "span", std::string(20, 's') + std::string(140, '\xFF'));
    ImageBuilder cut;
    cut.sector(0, kUsing, kClean);
    const uint32_t from = cut.node(0, "cut", "x", kPreWrite);
    std::vector<uint8_t> img = b.bytes();
    const uint32_t inner = span + 64, len = le32(img.data() + span + 24);
    std::copy_n(cut.bytes().begin() + from, cut.end(0) - from, img.begin() + inner);
    std::vector<uint8_t> marked = img;
    marked[inner + 16] = 0x00;  // header error
    put32(img.data() + span + 28, static_cast<uint32_t>(crc32(0, marked.data() + span + 32, len - 32)));
    return img;
}

// A whole node whose length ends before its name does: the name is read
// from the erased bytes after it, where the sector's free space starts. The
// next node written there changes that name (its hash in the list, and how
// far the node's reading reaches): the list must not take the new node.
std::vector<uint8_t> name_read_where_the_next_node_goes() {
    ImageBuilder b = first_sector_in_use();
    b.node(0, "a", "1");
    std::vector<uint8_t> img = b.bytes();
    uint8_t *n = img.data() + b.end(0);
    mark(n, kWrite);
    put32(n + 20, 0x3034564B);  // "KV40"
    put32(n + 24, 40);          // the header alone
    n[32] = 4;                  // a name of four bytes, past the length
    put32(n + 36, 0);
    put32(n + 28, static_cast<uint32_t>(crc32(0, n + 32, 8)));
    return img;
}

TEST(StoreLists, EveryKeptWalkReadsAsTheFlash) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images = corpus_images(STORE_CORPUS);
    ASSERT_GT(images.size(), 10u);
    images.emplace_back("a mark makes a spanning node whole", mark_makes_a_spanning_node_whole());
    images.emplace_back("a name read where the next node goes", name_read_where_the_next_node_goes());
    for (uint32_t seed = 1; seed <= 2000; ++seed) images.emplace_back("seed " + std::to_string(seed), random_image(seed));
    for (const auto &[name, img] : images) {
        SCOPED_TRACE(name);
        g_mismatches.clear();
        drive(img);
        for (uint32_t sector : g_mismatches) ADD_FAILURE() << "the walk kept for sector " << sector << " is stale";
        if (HasFailure()) break;
    }
}

TEST(StoreLists, AMarkCanMakeASpanningNodeWhole) {
    // The image above does what it says: after the start-up the spanning
    // node holds, and the cut node inside it is part of its value.
    const std::vector<uint8_t> img = mark_makes_a_spanning_node_whole();
    ramflash::load(img.data(), img.size());
    ASSERT_EQ(easyflash_init(), EF_NO_ERR);
    char buf[200] = {};
    size_t saved = 0;
    EXPECT_EQ(ef_get_env_blob("span", buf, sizeof buf, &saved), 160u);
    EXPECT_EQ(ef_get_env_blob("cut", buf, sizeof buf, &saved), 0u);
}

}  // namespace
