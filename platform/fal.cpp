// Flash partitions over the board's flash devices.
#include "fal.h"

#include <string.h>

#include "rt_kernel.h"
#include "rt_shell.h"

namespace {

// Maps partition-relative reads, writes and erases onto the flash device that holds the partition.
// The board first hands over its tables with fal_set_board, then fal_init starts the devices,
// checks the records and sets the ready flag. Until that flag is set, partition lookups find
// nothing and accesses return -1. Each access passes through check_range, which yields the device
// to use or null. The tables are kept as pointers, not copied, so they must outlive their use
// here.
bool g_ready;
// What the board handed over.
fal_flash_dev *const *g_devices;
size_t g_device_count;
const fal_partition *g_partitions;
size_t g_partition_count;

// Compares at most the field's size, so a name that fills all 24 bytes and has no terminator is
// still read within bounds.
bool name_is(const char *field, const char *name) { return strncmp(field, name, FAL_DEV_NAME_MAX) == 0; }

const fal_flash_dev *device_of(const fal_partition *part) { return fal_flash_device_find(part->flash_name); }

// The range must lie inside the partition, and the partition inside its device.
const fal_flash_dev *check_range(const fal_partition *part, uint32_t addr, size_t size) {
    if (!g_ready || !part) return nullptr;
    // Written as a subtraction because addr + size could wrap in 32 bits. With a length of 4096
    // and addr 4000, 96 bytes remain, so a size of 100 is refused; addr equal to the length passes
    // with size 0.
    if (addr > part->len || size > part->len - addr) {
        rt_kprintf("[FAL] Error: partition %.*s: 0x%08x + %u is out of bounds\n", FAL_DEV_NAME_MAX, part->name,
                   static_cast<unsigned>(addr), static_cast<unsigned>(size));
        return nullptr;
    }
    const fal_flash_dev *dev = device_of(part);
    // The sign is tested before the cast, and the sum is taken in 64 bits: offset 0x1000 plus
    // length 0xFFFFF000 would wrap to 0 in 32 bits and seem to fit.
    if (!dev || part->offset < 0 || static_cast<uint64_t>(part->offset) + part->len > dev->len) return nullptr;
    return dev;
}

}  // namespace

extern "C" void fal_set_board(fal_flash_dev *const *devices, size_t device_count, const fal_partition *partitions,
                              size_t partition_count) {
    g_devices = devices;
    // A null table gets a count of 0, so the loops below never index it.
    g_device_count = devices ? device_count : 0;
    g_partitions = partitions;
    g_partition_count = partitions ? partition_count : 0;
}

extern "C" int fal_init(void) {
    // The init operation is optional; a device without one is passed over.
    for (size_t i = 0; i < g_device_count; ++i)
        if (g_devices[i]->ops.init) g_devices[i]->ops.init();
    int count = 0;
    for (size_t i = 0; i < g_partition_count; ++i) {
        const fal_partition &p = g_partitions[i];
        // A record counts when its magic word matches and its device name is among the board's
        // devices. A bad one is reported and left out of the count, and the check goes on.
        if (p.magic_word != FAL_PART_MAGIC_WORD || !device_of(&p)) {
            rt_kprintf("[FAL] Error: partition %.*s is not valid\n", FAL_DEV_NAME_MAX, p.name);
            continue;
        }
        count++;
    }
    g_ready = true;
    return count;
}

// Does not look at g_ready, because fal_init calls it through device_of before setting the flag.
extern "C" const struct fal_flash_dev *fal_flash_device_find(const char *name) {
    for (size_t i = 0; i < g_device_count; ++i)
        if (name_is(g_devices[i]->name, name)) return g_devices[i];
    return nullptr;
}

extern "C" const struct fal_partition *fal_partition_find(const char *name) {
    if (!g_ready) return nullptr;
    for (size_t i = 0; i < g_partition_count; ++i)
        if (name_is(g_partitions[i].name, name)) return &g_partitions[i];
    return nullptr;
}

extern "C" int fal_partition_read(const struct fal_partition *part, uint32_t addr, uint8_t *buf, size_t size) {
    const fal_flash_dev *dev = check_range(part, addr, size);
    if (!dev || !dev->ops.read) return -1;
    // Turns the partition-relative address into a device-relative one: offset 0x1000 and addr 0x20
    // give 0x1020. The driver's return value is passed on unchanged.
    return dev->ops.read(part->offset + static_cast<long>(addr), buf, size);
}

extern "C" int fal_partition_write(const struct fal_partition *part, uint32_t addr, const uint8_t *buf, size_t size) {
    const fal_flash_dev *dev = check_range(part, addr, size);
    if (!dev || !dev->ops.write) return -1;
    return dev->ops.write(part->offset + static_cast<long>(addr), buf, size);
}

extern "C" int fal_partition_erase(const struct fal_partition *part, uint32_t addr, size_t size) {
    const fal_flash_dev *dev = check_range(part, addr, size);
    if (!dev || !dev->ops.erase) return -1;
    return dev->ops.erase(part->offset + static_cast<long>(addr), size);
}

extern "C" int fal_partition_erase_all(const struct fal_partition *part) {
    // part is tested here because its length is read before check_range could catch a null.
    return part ? fal_partition_erase(part, 0, part->len) : -1;
}

extern "C" void fal_show_part_table(void) {
    rt_kprintf("==================== FAL partition table ====================\n");
    rt_kprintf("| %-16s | %-12s |   offset   |    length  |\n", "name", "flash_dev");
    rt_kprintf("-------------------------------------------------------------\n");
    for (size_t i = 0; i < g_partition_count; ++i) {
        const fal_partition &p = g_partitions[i];
        // Pads names to the column but reads no more than the 24 bytes of the field, which may
        // lack a terminator.
        rt_kprintf("| %-16.24s | %-12.24s | 0x%08x | 0x%08x |\n", p.name, p.flash_name, static_cast<unsigned>(p.offset),
                   static_cast<unsigned>(p.len));
    }
    rt_kprintf("=============================================================\n");
}

namespace {

int fal(int argc, char **argv) {
    // argv[1] is read just when argc is 2; with no argument the table is shown as for probe.
    if (argc == 1 || (argc == 2 && strcmp(argv[1], "probe") == 0)) {
        fal_show_part_table();
        return 0;
    }
    rt_kprintf("Usage: fal [probe]    list the flash partitions\n");
    return -1;
}

}  // namespace

MSH_CMD_EXPORT(fal, FAL flash partitions);
