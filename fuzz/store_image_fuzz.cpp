// Fuzzes the settings store's start-up with arbitrary images of its area:
// the input becomes the first bytes of the SPI NOR chip, the board boots and
// the store starts, reads and writes a key. Accesses outside the store's
// partition would show as changed bytes beyond it.
#include <cstdlib>
#include <cstring>

#include "easyflash.h"
#include "nor_memory.h"
#include "quiet_board.h"
#include "sim_board.h"

namespace {

simhw::NorMemory &chip() {
    static simhw::NorMemory m;
    return m;
}

struct Done {
    bool finished = false;
};

void store_entry(void *p) {
    if (easyflash_init() == EF_NO_ERR) {
        char buf[64];
        ef_get_env_blob("iSave", buf, sizeof buf, nullptr);
        ef_set_env_blob("fuzz", "value", 5);
        ef_get_env_blob("fuzz", buf, sizeof buf, nullptr);
    }
    static_cast<Done *>(p)->finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t kArea = 0x4000;  // environment and log sectors
    simhw::reset_world();
    simhw::NorMemory &m = chip();
    m.blank();
    m.program(0, data, size < kArea ? size : kArea);
    boot_quiet_board(m);
    Done done;
    rt_thread_t t = rt_thread_create("fuzz", store_entry, &done, 4096, 15, 10);
    rt_thread_startup(t);
    // A start-up on any image ends within a minute of virtual time.
    simhw::run_until(simk::now_us() + 60000000);
    if (!done.finished) abort();
    for (size_t i = kArea; i < 0x10000; ++i)
        if (m.bytes()[i] != 0xFF) abort();
    simhw::reset_world();
    return 0;
}
