// The microcontroller's internal flash: 512 KiB from 0x08000000, programmed
// by half-words (bits clear only), erased by 2 KiB pages; kept across resets.
#include <cstring>
#include <vector>

#include "board_hal.h"
#include "sim_devices.h"

namespace simhw {
namespace {

std::vector<uint8_t> g_internal(512 * 1024, 0xFF);
constexpr uint32_t kInternalBase = 0x08000000;

bool internal_range(uint32_t addr, uint32_t size) {
    return addr >= kInternalBase && addr - kInternalBase <= g_internal.size() &&
           size <= g_internal.size() - (addr - kInternalBase);
}

void internal_new_world() { g_internal.assign(g_internal.size(), 0xFF); }

}  // namespace

const DeviceModel kInternalFlashModel = {"internal flash", nullptr, nullptr, internal_new_world};

std::vector<uint8_t> &internal_flash() { return g_internal; }

}  // namespace simhw

using simhw::g_internal;
using simhw::internal_range;
using simhw::kInternalBase;

extern "C" {

int hal_flash_read(uint32_t addr, void *buf, uint32_t size) {
    if (!internal_range(addr, size)) return 1;
    memcpy(buf, g_internal.data() + (addr - kInternalBase), size);
    return 0;
}

int hal_flash_program(uint32_t addr, const void *buf, uint32_t size) {
    if (!internal_range(addr, size) || addr % 2 || size % 2) return 1;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    for (uint32_t i = 0; i < size; ++i) g_internal[addr - kInternalBase + i] &= p[i];
    simk::busy_for(size / 2 * 60);  // about 60 us per half-word
    return 0;
}

int hal_flash_erase(uint32_t addr, uint32_t size) {
    if (!internal_range(addr, size) || (addr - kInternalBase) % 2048 || size % 2048) return 1;
    memset(g_internal.data() + (addr - kInternalBase), 0xFF, size);
    simk::busy_for(size / 2048 * 20000);  // about 20 ms per page
    return 0;
}

}  // extern "C"
