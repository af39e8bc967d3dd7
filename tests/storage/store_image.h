// Settings-store images laid out by the test itself, byte by byte from the
// format the bootloader reads: sector headers, nodes with their CRC (zlib's,
// so the store's own CRC is not used to check itself) and the log area.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "easyflash.h"

namespace storetest {

constexpr uint32_t kSector = 4096;
constexpr uint32_t kImageSize = 0x4000;  // two environment and two log sectors

// Node states.
enum { kPreWrite = 1, kWrite = 2, kPreDelete = 3, kDeleted = 4, kHeaderError = 5 };
// Sector states.
enum { kEmpty = 1, kUsing = 2, kFull = 3 };
enum { kClean = 1, kDirty = 2, kCollecting = 3 };

inline void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Records state k in a status table the way the store advances it: every
// word up to k - 1 programmed to 00 FF FF FF.
inline void mark(uint8_t *table, int k) {
    for (int i = 0; i < k; ++i) table[4 * i] = 0x00;
}

inline uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// State recorded in a status table of `words` words.
inline int state_of(const uint8_t *table, int words) {
    for (int i = words - 1; i >= 0; --i)
        if (table[4 * i] == 0x00) return i + 1;
    return 0;
}

struct NodeView {
    uint32_t at;
    int status;
    uint32_t len;
    std::string name;
    std::string value;
};

// Nodes of one sector of an image by their length fields, as a reader walks them.
inline std::vector<NodeView> nodes_of(const uint8_t *image, uint32_t sector) {
    std::vector<NodeView> out;
    const uint8_t *s = image + sector;
    for (uint32_t at = 36; at + 40 <= kSector;) {
        const uint8_t *n = s + at;
        if (le32(n + 20) != 0x3034564B) break;
        NodeView v{sector + at, state_of(n, 5), le32(n + 24),
                   std::string(reinterpret_cast<const char *>(n + 40), n[32]), ""};
        v.value.assign(reinterpret_cast<const char *>(n + 40 + ((n[32] + 3) & ~3u)), le32(n + 36));
        out.push_back(v);
        at += v.len;
    }
    return out;
}

// Valid nodes of a key in both environment sectors.
inline int valid_nodes(const uint8_t *image, const std::string &key) {
    int count = 0;
    for (uint32_t sector : {0u, kSector})
        for (const NodeView &v : nodes_of(image, sector)) count += v.name == key && v.status == kWrite;
    return count;
}

class ImageBuilder {
public:
    ImageBuilder() : bytes_(kImageSize, 0xFF) {}

    // A formatted sector advanced to its store and dirty states.
    void sector(uint32_t addr, int store, int dirty) {
        uint8_t *h = bytes_.data() + addr;
        mark(h, store);
        mark(h + 12, dirty);
        put32(h + 24, 0x30344645);  // "EF40"
        next_[addr / kSector] = addr + 36;
    }
    // Appends a node to a sector; returns its address.
    uint32_t node(uint32_t sector_addr, const std::string &name, const std::string &value, int status = kWrite) {
        uint32_t at = next_[sector_addr / kSector];
        uint32_t name_pad = (static_cast<uint32_t>(name.size()) + 3) & ~3u;
        uint32_t value_pad = (static_cast<uint32_t>(value.size()) + 3) & ~3u;
        uint32_t len = 40 + name_pad + value_pad;
        uint8_t *n = bytes_.data() + at;
        mark(n, status);
        put32(n + 20, 0x3034564B);  // "KV40"
        put32(n + 24, len);
        n[32] = static_cast<uint8_t>(name.size());
        put32(n + 36, static_cast<uint32_t>(value.size()));
        memcpy(n + 40, name.data(), name.size());
        memcpy(n + 40 + name_pad, value.data(), value.size());
        put32(n + 28, static_cast<uint32_t>(crc32(0, n + 32, len - 32)));
        next_[sector_addr / kSector] = at + len;
        return at;
    }
    // The log area as a fresh store leaves it: first sector using, second empty.
    void log_area() {
        put32(bytes_.data() + 0x2000, 0xEF30EF30);
        put32(bytes_.data() + 0x2004, 0xFEFEFEFE);
        put32(bytes_.data() + 0x3000, 0xEF30EF30);
    }
    uint32_t end(uint32_t sector_addr) const { return next_[sector_addr / kSector]; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t next_[2] = {36, kSector + 36};
};

// A store in use in its first sector, the second empty, the log area fresh.
inline ImageBuilder first_sector_in_use() {
    ImageBuilder b;
    b.sector(0, kUsing, kClean);
    b.sector(kSector, kEmpty, kClean);
    b.log_area();
    return b;
}

// The factory set in sector 0 as a fresh store writes it, sector 1 empty and
// the log area started. `first_run_sta` is the state of the first of the two
// "run_sta" nodes: a replacement that retired only that one left it deleted.
inline void factory_image(ImageBuilder &b, int first_run_sta = kWrite) {
    b.sector(0, kUsing, first_run_sta == kWrite ? kClean : kDirty);
    b.sector(kSector, kEmpty, kClean);
    bool first = true;
    for (size_t i = 0; i < default_env_set_size; ++i) {
        const char *key = default_env_set[i].key;
        bool retired = first && strcmp(key, "run_sta") == 0;
        first = first && !retired;
        b.node(0, key, static_cast<const char *>(default_env_set[i].value), retired ? first_run_sta : kWrite);
    }
    b.log_area();
}

}  // namespace storetest
