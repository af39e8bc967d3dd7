// parseDtu on one message, as the DTU link hands it on (at most the 511
// bytes of a joined message, NUL-terminated), on a board kept from input to
// input. The call ends (or restarts the processor) within the slowest
// command's waits, and leaves the kernel heap consistent.
#include <cstring>
#include <string>

#include "dtu_parse.h"
#include "persistent_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzboard::ready();
    char text[512];
    size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';
    fuzzboard::run_call([&] { parseDtu(text); }, 600);
    std::string why;
    if (!simk::heap_check(&why)) abort();
    return 0;
}
