// Flash partitions: named ranges of the flash devices, addressed relative to
// the partition start. Accesses outside a partition are refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAL_DEV_NAME_MAX 24
#define FAL_PART_MAGIC_WORD 0x45503130

// A flash device: its operations take device-relative offsets and return
// the byte count done, or a negative value.
struct fal_flash_dev {
    char name[FAL_DEV_NAME_MAX];
    uint32_t addr;      // base address
    uint32_t len;       // bytes
    uint32_t blk_size;  // erase unit
    struct {
        int (*init)(void);
        int (*read)(long offset, uint8_t *buf, size_t size);
        int (*write)(long offset, const uint8_t *buf, size_t size);
        int (*erase)(long offset, size_t size);
    } ops;
};

// One 64-byte partition record, as the bootloader reads it.
struct fal_partition {
    uint32_t magic_word;
    char name[FAL_DEV_NAME_MAX];
    char flash_name[FAL_DEV_NAME_MAX];
    int32_t offset;
    uint32_t len;
    uint32_t reserved;
};

// The board's devices and its partition table, defined by the board's flash
// driver (the table also in the section the bootloader reads).
extern struct fal_flash_dev *const fal_flash_table[];
extern const size_t fal_flash_table_size;
extern const struct fal_partition partition_table_def[];
extern const size_t partition_table_size;

// The board hands its devices and its partition table over before fal_init;
// until then no device or partition is found.
void fal_set_board(struct fal_flash_dev *const *devices, size_t device_count, const struct fal_partition *partitions,
                   size_t partition_count);

// Initialises the devices and checks the table; returns the partition count,
// or a negative value.
int fal_init(void);
const struct fal_flash_dev *fal_flash_device_find(const char *name);
const struct fal_partition *fal_partition_find(const char *name);
int fal_partition_read(const struct fal_partition *part, uint32_t addr, uint8_t *buf, size_t size);
int fal_partition_write(const struct fal_partition *part, uint32_t addr, const uint8_t *buf, size_t size);
int fal_partition_erase(const struct fal_partition *part, uint32_t addr, size_t size);
int fal_partition_erase_all(const struct fal_partition *part);
void fal_show_part_table(void);

#ifdef __cplusplus
}
#endif
