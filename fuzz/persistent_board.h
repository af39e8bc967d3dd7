// The parser-level fuzzers' board: the quiet board (no application threads)
// with the store up and the DTU link's receive thread and the slide stage
// running, booted once and kept from input to input; booted again after an
// input restarted the processor, and now and then. Each input runs its call in a kernel
// thread in virtual time, which jumps over the waits.
#pragma once

#include <cstdlib>
#include <functional>

#include "device_status.h"
#include "dtu_uart2.h"
#include "easyflash.h"
#include "quiet_board.h"
#include "sim_kernel.h"
#include "slide.h"

namespace fuzzboard {

inline simhw::NorMemory &chip() {
    static simhw::NorMemory m;
    return m;
}

struct Call {
    std::function<void()> fn;
    bool done = false;
};

inline void call_entry(void *p) {
    Call *c = static_cast<Call *>(p);
    c->fn();
    c->done = true;
}

// Runs fn in a kernel thread until it returns (true) or the processor
// restarts (false); aborts when it does neither within limit_s of virtual
// time.
inline bool run_call(std::function<void()> fn, int limit_s, uint32_t stack = 4096) {
    Call c{std::move(fn)};
    const int boot = simhw::boot_count();
    rt_thread_t t = rt_thread_create("fuzz", call_entry, &c, stack, 15, 10);
    if (!t) abort();
    rt_thread_startup(t);
    // Short steps first: most calls end at once, and every step of virtual
    // time runs the board's own threads too.
    for (int ms = 0; ms < limit_s * 1000 && !c.done && simhw::boot_count() == boot;) {
        int step = ms < 100 ? 5 : ms < 2000 ? 20 : 200;
        simhw::run_until(simk::now_us() + static_cast<simk::Micros>(step) * 1000);
        ms += step;
    }
    if (!c.done && simhw::boot_count() == boot) abort();
    return c.done;
}

// The board, booted when there is none yet, the last input restarted it, or
// after 10,000 inputs (what the lines and pins recorded stays bounded).
inline void ready() {
    static int booted_as = -1;
    static unsigned inputs = 0;
    if (booted_as >= 0 && simhw::boot_count() == booted_as && ++inputs % 10000 != 0) return;
    simhw::reset_world();
    chip().blank();
    boot_quiet_board(chip());
    run_call([] {
        easyflash_init();
        dtu_data_play();
        slide_Fresh();
    }, 60);
    device_status.num_updata = 1;
    booted_as = simhw::boot_count();
}

}  // namespace fuzzboard
