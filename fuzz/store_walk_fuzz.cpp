// Fuzzes the settings store's start-up on a RAM copy of its area (no board):
// the input is the first bytes of the area, the rest erased. For every image
// the start-up must end within a bounded number of flash accesses with a
// working store: a new key can be set and read back (unless the image holds
// more live data than the store has room for), and reads the same after a
// second start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "easyflash.h"
#include "ram_flash.h"
#include "store_limits.h"

namespace {

// Far above any start-up seen (tests/storage prints the worst), far below a
// walk that does not end.
constexpr uint64_t kCallBudget = 2000000;

void fail(const char *what) {
    fprintf(stderr, "store_walk: %s\n", what);
    abort();
}

void start(const char *step) {
    EfErrCode r = easyflash_init();
    if (ramflash::flash().calls > kCallBudget) fail("a walk of the start-up did not end");
    if (r != EF_NO_ERR) fail(step);
}

// The one refusal that is right: the image holds more live data than a
// sector takes (the store keeps the other one free for its collections).
bool full_of_live_data() {
    ramflash::flash().keep_messages = true;
    ramflash::flash().messages.clear();
    ef_print_env();
    ramflash::flash().keep_messages = false;
    const std::string &m = ramflash::flash().messages;
    size_t at = m.rfind("size: ");
    return at != std::string::npos && storetest_used_is_full(strtoul(m.c_str() + at + 6, nullptr, 10));
}

void check_key(const char *step) {
    char buf[16] = {};
    size_t saved = 0;
    size_t n = ef_get_env_blob("fuzz", buf, sizeof buf, &saved);
    if (n != 5 || saved != 5 || memcmp(buf, "value", 5) != 0) fail(step);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ramflash::load(data, size);
    ramflash::flash().call_budget = kCallBudget;
    start("the start-up failed");
    EfErrCode set = ef_set_env_blob("fuzz", "value", 5);
    if (set == EF_ENV_FULL && full_of_live_data()) return 0;
    if (set != EF_NO_ERR) fail("a set after the start-up failed");
    check_key("the key just set does not read back");
    ramflash::flash().calls = 0;
    start("the second start-up failed");
    check_key("the key does not read back after a second start-up");
    return 0;
}
