// The settings store on a RAM copy of its area, without the board: NOR rules
// (a write only clears bits, an erase sets a whole 4 KiB sector to 0xFF), a
// count of every port call, and the store's messages kept as text. The parser
// fuzzers and the store's property tests start the store on it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ramflash {

constexpr uint32_t kSector = 4096;
constexpr uint32_t kArea = 0x4000;  // two environment and two log sectors

struct Flash {
    uint8_t bytes[kArea];
    uint64_t calls;       // reads, writes and erases through the port
    uint64_t read_bytes;  // what a start-up costs on the SPI line
    uint64_t written_bytes;
    uint64_t erases;
    uint64_t call_budget;  // past it every access fails (a walk that does not end)
    bool keep_messages;
    std::string messages;  // what the store printed ("[Flash] " lines and plain output)
};

// The one flash the port serves.
Flash &flash();
// Erased area, counters cleared, no call budget.
void blank();
// The area holds image (the rest erased), counters cleared.
void load(const uint8_t *image, size_t size);

}  // namespace ramflash
