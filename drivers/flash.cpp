// The board's flash devices and partition table: the internal flash (boot-
// loader and this application) and the SPI NOR chip "MYFLASH16" on "spi10"
// (settings store, download area).
#include "board_hal.h"
#include "fal.h"
#include "rt_init.h"
#include "rt_spi.h"
#include "sfud.h"

namespace {

// Presents two flash chips to the fal layer as devices addressed by offset and carves them into
// named partitions. Calls on a partition reach the device's callbacks, which pass them to the HAL
// for the internal flash or to SFUD for the SPI chip, and turn the status into a byte count or -1.
// At start-up one routine probes the SPI chip and corrects its device entry, and another hands
// both tables to fal.
constexpr uint32_t kOnchipBase = 0x08000000;

struct rt_spi_device g_spi10;
sfud_flash g_nor = {"MYFLASH16", RT_NULL, 0, 0, 0, 0, 0, 0, 0, 0};

// Offsets count from the start of the flash, so the base is added: offset 0x32000, where "app"
// starts, becomes address 0x08032000.
int onchip_read(long offset, uint8_t *buf, size_t size) {
    return hal_flash_read(kOnchipBase + static_cast<uint32_t>(offset), buf, static_cast<uint32_t>(size)) == 0
               ? static_cast<int>(size)
               : -1;
}
int onchip_write(long offset, const uint8_t *buf, size_t size) {
    return hal_flash_program(kOnchipBase + static_cast<uint32_t>(offset), buf, static_cast<uint32_t>(size)) == 0
               ? static_cast<int>(size)
               : -1;
}
int onchip_erase(long offset, size_t size) {
    return hal_flash_erase(kOnchipBase + static_cast<uint32_t>(offset), static_cast<uint32_t>(size)) == 0
               ? static_cast<int>(size)
               : -1;
}

// SFUD addresses the chip from 0, so the offset goes through without a base.
int nor_read(long offset, uint8_t *buf, size_t size) {
    return sfud_read(&g_nor, static_cast<uint32_t>(offset), size, buf) == SFUD_SUCCESS ? static_cast<int>(size) : -1;
}
int nor_write(long offset, const uint8_t *buf, size_t size) {
    return sfud_write(&g_nor, static_cast<uint32_t>(offset), size, buf) == SFUD_SUCCESS ? static_cast<int>(size) : -1;
}
int nor_erase(long offset, size_t size) {
    return sfud_erase(&g_nor, static_cast<uint32_t>(offset), size) == SFUD_SUCCESS ? static_cast<int>(size) : -1;
}

struct fal_flash_dev g_onchip_flash = {"onchip_flash", kOnchipBase, 1024 * 1024, 128 * 1024,
                                       {RT_NULL, onchip_read, onchip_write, onchip_erase}};
// Length and erase unit are defaults until the chip's identity is read.
struct fal_flash_dev g_nor_flash = {"MYFLASH16", 0, 16 * 1024 * 1024, 4096, {RT_NULL, nor_read, nor_write, nor_erase}};

// Attaches the chip to the SPI bus and probes it, then binds the partitions.
int rt_hw_spi_flash_init(void) {
    if (rt_spi_bus_attach_device(&g_spi10, "spi10", "spi1", GET_PIN(A, 4)) != RT_EOK) return -1;
    struct rt_spi_configuration cfg = {RT_SPI_MASTER | RT_SPI_MODE_0 | RT_SPI_MSB, 8, 0, 24000000};
    rt_spi_configure(&g_spi10, &cfg);
    // The probe talks to the chip through this pointer, so it must be set before sfud_device_init.
    g_nor.spi = &g_spi10;
    sfud_set_board_device(&g_nor);
    if (sfud_device_init(&g_nor) != SFUD_SUCCESS) return -1;
    // Reached only after a successful probe; on failure the entry keeps its default size and erase
    // unit.
    g_nor_flash.len = g_nor.capacity;
    g_nor_flash.blk_size = g_nor.erase_gran;
    return 0;
}

int fal_partitions_init(void) {
    fal_set_board(fal_flash_table, fal_flash_table_size, partition_table_def, partition_table_size);
    // fal_init returns the number of partitions, so zero counts as a failure too.
    return fal_init() > 0 ? 0 : -1;
}

}  // namespace

// Holds pointers, not copies, so the size and erase unit written by the probe show through this
// table.
struct fal_flash_dev *const fal_flash_table[] = {&g_onchip_flash, &g_nor_flash};
const size_t fal_flash_table_size = sizeof fal_flash_table / sizeof fal_flash_table[0];

#define PART(name, flash, offset, len) {FAL_PART_MAGIC_WORD, name, flash, offset, len, 0}
// Rows on one flash must not overlap: "bl" ends at 0x32000, where "app" begins, and the MYFLASH16
// rows run without gaps to 0x400000 (4 MiB).
__attribute__((section("FalPartTable"), used)) const struct fal_partition partition_table_def[] = {
    PART("bl", "onchip_flash", 0x00000000, 0x00032000),
    PART("app", "onchip_flash", 0x00032000, 0x0004E000),
    PART("easyflash", "MYFLASH16", 0x00000000, 0x00300000),
    PART("fm_area", "MYFLASH16", 0x00300000, 0x00080000),
    PART("df_area", "MYFLASH16", 0x00380000, 0x00080000),
};
const size_t partition_table_size = sizeof partition_table_def / sizeof partition_table_def[0];
static_assert(sizeof(struct fal_partition) == 64, "partition records are 64 bytes");

RT_INIT_EXPORT(rt_hw_spi_flash_init, RT_INIT_LEVEL_DEVICE + 1);
RT_INIT_EXPORT(fal_partitions_init, RT_INIT_LEVEL_DEVICE + 1);
