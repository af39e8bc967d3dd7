// Fuzzes the screen event decoder with arbitrary event texts as the screen
// thread hands them on: at most 150 bytes, cut at the first NUL. The board
// is quiet (no application threads) with the store up; an event either
// ends, or resets the processor (the restart events), within its longest
// motion.
#include <cstdlib>
#include <cstring>

#include "device_status.h"
#include "easyflash.h"
#include "hmi.h"
#include "hmi_decode.h"
#include "quiet_board.h"

namespace {

simhw::NorMemory &chip() {
    static simhw::NorMemory m;
    return m;
}

struct Input {
    char text[151];
    bool finished = false;
};

void decode_entry(void *p) {
    Input *in = static_cast<Input *>(p);
    easyflash_init();
    device_status.dtype = static_cast<uint8_t>(in->text[0] & 1 ? 7 : 3);
    device_status.version_type = 7;
    HMI_Decode(in->text);
    in->finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    simhw::reset_world();
    chip().blank();
    boot_quiet_board(chip());
    Input in;
    size_t n = size < 150 ? size : 150;
    memcpy(in.text, data, n);
    in.text[n] = '\0';
    int boots = simhw::boot_count();
    rt_thread_t t = rt_thread_create("Hmi_Fresh_thread", decode_entry, &in, 2048, 5, 10);
    rt_thread_startup(t);
    // The longest action is a turntable search with both of its budgets.
    for (int s = 0; s < 400 && !in.finished && simhw::boot_count() == boots; ++s)
        simhw::run_until(simk::now_us() + 1000000);
    if (!in.finished && simhw::boot_count() == boots) abort();
    simhw::reset_world();
    return 0;
}
