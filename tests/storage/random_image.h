// Random settings-store images (fixed seeds): laid out in the store's own
// format (sector states, nodes of the factory set and others in every
// state, in either sector) and then damaged as a worn or cut flash would be
// (cleared bits, words of any value in headers and nodes, runs of zeros, a
// node's bytes copied elsewhere). And the images the store fuzzer keeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "store_image.h"

namespace storetest {

inline std::vector<uint8_t> random_image(uint32_t seed) {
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

// The images in a store corpus folder, by name, each cut to the store's area.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> corpus_images(const char *folder) {
    std::vector<std::filesystem::path> kept;
    for (const auto &e : std::filesystem::directory_iterator(folder)) kept.push_back(e.path());
    std::sort(kept.begin(), kept.end());
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
    for (const auto &path : kept) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        img.resize(std::min<size_t>(img.size(), kImageSize));
        images.emplace_back(path.filename().string(), img);
    }
    return images;
}

}  // namespace storetest
