// What the store's self-checking builds put it through on an image: a
// start-up, then the reads and writes of a running instrument (a new key set
// and read, the key replaced, a value large enough that a few of them need a
// collection, the key deleted), then a second start-up and a read. Each
// step's result goes into `said`, so that two builds can be compared.
#pragma once

#include <cstring>
#include <string>

#include "easyflash.h"

namespace storesteps {

inline void read_key(std::string *said) {
    char buf[8] = {};
    size_t saved = 0;
    size_t n = ef_get_env_blob("fuzz", buf, sizeof buf, &saved);
    *said += "|" + std::to_string(n) + ":" + std::string(buf, n < sizeof buf ? n : sizeof buf);
}

inline void run(std::string *said) {
    *said += std::to_string(easyflash_init());
    *said += "|" + std::to_string(ef_set_env_blob("fuzz", "value", 5));
    read_key(said);
    *said += "|" + std::to_string(ef_set_env("fuzz", "other"));
    read_key(said);
    char bulk[700];
    for (char c = 'a'; c < 'g'; ++c) {
        memset(bulk, c, sizeof bulk);
        *said += "|" + std::to_string(ef_set_env_blob("bulk", bulk, sizeof bulk));
    }
    *said += "|" + std::to_string(ef_del_env("fuzz"));
    read_key(said);
    *said += "|" + std::to_string(easyflash_init());
    read_key(said);
}

}  // namespace storesteps
