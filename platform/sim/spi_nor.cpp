// SPI bus "spi1" and the serial NOR chip behind chip select PA4: the chip
// answers the standard command set (identity, status, write enable, read,
// page program, sector/block/chip erase) with real busy times.
#include <algorithm>
#include <cstring>

#include "board_hal.h"
#include "rt_spi.h"
#include "sim_board.h"
#include "sim_devices.h"

namespace simhw {
namespace {

constexpr uint8_t kJedec[3] = {0xEF, 0x40, 0x18};  // 16 MiB serial NOR, 4 KiB sectors
constexpr Micros kPageProgramUs = 700;
constexpr Micros kSectorEraseUs = 45000;
constexpr Micros kBlockEraseUs = 150000;
constexpr Micros kChipEraseUs = 40000000;

struct Chip {
    FlashMemory *memory = nullptr;
    // transaction
    bool selected = false;
    uint8_t cmd = 0;
    size_t count = 0;  // bytes clocked in this transaction
    uint32_t addr = 0;
    uint8_t page[256];
    size_t page_len = 0;
    // state
    bool wel = false;
    Micros busy_until = 0;
    SpiFlashStats stats{};
} g_chip;

bool busy() { return simk::now_us() < g_chip.busy_until; }

uint8_t status_register() { return static_cast<uint8_t>((busy() ? 0x01 : 0) | (g_chip.wel ? 0x02 : 0)); }

// One byte each way while the chip is selected.
uint8_t exchange(uint8_t in) {
    Chip &c = g_chip;
    size_t i = c.count++;
    if (i == 0) {
        c.cmd = in;
        c.addr = 0;
        c.page_len = 0;
        return 0xFF;
    }
    if (!c.memory) return 0xFF;  // nothing drives MISO
    if (busy() && c.cmd != 0x05) return 0xFF;  // only the status is answered while busy
    switch (c.cmd) {
    case 0x9F: return i <= 3 ? kJedec[i - 1] : 0xFF;
    case 0x05: return status_register();
    case 0x03:
    case 0x0B: {
        if (i <= 3) {
            c.addr = (c.addr << 8) | in;
            return 0xFF;
        }
        if (c.cmd == 0x0B && i == 4) return 0xFF;  // dummy byte
        uint8_t b = 0xFF;
        c.memory->read(c.addr % c.memory->size(), &b, 1);
        c.addr++;
        c.stats.read_bytes++;
        return b;
    }
    case 0x02:
        if (i <= 3) {
            c.addr = (c.addr << 8) | in;
        } else if (c.page_len < sizeof c.page) {
            c.page[c.page_len++] = in;
        }
        return 0xFF;
    case 0x20:
    case 0xD8:
        if (i <= 3) c.addr = (c.addr << 8) | in;
        return 0xFF;
    default: return 0xFF;
    }
}

// Chip select released: write commands take effect now.
void deselect() {
    Chip &c = g_chip;
    c.selected = false;
    if (!c.memory || c.count == 0 || (busy() && c.cmd != 0x05)) return;
    switch (c.cmd) {
    case 0x06: c.wel = true; break;
    case 0x04: c.wel = false; break;
    case 0x02:
        if (c.wel && c.count >= 4) {
            // Within one page: bytes past its end wrap to its start.
            uint32_t base = c.addr & ~0xFFu, off = c.addr & 0xFFu;
            size_t first = std::min<size_t>(c.page_len, 256 - off);
            c.wel = false;
            c.busy_until = simk::now_us() + kPageProgramUs;
            c.stats.programs++;
            if (first) c.memory->program(base + off, c.page, first);
            if (c.page_len > first) c.memory->program(base, c.page + first, c.page_len - first);
        }
        break;
    case 0x20:
    case 0xD8:
        if (c.wel && c.count >= 4) {
            uint32_t span = c.cmd == 0x20 ? 4096 : 65536;
            uint32_t base = (c.addr % c.memory->size()) & ~(span - 1);
            c.wel = false;
            c.busy_until = simk::now_us() + (c.cmd == 0x20 ? kSectorEraseUs : kBlockEraseUs);
            for (uint32_t a = base; a < base + span; a += 4096) {
                c.stats.erases++;
                if (!c.memory->erase_sector(a)) break;
            }
        }
        break;
    case 0x60:
    case 0xC7:
        if (c.wel) {
            c.wel = false;
            c.busy_until = simk::now_us() + kChipEraseUs;
            for (uint32_t a = 0; a < c.memory->size(); a += 4096) {
                c.stats.erases++;
                if (!c.memory->erase_sector(a)) break;
            }
        }
        break;
    default: break;
    }
}

struct SpiBus {
    rt_spi_bus bus;
} g_spi1;
uint64_t g_clocked_bits;

rt_uint32_t spi_xfer(rt_spi_device *device, rt_spi_message *m) {
    bool is_flash = device->cs_pin == HAL_PIN('A', 4);
    if (m->cs_take) {
        rt_pin_write(device->cs_pin, PIN_LOW);
        if (is_flash) {
            g_chip.selected = true;
            g_chip.count = 0;
        }
    }
    const uint8_t *out = static_cast<const uint8_t *>(m->send_buf);
    uint8_t *in = static_cast<uint8_t *>(m->recv_buf);
    rt_size_t i = 0;
    if (is_flash && g_chip.selected && in && !out && g_chip.memory && !busy() && g_chip.cmd == 0x03 &&
        g_chip.count >= 4) {
        // The data phase of a read: the bytes stream out of the array in one go.
        Chip &c = g_chip;
        uint32_t size = c.memory->size();
        for (; i < m->length;) {
            uint32_t at = c.addr % size;
            rt_size_t n = std::min<rt_size_t>(m->length - i, size - at);
            c.memory->read(at, in + i, n);
            c.addr += static_cast<uint32_t>(n);
            c.count += n;
            c.stats.read_bytes += n;
            i += n;
        }
    }
    for (; i < m->length; ++i) {
        uint8_t b = is_flash && g_chip.selected ? exchange(out ? out[i] : 0xFF) : 0xFF;
        if (in) in[i] = b;
    }
    // Clock time at the device's rate (24 MHz unless configured otherwise),
    // taken once per transaction.
    uint32_t hz = device->config.max_hz ? device->config.max_hz : 24000000;
    g_clocked_bits += static_cast<uint64_t>(m->length) * 8;
    if (m->cs_release) {
        simk::busy_for((g_clocked_bits * 1000000 + hz - 1) / hz);
        g_clocked_bits = 0;
        if (is_flash && g_chip.selected) deselect();
        rt_pin_write(device->cs_pin, PIN_HIGH);
    }
    return static_cast<rt_uint32_t>(m->length);
}

rt_err_t spi_configure(rt_spi_device *, rt_spi_configuration *cfg) {
    return cfg->data_width == 8 && cfg->max_hz > 0 ? RT_EOK : -RT_EINVAL;
}

const rt_spi_ops kSpiOps = {spi_configure, spi_xfer};

// A reset drops the chip's write enable and any transaction in progress; an
// erase or program that was running goes on inside the chip.
void chip_processor_reset() {
    g_chip.selected = false;
    g_chip.wel = false;
}

void chip_new_world() { g_chip = Chip{}; }

}  // namespace

void attach_spi_flash(FlashMemory *memory) {
    g_chip.memory = memory;
    g_chip.busy_until = 0;
    g_chip.wel = false;
}

SpiFlashStats spi_flash_stats() { return g_chip.stats; }

void spi_flash_power_lost() {
    g_chip.busy_until = 0;
    g_chip.wel = false;
    g_chip.selected = false;
}

const DeviceModel kSpiNorModel = {"spi nor", chip_processor_reset, nullptr, chip_new_world};

void register_spi_bus() {
    memset(&g_spi1.bus, 0, sizeof g_spi1.bus);
    g_spi1.bus.parent.type = RT_Device_Class_SPIBUS;
    g_spi1.bus.ops = &kSpiOps;
    rt_device_register(&g_spi1.bus.parent, "spi1", RT_DEVICE_FLAG_RDWR);
    rt_mutex_init(&g_spi1.bus.lock, "spi1", RT_IPC_FLAG_PRIO);
}

}  // namespace simhw
