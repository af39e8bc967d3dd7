// What a start-up on any image of the settings store must give: it returns
// within a bounded time with a working store, where a new key is set, reads
// back, and reads the same after another start-up; or, when the image holds
// more live data than the store has room for, the set is refused.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "easyflash.h"
#include "sim_kernel.h"
#include "store_limits.h"

namespace storetest {

struct Recovery {
    EfErrCode init = EF_ENV_INIT_FAILED, again = EF_ENV_INIT_FAILED, set = EF_ENV_INIT_FAILED;
    bool read_back = false, kept = false;
    bool full = false;  // the store printed more live data than it has room for
    double startup_s = 0;  // virtual time of the first start-up (the SPI line and the chip's busy times)

    bool works() const {
        return init == EF_NO_ERR &&
               ((set == EF_NO_ERR && read_back && again == EF_NO_ERR && kept) || (set == EF_ENV_FULL && full));
    }
    // After a refused set the store printed its contents on the console.
    void read_console(const std::string &console) {
        size_t at = console.rfind("size: ");
        full = set == EF_ENV_FULL && at != std::string::npos &&
               storetest_used_is_full(strtoul(console.c_str() + at + 6, nullptr, 10));
    }
    std::string describe() const {
        return "init " + std::to_string(init) + ", set " + std::to_string(set) + (read_back ? "" : ", not read back") +
               ", init again " + std::to_string(again) + (kept ? "" : ", lost after the restart");
    }
};

// Runs in a kernel thread.
inline Recovery start_and_probe() {
    Recovery r;
    auto probe_reads = [] {
        char buf[8] = {};
        size_t saved = 0;
        return ef_get_env_blob("probe", buf, sizeof buf, &saved) == 5 && saved == 5 && memcmp(buf, "value", 5) == 0;
    };
    simk::Micros t0 = simk::now_us();
    r.init = easyflash_init();
    r.startup_s = static_cast<double>(simk::now_us() - t0) / 1e6;
    if (r.init != EF_NO_ERR) return r;
    r.set = ef_set_env_blob("probe", "value", 5);
    if (r.set == EF_ENV_FULL) ef_print_env();
    r.read_back = probe_reads();
    r.again = easyflash_init();
    r.kept = r.again == EF_NO_ERR && probe_reads();
    return r;
}

}  // namespace storetest
