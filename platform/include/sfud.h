// Serial NOR flash on an SPI device: probed by its JEDEC identity, read,
// page-programmed and sector-erased with the chip's standard commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rt_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SFUD_SUCCESS = 0,
    SFUD_ERR_NOT_FOUND = 1,
    SFUD_ERR_WRITE = 2,
    SFUD_ERR_READ = 3,
    SFUD_ERR_TIMEOUT = 4,
    SFUD_ERR_ADDR_OUT_OF_BOUND = 5,
} sfud_err;

typedef struct {
    char name[16];
    struct rt_spi_device *spi;
    uint8_t mf_id, type_id, capacity_id;
    uint32_t capacity;    // bytes
    uint32_t erase_gran;  // bytes erased by erase_cmd
    uint8_t erase_cmd;
    uint16_t page_size;
    uint8_t init_ok;
} sfud_flash;

// Reads the identity and takes the geometry from the table of known chips.
sfud_err sfud_device_init(sfud_flash *flash);
sfud_err sfud_read(const sfud_flash *flash, uint32_t addr, size_t size, uint8_t *data);
// Programs page by page; bits can only be cleared.
sfud_err sfud_write(const sfud_flash *flash, uint32_t addr, size_t size, const uint8_t *data);
// Erases every sector the range touches; the range must be sector aligned.
sfud_err sfud_erase(const sfud_flash *flash, uint32_t addr, size_t size);

// The board's SPI NOR chip ("MYFLASH16"), probed at start-up: the board
// hands it over (before probing it); nullptr for any other name, or before.
void sfud_set_board_device(sfud_flash *flash);
sfud_flash *sfud_get_device(const char *name);

#ifdef __cplusplus
}
#endif
