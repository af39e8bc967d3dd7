// The part's internal flash at 0x08000000: reads from the memory map,
// programming by half-words and erase by 2 KiB pages through the flash
// interface, unlocked for the operation and locked again after it.
// (Target only: the host tests leave the internal flash out.)
#include <string.h>

#include "board_hal.h"
#include "f1_board.h"
#include "regs.h"

namespace f1 {
namespace {

// A page erase takes up to 40 ms, a half-word 70 us: polls well beyond.
constexpr uint32_t kBusyPolls = 20000000;

bool in_flash(uint32_t addr, uint32_t size) {
    return addr >= kFlashBase && size <= kFlashSize && addr - kFlashBase <= kFlashSize - size;
}

// Waits out the operation; true when it ended without an error.
bool finish(FlashRegs *f) {
    uint32_t i = 0;
    while ((f->SR & flash::SR_BSY) && ++i < kBusyPolls) {
    }
    uint32_t sr = f->SR;
    f->SR = flash::SR_EOP | flash::SR_PGERR | flash::SR_WRPRTERR;  // written 1s clear
    return !(sr & (flash::SR_BSY | flash::SR_PGERR | flash::SR_WRPRTERR));
}

void unlock(FlashRegs *f) {
    if (f->CR & flash::CR_LOCK) {
        f->KEYR = flash::KEY1;
        f->KEYR = flash::KEY2;
    }
}

}  // namespace
}  // namespace f1

using namespace f1;

extern "C" {

int hal_flash_read(uint32_t addr, void *buf, uint32_t size) {
    if (!buf || !in_flash(addr, size)) return 1;
    memcpy(buf, reinterpret_cast<const void *>(addr), size);
    return 0;
}

int hal_flash_program(uint32_t addr, const void *buf, uint32_t size) {
    if (!buf || (addr & 1) || (size & 1) || !in_flash(addr, size)) return 1;
    FlashRegs *f = FLASH();
    const auto *src = static_cast<const uint8_t *>(buf);
    int result = 0;
    unlock(f);
    for (uint32_t i = 0; i < size && result == 0; i += 2) {
        uint16_t half = static_cast<uint16_t>(src[i] | src[i + 1] << 8);
        f->CR |= flash::CR_PG;
        *reinterpret_cast<volatile uint16_t *>(addr + i) = half;
        if (!finish(f)) result = 1;
        f->CR &= ~flash::CR_PG;
    }
    f->CR |= flash::CR_LOCK;
    return result;
}

int hal_flash_erase(uint32_t addr, uint32_t size) {
    if (!in_flash(addr, size) || (addr - kFlashBase) % kFlashPage || size % kFlashPage) return 1;
    FlashRegs *f = FLASH();
    int result = 0;
    unlock(f);
    for (uint32_t a = addr; a < addr + size && result == 0; a += kFlashPage) {
        f->CR |= flash::CR_PER;
        f->AR = a;
        f->CR |= flash::CR_STRT;
        if (!finish(f)) result = 1;
        f->CR &= ~flash::CR_PER;
    }
    f->CR |= flash::CR_LOCK;
    return result;
}

}  // extern "C"
