// HMI_Decode on one screen event, as the screen thread hands it on (at most
// 150 bytes, NUL-terminated), on a board kept from input to input. The event
// ends (or restarts the processor) within its longest motion, and leaves the
// kernel heap consistent. The settings reach the chip's memory without the
// SPI bus, and after an event that restarted the processor the board goes on
// from that restart with what the event wrote.
#include <cstring>
#include <string>

#include "hmi_decode.h"
#include "persistent_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzboard::ready({.direct_flash = true, .keep_after_restart = true});
    char text[151];
    size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';
    fuzzboard::run_call([&] { HMI_Decode(text); }, 400, 2048);
    std::string why;
    if (!simk::heap_check(&why)) abort();
    return 0;
}
