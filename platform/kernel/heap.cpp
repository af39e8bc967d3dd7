// The kernel heap: a bounded arena, first fit with coalescing, 16-byte block
// headers that remember the allocating thread. A port may poison headers and
// free space (the host does under AddressSanitizer), so overruns of a block
// are caught as on the host heap.
#include <stdio.h>
#include <string.h>

#include "kernel_core.h"

namespace {

// Stands in the header of every block, free or allocated, and is cleared to 0 when a merge
// swallows the block, so a second rt_free of the old pointer is caught until that space is reused.
constexpr uint16_t kMagic = 0x1ea0;
constexpr uint32_t kAlign = 8;

struct Header {
    uint32_t size;  // payload bytes (multiple of kAlign)
    uint32_t prev;  // offset of the previous block, 0xffffffff for the first
    uint16_t magic;
    uint16_t used;
    char owner[4];
};
static_assert(sizeof(Header) == 16, "header layout");

struct Heap {
    uint8_t *base;
    uint32_t bytes;
    // Counts the headers of allocated blocks too: an rt_malloc(10) that splits a block adds 16 +
    // 16 = 32.
    uint32_t used;
    uint32_t max_used;
};
Heap H;

Header *at(uint32_t off) { return reinterpret_cast<Header *>(H.base + off); }
uint32_t off_of(const Header *h) { return static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(h) - H.base); }
// Reads h->size, so the caller must have h open. For the last block the result equals H.bytes.
uint32_t next_off(const Header *h) { return off_of(h) + sizeof(Header) + h->size; }

// Headers are read and written with the poison lifted for just that moment.
struct Open {
    Header *h;
    explicit Open(Header *hh) : h(hh) { KPORT_UNPOISON(h, sizeof(Header)); }
    // Poisons again whatever the state was before, so two Open objects for one header must not
    // overlap: the inner one would close it under the outer.
    ~Open() { KPORT_POISON(h, sizeof(Header)); }
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;
};

void set_owner(Header *h) {
    // The first four characters of the thread's name (not terminated when it is longer).
    memset(h->owner, 0, sizeof h->owner);
    // Blocks taken while no thread is current, or by one without a name, are marked "-".
    const char *name = kern::k.current ? kern::k.current->parent.name : "";
    if (!*name) name = "-";
    for (size_t i = 0; i < sizeof h->owner && name[i]; ++i) h->owner[i] = name[i];
}

void fix_prev_of_next(Header *h) {
    uint32_t n = next_off(h);
    if (n + sizeof(Header) <= H.bytes) {
        Open o(at(n));
        o.h->prev = off_of(h);
    }
}

}  // namespace

namespace kern {

// Lays one free block over the whole arena: 1000 bytes give a payload of 1000 - 16 = 984. The
// arena must hold at least a header, or that subtraction wraps.
void heap_init(void *arena, size_t bytes) {
    H.base = static_cast<uint8_t *>(arena);
    H.bytes = static_cast<uint32_t>(bytes & ~static_cast<size_t>(kAlign - 1));
    H.used = H.max_used = 0;
    KPORT_UNPOISON(H.base, H.bytes);
    Header *h = at(0);
    h->size = H.bytes - sizeof(Header);
    h->prev = 0xffffffffu;
    h->magic = kMagic;
    h->used = 0;
    memset(h->owner, 0, sizeof h->owner);
    KPORT_POISON(H.base, H.bytes);
}

void heap_release() {
    // The poison is lifted before the arena's address is forgotten. With base null and bytes 0,
    // rt_malloc then returns null and the walks end at once.
    if (H.base) KPORT_UNPOISON(H.base, H.bytes);
    H = Heap{};
}

void heap_for_each_block(void (*fn)(void *, uint32_t, uint32_t, const char *), void *ctx) {
    for (uint32_t off = 0; off + sizeof(Header) <= H.bytes;) {
        Header copy;
        {
            Lock lock;
            Open o(at(off));
            copy = *o.h;
        }
        if (copy.used) {
            char owner[5] = {};
            memcpy(owner, copy.owner, 4);
            // Called with copies and with the lock released, so fn may print.
            fn(ctx, kport_heap_address(H.base, off + static_cast<uint32_t>(sizeof(Header))), copy.size, owner);
        }
        off += sizeof(Header) + copy.size;
    }
}

bool heap_check(char *why, size_t n) {
    Lock lock;
    uint32_t prev = 0xffffffffu;
    for (uint32_t off = 0; off + sizeof(Header) <= H.bytes;) {
        Header copy;
        {
            Open o(at(off));
            copy = *o.h;
        }
        // Tested before copy.size is used to step on, since a damaged size would lead the walk to
        // a false header. prev must name the block just visited.
        if (copy.magic != kMagic || copy.prev != prev || off + sizeof(Header) + copy.size > H.bytes) {
            if (why && n) snprintf(why, n, "heap block at offset %u is damaged", static_cast<unsigned>(off));
            return false;
        }
        prev = off;
        off += sizeof(Header) + copy.size;
    }
    return true;
}

}  // namespace kern

extern "C" {

void *rt_malloc(rt_size_t size) {
    if (!H.base || size == 0) return nullptr;
    // Comes before the rounding: H.bytes is a multiple of 8, so a size that passes cannot wrap or
    // exceed H.bytes when rounded up.
    if (size > H.bytes) return nullptr;
    uint32_t want = static_cast<uint32_t>(RT_ALIGN(size, kAlign));
    kern::Lock lock;
    for (uint32_t off = 0; off + sizeof(Header) <= H.bytes;) {
        Header *h = at(off);
        Open o(h);
        if (!h->used && h->size >= want) {
            // Splits only when the rest can hold a header and 8 bytes. For want = 16 a free block
            // of 40 leaves a tail of 8; one of 32 is handed out whole and keeps size 32.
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
                    // The block after the tail still names h as its predecessor; without this,
                    // rt_free would merge it into the wrong header.
                    fix_prev_of_next(n);
                }
            }
            h->used = 1;
            set_owner(h);
            H.used += h->size + static_cast<uint32_t>(sizeof(Header));
            if (H.used > H.max_used) H.max_used = H.used;
            void *p = H.base + off + sizeof(Header);
            KPORT_UNPOISON(p, size);
            return p;
        }
        off = next_off(h);
    }
    return nullptr;
}

void rt_free(void *ptr) {
    if (!ptr) return;
    auto *p = static_cast<uint8_t *>(ptr);
    if (p < H.base + sizeof(Header) || p >= H.base + H.bytes) kport_fatal("rt_free outside the kernel heap", ptr);
    kern::Lock lock;
    Header *h = reinterpret_cast<Header *>(p - sizeof(Header));
    {
        Open o(h);
        if (h->magic != kMagic || !h->used) kport_fatal("rt_free of a block that is not allocated (double free?)", ptr);
        h->used = 0;
        // Done before merging, while h->size is still the amount that rt_malloc added.
        H.used -= h->size + static_cast<uint32_t>(sizeof(Header));
        KPORT_POISON(p, h->size);
    }
    // Merge with the following block, then with the preceding one.
    {
        Open o(h);
        uint32_t n = next_off(h);
        if (n + sizeof(Header) <= H.bytes) {
            Header *nh = at(n);
            Open on(nh);
            // No two free blocks are ever neighbours, so one merge on each side is enough.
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
    // Refuses a product that would wrap to a small size and leave the caller with too short a
    // block.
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
        kern::Lock lock;
        Open o(h);
        old = h->size;
    }
    // Moves the data even to shrink it, so the new block must fit while the old one is still held.
    // On failure the old block stays valid and remains the caller's.
    void *n = rt_malloc(size);
    if (!n) return nullptr;
    KPORT_UNPOISON(ptr, old);  // the rounding tail of the old block is poisoned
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
