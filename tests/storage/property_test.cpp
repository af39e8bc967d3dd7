// The store's start-up on random damaged images (fixed seeds, see
// random_image.h). Whatever the image, the start-up returns with a working
// store and touches nothing outside its area. Prints the slowest start-up
// and its seed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "random_image.h"
#include "recovery.h"
#include "sim_fixture.h"
#include "store_image.h"

namespace {

using namespace storetest;

class StoreProperty : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
    }
};

TEST_F(StoreProperty, StartUpFromAnyImageEndsWithAWorkingStore) {
    // Something recognisable outside the store's area.
    const uint8_t marker[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    flash().program(0x300000, marker, sizeof marker);
    std::vector<uint8_t> outside(flash().bytes() + kImageSize, flash().bytes() + 0x300100);
    constexpr uint32_t kImages = 300;
    double worst = 0;
    uint32_t worst_seed = 0;
    for (uint32_t seed = 1; seed <= kImages; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<uint8_t> img = random_image(seed);
        for (uint32_t s = 0; s < kImageSize; s += kSector) flash().erase_sector(s);
        flash().program(0, img.data(), img.size());
        simk::request_reset("test");
        run_for_ms(1);
        ASSERT_TRUE(run_until(simhw::components_ready, 5));
        Recovery r;
        ASSERT_TRUE(call([&] { r = start_and_probe(); }, 60)) << "the start-up did not end";
        r.read_console(output(1));
        clear_output(1);
        EXPECT_TRUE(r.works()) << r.describe();
        ASSERT_EQ(memcmp(flash().bytes() + kImageSize, outside.data(), outside.size()), 0);
        if (r.startup_s > worst) worst = r.startup_s, worst_seed = seed;
        if (HasFailure()) break;
    }
    printf("store start-up over %u random images: slowest %.1f ms (seed %u)\n", kImages, worst * 1e3, worst_seed);
}

// The start-up's RAM caches (each sector's list of nodes, the headers as
// last read, the nodes whose CRC held) change nothing the store writes or
// says: a start-up, a set, a read and another start-up on the same image
// with the caches off leave the same bytes and the same messages. Random
// images (damaged as above), and every image the store fuzzer keeps.
TEST_F(StoreProperty, StartUpCachesChangeNothing) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images = corpus_images(STORE_CORPUS);
    ASSERT_GT(images.size(), 10u);
    for (uint32_t seed = 1; seed <= 120; ++seed) images.emplace_back("seed " + std::to_string(seed), random_image(seed));
    auto run = [this](const std::vector<uint8_t> &img, bool caches) {
        for (uint32_t s = 0; s < kImageSize; s += kSector) flash().erase_sector(s);
        flash().program(0, img.data(), img.size());
        simk::request_reset("test");
        run_for_ms(1);
        EXPECT_TRUE(run_until(simhw::components_ready, 5));
        clear_output(1);
        Recovery r;
        EXPECT_TRUE(call([&] {
            ef_cache_enable(caches);
            r = start_and_probe();
            ef_cache_enable(1);
        }, 60));
        std::string said = output(1);
        clear_output(1);
        return std::make_pair(std::vector<uint8_t>(flash().bytes(), flash().bytes() + kImageSize), said);
    };
    for (const auto &[name, img] : images) {
        SCOPED_TRACE(name);
        auto with = run(img, true), without = run(img, false);
        EXPECT_EQ(with.second, without.second);
        EXPECT_TRUE(with.first == without.first) << "the caches changed what the store wrote";
        if (HasFailure()) break;
    }
}

}  // namespace
