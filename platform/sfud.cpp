// Serial NOR flash driver: identity by the JEDEC read-id command, page program
// with write enable, 4 KiB sector erase, busy polling of the status register.
#include "sfud.h"

#include <string.h>

#include "rt_shell.h"

namespace {

constexpr uint8_t kReadId = 0x9F;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWel = 0x02;

// Matched on all three id bytes. Capacity, erase unit and erase opcode come from the matching row
// and are not computed from the id, so a new chip needs a row of its own.
struct Chip {
    uint8_t mf_id, type_id, capacity_id;
    uint32_t capacity;
    uint32_t erase_gran;
    uint8_t erase_cmd;
};
// Chips this board is built with: 16 MiB serial NOR, 4 KiB sectors.
const Chip kChips[] = {
    {0xEF, 0x40, 0x18, 16u << 20, 4096, 0x20},
    {0xC8, 0x40, 0x18, 16u << 20, 4096, 0x20},
};

// Fills the four bytes that open a read, program or erase: the opcode, then a 24-bit address, high
// byte first. Address 0x012345 goes out as 01 23 45. Three address bytes reach just the 16 MiB of
// the chips in the table; a larger chip would need a different command form.
void put_addr(uint8_t *cmd, uint8_t op, uint32_t addr) {
    cmd[0] = op;
    cmd[1] = static_cast<uint8_t>(addr >> 16);
    cmd[2] = static_cast<uint8_t>(addr >> 8);
    cmd[3] = static_cast<uint8_t>(addr);
}

uint8_t read_status(const sfud_flash *f) {
    // The preset 0xFF has the busy bit set, so a transfer that leaves sr untouched reads as busy,
    // not as finished.
    uint8_t cmd = kReadStatus, sr = 0xFF;
    rt_spi_send_then_recv(f->spi, &cmd, 1, &sr, 1);
    return sr;
}

// Programs finish within a millisecond: poll closely. Erases take tens of
// milliseconds: give the processor away between polls.
sfud_err wait_busy(const sfud_flash *f, bool long_op) {
    // For a program, polls 0 to 20 are 100 us apart, about 2 ms in all, and later ones sleep 1 ms
    // each. An erase sleeps from the first poll on. The 2000 rounds thus bound either wait at
    // roughly two seconds or more. The sleeps need a thread to be running.
    for (int i = 0; i < 2000; ++i) {
        if (!(read_status(f) & kStatusBusy)) return SFUD_SUCCESS;
        if (long_op || i > 20)
            rt_thread_mdelay(1);
        else
            rt_hw_us_delay(100);
    }
    return SFUD_ERR_TIMEOUT;
}

// Reads the latch back after setting it, so a chip that ignored the command is noticed before a
// program or erase is sent. The chip drops the latch itself once such an operation ends, so this
// is called before every page and every sector.
sfud_err write_enable(const sfud_flash *f) {
    uint8_t cmd = kWriteEnable;
    if (rt_spi_send_then_send(f->spi, &cmd, 1, RT_NULL, 0) != RT_EOK) return SFUD_ERR_WRITE;
    return (read_status(f) & kStatusWel) ? SFUD_SUCCESS : SFUD_ERR_WRITE;
}

bool in_bounds(const sfud_flash *f, uint32_t addr, size_t size) {
    // addr is compared first, so the subtraction cannot wrap as addr + size could. With a capacity
    // of 16777216 and addr 16777000, a size of 216 passes and 217 fails. A size of 0 at the very
    // end passes. Nothing passes until sfud_device_init has succeeded.
    return f->init_ok && addr <= f->capacity && size <= f->capacity - addr;
}

}  // namespace

extern "C" sfud_err sfud_device_init(sfud_flash *f) {
    // Cleared first and set only after the other fields are filled, so after a failed start reads,
    // writes and erases all report an address error.
    f->init_ok = 0;
    uint8_t cmd = kReadId, id[3] = {0, 0, 0};
    if (!f->spi) return SFUD_ERR_READ;
    // After a processor reset the chip may still be finishing an erase; it
    // answers nothing but its status until then.
    for (int i = 0; i < 500 && (read_status(f) & kStatusBusy); ++i) rt_thread_mdelay(1);
    // If the 500 polls run out, the id is asked for all the same, and the match against the table
    // decides.
    if (rt_spi_send_then_recv(f->spi, &cmd, 1, id, 3) != RT_EOK) return SFUD_ERR_READ;
    f->mf_id = id[0];
    f->type_id = id[1];
    f->capacity_id = id[2];
    for (const Chip &c : kChips) {
        if (c.mf_id == id[0] && c.type_id == id[1] && c.capacity_id == id[2]) {
            f->capacity = c.capacity;
            f->erase_gran = c.erase_gran;
            f->erase_cmd = c.erase_cmd;
            f->page_size = 256;
            f->init_ok = 1;
            return SFUD_SUCCESS;
        }
    }
    rt_kprintf("[SFUD] Warning: flash %s with JEDEC ID %02X %02X %02X is not supported\n", f->name, id[0], id[1], id[2]);
    return SFUD_ERR_NOT_FOUND;
}

extern "C" sfud_err sfud_read(const sfud_flash *f, uint32_t addr, size_t size, uint8_t *data) {
    if (!in_bounds(f, addr, size)) return SFUD_ERR_ADDR_OUT_OF_BOUND;
    if (size == 0) return SFUD_SUCCESS;
    // Programs and erases wait until the chip is idle again, so a read never
    // meets a busy chip.
    uint8_t cmd[4];
    // A read runs on across page and sector borders, so the whole range goes in one transfer,
    // unlike a write.
    put_addr(cmd, kRead, addr);
    return rt_spi_send_then_recv(f->spi, cmd, 4, data, size) == RT_EOK ? SFUD_SUCCESS : SFUD_ERR_READ;
}

// Programming only turns 1 bits into 0, so the range must have been erased beforehand; this
// function does not erase. An error midway leaves the earlier pages written.
extern "C" sfud_err sfud_write(const sfud_flash *f, uint32_t addr, size_t size, const uint8_t *data) {
    if (!in_bounds(f, addr, size)) return SFUD_ERR_ADDR_OUT_OF_BOUND;
    while (size) {
        // A page program never crosses a page boundary.
        size_t chunk = f->page_size - (addr % f->page_size);
        if (chunk > size) chunk = size;
        sfud_err r = write_enable(f);
        if (r != SFUD_SUCCESS) return r;
        uint8_t cmd[4];
        put_addr(cmd, kPageProgram, addr);
        if (rt_spi_send_then_send(f->spi, cmd, 4, data, chunk) != RT_EOK) return SFUD_ERR_WRITE;
        if ((r = wait_busy(f, false)) != SFUD_SUCCESS) return r;
        addr += static_cast<uint32_t>(chunk);
        data += chunk;
        size -= chunk;
    }
    return SFUD_SUCCESS;
}

extern "C" sfud_err sfud_erase(const sfud_flash *f, uint32_t addr, size_t size) {
    // The bounds test stands first so that an uninitialised chip is refused before erase_gran is
    // used as a divisor. Unaligned ranges are refused, not rounded, since rounding would wipe
    // neighbouring data.
    if (!in_bounds(f, addr, size) || addr % f->erase_gran || size % f->erase_gran) return SFUD_ERR_ADDR_OUT_OF_BOUND;
    // An addr of 4096 with size 8192 erases the sectors at 4096 and 8192. A size of 0 erases
    // nothing and succeeds.
    for (uint32_t at = addr; at < addr + size; at += f->erase_gran) {
        sfud_err r = write_enable(f);
        if (r != SFUD_SUCCESS) return r;
        uint8_t cmd[4];
        put_addr(cmd, f->erase_cmd, at);
        if (rt_spi_send_then_send(f->spi, cmd, 4, RT_NULL, 0) != RT_EOK) return SFUD_ERR_WRITE;
        if ((r = wait_busy(f, true)) != SFUD_SUCCESS) return r;
    }
    return SFUD_SUCCESS;
}

namespace {
sfud_flash *g_board_chip;
}  // namespace

// Keeps the pointer only, so the structure must outlive its use here. Passing null makes
// sfud_get_device find nothing.
extern "C" void sfud_set_board_device(sfud_flash *flash) { g_board_chip = flash; }

extern "C" sfud_flash *sfud_get_device(const char *name) {
    if (!g_board_chip || !name) return RT_NULL;
    // Goes on until both names have ended, so a prefix does not match: "ab" against "abc" differs
    // at index 2, where one has its terminator.
    for (size_t i = 0; name[i] || g_board_chip->name[i]; ++i)
        if (name[i] != g_board_chip->name[i]) return RT_NULL;
    return g_board_chip;
}

namespace {

int sf(int argc, char **argv) {
    const char *name = argc > 2 ? argv[2] : "MYFLASH16";
    sfud_flash *f = sfud_get_device(name);
    if (argc >= 2 && strcmp(argv[1], "probe") == 0) {
        if (!f || !f->init_ok) {
            rt_kprintf("sf: flash %s is not ready\n", name);
            return -1;
        }
        rt_kprintf("%s: JEDEC ID %02X %02X %02X, %u bytes, %u-byte erase unit\n", f->name, f->mf_id, f->type_id,
                   f->capacity_id, static_cast<unsigned>(f->capacity), static_cast<unsigned>(f->erase_gran));
        return 0;
    }
    rt_kprintf("Usage: sf probe [flash name]\n");
    return -1;
}

}  // namespace

MSH_CMD_EXPORT(sf, SPI flash operations);
