// The DTU link's assembly of chunks (whole bursts from the line, at most 511
// bytes each) into messages, without the line. A chunk whose last byte is
// '}' ends a message: starting with '{' it is a whole one; otherwise it
// closes the fragment held before it, and the two joined are the message.
// Any other chunk (an empty one too) is a fragment and replaces the one held:
// only one fragment is ever held. A join longer than a chunk is dropped
// whole (a cut message could still parse and act on half its members).
#pragma once

#include "rt_kernel.h"

class DtuChunks {
public:
    static constexpr rt_size_t kMax = 511;  // text bytes of a chunk or of a joined message

    // Where the next chunk goes: kMax bytes and the NUL after them.
    char *buffer() { return chunk_; }

    // Takes the chunk of n bytes (n <= kMax) now in buffer(). The message it
    // completes (NUL-terminated, at most kMax characters, in buffer() until
    // the next chunk goes there), or RT_NULL: held as a fragment, or a join
    // of *dropped bytes dropped (*dropped is 0 otherwise). A fragment and a
    // closing chunk count up to their first NUL. No fragment is held after a
    // message or a drop.
    char *take(rt_size_t n, rt_size_t *dropped);

    // Fragment held (empty when none).
    const char *held() const { return held_; }

private:
    void clear();

    char chunk_[kMax + 1] = {};  // the chunk just read, then the joined message
    char held_[kMax + 1] = {};   // the held fragment
    char tail_[kMax + 1] = {};   // the closing fragment
};
