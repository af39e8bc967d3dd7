// The settings store's start-up keeps each sector's node walk in RAM and
// keeps it across the state marks its recovery writes. This build of the
// store checks every kept walk, each time before it is used, against a walk
// of the flash (every CRC computed): the same nodes at the same addresses,
// the same CRC results, names and extents, and the same end. The store runs
// on the RAM flash as the store fuzzer drives it (start-up, a set, a read,
// a second start-up), over every image the fuzzer keeps and random damaged
// images.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "easyflash.h"
#include "ram_flash.h"
#include "random_image.h"

namespace {

std::vector<uint32_t> g_mismatches;

}  // namespace

extern "C" void ef_list_mismatch(uint32_t sector) { g_mismatches.push_back(sector); }

namespace {

using namespace storetest;

void drive(const std::vector<uint8_t> &img) {
    ramflash::load(img.data(), img.size());
    easyflash_init();
    ef_set_env_blob("fuzz", "value", 5);
    char buf[8];
    size_t saved = 0;
    ef_get_env_blob("fuzz", buf, sizeof buf, &saved);
    easyflash_init();
}

TEST(StoreLists, EveryKeptWalkReadsAsTheFlash) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images = corpus_images(STORE_CORPUS);
    ASSERT_GT(images.size(), 10u);
    for (uint32_t seed = 1; seed <= 2000; ++seed) images.emplace_back("seed " + std::to_string(seed), random_image(seed));
    for (const auto &[name, img] : images) {
        SCOPED_TRACE(name);
        g_mismatches.clear();
        drive(img);
        for (uint32_t sector : g_mismatches) ADD_FAILURE() << "the walk kept for sector " << sector << " is stale";
        if (HasFailure()) break;
    }
}

}  // namespace
