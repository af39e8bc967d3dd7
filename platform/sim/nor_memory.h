// Memory of the SPI NOR chip with its semantics: programming can only clear
// bits (new = old AND data), an erase sets a 4 KiB sector to 0xFF. The bytes
// live in a buffer the owner provides (a mapped image file in the simulator,
// plain memory in tests). A fault hook cuts the power in the middle of the
// Nth program or erase from now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_board.h"

namespace simhw {

class NorMemory : public FlashMemory {
public:
    static constexpr uint32_t kSize = 16u << 20;
    static constexpr uint32_t kSectorSize = 4096;

    // Over a buffer of kSize bytes owned by the caller.
    explicit NorMemory(uint8_t *bytes) : mem_(bytes) {}
    // Over its own blank (erased) buffer.
    NorMemory();

    uint32_t size() const override { return kSize; }
    const uint8_t *bytes() const { return mem_; }
    // false when [addr, addr + n) is not inside the chip (nothing happens).
    bool read(uint32_t addr, void *out, size_t n) const override;
    // false also when the power is cut by this operation or was cut before and
    // the processor has not booted since.
    bool program(uint32_t addr, const void *data, size_t n) override;
    // Erases the sector that holds addr.
    bool erase_sector(uint32_t addr) override;

    // The n_ops-th program or erase from now (1 = the next) lands only its
    // first partial_bytes bytes, then the power fails: a processor reset, and
    // nothing lands until the next boot. n_ops 0 disarms.
    void cut_power_after(unsigned n_ops, size_t partial_bytes);
    // Program and erase operations carried out (whole or cut short).
    uint64_t operations() const { return ops_; }
    // Bytes that program operations carried.
    uint64_t programmed_bytes() const { return programmed_; }
    // Back to a blank chip (erased, no fault armed, counters at 0); only the
    // bytes ever programmed are rewritten.
    void blank();

private:
    bool admit(size_t n, size_t *land, bool *cut);
    void power_fails();

    std::vector<uint8_t> own_;
    uint8_t *mem_;
    unsigned countdown_ = 0;
    size_t partial_ = 0;
    int dead_epoch_ = -1;  // boot during which the power failed
    uint64_t ops_ = 0;
    uint64_t programmed_ = 0;
    uint32_t touched_lo_ = kSize, touched_hi_ = 0;  // programmed range since blank
};

}  // namespace simhw
