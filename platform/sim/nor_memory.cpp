/*
 * Applies reads, programs and erases to the flash array and stages the armed power cut. A write
 * checks its range, asks admit how many bytes may land, changes the array and calls power_fails
 * last if it is the one cut. The boot epoch recorded there makes admit refuse further writes until
 * the epoch changes, while reads still work.
 */
#include "nor_memory.h"

#include <algorithm>
#include <cstring>

namespace simhw {

NorMemory::NorMemory() : own_(kSize, 0xFF), mem_(own_.data()) {}

bool NorMemory::read(uint32_t addr, void *out, size_t n) const {
    // Testing addr first keeps kSize - addr from wrapping, and no sum addr + n can overflow.
    if (addr > kSize || n > kSize - addr) return false;
    memcpy(out, mem_ + addr, n);
    return true;
}

bool NorMemory::admit(size_t n, size_t *land, bool *cut) {
    *cut = false;
    *land = n;
    if (dead_epoch_ == simk::boot_epoch()) return false;
    dead_epoch_ = -1;
    // With countdown_ at 2 the next operation lands whole and the one after is cut; refused
    // operations do not count down.
    if (countdown_ && --countdown_ == 0) {
        *cut = true;
        *land = partial_ < n ? partial_ : n;
    }
    ++ops_;
    return true;
}

void NorMemory::power_fails() {
    dead_epoch_ = simk::boot_epoch();
    spi_flash_power_lost();
    simk::request_reset("power cut");
    // A thread stops where it is: the scheduler takes the processor back and
    // sees the reset, so the thread never runs on.
    if (simk::in_thread()) simk::busy_for(1);
}

bool NorMemory::program(uint32_t addr, const void *data, size_t n) {
    if (addr > kSize || n > kSize - addr) return false;
    bool cut = false;
    size_t land = 0;
    if (!admit(n, &land, &cut)) return false;
    const auto *src = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < land; ++i) mem_[addr + i] &= src[i];
    programmed_ += land;
    if (land) {
        touched_lo_ = std::min(touched_lo_, addr);
        touched_hi_ = std::max(touched_hi_, static_cast<uint32_t>(addr + land));
    }
    // Comes last because a thread may never return from power_fails.
    if (cut) power_fails();
    return !cut;
}

bool NorMemory::erase_sector(uint32_t addr) {
    if (addr >= kSize) return false;
    uint32_t base = addr & ~(kSectorSize - 1);
    bool cut = false;
    size_t land = 0;
    if (!admit(kSectorSize, &land, &cut)) return false;
    memset(mem_ + base, 0xff, land);
    if (cut) power_fails();
    return !cut;
}

void NorMemory::blank() {
    // Erases leave only 0xFF, so they never widen this range.
    if (touched_hi_ > touched_lo_) memset(mem_ + touched_lo_, 0xFF, touched_hi_ - touched_lo_);
    touched_lo_ = kSize;
    touched_hi_ = 0;
    countdown_ = 0;
    partial_ = 0;
    dead_epoch_ = -1;
    ops_ = 0;
    programmed_ = 0;
}

void NorMemory::cut_power_after(unsigned n_ops, size_t partial_bytes) {
    countdown_ = n_ops;
    partial_ = partial_bytes;
}

}  // namespace simhw
