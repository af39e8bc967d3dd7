/*
 * Serves the store's port functions from one static byte array. A caller first sets the array and
 * counters through load or blank; after that every read, write and erase passes take_call before
 * it touches the bytes. Text the store prints goes through keep, which drops it unless
 * keep_messages is set. All of this shares g_flash without a lock, so only one thread may use it
 * at a time.
 */
#include "ram_flash.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ef_port.h"

namespace ramflash {

namespace {
Flash g_flash;  // (a plain static: every port call reaches it, no guard on the way)
}  // namespace

Flash &flash() { return g_flash; }

void blank() { load(nullptr, 0); }

void load(const uint8_t *image, size_t size) {
    Flash &f = flash();
    size_t n = image ? (size < kArea ? size : kArea) : 0;
    if (n) memcpy(f.bytes, image, n);
    memset(f.bytes + n, 0xFF, sizeof f.bytes - n);
    f.calls = f.read_bytes = f.written_bytes = f.erases = 0;
    f.call_budget = UINT64_MAX;
    // keep_messages is left as it was, so a caller's choice outlives a reload.
    f.messages.clear();
}

namespace {

// Comparing size with the room left avoids a wrap in addr + size: at 0x3FFC, 4 bytes fit and 5 do
// not.
bool in_area(uint32_t addr, size_t size) { return addr <= kArea && size <= kArea - addr; }
// Refused calls count too, so calls ends above call_budget once the budget has run out.
bool take_call() { return ++g_flash.calls <= g_flash.call_budget; }

void keep(const char *prefix, const char *format, va_list ap) {
    Flash &f = flash();
    if (!f.keep_messages) return;
    char line[256];
    vsnprintf(line, sizeof line, format, ap);
    f.messages += prefix;
    f.messages += line;
}

}  // namespace
}  // namespace ramflash

using ramflash::flash;

extern "C" EfErrCode ef_port_init(void) { return EF_NO_ERR; }

// Addresses past the area read as erased flash, as the rest of the partition would.
extern "C" EfErrCode ef_port_read(uint32_t addr, void *buf, size_t size) {
    if (!ramflash::take_call()) return EF_READ_ERR;
    ramflash::Flash &f = flash();
    f.read_bytes += size;
    uint8_t *out = static_cast<uint8_t *>(buf);
    // Testing addr first keeps the subtraction from wrapping. A read of 32 bytes at 0x3FF0 takes
    // 16 from the array and fills 16 with 0xFF.
    size_t inside = addr >= ramflash::kArea ? 0 : size < ramflash::kArea - addr ? size : ramflash::kArea - addr;
    if (inside) memcpy(out, f.bytes + addr, inside);
    if (size > inside) memset(out + inside, 0xFF, size - inside);
    return EF_NO_ERR;
}

extern "C" EfErrCode ef_port_write(uint32_t addr, const void *buf, size_t size) {
    if (!ramflash::take_call() || !ramflash::in_area(addr, size)) return EF_WRITE_ERR;
    ramflash::Flash &f = flash();
    f.written_bytes += size;
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    uint8_t *to = f.bytes + addr;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {  // (a word at a time: the store's moves write whole nodes)
        uint64_t have, add;
        memcpy(&have, to + i, 8);
        memcpy(&add, in + i, 8);
        // Programming 0x3C over 0xF0 leaves 0x30.
        have &= add;
        memcpy(to + i, &have, 8);
    }
    for (; i < size; ++i) to[i] &= in[i];
    return EF_NO_ERR;
}

extern "C" EfErrCode ef_port_erase(uint32_t addr, size_t size) {
    if (!ramflash::take_call() || !ramflash::in_area(addr, size) || addr % ramflash::kSector ||
        size % ramflash::kSector)
        return EF_ERASE_ERR;
    flash().erases += size / ramflash::kSector;
    memset(flash().bytes + addr, 0xFF, size);
    return EF_NO_ERR;
}

extern "C" void ef_port_env_lock(void) {}
extern "C" void ef_port_env_unlock(void) {}

extern "C" void ef_log_info(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    ramflash::keep("[Flash] ", format, ap);
    va_end(ap);
}

extern "C" void ef_print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    ramflash::keep("", format, ap);
    va_end(ap);
}
