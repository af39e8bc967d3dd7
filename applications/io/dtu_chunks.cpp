// DTU link: chunks joined into messages.
#include "dtu_chunks.h"

#include <string.h>

namespace {

// Copies a chunk of n bytes (n <= DtuChunks::kMax) into a buffer as a text.
void keep(char *dst, const char *src, rt_size_t n) {
    memset(dst, 0, DtuChunks::kMax + 1);
    memcpy(dst, src, n);
}

}  // namespace

void DtuChunks::clear() {
    memset(held_, 0, sizeof held_);
    memset(tail_, 0, sizeof tail_);
}

char *DtuChunks::take(rt_size_t n, rt_size_t *dropped) {
    if (n > kMax) n = kMax;
    chunk_[n] = '\0';
    *dropped = 0;
    // Only the last byte tells the end of a message; an empty chunk is a
    // fragment like any other.
    if (n == 0 || chunk_[n - 1] != '}') {
        keep(held_, chunk_, n);
        return RT_NULL;
    }
    if (chunk_[0] != '{') {
        keep(tail_, chunk_, n);
        const rt_size_t held = strlen(held_);
        const rt_size_t tail = strlen(tail_);
        if (held + tail > kMax) {
            *dropped = held + tail;
            memset(chunk_, 0, sizeof chunk_);
            clear();
            return RT_NULL;
        }
        memset(chunk_, 0, sizeof chunk_);
        memcpy(chunk_, held_, held);
        memcpy(chunk_ + held, tail_, tail);
    }
    clear();
    return chunk_;
}
