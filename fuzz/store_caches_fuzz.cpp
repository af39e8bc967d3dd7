// The settings store's start-up caches (walk lists, sector headers, free
// spaces, CRC results, the name cache) against the store without them, on
// the same image: a start-up, a running instrument's reads and writes, and
// a second start-up (store_steps.h) must write the same bytes, print the
// same messages and read the same values either way. The store is built
// into this target with its walk-list self-check (every kept walk compared
// with a walk of the flash before each use) and with comparison tracing, so
// that the fuzzer finds the CRC values that make a damaged node's bytes
// whole. Slower than fuzz_store_walk, for depth rather than speed.
#define EF_LIST_SELF_CHECK 1
#include "../storage/easyflash.cpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ram_flash.h"
#include "store_steps.h"

extern "C" void ef_list_mismatch(uint32_t sector) {
    fprintf(stderr, "store_caches: the walk kept for sector 0x%04x is stale\n", static_cast<unsigned>(sector));
    abort();
}

namespace {

struct Outcome {
    std::string said;  // messages, then what the key read after each step
    uint8_t bytes[ramflash::kArea];
};
Outcome g_with, g_without;

void run(const uint8_t *data, size_t size, bool caches, Outcome *out) {
    ramflash::load(data, size);
    ramflash::flash().keep_messages = true;
    ef_cache_enable(caches);
    std::string said;
    storesteps::run(&said);
    ef_cache_enable(1);
    ramflash::flash().keep_messages = false;
    out->said = ramflash::flash().messages + said;
    memcpy(out->bytes, ramflash::flash().bytes, sizeof out->bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run(data, size, true, &g_with);
    run(data, size, false, &g_without);
    if (g_with.said != g_without.said) {
        fprintf(stderr, "store_caches: the caches changed what the store did\n-- with them:\n%s\n-- without:\n%s\n",
                g_with.said.c_str(), g_without.said.c_str());
        abort();
    }
    if (memcmp(g_with.bytes, g_without.bytes, sizeof g_with.bytes) != 0) {
        fprintf(stderr, "store_caches: the caches changed the bytes written\n");
        abort();
    }
    return 0;
}
