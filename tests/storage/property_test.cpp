// The store's start-up on random images (fixed seeds): images laid out in the
// store's own format (sector states, nodes of the factory set and others in
// every state, in either sector) and then damaged as a worn or cut flash
// would be (cleared bits, words of any value in headers and nodes, runs of
// zeros, a node's bytes copied elsewhere). Whatever the image, the start-up
// returns with a working store and touches nothing outside its area. Prints
// the slowest start-up and its seed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "recovery.h"
#include "sim_fixture.h"
#include "store_image.h"

namespace {

using namespace storetest;

std::vector<uint8_t> random_image(uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    ImageBuilder b;
    // Sector states as the store leaves them, mostly; any state sometimes.
    static const int kStates[][4] = {{kUsing, kClean, kEmpty, kClean}, {kEmpty, kClean, kUsing, kClean},
                                     {kFull, kDirty, kUsing, kClean},  {kFull, kCollecting, kUsing, kClean},
                                     {kUsing, kDirty, kEmpty, kClean}, {kFull, kClean, kEmpty, kClean}};
    const int *st = kStates[pick(6)];
    int s0 = pick(8) ? st[0] : static_cast<int>(pick(4)), d0 = pick(8) ? st[1] : static_cast<int>(pick(4));
    int s1 = pick(8) ? st[2] : static_cast<int>(pick(4)), d1 = pick(8) ? st[3] : static_cast<int>(pick(4));
    b.sector(0, s0, d0);
    b.sector(kSector, s1, d1);
    // Nodes: the factory set in order, then updates, in the sectors that hold nodes.
    for (uint32_t sector : {0u, kSector}) {
        int state = sector ? s1 : s0;
        if (state != kUsing && state != kFull && pick(4)) continue;
        size_t count = pick(static_cast<uint32_t>(default_env_set_size) + 20);
        for (size_t i = 0; i < count; ++i) {
            std::string key, value;
            if (i < default_env_set_size && pick(3)) {
                key = default_env_set[i].key;
                value = static_cast<const char *>(default_env_set[i].value);
            } else {
                key = pick(2) ? default_env_set[pick(static_cast<uint32_t>(default_env_set_size))].key
                              : "k" + std::to_string(pick(40));
                value.assign(pick(3) ? pick(8) : pick(600), static_cast<char>('a' + pick(26)));
            }
            uint32_t len = 40 + ((static_cast<uint32_t>(key.size()) + 3) & ~3u) + ((static_cast<uint32_t>(value.size()) + 3) & ~3u);
            if (b.end(sector) + len > sector + kSector) break;
            static const int kNodeStates[] = {kWrite, kWrite, kWrite, kWrite, kDeleted, kDeleted, kPreDelete, kPreWrite, kHeaderError};
            b.node(sector, key, value, kNodeStates[pick(9)]);
        }
    }
    if (pick(6)) b.log_area();
    std::vector<uint8_t> img = b.bytes();
    // Damage.
    int edits = static_cast<int>(pick(9));
    for (int e = 0; e < edits; ++e) {
        uint32_t at = pick(static_cast<uint32_t>(img.size()));
        switch (pick(6)) {
        case 0: img[at] &= static_cast<uint8_t>(~(1u << pick(8))); break;  // a bit cleared
        case 1: {  // a header word of any value
            uint32_t w = (pick(2) ? 0 : kSector) + 4 * pick(9);
            put32(img.data() + w, static_cast<uint32_t>(rng()));
            break;
        }
        case 2: put32(img.data() + (at & ~3u), static_cast<uint32_t>(rng())); break;
        case 3: std::fill(img.begin() + at, img.begin() + std::min<size_t>(img.size(), at + pick(64)), 0x00); break;
        case 4: {  // a run of bytes copied elsewhere (a node where it does not belong)
            uint32_t from = pick(static_cast<uint32_t>(img.size())), n = pick(200);
            n = std::min({n, static_cast<uint32_t>(img.size()) - from, static_cast<uint32_t>(img.size()) - at});
            memmove(img.data() + at, img.data() + from, n);
            break;
        }
        default: img[at] = static_cast<uint8_t>(rng()); break;
        }
    }
    return img;
}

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
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
    for (uint32_t seed = 1; seed <= 120; ++seed) images.emplace_back("seed " + std::to_string(seed), random_image(seed));
    std::vector<std::filesystem::path> kept;
    for (const auto &e : std::filesystem::directory_iterator(STORE_CORPUS)) kept.push_back(e.path());
    std::sort(kept.begin(), kept.end());
    for (const auto &path : kept) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        img.resize(std::min<size_t>(img.size(), kImageSize));
        images.emplace_back(path.filename().string(), img);
    }
    ASSERT_GT(kept.size(), 10u);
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
