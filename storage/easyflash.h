// Settings store: a log-structured key/value environment in the "easyflash"
// partition of the SPI NOR flash. The byte format is shared with the
// bootloader, so every write follows a fixed order (see easyflash.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    EF_NO_ERR = 0,
    EF_ERASE_ERR = 1,
    EF_READ_ERR = 2,
    EF_WRITE_ERR = 3,
    EF_ENV_NAME_ERR = 4,
    EF_ENV_NAME_EXIST = 5,
    EF_ENV_FULL = 6,
    EF_ENV_INIT_FAILED = 7,
} EfErrCode;

typedef struct {
    const char *key;
    const void *value;
    size_t value_len;
} ef_env;

#define EF_ENV_NAME_MAX 32

// Binds the partition, loads and repairs the environment, checks the log area.
EfErrCode easyflash_init(void);
// Copies min(buf_len, value length) bytes (when value_buf is given) and returns
// that count; the full length goes to saved_value_len when given. 0 when the
// key is absent.
size_t ef_get_env_blob(const char *key, void *value_buf, size_t buf_len, size_t *saved_value_len);
// Writes a new value, or deletes the key when value_buf is NULL.
EfErrCode ef_set_env_blob(const char *key, const void *value_buf, size_t buf_len);
EfErrCode ef_set_env(const char *key, const char *value);
EfErrCode ef_del_env(const char *key);
// The value as text from one static buffer, or NULL when it is not text.
char *ef_get_env(const char *key);
EfErrCode ef_env_set_default(void);
void ef_print_env(void);
// Every set is already on the flash: nothing to do.
EfErrCode ef_save_env(void);

// The factory set that seeds an empty store (table order).
extern const ef_env default_env_set[];
extern const size_t default_env_set_size;

// Diagnostics for tests and benchmarks: the RAM caches can be switched off
// (they never change what is written), and flash reads are counted.
void ef_cache_enable(int on);
uint32_t ef_flash_reads(void);

#ifdef __cplusplus
}
#endif
