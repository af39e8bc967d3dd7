// Settings store (environment) in the "easyflash" partition.
//
// Layout: two 4096-byte environment sectors at 0x0000 and 0x1000, each with a
// 36-byte header; nodes (one key/value pair each) are appended after it. A
// node's life is recorded in a status table of 4-byte words: state k is
// word k-1 programmed to 00 FF FF FF, so a state only ever moves forward on
// NOR flash. The bootloader reads the same bytes, so the write order of every
// operation is fixed: a value is replaced by marking the old node pre-delete,
// writing the new node completely, then marking the old one deleted. A reset
// at any point leaves either the old or the new value readable; the start-up
// recovery finishes what was cut short. Space is reclaimed by collection:
// the valid nodes of dirty sectors move to the free sector, which is always
// kept in reserve, and the dirty sector is formatted.
//
// A key should stand in one valid node, but the factory set holds "run_sta"
// twice, and stores written before replacements retired every older node can
// hold two valid nodes of a key with different values. The newest of them is
// the value (see walk_by_age); a set or delete retires all the older ones, and
// the start-up retires older ones that hold another value.
#include "easyflash.h"

#include <stdint.h>
#include <string.h>

#include "ef_port.h"

namespace {

constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kEnvStart = 0x0000;
constexpr uint32_t kEnvSize = 2 * kSectorSize;
constexpr uint32_t kLogStart = 0x2000;
constexpr uint32_t kLogSize = 2 * kSectorSize;

constexpr uint32_t kSectorHeader = 36;
constexpr uint32_t kSectorMagic = 0x30344645;  // "EF40"
constexpr uint32_t kNodeMagic = 0x3034564B;    // "KV40"
constexpr uint32_t kLogMagic = 0xEF30EF30;
constexpr uint32_t kLogUsing = 0xFEFEFEFE;
constexpr uint32_t kLogFull = 0xFCFCFCFC;
constexpr uint32_t kErased = 0xFFFFFFFF;

constexpr uint32_t kNodeHeader = 40;      // up to and including value_len
constexpr uint32_t kNodeMagicOffset = 20;
constexpr uint32_t kNodeCrcFrom = 32;     // CRC covers name_len onwards
constexpr uint32_t kNodeMax = kSectorSize - kSectorHeader;  // 4060
constexpr uint32_t kFullMargin = 72;      // a sector is full below this much free space

constexpr uint32_t kSectorStoreTable = 0;   // 3 words
constexpr uint32_t kSectorDirtyTable = 12;  // 3 words
constexpr uint32_t kSectorMagicOffset = 24;
constexpr uint32_t kSectorCombined = 28;

enum : uint8_t { kStoreUnused = 0, kStoreEmpty, kStoreUsing, kStoreFull };
enum : uint8_t { kDirtyUnused = 0, kDirtyFalse, kDirtyTrue, kDirtyGc };
enum : uint8_t { kUnused = 0, kPreWrite, kWrite, kPreDelete, kDeleted, kHeaderError };

constexpr uint32_t kFailed = 0xFFFFFFFF;

struct Sector {
    uint32_t addr;
    bool valid;
    bool damaged;  // a whole header with a wrong word
    bool stray;    // (in use, read with its free space) bytes written past its nodes
    uint8_t store;
    uint8_t dirty;
    uint32_t free_addr;  // where the next node would go
    uint32_t remain;     // bytes from free_addr to the sector end
};

struct Node {
    uint32_t start;
    uint8_t status;
    bool crc_ok;
    uint32_t len;
    uint8_t name_len;
    uint32_t value_len;
    uint32_t value_addr;
    bool hashed;    // hash holds the name's hash (the walk knew it)
    uint16_t hash;
    char name[EF_ENV_NAME_MAX + 1];
};

bool g_init_ok;
bool g_gc_request;
bool g_collecting;  // moves of a collection may take the one empty sector
bool g_in_recovery;
bool g_cache_on = true;
uint32_t g_reads;
uint32_t g_changes;  // writes and erases so far

// Names (by a 10-bit hash) that may stand in more than one valid node: their
// lookups walk the whole store for the newest. Everything is marked until the
// start-up has looked; after it, the names of identical twins the start-up
// left standing and of twins a failed write could not retire.
constexpr uint32_t kNameBits = 1024;
struct NameSet {
    uint32_t bits[kNameBits / 32];
};
NameSet g_twin_names;

// ---- RAM caches: they speed up lookups and allocation, never change bytes ----

constexpr int kSectorCacheSize = 4;
constexpr int kNodeCacheSize = 16;
// How a sector's walked nodes lie: apart when the bytes that decide each
// node's reading (see reach_of) lie in the sector and before the next node.
// A state mark on a node then changes nothing of the walk but that node's
// state (a mark clears bytes only, never makes a magic word, and a node
// found by its magic or its states stays found).
struct Layout {
    uint32_t reach_end;  // where the last node's bytes end
    bool apart;
};
// A sector's free space, while the walk that found it stands: a write
// before it drops it, unless the write is known to leave the walk as it
// was (a node's state mark where the nodes lie apart, one a start-up list
// keeps).
struct SectorCacheEntry {
    uint32_t addr;  // kFailed: unused
    uint32_t free_addr;
    Layout layout;
};
struct NodeCacheEntry {
    uint16_t name_crc;
    uint16_t active;
    uint32_t addr;  // kFailed: unused
};
SectorCacheEntry g_sector_cache[kSectorCacheSize];
NodeCacheEntry g_node_cache[kNodeCacheSize];
// During the start-up (its many walks over the same nodes), the nodes whose
// CRC held, a bit per word address: the bytes a node's CRC covers are
// written once, before its state says it is complete, and stay until its
// sector is erased, so a later walk reads the headers alone. Outside the
// start-up every read checks the CRC.
uint32_t g_crc_checked[kEnvSize / 4 / 32];
bool g_crc_checked_on;

// From the start-up on, each sector's node walk is kept after the first
// whole walk: the nodes' addresses in walk order, whether their CRC held,
// how far the bytes that decide their reading reach, and for a node whose
// CRC held and whose name is no longer than a key, a hash of its name. A
// later walk reads only the nodes it hands on (without the CRC of a node
// whose CRC failed: its bytes are as they were), and a walk for one name
// (or a set of names) only those that may carry it: the start-up's lookups
// of a key's newest node, and a read or a write's search for its key
// later, cost a few reads instead of a walk of the store. (After the
// start-up, a node handed on is read whole and its CRC checked again, as
// every read then does; a node whose CRC no longer holds drops the list,
// and the walk goes on from the flash.) A list stands only while the bytes that decide its sector's walk
// are unchanged: a node's state mark that falls in no other listed node's
// bytes keeps it (a node's state moves on, the walk stays), and so does a
// node appended at the end of a whole sector (every node held its CRC and
// reads nothing past its length, so the nodes lie end to end); a mark that
// also falls in what damaged nodes' CRC covers keeps it while their CRC,
// checked again before the next use, still fails. Any other write to the
// sector, or an erase, drops it, and the next walk reads the flash again;
// so does a write to the first bytes of the next sector that a name past
// the sector's end was read from.
constexpr int kListMax = 128;  // nodes of a sector (a node takes at least 32 bytes)
constexpr uint16_t kListKeyed = 0x8000, kListCrcOk = 0x4000, kListRecheck = 0x2000, kListAddr = 0x1FFF;
static_assert(kEnvSize - 1 <= kListAddr, "a list entry holds any node address of the area");
struct ListEntry {
    uint16_t at;     // node address in the area | kListKeyed | kListCrcOk | kListRecheck
    uint16_t name;   // name hash (keyed nodes)
    uint16_t reach;  // the node's reading depends on the bytes [at, at + reach)
};
enum : uint8_t { kListNone = 0, kListBuilding, kListReady };
// The keyed entries of a list by name hash, for the walks for one name: a
// chain per bucket (hash % kListBuckets), in list order.
constexpr int kListBuckets = 32;
constexpr uint8_t kChainEnd = 0xFF;
static_assert(kListMax < kChainEnd, "a chain link holds any entry's index");
struct NodeList {
    uint8_t state;
    bool whole;         // see above
    bool appending;     // bytes written past the end, the node not yet complete
    bool recheck;       // a damaged node's CRC to check again (kListRecheck)
    uint8_t spill;      // how many bytes of the next sector the walk read (names past the end)
    uint16_t count;
    uint16_t reach_max; // no entry's bytes reach further than this from its start
    uint32_t end;       // where the walk ends (the last node's extent)
    uint32_t reach_end; // no entry's bytes reach past this
    uint32_t version;   // changes with every new list
    // How far a walk that passes over its first nodes got (see
    // NameFilter::skip): the entry it stopped at and how many it passed
    // over, for the filter's name set (null: nothing kept).
    const NameSet *skip_set;
    uint32_t skip_count;
    uint16_t skip_at;
    uint8_t bucket_first[kListBuckets];  // kChainEnd: none
    uint8_t bucket_last[kListBuckets];
    uint8_t bucket_next[kListMax];  // the next keyed entry of the same bucket
    ListEntry entries[kListMax];
};
NodeList g_lists[kEnvSize / kSectorSize];
bool g_lists_on;
// With the lists, what the sectors' headers said when last read (until a
// write to one).
struct HeaderCopy {
    bool known;
    bool read;  // the header could be read
    bool valid;
    bool damaged;
    uint8_t store;
    uint8_t dirty;
};
HeaderCopy g_headers[kEnvSize / kSectorSize];

// IEEE 802.3 CRC-32, reflected polynomial: every walk checks the nodes it
// reads, and the start-up's time on the SPI flash is mostly this. A word a
// step, from four tables (4 KiB of flash, computed by the compiler): the
// four bytes' lookups do not wait on each other.
struct CrcTables {
    uint32_t t[4][256];  // t[k][b]: byte b followed by k zero bytes
};
constexpr CrcTables make_crc_tables() {
    CrcTables c{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int k = 0; k < 8; ++k) v = (v & 1u) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
        c.t[0][i] = v;
    }
    for (int k = 1; k < 4; ++k)
        for (uint32_t i = 0; i < 256; ++i) c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xFFu];
    return c;
}
constexpr CrcTables kCrc = make_crc_tables();

// (The tables' indexes are masked to their size: nothing there for the test
// builds' sanitizers to check, and checking them was most of their cost in
// the store's walks. The data's loads are checked.)
__attribute__((no_sanitize("address", "pointer-overflow"))) uint32_t crc_byte(uint32_t crc, uint8_t b) {
    return (crc >> 8) ^ kCrc.t[0][(crc ^ b) & 0xFFu];
}
__attribute__((no_sanitize("address", "pointer-overflow"))) uint32_t crc_word(uint32_t crc, uint32_t w) {
    const uint32_t c = crc ^ w;
    return kCrc.t[3][c & 0xFFu] ^ kCrc.t[2][(c >> 8) & 0xFFu] ^ kCrc.t[1][(c >> 16) & 0xFFu] ^ kCrc.t[0][c >> 24];
}
uint32_t crc32_update(uint32_t crc, const void *data, size_t n) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a word's first byte is its low byte");
    const uint8_t *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    for (; n >= 4; n -= 4, p += 4) {
        uint32_t w;
        memcpy(&w, p, sizeof w);
        crc = crc_word(crc, w);
    }
    while (n--) crc = crc_byte(crc, *p++);
    return ~crc;
}

uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }
uint32_t node_size(size_t name_len, size_t value_len) {
    return kNodeHeader + align4(static_cast<uint32_t>(name_len)) + align4(static_cast<uint32_t>(value_len));
}
uint32_t sector_of(uint32_t addr) { return addr & ~(kSectorSize - 1); }

void cache_reset() {
    for (auto &e : g_sector_cache) e.addr = kFailed;
    for (auto &e : g_node_cache) e = {0, 0, kFailed};
    memset(g_crc_checked, 0, sizeof g_crc_checked);
    for (auto &l : g_lists) l.state = kListNone;
    for (auto &h : g_headers) h.known = false;
}

bool crc_checked(uint32_t node) {
    uint32_t bit = (node - kEnvStart) / 4;
    return g_crc_checked_on && node % 4 == 0 && node - kEnvStart < kEnvSize && (g_crc_checked[bit / 32] >> (bit % 32)) & 1u;
}
void set_crc_checked(uint32_t node) {
    uint32_t bit = (node - kEnvStart) / 4;
    if (g_crc_checked_on && node % 4 == 0 && node - kEnvStart < kEnvSize) g_crc_checked[bit / 32] |= 1u << (bit % 32);
}
void crc_checked_drop(uint32_t sector) {
    uint32_t from = (sector - kEnvStart) / 4 / 32;
    if (sector - kEnvStart < kEnvSize) memset(g_crc_checked + from, 0, kSectorSize / 4 / 8);
}

void sector_cache_put(uint32_t sector, uint32_t free_addr, Layout layout) {
    if (!g_cache_on) return;
    for (auto &e : g_sector_cache)
        if (e.addr == sector) {
            e.free_addr = free_addr;
            e.layout = layout;
            return;
        }
    for (auto &e : g_sector_cache)
        if (e.addr == kFailed) {
            e = {sector, free_addr, layout};
            return;
        }
}
void sector_cache_drop(uint32_t sector) {
    for (auto &e : g_sector_cache)
        if (e.addr == sector) e.addr = kFailed;
}
// The layout the sector's free space was found with (not apart: unknown).
Layout sector_cache_layout(uint32_t sector) {
    for (const auto &e : g_sector_cache)
        if (e.addr == sector) return e.layout;
    return {sector + kSectorSize, false};
}
// The layout with one more node, reading [start, start + reach).
Layout layout_after(Layout l, uint32_t start, uint32_t reach) {
    return {start + reach, l.apart && start >= l.reach_end && reach <= sector_of(start) + kSectorSize - start};
}
bool sector_cache_get(uint32_t sector, uint32_t *free_addr) {
    if (!g_cache_on) return false;
    for (auto &e : g_sector_cache)
        if (e.addr == sector) {
            *free_addr = e.free_addr;
            return true;
        }
    return false;
}

uint16_t name_crc(const char *name, size_t len) { return static_cast<uint16_t>(crc32_update(0, name, len) >> 16); }

bool hash_in(const NameSet &set, uint16_t hash) {
    uint32_t b = hash % kNameBits;
    return (set.bits[b / 32] >> (b % 32)) & 1u;
}
void hash_add(NameSet *set, uint16_t hash) {
    uint32_t b = hash % kNameBits;
    set->bits[b / 32] |= 1u << (b % 32);
}
bool name_in(const NameSet &set, const char *name, size_t len) { return hash_in(set, name_crc(name, len)); }
void name_add(NameSet *set, const char *name, size_t len) { hash_add(set, name_crc(name, len)); }
// A node's name hash (a name no longer than a key).
uint16_t name_hash(const Node &n) { return n.hashed ? n.hash : name_crc(n.name, n.name_len); }
bool name_in(const NameSet &set, const Node &n) { return hash_in(set, name_hash(n)); }
void name_add(NameSet *set, const Node &n) { hash_add(set, name_hash(n)); }
bool names_empty(const NameSet &set) {
    for (uint32_t w : set.bits)
        if (w) return false;
    return true;
}

// (c: the name's hash, name_crc.)
// A new name takes the first free entry, or else the least active one.
void node_cache_put(uint16_t c, uint32_t addr) {
    if (!g_cache_on) return;
    NodeCacheEntry *free_entry = nullptr, *least = nullptr;
    for (auto &e : g_node_cache) {
        if (e.addr == kFailed) {
            if (!free_entry) free_entry = &e;
        } else if (e.name_crc == c) {
            e.addr = addr;
            if (addr == kFailed) e.active = 0;
            return;
        } else if (!least || e.active < least->active) {
            least = &e;
        }
    }
    if (addr == kFailed) return;
    *(free_entry ? free_entry : least) = {c, 0, addr};
}
void node_cache_put(const char *name, size_t len, uint32_t addr) {
    if (g_cache_on) node_cache_put(name_crc(name, len), addr);
}

// ---- flash access ----

NodeList *list_of(uint32_t addr) {
    return g_lists_on && addr - kEnvStart < kEnvSize ? &g_lists[(addr - kEnvStart) / kSectorSize] : nullptr;
}
void list_drop(NodeList *l) {
    l->state = kListNone;
    l->appending = false;
    l->recheck = false;
    l->skip_set = nullptr;
}

bool rd(uint32_t addr, void *buf, size_t n) {
    g_reads++;
    if (ef_port_read(addr, buf, n) == EF_NO_ERR) return true;
    // What a failed read decided is not kept: the next walk reads again.
    if (NodeList *l = list_of(addr)) list_drop(l);
    return false;
}
uint32_t rd32(uint32_t addr) {
    uint32_t v = kErased;
    uint8_t b[4];
    if (rd(addr, b, 4)) v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return v;
}
void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// A little-endian word (the store's byte order, and both processors'): one load.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the store's words are little-endian");
uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint32_t entry_addr(const ListEntry &e) { return kEnvStart + (e.at & kListAddr); }
void list_add(NodeList *l, const ListEntry &e) {
    const uint8_t i = static_cast<uint8_t>(l->count);
    if (e.at & kListKeyed) {
        const int b = e.name % kListBuckets;
        l->bucket_next[i] = kChainEnd;
        if (l->bucket_first[b] == kChainEnd)
            l->bucket_first[b] = i;
        else
            l->bucket_next[l->bucket_last[b]] = i;
        l->bucket_last[b] = i;
    }
    l->entries[l->count++] = e;
    if (e.reach > l->reach_max) l->reach_max = e.reach;
    if (entry_addr(e) + e.reach > l->reach_end) l->reach_end = entry_addr(e) + e.reach;
}
// Bytes written from here on change no listed node's reading (a node being
// appended, see list_appended).
uint32_t append_from(const NodeList &l) { return l.reach_end > l.end ? l.reach_end : l.end; }

// What a state mark at addr (a word of a node's state table) does to the
// walk. It changes nothing but that node's state when addr lies in the
// bytes of one listed node alone, in its state table. (A mark clears bytes
// only, never makes a magic word, and a node found by its magic or its
// states stays found; the bytes that decide where the walk goes next, the
// lengths and magic words, are the listed nodes' own.) It may also lie in
// what the CRC of damaged nodes covers (a damaged node spans the nodes
// found inside it): their CRC, checked again, decides whether the walk
// stands.
enum MarkEffect : uint8_t { kMarkMoves, kMarkStands, kMarkRecheck };
MarkEffect mark_effect(NodeList *l, uint32_t addr) {
    if (addr % 4) return kMarkMoves;
    // The entries that may reach addr (they are in address order): back from
    // the last that starts at or before it, while one may still reach it.
    uint16_t last = 0;
    for (uint16_t hi = l->count; last < hi;) {
        const uint16_t mid = static_cast<uint16_t>((last + hi) / 2);
        if (entry_addr(l->entries[mid]) <= addr)
            last = static_cast<uint16_t>(mid + 1);
        else
            hi = mid;
    }
    uint16_t first = last;
    while (first > 0 && entry_addr(l->entries[first - 1]) + l->reach_max > addr) --first;
    int states = 0, others = 0, covered = 0;
    for (uint16_t i = first; i < last; ++i) {
        const ListEntry &e = l->entries[i];
        const uint32_t off = addr - entry_addr(e);
        if (off >= e.reach) continue;
        if (off < kNodeMagicOffset) {
            states++;
        } else if (!(e.at & kListCrcOk) && off >= kNodeCrcFrom) {
            covered++;
        } else {
            others++;
        }
    }
    if (states != 1 || others) return kMarkMoves;
    if (!covered) return kMarkStands;
    for (uint16_t i = first; i < last; ++i) {
        ListEntry &e = l->entries[i];
        const uint32_t off = addr - entry_addr(e);
        if (off < e.reach && off >= kNodeCrcFrom && !(e.at & kListCrcOk)) e.at |= kListRecheck;
    }
    l->recheck = true;
    return kMarkRecheck;
}

// What a write to a sector's nodes does to its list (see g_lists): a state
// mark may keep it (true: the walk stands), and bytes written past all that
// the listed nodes' reading depends on are a node being appended.
bool list_written(uint32_t addr, bool mark) {
    NodeList *l = list_of(addr);
    if (!l || l->state == kListNone) return false;
    if (l->state == kListReady) {
        if (addr >= append_from(*l)) {
            l->appending = true;
            return false;
        }
        const MarkEffect effect = mark ? mark_effect(l, addr) : kMarkMoves;
        if (effect != kMarkMoves) return effect == kMarkStands;
    }
    list_drop(l);
    return false;
}

// A write or erase at addr drops the list of the sector before, when that
// walk read the bytes there (a name past its sector's end).
void spill_written(uint32_t addr) {
    NodeList *l = sector_of(addr) > kEnvStart ? list_of(sector_of(addr) - kSectorSize) : nullptr;
    if (l && l->state != kListNone && addr - sector_of(addr) < l->spill) list_drop(l);
}

// What a write does to what the caches know of its sector's walk: its list,
// its free space (see SectorCacheEntry).
void walk_written(uint32_t addr, size_t n, bool mark) {
    spill_written(addr);
    if (addr + n <= sector_of(addr) + kSectorHeader) return;  // the sector's own states
    const bool stands = list_written(addr, mark);
    for (auto &e : g_sector_cache)
        if (e.addr == sector_of(addr) && addr < e.free_addr && !stands && !(mark && e.layout.apart)) e.addr = kFailed;
}

HeaderCopy *header_of(uint32_t addr) {
    return g_lists_on && addr - kEnvStart < kEnvSize ? &g_headers[(addr - kEnvStart) / kSectorSize] : nullptr;
}

EfErrCode wr(uint32_t addr, const void *data, size_t n, bool mark = false) {
    g_changes++;
    walk_written(addr, n, mark);
    if (HeaderCopy *h = header_of(addr); h && addr < sector_of(addr) + kSectorHeader) h->known = false;
    return ef_port_write(addr, data, n);
}

// State of a status table from its words' first bytes.
uint8_t decode_status(const uint8_t *table, int words) {
    for (int i = words - 1; i >= 0; --i)
        if (table[4 * i] == 0x00) return static_cast<uint8_t>(i + 1);
    return 0;
}

// Records state k of a table with `states` states at addr.
EfErrCode write_status(uint32_t table, int states, uint8_t k) {
    if (k == 0 || k >= states) {
        ef_log_info("Error: status %d out of range.\n", k);
        return EF_WRITE_ERR;
    }
    static const uint8_t mark[4] = {0x00, 0xFF, 0xFF, 0xFF};
    return wr(table + 4u * (k - 1u), mark, 4, true);
}
EfErrCode write_node_status(uint32_t node, uint8_t k) { return write_status(node, 6, k); }
EfErrCode write_store_status(uint32_t sector, uint8_t k) { return write_status(sector + kSectorStoreTable, 4, k); }
EfErrCode write_dirty_status(uint32_t sector, uint8_t k) { return write_status(sector + kSectorDirtyTable, 4, k); }

// ---- nodes ----

// A node's header with what follows (most names), read at once: up to
// `want` bytes, when it is known that no more decide the node's reading.
struct NodeHead {
    uint8_t buf[64];
    uint32_t got;
};
bool read_head(uint32_t start, NodeHead *h, uint32_t want = sizeof NodeHead::buf) {
    const uint32_t room = sector_of(start) + kSectorSize - start;
    uint32_t got = room < want ? room : want;
    got = got > sizeof h->buf ? sizeof h->buf : got;
    h->got = got < kNodeHeader ? kNodeHeader : got;
    return rd(start, h->buf, h->got);
}

// The node at start from its header (read: whether it could be read), and
// the rest that its CRC covers read in pieces of the header's size. A node
// with an impossible length (short, not whole words, or past its sector's
// end) is marked header error. failed: its CRC failed before and the bytes
// it covers are as they were then (a listed node).
void parse_node(uint32_t start, NodeHead &h, bool read, Node *n, bool failed) {
    uint8_t *const buf = h.buf;
    const uint32_t got = h.got;
    memset(n, 0, sizeof *n);
    n->start = start;
    const uint32_t room = sector_of(start) + kSectorSize - start;
    if (!read) {
        n->status = kHeaderError;
        n->len = kNodeHeader;
        return;
    }
    n->status = decode_status(buf, 5);
    n->len = get32(buf + 24);
    if (n->len < kNodeCrcFrom || n->len % 4 || n->len > room) {
        n->len = kNodeHeader;
        n->crc_ok = false;
        if (n->status != kHeaderError) {
            ef_log_info("Error: The ENV @0x%08X length has an error.\n", static_cast<unsigned>(start));
            write_node_status(start, kHeaderError);
            n->status = kHeaderError;
        }
        return;
    }
    n->name_len = buf[32];
    n->value_len = get32(buf + 36);
    const uint32_t name_len = n->name_len > EF_ENV_NAME_MAX ? EF_ENV_NAME_MAX : n->name_len;
    const bool name_read = kNodeHeader + name_len <= got;
    if (name_read) memcpy(n->name, buf + kNodeHeader, name_len);
    bool ok = crc_checked(start);
    if (!ok && !failed) {
        const uint32_t stored = get32(buf + 28), have = n->len < got ? n->len : got;
        uint32_t crc = crc32_update(0, buf + kNodeCrcFrom, have - kNodeCrcFrom);
        ok = true;
        for (uint32_t at = start + have; ok && at < start + n->len;) {
            uint32_t k = start + n->len - at < sizeof h.buf ? start + n->len - at : sizeof h.buf;
            ok = rd(at, buf, k);
            if (ok) crc = crc32_update(crc, buf, k);
            at += k;
        }
        ok = ok && crc == stored;
    }
    n->crc_ok = ok;
    if (!ok) {
        memset(n->name, 0, sizeof n->name);
        return;
    }
    set_crc_checked(start);
    if (!name_read) rd(start + kNodeHeader, n->name, name_len);
    n->name[name_len] = '\0';
    n->value_addr = start + kNodeHeader + align4(n->name_len);
}
void read_node(uint32_t start, Node *n, bool failed = false, uint32_t want = sizeof NodeHead::buf) {
    NodeHead h;
    const bool read = read_head(start, &h, want);
    parse_node(start, h, read, n, failed);
}

// Does a node (started or complete) begin at addr? Either some status word is
// programmed or the magic is there; erased space is the end of the nodes.
bool begins(const uint8_t *head) {
    return decode_status(head, 5) != kUnused || get32(head + kNodeMagicOffset) == kNodeMagic;
}
bool node_begins_at(uint32_t addr, uint32_t sector) {
    if (addr + kNodeHeader > sector + kSectorSize) return false;
    uint8_t h[24];
    return rd(addr, h, sizeof h) && begins(h);
}

// Resynchronises after a damaged node: the next magic word of a node header
// that starts on a word and lies within the sector (nodes are written at
// word addresses only).
uint32_t find_next_node(uint32_t from, uint32_t sector) {
    uint8_t buf[64];
    uint32_t end = sector + kSectorSize - (kNodeHeader - kNodeMagicOffset - 4);
    for (uint32_t at = align4(from) + kNodeMagicOffset; at + 4 <= end;) {
        uint32_t n = end - at < sizeof buf ? end - at : sizeof buf;
        if (!rd(at, buf, n)) return kFailed;
        for (uint32_t i = 0; i + 4 <= n; i += 4)
            if (get32(buf + i) == kNodeMagic) return at + i - kNodeMagicOffset;
        at += n;
    }
    return kFailed;
}

// Reads the next node of the sector walk after prev (null: the first) into
// n (which may be prev), when one begins there (see node_begins_at): false
// at the walk's end. Its header is read once for both.
bool next_node(const Sector &s, const Node *prev, Node *n) {
    uint32_t at = s.addr + kSectorHeader;
    if (prev && prev->crc_ok)
        at = prev->start + prev->len;
    else if (prev && (at = find_next_node(prev->start + 4, s.addr)) == kFailed)
        return false;
    NodeHead h;
    if (at + kNodeHeader > s.addr + kSectorSize || !read_head(at, &h) || !begins(h.buf)) return false;
    parse_node(at, h, true, n, false);
    return true;
}

// Which nodes a walk hands to its visitor: all (no filter), or those whose
// name may be one name or one of a set of names, by the name's hash. A name
// has a hash when its node's CRC held and it is no longer than a key; the
// visitor still compares the names themselves. A walk may also pass over
// the first nodes it would hand on (from a list without reading them).
struct NameFilter {
    const NameSet *set;  // names by their bit; null: the one name below
    uint16_t name;
    uint32_t *skip;  // how many nodes not to hand on yet (counted down); null: none
};
NameFilter filter_of(const char *name, size_t len) { return {nullptr, name_crc(name, len), nullptr}; }
bool skipped(const NameFilter *f) {
    if (!f || !f->skip || !*f->skip) return false;
    --*f->skip;
    return true;
}
bool keyed(const Node &n) { return n.crc_ok && n.name_len <= EF_ENV_NAME_MAX; }
// Does all that decides a node's reading (its magic, length, CRC and name
// length, what its CRC covers, its name) lie within its length? Not for a
// damaged node, nor for one whose header or name runs past a short length.
bool self_contained(const Node &n) {
    return n.crc_ok && n.len >= kNodeHeader + (n.name_len > EF_ENV_NAME_MAX ? EF_ENV_NAME_MAX : n.name_len);
}

// How far the bytes that decide a node's reading reach: its length, and its
// header and name where they run past a short length.
uint16_t reach_of(const Node &n) {
    const uint32_t read = kNodeHeader + (n.crc_ok ? (n.name_len > EF_ENV_NAME_MAX ? EF_ENV_NAME_MAX : n.name_len) : 0);
    return static_cast<uint16_t>(n.len > read ? n.len : read);
}

// A node's entry in its sector's list (name: its name hash when keyed).
ListEntry entry_of(const Node &n, uint16_t name) {
    const bool has_name = keyed(n);
    return {static_cast<uint16_t>((n.start - kEnvStart) | (has_name ? kListKeyed : 0u) | (n.crc_ok ? kListCrcOk : 0u)),
            has_name ? name : uint16_t{0}, reach_of(n)};
}
ListEntry entry_of(const Node &n) { return entry_of(n, keyed(n) ? name_crc(n.name, n.name_len) : uint16_t{0}); }

inline bool filter_passes(const NameFilter *f, bool has_name, uint16_t name) {
    if (!f) return true;
    if (!has_name) return false;
    return f->set ? hash_in(*f->set, name) : name == f->name;
}

// Checks again the CRC of the damaged nodes whose bytes a state mark
// changed (see mark_effect): the list stands while each still fails. When
// one holds now, the walk goes another way from there: the list is
// dropped.
void recheck_list(NodeList *l) {
    Node n;
    for (uint16_t i = 0; l->state == kListReady && i < l->count; ++i) {
        ListEntry &e = l->entries[i];
        if (!(e.at & kListRecheck)) continue;
        read_node(entry_addr(e), &n);
        if (n.crc_ok) {
            list_drop(l);
            return;
        }
        e.at &= static_cast<uint16_t>(~kListRecheck);
    }
    l->recheck = false;
}
// The list of a sector to walk from (null: none).
NodeList *ready_list(NodeList *l) {
    if (l && l->state == kListReady && l->appending) list_drop(l);
    if (l && l->state == kListReady && l->recheck) recheck_list(l);
    return l && l->state == kListReady ? l : nullptr;
}

// The first entry of a list from i on that a walk hands on (count: none).
// (Only the walk's visitor writes: up to the next node it sees, the list is
// as it was.)
// A walk that passes over its first nodes by a name set goes on from where
// the last one of that set got in the list (the entries before it do not
// change while the list stands; appended ones come after).
uint16_t next_passing(NodeList &l, uint16_t i, const NameFilter *f) {
    if (!f) return i;
    const NameSet *const set = f->set;
    if (!set && i <= l.count) {
        // One name: along its bucket's chain, from its first entry or from
        // the entry just handed on (one of the name's, so of its bucket).
        const ListEntry *prev = i ? &l.entries[i - 1] : nullptr;
        if (!prev || ((prev->at & kListKeyed) && prev->name == f->name)) {
            uint8_t j = prev ? l.bucket_next[i - 1] : l.bucket_first[f->name % kListBuckets];
            while (j != kChainEnd && l.entries[j].name != f->name) j = l.bucket_next[j];
            return j == kChainEnd ? l.count : j;
        }
    }
    uint32_t *const skip = f->skip;
    const bool from_start = i == 0 && set && skip && *skip;
    uint32_t passed = 0;
    if (from_start && l.skip_set == set && l.skip_count <= *skip) {
        i = l.skip_at;
        passed = l.skip_count;
        *skip -= passed;
    }
    for (const uint16_t count = l.count; i < count; ++i) {
        const ListEntry e = l.entries[i];
        if (!(e.at & kListKeyed) || (set ? !hash_in(*set, e.name) : e.name != f->name)) continue;
        if (!skip || !*skip) break;
        --*skip;
        ++passed;
    }
    if (from_start) {
        l.skip_set = set;
        l.skip_count = passed;
        l.skip_at = i;
    }
    return i;
}
// What walks passing over nodes by a name set got to is forgotten (the set
// is about to change).
void forget_skips() {
    for (auto &l : g_lists) l.skip_set = nullptr;
}

using NodeVisit = bool (*)(void *, Node &);

#ifdef EF_LIST_SELF_CHECK
}  // namespace
// The store's test builds check that a list about to be used reads as the
// flash does (every CRC computed); the test says what a mismatch does.
extern "C" void ef_list_mismatch(uint32_t sector);
namespace {
void check_list(const Sector &s, const NodeList &l) {
    const bool crc_cache = g_crc_checked_on;
    g_crc_checked_on = false;
    Node n;
    uint16_t i = 0;
    uint32_t end = s.addr + kSectorHeader;
    bool ok = true;
    for (bool more = next_node(s, nullptr, &n); ok && more; more = next_node(s, &n, &n), ++i) {
        const ListEntry want = entry_of(n);
        const ListEntry &e = l.entries[i];
        ok = i < l.count && e.at == want.at && e.name == want.name && e.reach == want.reach;
        end = n.start + n.len;
    }
    g_crc_checked_on = crc_cache;
    // Each bucket's chain: its keyed entries, in list order.
    for (int b = 0; ok && b < kListBuckets; ++b) {
        uint8_t j = l.bucket_first[b];
        for (uint16_t k = 0; ok && k < l.count; ++k) {
            const ListEntry &e = l.entries[k];
            if (!(e.at & kListKeyed) || e.name % kListBuckets != b) continue;
            ok = j == k;
            if (ok) j = l.bucket_next[k];
        }
        ok = ok && j == kChainEnd;
    }
    if (!ok || i != l.count || end != l.end) ef_list_mismatch(s.addr);
}
#endif

// Calls fn(node) for the nodes of a sector that pass the filter, in walk
// order, until fn returns true: from the sector's list when it has one (see
// g_lists), else from the flash, listing the nodes on the way. What fn
// writes may drop the list; the walk then goes on from the flash after the
// node fn just saw, as a walk of the flash would.

bool walk_sector(const Sector &s, const NameFilter *f, NodeVisit fn, void *context) {
    Node n;
    bool seen = false;
    NodeList *l = list_of(s.addr);
    const bool from_list = ready_list(l);
#ifdef EF_LIST_SELF_CHECK
    if (from_list) check_list(s, *l);
#endif
    if (from_list) {
        const uint32_t version = l->version;
        for (uint16_t i = 0; l->state == kListReady && l->version == version && !l->appending;) {
            if (l->recheck) {  // fn marked a state inside a damaged node
                recheck_list(l);
                continue;
            }
            i = next_passing(*l, i, f);
            if (i >= l->count) return false;
            const ListEntry e = l->entries[i++];
            // (Its header and name, or a damaged node's header alone.)
            read_node(entry_addr(e), &n, !(e.at & kListCrcOk), e.at & kListCrcOk ? e.reach : kNodeHeader);
            n.hashed = e.at & kListKeyed;
            n.hash = e.name;
            seen = true;
            if ((e.at & kListCrcOk) && !n.crc_ok) list_drop(l);  // the flash changed under the store
            if (fn(context, n)) return true;
        }
        if (l->state == kListReady && l->appending) list_drop(l);  // a node appended by fn was cut short
        l = nullptr;  // no new list from the middle of a walk
    }
    // A walk inside a walk that is listing this sector only reads.
    const bool listing = l && l->state == kListNone;
    uint32_t version = 0;
    if (listing) {
        // (The entries are written before they are read: count says how many.)
        l->state = kListBuilding;
        l->whole = true;
        l->appending = l->recheck = false;
        l->spill = 0;
        l->skip_set = nullptr;
        l->count = l->reach_max = 0;
        l->end = l->reach_end = s.addr + kSectorHeader;
        memset(l->bucket_first, kChainEnd, sizeof l->bucket_first);
        version = ++l->version;
    }
    auto still_listing = [&] { return listing && l->state == kListBuilding && l->version == version; };
    for (bool more = next_node(s, seen ? &n : nullptr, &n); more; more = next_node(s, &n, &n)) {
        const bool has_name = keyed(n);
        // (A walk for one name hands every node on: its visitor compares the names.)
        const bool pass_all = f && !f->set;
        n.hashed = has_name && ((f && !pass_all) || listing);
        n.hash = n.hashed ? name_crc(n.name, n.name_len) : 0;
        const uint16_t name = n.hash;
        if (still_listing()) {
            const ListEntry e = entry_of(n, name);
            if (l->count == kListMax) {
                list_drop(l);
            } else {
                // (A name read past the sector's end is the next sector's bytes.)
                const uint32_t past = n.start + e.reach - (s.addr + kSectorSize);
                if (n.start + e.reach > s.addr + kSectorSize && past > l->spill) l->spill = static_cast<uint8_t>(past);
                list_add(l, e);
                l->whole = l->whole && self_contained(n);
                l->end = n.start + n.len;
            }
        }
        if ((pass_all || filter_passes(f, has_name, name)) && !skipped(f) && fn(context, n)) {
            if (still_listing()) list_drop(l);
            return true;
        }
    }
    if (still_listing()) l->state = kListReady;
    return false;
}

// A node completed at `to`: its sector's list takes it when the walk finds
// it next (where the last node ends, or after a damaged last node the next
// magic word on) and ends after it.
void list_appended(uint32_t to) {
    NodeList *l = list_of(to);
    if (!l || l->state == kListNone) return;
    Node n;
    const bool after_damage = l->count && !(l->entries[l->count - 1].at & kListCrcOk);
    if (l->state != kListReady || !l->appending || to < append_from(*l) || l->count == kListMax ||
        (after_damage ? find_next_node(entry_addr(l->entries[l->count - 1]) + 4, sector_of(to)) != to
                      : to != l->end)) {
        list_drop(l);
        return;
    }
    read_node(to, &n);
    if (!self_contained(n) || node_begins_at(to + n.len, sector_of(to))) {
        list_drop(l);
        return;
    }
    list_add(l, entry_of(n));
    l->end = to + n.len;
    l->appending = false;
}

// ---- sectors ----

// The last written (not 0xFF) byte in [from, to), or kFailed.
uint32_t last_written(uint32_t from, uint32_t to) {
    uint32_t last = kFailed;
    uint8_t buf[64];
    for (uint32_t at = from; at < to;) {
        uint32_t k = to - at < sizeof buf ? to - at : sizeof buf;
        if (!rd(at, buf, k)) return at;  // unreadable counts as written
        // Erased space is the rule: a pass over whole words tells.
        uint32_t all = kErased, i = 0;
        for (; i + 4 <= k; i += 4) all &= get32(buf + i);
        for (; i < k; ++i) all &= 0xFFFFFF00u | buf[i];
        for (i = k; all != kErased && i-- > 0;)
            if (buf[i] != 0xFF) {
                last = at + i;
                break;
            }
        at += k;
    }
    return last;
}

// The free space of a sector starts where its node walk ends, so that a node
// written there is found by the next walk. After a whole node the walk ends
// at erased space: every byte from there to the sector end must be erased,
// or a node written past a stray byte would never be found again (the
// sector is damaged, and takes no more nodes). After a damaged node the walk
// searches on for a node's magic word, so there the free space starts past
// the damaged node's extent and the last written byte. And no node may be
// written where a damaged node's CRC reaches (the walk found nodes inside
// one, and ends before its end): those bytes could make its CRC hold, and
// the walk would then pass over every node inside it, the new one with
// them. Such a sector takes no more nodes; a collection moves its nodes to
// a fresh one when room is needed.
uint32_t nodes_end(const Sector &s, bool *stray, Layout *layout) {
    const uint32_t sector_end = s.addr + kSectorSize;
    uint32_t end = s.addr + kSectorHeader, damaged_end = 0;
    bool searching = false;
    *layout = {end, true};
    if (const NodeList *l = ready_list(list_of(s.addr))) {
#ifdef EF_LIST_SELF_CHECK
        check_list(s, *l);
#endif
        end = l->end;
        searching = l->count && !(l->entries[l->count - 1].at & kListCrcOk);
        for (uint16_t i = 0; i < l->count; ++i) {
            const ListEntry &e = l->entries[i];
            *layout = layout_after(*layout, entry_addr(e), e.reach);
            if (!(e.at & kListCrcOk) && entry_addr(e) + e.reach > damaged_end) damaged_end = entry_addr(e) + e.reach;
        }
    } else {
        struct Walk {
            uint32_t *end, *damaged_end;
            bool *searching;
            Layout *layout;
        } w{&end, &damaged_end, &searching, layout};
        walk_sector(s, nullptr, [](void *c, Node &n) {
            Walk &w = *static_cast<Walk *>(c);
            const uint32_t reach = reach_of(n);
            *w.searching = !n.crc_ok;
            *w.layout = layout_after(*w.layout, n.start, reach);
            *w.end = n.start + n.len;  // a damaged node's extent too: a cut write may complete it to the byte
            if (!n.crc_ok && n.start + reach > *w.damaged_end) *w.damaged_end = n.start + reach;
            return false;
        }, &w);
    }
    uint32_t last = last_written(end, sector_end);
    uint32_t free_at = align4(end);
    if (searching && last != kFailed) {
        free_at = align4(last + 1);
    } else if (last != kFailed) {
        *stray = true;
        free_at = sector_end;
    }
    if (free_at < damaged_end) free_at = sector_end;
    return free_at < sector_end ? free_at : sector_end;
}

void compute_free(Sector *s) {
    const uint32_t sector_end = s->addr + kSectorSize;
    if (s->store == kStoreEmpty) {
        s->free_addr = s->addr + kSectorHeader;
        s->remain = kNodeMax;
        return;
    }
    if (s->store != kStoreUsing) {
        s->free_addr = sector_end;
        s->remain = 0;
        return;
    }
    uint32_t cached;
    if (sector_cache_get(s->addr, &cached)) {
        s->free_addr = cached;
        s->remain = sector_end - cached;
        return;
    }
    Layout layout;
    s->free_addr = nodes_end(*s, &s->stray, &layout);
    s->remain = sector_end - s->free_addr;
    sector_cache_put(s->addr, s->free_addr, layout);
}

// A header is whole with its magic and both tables past "unused" (an erase
// cut short by a power loss can leave the magic standing). Nodes never span
// sectors, so a whole header's "combined" word is erased (or counts the one
// sector); any other value is damage.
bool read_sector(uint32_t addr, Sector *s, bool with_free) {
    memset(s, 0, sizeof *s);
    s->addr = addr;
    s->free_addr = addr + kSectorSize;
    if (addr % kSectorSize) return false;
    HeaderCopy *copy = header_of(addr), fresh;
    if (!copy || !copy->known) {
        uint8_t h[kSectorHeader];
        fresh = {true, rd(addr, h, sizeof h), false, false, 0, 0};
        if (fresh.read) {
            fresh.store = decode_status(h + kSectorStoreTable, 3);
            fresh.dirty = decode_status(h + kSectorDirtyTable, 3);
            fresh.valid = get32(h + kSectorMagicOffset) == kSectorMagic && fresh.store != kStoreUnused &&
                          fresh.dirty != kDirtyUnused;
            uint32_t combined = get32(h + kSectorCombined);
            fresh.damaged = combined != kErased && combined != 1;
        }
        if (copy && fresh.read) *copy = fresh;
    }
    const HeaderCopy &k = copy ? *copy : fresh;
    if (!k.read) return false;
    s->store = k.store;
    s->dirty = k.dirty;
    s->valid = k.valid;
    if (!s->valid) return false;
    s->damaged = k.damaged;
    if (with_free) compute_free(s);
    return true;
}

// Calls fn(sector) for every valid sector in address order until fn returns
// true: each sector once, whatever its header holds.
template <class F>
bool walk_sectors(bool with_free, F fn) {
    Sector s;
    for (uint32_t a = kEnvStart; a < kEnvStart + kEnvSize; a += kSectorSize)
        if (read_sector(a, &s, with_free) && fn(s)) return true;
    return false;
}

// Calls fn(node) for every node of a sector that holds nodes (that passes
// the filter), in walk order, until fn returns true.
template <class F>
bool walk_nodes(const Sector &s, F fn, const NameFilter *f = nullptr) {
    if (s.store != kStoreUsing && s.store != kStoreFull) return false;
    return walk_sector(s, f, [](void *c, Node &n) { return (*static_cast<F *>(c))(n); }, &fn);
}

// Calls fn(node) for every node in the order the nodes were written, until fn
// returns true; the last valid node of a key in this order is the newest.
// Nodes are only ever appended, so within a sector a later address was
// written later. Nodes stand in two sectors only while a collection moves
// the nodes of one into the other: the moves go in walk order, so the target
// holds copies of the earlier nodes of the sector under collection, and a
// node still valid there was written after every copy of its key in the
// target. Hence the sectors not under collection first, in walk order, then
// the sectors under collection.
// (One copy of the walk for all its callers: flash space is scarce.)
bool walk_by_age(const NameFilter *filter, bool (*fn)(void *, const Node &), void *context) {
    bool collecting = false;
    for (int pass = 0; pass < 2 && (pass == 0 || collecting); ++pass) {
        bool found = walk_sectors(false, [&](const Sector &s) {
            bool under_collection = s.dirty == kDirtyGc;
            collecting = collecting || under_collection;
            return under_collection == (pass == 1) &&
                   walk_nodes(s, [&](const Node &n) { return fn(context, n); }, filter);
        });
        if (found) return true;
    }
    return false;
}
template <class F>
bool walk_by_age(F fn, const NameFilter *filter = nullptr) {
    return walk_by_age(filter, [](void *f, const Node &n) { return (*static_cast<F *>(f))(n); }, &fn);
}

EfErrCode format_sector(uint32_t addr) {
    if (addr % kSectorSize) {
        ef_log_info("Error: sector address 0x%08X is not aligned.\n", static_cast<unsigned>(addr));
        return EF_ERASE_ERR;
    }
    crc_checked_drop(addr);
    if (NodeList *l = list_of(addr)) list_drop(l);
    spill_written(addr);
    if (HeaderCopy *h = header_of(addr)) h->known = false;
    g_changes++;
    EfErrCode r = ef_port_erase(addr, kSectorSize);
    if (r != EF_NO_ERR) return r;
    uint8_t h[kSectorHeader];
    memset(h, 0xFF, sizeof h);
    h[kSectorStoreTable] = 0x00;  // empty
    h[kSectorDirtyTable] = 0x00;  // not dirty
    put32(h + kSectorMagicOffset, kSectorMagic);
    r = wr(addr, h, sizeof h);
    sector_cache_drop(addr);
    if (r == EF_NO_ERR) sector_cache_put(addr, addr + kSectorHeader, {addr + kSectorHeader, true});
    return r;
}

// Marks a node's sector dirty when it is still clean.
void mark_dirty(uint32_t node_addr) {
    Sector s;
    if (read_sector(sector_of(node_addr), &s, false) && s.dirty == kDirtyFalse)
        write_dirty_status(s.addr, kDirtyTrue);
}

EfErrCode set_node_status(uint32_t node, uint8_t k) {
    EfErrCode r = write_node_status(node, k);
    if (r == EF_NO_ERR && (k == kPreDelete || k == kDeleted)) mark_dirty(node);
    return r;
}

// ---- lookup ----

bool name_matches(const Node &n, const char *key, size_t key_len) {
    return n.crc_ok && n.status == kWrite && n.name_len == key_len && memcmp(n.name, key, key_len) == 0;
}

bool find_node(const char *key, Node *out) {
    size_t key_len = strlen(key);
    if (key_len == 0 || key_len > EF_ENV_NAME_MAX) return false;
    if (g_cache_on) {
        uint16_t c = name_crc(key, key_len);
        bool hit = false;
        for (auto &e : g_node_cache) {
            if (e.addr == kFailed) continue;
            if (e.name_crc == c && !hit) {
                read_node(e.addr, out);
                if (name_matches(*out, key, key_len)) {
                    hit = true;
                    e.active = static_cast<uint16_t>(e.active > 0xFFFF - 16 ? 0xFFFF : e.active + 16);
                    continue;
                }
            }
            if (e.active) e.active--;
        }
        if (hit) return true;
    }
    // The newest valid node; a name with one valid node ends at the first.
    bool twins = name_in(g_twin_names, key, key_len), found = false;
    const NameFilter f = filter_of(key, key_len);
    walk_by_age([&](const Node &n) {
        if (!name_matches(n, key, key_len)) return false;
        *out = n;
        found = true;
        return !twins;
    }, &f);
    if (found) node_cache_put(key, key_len, out->start);
    return found;
}

// Is a valid node the one a lookup of its name finds?
bool newest_of_key(const Node &n) {
    // A name no key can have is never looked up.
    if (n.name_len == 0 || n.name_len > EF_ENV_NAME_MAX || strlen(n.name) != n.name_len) return true;
    if (!name_in(g_twin_names, n.name, n.name_len)) return true;
    Node found;
    return !find_node(n.name, &found) || found.start == n.start;
}

// The node a lookup finds, after retiring every older valid node of the key,
// oldest first, while the newest stands: whatever a cut leaves, a lookup
// finds the same node. (The writes stay outside the walks.)
bool find_retiring_older(const char *key, Node *out, EfErrCode *r) {
    size_t key_len = strlen(key);
    *r = EF_NO_ERR;
    if (key_len == 0 || key_len > EF_ENV_NAME_MAX) return false;
    if (!name_in(g_twin_names, key, key_len)) return find_node(key, out);
    const NameFilter f = filter_of(key, key_len);
    for (uint32_t retired = kFailed;;) {
        uint32_t oldest = kFailed, count = 0;
        walk_by_age([&](const Node &n) {
            if (!name_matches(n, key, key_len)) return false;
            if (count++ == 0) oldest = n.start;
            *out = n;
            return false;
        }, &f);
        if (count <= 1) {
            if (count) node_cache_put(key, key_len, out->start);
            return count == 1;
        }
        // A status word that does not take its write would come back forever.
        *r = oldest == retired ? EF_WRITE_ERR : set_node_status(oldest, kDeleted);
        if (*r != EF_NO_ERR) return true;
        retired = oldest;
    }
}

// A node that holds a value or held one until a replacement or move was cut.
bool holds_value(const Node &n) {
    return n.crc_ok && (n.status == kWrite || n.status == kPreDelete) && n.name_len > 0 &&
           n.name_len <= EF_ENV_NAME_MAX && strlen(n.name) == n.name_len;
}

bool same_value(const Node &a, const Node &b) {
    if (a.value_len != b.value_len) return false;
    uint8_t x[32], y[32];
    for (uint32_t off = 0; off < a.value_len;) {
        uint32_t k = a.value_len - off < sizeof x ? a.value_len - off : sizeof x;
        if (!rd(a.value_addr + off, x, k) || !rd(b.value_addr + off, y, k) || memcmp(x, y, k) != 0) return false;
        off += k;
    }
    return true;
}

bool same_key(const Node &a, const Node &b) {
    return a.name_len == b.name_len && a.name_len <= EF_ENV_NAME_MAX && memcmp(a.name, b.name, a.name_len) == 0;
}

// The walk's filter for the nodes of n's name (false: a name longer than a
// key, which no other node has).
bool filter_of(const Node &n, NameFilter *f) {
    if (n.name_len > EF_ENV_NAME_MAX) return false;
    *f = filter_of(n.name, n.name_len);
    return true;
}

// The newest node that holds a value of n's key.
void newest_holder(const Node &n, Node *out) {
    *out = n;
    NameFilter f;
    if (!filter_of(n, &f)) return;
    walk_by_age([&](const Node &m) {
        if (holds_value(m) && same_key(m, n)) *out = m;
        return false;
    }, &f);
}

// Is n not the newest node that holds its key's value, or does a valid node
// with its key and value stand elsewhere (n's completed copy, or a twin
// that reads the same)? One walk for both.
bool superseded(const Node &n) {
    NameFilter f;
    if (!filter_of(n, &f)) return false;
    uint32_t newest = n.start;
    bool copy = false;
    walk_by_age([&](const Node &m) {
        if (holds_value(m) && same_key(m, n)) newest = m.start;
        copy = copy ||
               (m.start != n.start && m.crc_ok && m.status == kWrite && same_key(m, n) && same_value(m, n));
        return false;
    }, &f);
    return newest != n.start || copy;
}

// ---- allocation ----

uint32_t alloc_node(uint32_t size) {
    int empty = 0, using_ = 0;
    walk_sectors(false, [&](const Sector &s) {
        empty += s.store == kStoreEmpty;
        using_ += s.store == kStoreUsing;
        return false;
    });
    uint32_t at = kFailed;
    auto take = [&](const Sector &s) {
        at = s.free_addr;
        return true;
    };
    // A collection moves nodes into clean sectors only (a dirty one would be
    // collected next), or, when no sector is empty (only damage leaves none:
    // a collection always keeps one), into a dirty sector's room as well.
    // (The free space of the sectors that qualify only: finding it walks a
    // sector's nodes when it is not cached.)
    auto room = [&](Sector &s) {
        compute_free(&s);
        return s.remain > size;
    };
    const bool no_reserve = empty == 0;
    if (using_ && walk_sectors(false, [&](Sector &s) {
            return s.store == kStoreUsing &&
                   (s.dirty == kDirtyFalse || (s.dirty == kDirtyTrue && (!g_collecting || no_reserve))) && room(s) &&
                   take(s);
        }))
        return at;
    if (no_reserve) {
        g_gc_request = true;
        return kFailed;
    }
    if (empty) {
        // The last empty sector is kept for a collection: anything else that
        // finds no room asks for one.
        if (empty <= 1 && !g_collecting) {
            g_gc_request = true;
            return kFailed;
        }
        walk_sectors(true, [&](const Sector &s) { return s.store == kStoreEmpty && s.remain > size && take(s); });
    }
    return at;
}

// The target sector's store state before a node of `size` goes to addr. A
// new node that leaves less than the margin marks the sector full; a node
// moved by a collection does not, as every node of the sector under
// collection must find room (they fit in one sector, so they fit in a fresh
// one), and the next new node marks it.
// *layout: how the sector's nodes lie (see Layout).
EfErrCode update_target_sector(uint32_t addr, uint32_t size, bool moving, Layout *layout) {
    Sector s;
    *layout = {sector_of(addr) + kSectorSize, false};
    if (!read_sector(sector_of(addr), &s, true)) return EF_WRITE_ERR;
    *layout = s.store == kStoreEmpty ? Layout{s.addr + kSectorHeader, true} : sector_cache_layout(s.addr);
    if (s.store == kStoreEmpty) return write_store_status(s.addr, kStoreUsing);
    if (!moving && s.store == kStoreUsing && (s.remain < kFullMargin || s.remain - size < kFullMargin)) {
        EfErrCode r = write_store_status(s.addr, kStoreFull);
        g_gc_request = true;
        return r;
    }
    return EF_NO_ERR;
}

// Writes bytes padded with 0xFF to a multiple of 4: the whole words at once,
// a final partial word as one word.
EfErrCode write_padded(uint32_t addr, const void *data, size_t n) {
    size_t whole = n & ~static_cast<size_t>(3);
    EfErrCode r = EF_NO_ERR;
    if (whole) r = wr(addr, data, whole);
    if (r == EF_NO_ERR && n > whole) {
        uint8_t tail[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        memcpy(tail, static_cast<const uint8_t *>(data) + whole, n - whole);
        r = wr(addr + static_cast<uint32_t>(whole), tail, 4);
    }
    return r;
}

EfErrCode write_new_node(uint32_t addr, const char *key, size_t key_len, const void *value, size_t value_len) {
    uint32_t size = node_size(key_len, value_len);
    Layout layout;
    EfErrCode r = update_target_sector(addr, size, false, &layout);
    if (r != EF_NO_ERR) return r;
    // Until the node is complete the free space is what the next walk finds.
    sector_cache_drop(sector_of(addr));
    if ((r = write_node_status(addr, kPreWrite)) != EF_NO_ERR) return r;
    // Header bytes 20..39 in one write: magic, len, crc32, name_len, fill, value_len.
    uint8_t h[20];
    uint8_t pad[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    put32(h, kNodeMagic);
    put32(h + 4, size);
    h[12] = static_cast<uint8_t>(key_len);
    h[13] = h[14] = h[15] = 0xFF;
    put32(h + 16, static_cast<uint32_t>(value_len));
    uint32_t crc = crc32_update(0, h + 12, 8);
    crc = crc32_update(crc, key, key_len);
    crc = crc32_update(crc, pad, align4(static_cast<uint32_t>(key_len)) - key_len);
    crc = crc32_update(crc, value, value_len);
    crc = crc32_update(crc, pad, align4(static_cast<uint32_t>(value_len)) - value_len);
    put32(h + 8, crc);
    if ((r = wr(addr + kNodeMagicOffset, h, sizeof h)) != EF_NO_ERR) return r;
    if ((r = write_padded(addr + kNodeHeader, key, key_len)) != EF_NO_ERR) return r;
    if (value_len && (r = write_padded(addr + kNodeHeader + align4(static_cast<uint32_t>(key_len)), value, value_len)) != EF_NO_ERR)
        return r;
    if ((r = write_node_status(addr, kWrite)) != EF_NO_ERR) return r;
    sector_cache_put(sector_of(addr), addr + size, layout_after(layout, addr, size));
    node_cache_put(key, key_len, addr);
    list_appended(addr);
    return EF_NO_ERR;
}

// ---- collection ----

void gc_collect();

// Moves a valid (or pre-delete) node to free space elsewhere.
// Without room it fails before writing anything, and the node stays as it was.
EfErrCode move_node(Node &n) {
    if (g_in_recovery) {
        // Only the newest value of a key is kept: a newer node of the key (the
        // update that completed before the reset, or one cut short that the
        // recovery restores) or a completed copy of this one makes it go.
        if (superseded(n)) return set_node_status(n.start, kDeleted);
    }
    uint32_t to = alloc_node(n.len);
    if (to == kFailed) return EF_ENV_FULL;
    if (n.status == kWrite) {
        EfErrCode r = set_node_status(n.start, kPreDelete);
        if (r != EF_NO_ERR) return r;
        n.status = kPreDelete;
    }
    Layout layout;
    EfErrCode r = update_target_sector(to, n.len, true, &layout);
    if (r == EF_NO_ERR) r = write_node_status(to, kPreWrite);
    uint8_t buf[64];
    for (uint32_t off = kNodeMagicOffset; r == EF_NO_ERR && off < n.len;) {
        uint32_t k = n.len - off < sizeof buf ? n.len - off : sizeof buf;
        if (!rd(n.start + off, buf, k)) r = EF_READ_ERR;
        if (r == EF_NO_ERR) r = wr(to + off, buf, k);
        off += k;
    }
    if (r == EF_NO_ERR) r = write_node_status(to, kWrite);
    if (r == EF_NO_ERR) r = set_node_status(n.start, kDeleted);
    if (r == EF_NO_ERR) {
        sector_cache_put(sector_of(to), to + n.len, layout_after(layout, to, reach_of(n)));
        list_appended(to);
    } else
        sector_cache_drop(sector_of(to));
    // (A name longer than any key is never looked up, nor cached.)
    if (r == EF_NO_ERR && n.name_len <= EF_ENV_NAME_MAX) node_cache_put(name_hash(n), to);
    return r;
}

// Live bytes of a sector (nodes that hold a value).
uint32_t held_bytes(const Sector &s) {
    uint32_t held = 0;
    walk_nodes(s, [&](const Node &n) {
        if (holds_value(n)) held += n.len;
        return false;
    });
    return held;
}

bool has_empty_sector() {
    return walk_sectors(false, [](const Sector &s) { return s.store == kStoreEmpty; });
}

// One collection pass. Normally the dirty sectors and one a reset left under
// collection move their live nodes into free room and are formatted, each
// only when all of them moved (otherwise it stays under collection, its
// nodes readable). The last resort, when no sector is empty even so (only
// damage leaves none: a collection always keeps one), collects the sector
// with the fewest live bytes alone and formats it whatever did not move:
// without a free sector no write could ever be made again.
void gc_pass(bool last_resort) {
    int empty = 0, dirty = 0;
    uint32_t victim = kFailed, victim_held = UINT32_MAX;
    walk_sectors(false, [&](const Sector &s) {
        empty += s.store == kStoreEmpty;
        dirty += s.dirty == kDirtyTrue || s.dirty == kDirtyGc;
        if (s.store == kStoreUsing || s.store == kStoreFull) {
            uint32_t held = held_bytes(s);
            if (held < victim_held) victim = s.addr, victim_held = held;
        }
        return false;
    });
    if (empty > 1 || (last_resort && victim == kFailed)) return;
    if (last_resort) {
        ef_log_info("Warning: No ENV sector is free. Now will collect the sector (0x%08x).\n",
                    static_cast<unsigned>(victim));
    } else if (!dirty) {
        // Nothing marked dead: a sector whose nodes would have more room in
        // a fresh sector than it has now is collected instead, or no write
        // would find room again (a full sector whose node a reset cut,
        // damaged bytes in the way, however few: a node that needs just
        // those bytes finds room nowhere else while the empty sector is kept
        // for collections). Afterwards it has no such bytes, so this happens
        // once.
        walk_sectors(true, [](const Sector &s) {
            if ((s.store == kStoreUsing || s.store == kStoreFull) && s.dirty == kDirtyFalse &&
                held_bytes(s) + s.remain < kNodeMax)
                write_dirty_status(s.addr, kDirtyTrue);
            return false;
        });
    }
    walk_sectors(false, [&](Sector &s) {
        if (last_resort ? s.addr != victim : s.dirty != kDirtyTrue && s.dirty != kDirtyGc) return false;
        if (s.dirty != kDirtyGc) write_dirty_status(s.addr, kDirtyGc);
        s.dirty = kDirtyGc;
        bool moved = true;
        walk_nodes(s, [&](Node &n) {
            if (!n.crc_ok || (n.status != kWrite && n.status != kPreDelete)) return false;
            if (move_node(n) != EF_NO_ERR) {
                ef_log_info("Error: Moved the ENV (%.*s) for GC failed.\n", static_cast<int>(n.name_len), n.name);
                moved = moved && !holds_value(n);
            }
            return false;
        });
        if (moved || last_resort) format_sector(s.addr);
        return false;
    });
}

void gc_collect() {
    g_collecting = true;
    gc_pass(false);
    if (!has_empty_sector()) {
        gc_pass(true);
        gc_pass(false);
    }
    g_collecting = false;
    g_gc_request = false;
}

// ---- start-up ----

// Appends entry i of the factory set as a new node (the set holds "run_sta"
// twice, and both nodes are written, as the bootloader expects).
EfErrCode write_default(size_t i) {
    const ef_env &e = default_env_set[i];
    size_t len = e.value_len ? e.value_len : strlen(static_cast<const char *>(e.value));
    size_t key_len = strlen(e.key);
    for (size_t j = 0; j < i; ++j)
        if (default_env_set[j].key[0] == e.key[0] && strcmp(default_env_set[j].key, e.key) == 0)
            name_add(&g_twin_names, e.key, key_len);
    uint32_t at = alloc_node(node_size(key_len, len));
    if (at == kFailed && g_gc_request) {
        gc_collect();
        at = alloc_node(node_size(key_len, len));
    }
    EfErrCode r = at == kFailed ? EF_ENV_FULL : write_new_node(at, e.key, key_len, e.value, len);
    if (g_gc_request) gc_collect();
    return r;
}

EfErrCode set_default_locked() {
    EfErrCode r = EF_NO_ERR;
    cache_reset();
    for (uint32_t a = kEnvStart; a < kEnvStart + kEnvSize && r == EF_NO_ERR; a += kSectorSize) r = format_sector(a);
    for (size_t i = 0; i < default_env_set_size && r == EF_NO_ERR; ++i) r = write_default(i);
    return r;
}

// What the start-up finds in one walk over the nodes, and the nodes it
// compares (static: the start-up runs on the small stack of the main thread).
struct Survey {
    bool unfinished;  // a node cut short in pre-write or pre-delete
    NameSet seen, twice;
    Node candidate, newest;
};
Survey g_survey;

void survey_nodes(Survey *sv) {
    memset(sv, 0, sizeof *sv);
    walk_by_age([&](const Node &n) {
        if (n.status == kPreWrite || n.status == kPreDelete) sv->unfinished = true;
        if (!holds_value(n)) return false;
        const uint16_t hash = name_hash(n);
        if (hash_in(sv->seen, hash)) hash_add(&sv->twice, hash);
        hash_add(&sv->seen, hash);
        return false;
    });
}

// A key with more than one valid node: the newest node that holds a value of
// it wins. Older valid nodes with another value are retired; they could only
// ever be read as a stale value. Older ones with the same value stay: they
// read the same under any rule, and the factory image holds such a pair
// ("run_sta") that must stay as it is. A cut here leaves the newest node as
// it was, and the next start-up goes on.
void settle_twins(Survey &sv) {
    memset(&g_twin_names, 0, sizeof g_twin_names);
    if (names_empty(sv.twice)) return;
    forget_skips();
    // One valid node of such a name at a time, found again by its place in
    // the walk (a status write leaves the walk as it was but where damaged
    // nodes overlap), so that no walk runs inside another; the walk passes
    // over the places already seen.
    Node &n = sv.candidate;
    for (uint32_t from = 0;;) {
        uint32_t skip = from, place = from;  // among the nodes that may carry such a name
        const NameFilter twice = {&sv.twice, 0, &skip};
        bool found = walk_by_age([&](const Node &m) {
            uint32_t here = place++;
            if (m.status != kWrite || !holds_value(m) || !name_in(sv.twice, m)) return false;
            n = m;
            from = here + 1;
            return true;
        }, &twice);
        if (!found) return;
        newest_holder(n, &sv.newest);
        if (sv.newest.start == n.start) continue;
        if (same_value(n, sv.newest)) {
            name_add(&g_twin_names, n);
            continue;
        }
        ef_log_info("Warning: Found an older value of ENV (%.*s). Now will delete it.\n", static_cast<int>(n.name_len),
                    n.name);
        if (set_node_status(n.start, kDeleted) != EF_NO_ERR) name_add(&g_twin_names, n);
    }
}

void recover_nodes() {
    // A move that finds no room asks for a collection, and the walk runs
    // again after it, as often as a collection could make room.
    for (uint32_t round = 0; round <= kEnvSize / kSectorSize; ++round) {
        g_gc_request = false;
        walk_sectors(false, [](const Sector &s) {
            return walk_nodes(s, [](Node &n) {
                if (n.crc_ok && n.status == kPreDelete) {
                    ef_log_info("Found an ENV (%.*s) which has changed value failed. Now will recovery it.\n",
                                static_cast<int>(n.name_len), n.name);
                    move_node(n);
                } else if (n.status == kPreWrite) {
                    write_node_status(n.start, kHeaderError);
                }
                return false;
            });
        });
        if (!g_gc_request) return;
        gc_collect();
    }
}

// A reset while the factory set was being written leaves sector 0 holding a
// prefix of the set in table order (maybe nothing) and every other sector
// empty. The start-up finishes writing the set, so no factory key is lost.
size_t interrupted_defaults() {
    size_t have = 0;
    bool prefix = true;
    // Every header must be whole (a damaged one was formatted just before).
    for (uint32_t a = kEnvStart; a < kEnvStart + kEnvSize; a += kSectorSize) {
        Sector s;
        if (!read_sector(a, &s, false)) return SIZE_MAX;
    }
    walk_sectors(false, [&](const Sector &s) {
        if (s.store == kStoreEmpty) return false;
        if (s.addr != kEnvStart || s.store != kStoreUsing) return !(prefix = false);
        return walk_nodes(s, [&](const Node &n) {
            if (n.status == kHeaderError || n.status == kPreWrite) return false;  // the node the reset cut
            if (!n.crc_ok || n.status != kWrite || have >= default_env_set_size) return !(prefix = false);
            const ef_env &e = default_env_set[have];
            size_t len = e.value_len ? e.value_len : strlen(static_cast<const char *>(e.value));
            char value[64];
            if (strcmp(n.name, e.key) != 0 || n.value_len != len || len > sizeof value ||
                !rd(n.value_addr, value, len) || memcmp(value, e.value, len) != 0)
                return !(prefix = false);
            have++;
            return false;
        });
    });
    return prefix && have < default_env_set_size ? have : SIZE_MAX;
}

EfErrCode finish_defaults(size_t from) {
    ef_log_info("Warning: The default ENV was cut short. Now will finish it.\n");
    EfErrCode r = EF_NO_ERR;
    for (size_t i = from; i < default_env_set_size && r == EF_NO_ERR; ++i) r = write_default(i);
    return r;
}

// A whole header with a wrong word, or bytes written where no walk finds
// them (past the nodes of a sector in use, or anywhere in an empty one): the
// sector is formatted, and when it holds nodes they move out first, by the
// collection the start-up finishes next.
EfErrCode repair_damaged_sectors() {
    cache_reset();
    const uint32_t changes = g_changes;
    for (uint32_t a = kEnvStart; a < kEnvStart + kEnvSize; a += kSectorSize) {
        Sector s;
        if (!read_sector(a, &s, true)) continue;
        bool stray = s.stray || (s.store == kStoreEmpty && last_written(a + kSectorHeader, a + kSectorSize) != kFailed);
        if (!s.damaged && !stray) continue;
        bool holds = walk_nodes(s, [](const Node &n) { return holds_value(n); });
        if (s.damaged)
            ef_log_info("Warning: Sector header check failed. Format this sector (0x%08x).\n", static_cast<unsigned>(a));
        else
            ef_log_info("Warning: Sector holds data outside its ENV. Format this sector (0x%08x).\n",
                        static_cast<unsigned>(a));
        EfErrCode r = EF_NO_ERR;
        if (!holds)
            r = format_sector(a);
        else if (s.dirty != kDirtyGc)
            r = write_dirty_status(a, kDirtyGc);
        if (r != EF_NO_ERR) return r;
    }
    // What the caches learnt holds unless something was written.
    if (g_changes != changes) cache_reset();
    return EF_NO_ERR;
}

EfErrCode load_env() {
    Sector s;
    int bad = 0;
    EfErrCode r = EF_NO_ERR;
    for (uint32_t a = kEnvStart; a < kEnvStart + kEnvSize; a += kSectorSize) {
        if (!read_sector(a, &s, false)) {
            ef_log_info("Warning: Sector header check failed. Format this sector (0x%08x).\n", static_cast<unsigned>(a));
            bad++;
            if ((r = format_sector(a)) != EF_NO_ERR) return r;
        }
    }
    if (bad == static_cast<int>(kEnvSize / kSectorSize)) {
        ef_log_info("Warning: All sector header check failed. Set it to default.\n");
        if ((r = set_default_locked()) != EF_NO_ERR) return r;
    }
    if ((r = repair_damaged_sectors()) != EF_NO_ERR) return r;
    // One walk finds what a reset cut short and the names that stand twice.
    Survey &sv = g_survey;
    survey_nodes(&sv);
    // A collection cut short by a reset is finished first. Its moves, like
    // those of the node walk below, keep a node only when it is the newest of
    // its key and no valid copy of it stands elsewhere, so a node moved twice
    // never leaves two valid copies, and an older value never wins.
    g_in_recovery = true;
    bool collected = false;
    walk_sectors(false, [&](const Sector &sector) {
        if (sector.dirty == kDirtyGc) {
            g_gc_request = true;
            gc_collect();
            collected = true;
        }
        return false;
    });
    if (sv.unfinished || collected) {
        recover_nodes();
        survey_nodes(&sv);
    }
    g_in_recovery = false;
    // Then every key is down to its newest value.
    settle_twins(sv);
    size_t have = interrupted_defaults();
    if (have != SIZE_MAX) return finish_defaults(have);
    // From here on one sector is always kept empty for collections; an image
    // without one (only damage leaves that) gets one now.
    if (!has_empty_sector()) gc_collect();
    return EF_NO_ERR;
}

enum LogState { kLogEmpty, kLogUsingState, kLogFullState, kLogHeaderError };

LogState read_log_state(uint32_t addr) {
    uint32_t magic = rd32(addr), w1 = rd32(addr + 4), w2 = rd32(addr + 8);
    if (magic != kLogMagic) return kLogHeaderError;
    if (w1 == kErased) return w2 == kErased ? kLogEmpty : kLogHeaderError;
    if (w1 != kLogUsing) return kLogHeaderError;
    if (w2 == kErased) return kLogUsingState;
    if (w2 == kLogFull) return kLogFullState;
    return kLogHeaderError;
}

EfErrCode check_log_area() {
    LogState a = read_log_state(kLogStart), b = read_log_state(kLogStart + kSectorSize);
    if ((a == kLogUsingState && (b == kLogEmpty || b == kLogFullState)) || (a == kLogFullState && b == kLogUsingState))
        return EF_NO_ERR;
    if (a == kLogHeaderError || b == kLogHeaderError)
        ef_log_info("Error: Log sector header error! Now will clean all log area.\n");
    else if ((a == kLogEmpty && (b == kLogUsingState || b == kLogFullState)) || (a == kLogUsingState && b == kLogUsingState))
        ef_log_info("Error: Log area error! Now will clean all log area.\n");
    else
        ef_log_info("Error: There must be only one sector status is USING! Now will clean all log area.\n");
    EfErrCode r = ef_port_erase(kLogStart, kLogSize);
    if (r != EF_NO_ERR) return r;
    uint8_t h[8];
    put32(h, kLogMagic);
    put32(h + 4, kLogUsing);
    if ((r = ef_port_write(kLogStart, h, 8)) != EF_NO_ERR) return r;
    return ef_port_write(kLogStart + kSectorSize, h, 4);
}

bool check_ready() {
    if (!g_init_ok) ef_log_info("Error: ENV isn't initialize OK.\n");
    return g_init_ok;
}

EfErrCode del_locked(const char *key) {
    Node n;
    EfErrCode r;
    if (!find_retiring_older(key, &n, &r)) {
        ef_log_info("Not found '%s' in ENV.\n", key);
        return EF_ENV_NAME_ERR;
    }
    if (r == EF_NO_ERR) r = set_node_status(n.start, kDeleted);
    node_cache_put(key, strlen(key), kFailed);
    return r;
}

EfErrCode set_locked(const char *key, const void *value, size_t len) {
    size_t key_len = strlen(key);
    if (key_len > EF_ENV_NAME_MAX) {
        ef_log_info("Error: The ENV name length is more than %d\n", EF_ENV_NAME_MAX);
        return EF_ENV_NAME_ERR;
    }
    if (key_len == 0) return EF_ENV_NAME_ERR;
    uint32_t size = node_size(key_len, len);
    if (size > kNodeMax) {
        ef_log_info("Error: The ENV size is too big\n");
        return EF_ENV_FULL;
    }
    uint32_t at = alloc_node(size);
    if (at == kFailed && g_gc_request) {
        ef_log_info("Warning: Alloc an ENV (size %d) failed when new ENV. Now will GC then retry.\n",
                    static_cast<int>(size));
        gc_collect();
        at = alloc_node(size);
    }
    if (at == kFailed) return EF_ENV_FULL;
    Node old;
    EfErrCode r;
    bool had_old = find_retiring_older(key, &old, &r);
    if (r == EF_NO_ERR && had_old) r = set_node_status(old.start, kPreDelete);
    if (r == EF_NO_ERR) r = write_new_node(at, key, key_len, value, len);
    if (r == EF_NO_ERR && had_old) r = set_node_status(old.start, kDeleted);
    if (g_gc_request) gc_collect();
    return r;
}

}  // namespace

extern "C" {

EfErrCode easyflash_init(void) {
    EfErrCode r = ef_port_init();
    if (r != EF_NO_ERR) {
        g_init_ok = false;
        return r;
    }
    cache_reset();
    g_gc_request = g_in_recovery = g_collecting = false;
    memset(&g_twin_names, 0xFF, sizeof g_twin_names);  // until the start-up has looked
    ef_port_env_lock();
    g_crc_checked_on = g_lists_on = g_cache_on;
    r = load_env();
    // The walk lists stay (the store's own writes keep them true); from here
    // on every node read has its CRC checked.
    g_crc_checked_on = false;
    memset(g_crc_checked, 0, sizeof g_crc_checked);
    if (r == EF_NO_ERR) r = check_log_area();
    ef_port_env_unlock();
    g_init_ok = r == EF_NO_ERR;
    return r;
}

size_t ef_get_env_blob(const char *key, void *value_buf, size_t buf_len, size_t *saved_value_len) {
    if (!check_ready()) return 0;
    if (!key) return 0;
    ef_port_env_lock();
    Node n;
    size_t copied = 0;
    if (find_node(key, &n)) {
        if (saved_value_len) *saved_value_len = n.value_len;
        copied = buf_len < n.value_len ? buf_len : n.value_len;
        if (value_buf && copied) rd(n.value_addr, value_buf, copied);
        if (!value_buf) copied = 0;
    } else if (saved_value_len) {
        *saved_value_len = 0;
    }
    ef_port_env_unlock();
    return copied;
}

EfErrCode ef_set_env_blob(const char *key, const void *value_buf, size_t buf_len) {
    if (!check_ready()) return EF_ENV_INIT_FAILED;
    if (!key) return EF_ENV_NAME_ERR;
    ef_port_env_lock();
    EfErrCode r = value_buf ? set_locked(key, value_buf, buf_len) : del_locked(key);
    ef_port_env_unlock();
    return r;
}

EfErrCode ef_set_env(const char *key, const char *value) {
    return ef_set_env_blob(key, value, value ? strlen(value) : 0);
}

EfErrCode ef_del_env(const char *key) { return ef_set_env_blob(key, nullptr, 0); }

char *ef_get_env(const char *key) {
    static char value[129];
    if (!check_ready() || !key) return nullptr;
    ef_port_env_lock();
    Node n;
    bool found = find_node(key, &n);
    size_t len = found ? (n.value_len < sizeof value - 1 ? n.value_len : sizeof value - 1) : 0;
    if (found && len) found = rd(n.value_addr, value, len);
    ef_port_env_unlock();
    if (!found) return nullptr;
    for (size_t i = 0; i < len; ++i)
        if (value[i] < 0x20 || value[i] > 0x7E) {
            ef_print("Warning: The ENV value isn't string. Could not be returned\n");
            return nullptr;
        }
    value[len] = '\0';
    return value;
}

EfErrCode ef_env_set_default(void) {
    if (!check_ready()) return EF_ENV_INIT_FAILED;
    ef_port_env_lock();
    EfErrCode r = set_default_locked();
    ef_port_env_unlock();
    return r;
}

void ef_print_env(void) {
    if (!check_ready()) return;
    ef_port_env_lock();
    uint32_t used = 0;
    walk_by_age([&](const Node &n) {
        if (!n.crc_ok || n.status != kWrite) return false;
        used += n.len;
        if (!newest_of_key(n)) return false;  // a key is printed once, with the value a lookup finds
        ef_print("%.*s=", static_cast<int>(n.name_len), n.name);
        bool text = n.value_len < 128;
        uint8_t buf[128];
        if (text && !rd(n.value_addr, buf, n.value_len)) text = false;
        for (uint32_t i = 0; text && i < n.value_len; ++i) text = buf[i] >= 0x20 && buf[i] <= 0x7E;
        if (text)
            ef_print("%.*s\n", static_cast<int>(n.value_len), reinterpret_cast<const char *>(buf));
        else
            ef_print("blob @0x%08X %ubytes\n", static_cast<unsigned>(n.value_addr), static_cast<unsigned>(n.value_len));
        return false;
    });
    ef_print("\nmode: next generation\n");
    ef_print("size: %lu/%lu bytes.\n", static_cast<unsigned long>(used + kSectorHeader),
             static_cast<unsigned long>(kSectorSize));
    ef_port_env_unlock();
}

EfErrCode ef_save_env(void) { return EF_NO_ERR; }

void ef_cache_enable(int on) {
    g_cache_on = on != 0;
    g_lists_on = false;  // (until the next start-up)
    cache_reset();
}

uint32_t ef_flash_reads(void) { return g_reads; }

}  // extern "C"
