// What the settings store needs from the board: partition access, the
// "env lock", and its message output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "easyflash.h"

#ifdef __cplusplus
extern "C" {
#endif

// Finds the "easyflash" partition and creates the lock.
EfErrCode ef_port_init(void);
// Partition-relative access.
EfErrCode ef_port_read(uint32_t addr, void *buf, size_t size);
EfErrCode ef_port_write(uint32_t addr, const void *buf, size_t size);
EfErrCode ef_port_erase(uint32_t addr, size_t size);
void ef_port_env_lock(void);
void ef_port_env_unlock(void);
// "[Flash] " and the message.
void ef_log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Plain console output.
void ef_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
