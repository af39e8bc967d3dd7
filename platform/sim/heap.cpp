// The kernel heap: a bounded arena of the target's size, first fit with
// coalescing, 16-byte block headers that remember the allocating thread.
// Under AddressSanitizer headers and free space are poisoned, so overruns of
// a block are caught as on the host heap.
#include <cstdio>
#include <cstring>

#include "sim_kernel.h"

#include "sanitizer.h"

#if SIM_ASAN
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// The arguments are still evaluated here, so values computed just for poisoning don't raise unused
// warnings in plain builds.
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Stamped into each header when its block is made and cleared when the block is merged away, so a
// stale pointer to a swallowed header fails the test in rt_free.
constexpr uint16_t kMagic = 0x1ea0;
constexpr uint32_t kAlign = 8;
constexpr uint32_t kTargetHeapBase = 0x20006000;

// Blocks tile the arena without gaps: size leads forward to the next header and prev leads back.
// Both must stay in step whenever a block is split or merged.
struct Header {
    uint32_t size;  // payload bytes (multiple of kAlign)
    uint32_t prev;  // offset of the previous block, 0xffffffff for the first
    uint16_t magic;
    uint16_t used;
    char owner[4];
};
static_assert(sizeof(Header) == 16, "header layout");

struct Heap {
    uint8_t *base = nullptr;
    uint32_t bytes = 0;
    // Counts payload plus header of allocated blocks, so a 16-byte block adds 32.
    uint32_t used = 0;
    uint32_t max_used = 0;
} H;

Header *at(uint32_t off) { return reinterpret_cast<Header *>(H.base + off); }
uint32_t off_of(const Header *h) { return static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(h) - H.base); }
// Reads h->size, so the caller must hold an Open on h. A block at offset 0 with 24 payload bytes
// gives 40.
uint32_t next_off(const Header *h) { return off_of(h) + sizeof(Header) + h->size; }

// Headers are read and written with the shadow lifted for just that moment.
struct Open {
    Header *h;
    // Don't nest two Opens on one header: the inner destructor would poison it while the outer one
    // is still in use.
    explicit Open(Header *hh) : h(hh) { UNPOISON(h, sizeof(Header)); }
    ~Open() { POISON(h, sizeof(Header)); }
};

void set_owner(Header *h) {
    memset(h->owner, 0, sizeof h->owner);
    const char *name = simk::current_thread_name();
    // A name of four or more characters fills the field without a terminator, so readers must copy
    // it into a larger buffer.
    strncpy(h->owner, name && *name ? name : "-", sizeof h->owner);
}

void fix_prev_of_next(Header *h) {
    uint32_t n = next_off(h);
    // The last block ends at the end of the arena and has no successor to update.
    if (n + sizeof(Header) <= H.bytes) {
        Open o(at(n));
        o.h->prev = off_of(h);
    }
}

}  // namespace

namespace simk {

void heap_init(void *arena, size_t bytes) {
    H.base = static_cast<uint8_t *>(arena);
    // Rounded down so that payload sizes stay multiples of kAlign: an arena of 1003 bytes is used
    // as 1000, giving one free block of 984.
    H.bytes = static_cast<uint32_t>(bytes & ~(kAlign - 1));
    H.used = H.max_used = 0;
    UNPOISON(H.base, H.bytes);
    Header *h = at(0);
    h->size = H.bytes - sizeof(Header);
    h->prev = 0xffffffffu;
    h->magic = kMagic;
    h->used = 0;
    memset(h->owner, 0, sizeof h->owner);
    POISON(H.base, H.bytes);
}

void heap_release() {
    // The shadow must be lifted before the arena memory is reused, as kernel_init does when it
    // refills the buffer.
    if (H.base) UNPOISON(H.base, H.bytes);
    H = Heap{};
}

HeapInfo heap_info() { return {H.bytes, H.used, H.max_used}; }

void heap_for_each_block(const std::function<void(uint32_t, uint32_t, const char *)> &fn) {
    for (uint32_t off = 0; off + sizeof(Header) <= H.bytes;) {
        Header copy;
        {
            Open o(at(off));
            // Works on a copy so the header is poisoned again before the callback runs.
            copy = *o.h;
        }
        if (copy.used) {
            char owner[5] = {};
            memcpy(owner, copy.owner, 4);
            // Shown at the address the block would have in the target's RAM.
            fn(kTargetHeapBase + off + static_cast<uint32_t>(sizeof(Header)), copy.size, owner);
        }
        off += sizeof(Header) + copy.size;
    }
}

bool heap_check(std::string *why) {
    uint32_t prev = 0xffffffffu;
    for (uint32_t off = 0; off + sizeof(Header) <= H.bytes;) {
        Header copy;
        {
            Open o(at(off));
            copy = *o.h;
        }
        // Checks the stamp, the back link and that the block ends inside the arena. The walk stops
        // at the first mismatch, since a damaged size can't lead to the next header.
        if (copy.magic != kMagic || copy.prev != prev || off + sizeof(Header) + copy.size > H.bytes) {
            if (why) {
                char b[96];
                snprintf(b, sizeof b, "heap block at offset %u is damaged", off);
                *why = b;
            }
            return false;
        }
        prev = off;
        off += sizeof(Header) + copy.size;
    }
    return true;
}

}  // namespace simk

extern "C" {

void *rt_malloc(rt_size_t size) {
    if (!H.base || size == 0) return nullptr;
    uint32_t want = static_cast<uint32_t>(RT_ALIGN(size, kAlign));
    // Tests the unrounded size, because rounding a huge request up could wrap to a small number.
    if (size > H.bytes) return nullptr;
    for (uint32_t off = 0; off + sizeof(Header) <= H.bytes;) {
        Header *h = at(off);
        Open o(h);
        if (!h->used && h->size >= want) {
            // Splits when the rest can hold a header and 8 payload bytes. For 16 wanted bytes, a
            // free block of 40 is split and leaves 8, while one of 32 is handed out whole.
            if (h->size >= want + sizeof(Header) + kAlign) {
                // Split: the tail becomes a free block of its own.
                uint32_t rest = h->size - want - static_cast<uint32_t>(sizeof(Header));
                h->size = want;
                Header *n = at(next_off(h));
                {
                    Open on(n);
                    n->size = rest;
                    n->prev = off;
                    n->magic = kMagic;
                    n->used = 0;
                    memset(n->owner, 0, sizeof n->owner);
                    fix_prev_of_next(n);
                }
            }
            h->used = 1;
            set_owner(h);
            H.used += h->size + static_cast<uint32_t>(sizeof(Header));
            if (H.used > H.max_used) H.max_used = H.used;
            void *p = H.base + off + sizeof(Header);
            // Unpoisons the requested bytes and not the rounding, so with a 13-byte request an
            // access to byte 13 is reported.
            UNPOISON(p, size);
            return p;
        }
        off = next_off(h);
    }
    return nullptr;
}

void rt_free(void *ptr) {
    if (!ptr) return;
    auto *p = static_cast<uint8_t *>(ptr);
    if (p < H.base + sizeof(Header) || p >= H.base + H.bytes) {
        fprintf(stderr, "sim: rt_free of %p outside the kernel heap\n", ptr);
        abort();
    }
    Header *h = reinterpret_cast<Header *>(p - sizeof(Header));
    {
        Open o(h);
        if (h->magic != kMagic || !h->used) {
            fprintf(stderr, "sim: rt_free of %p: not an allocated block (double free?)\n", ptr);
            abort();
        }
        h->used = 0;
        H.used -= h->size + static_cast<uint32_t>(sizeof(Header));
        POISON(p, h->size);
    }
    // Merge with the following block, then with the preceding one.
    {
        // Merging on both sides at each free keeps two free blocks from ever standing next to each
        // other.
        Open o(h);
        uint32_t n = next_off(h);
        if (n + sizeof(Header) <= H.bytes) {
            Header *nh = at(n);
            Open on(nh);
            if (!nh->used) {
                h->size += static_cast<uint32_t>(sizeof(Header)) + nh->size;
                nh->magic = 0;
                fix_prev_of_next(h);
            }
        }
    }
    uint32_t prev;
    {
        Open o(h);
        prev = h->prev;
    }
    if (prev != 0xffffffffu) {
        Header *ph = at(prev);
        Open op(ph);
        if (!ph->used) {
            Open o(h);
            ph->size += static_cast<uint32_t>(sizeof(Header)) + h->size;
            h->magic = 0;
            fix_prev_of_next(ph);
        }
    }
}

void *rt_calloc(rt_size_t count, rt_size_t size) {
    // Rejects products that would wrap and yield a block smaller than the caller expects.
    if (size && count > static_cast<rt_size_t>(-1) / size) return nullptr;
    void *p = rt_malloc(count * size);
    if (p) memset(p, 0, count * size);
    return p;
}

void *rt_realloc(void *ptr, rt_size_t size) {
    if (!ptr) return rt_malloc(size);
    if (size == 0) {
        rt_free(ptr);
        return nullptr;
    }
    Header *h = reinterpret_cast<Header *>(static_cast<uint8_t *>(ptr) - sizeof(Header));
    uint32_t old;
    {
        Open o(h);
        old = h->size;
    }
    // The data moves to a new block even when shrinking, so old and new must fit at the same time.
    // If this fails, the old block stays valid.
    void *n = rt_malloc(size);
    if (!n) return nullptr;
    UNPOISON(ptr, old);  // the rounding tail of the old block is poisoned
    memcpy(n, ptr, old < size ? old : size);
    rt_free(ptr);
    return n;
}

void rt_memory_info(rt_uint32_t *total, rt_uint32_t *used, rt_uint32_t *max_used) {
    if (total) *total = H.bytes;
    if (used) *used = H.used;
    if (max_used) *max_used = H.max_used;
}

}  // extern "C"
