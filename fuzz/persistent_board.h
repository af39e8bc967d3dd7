// The parser-level fuzzers' board: the quiet board (no application threads)
// with the store up and the DTU link's receive thread and the slide stage
// running, booted once and kept from input to input; booted again after an
// input restarted the processor (or going on from that restart), and now and
// then. Each input runs its call in a kernel thread in virtual time, which
// jumps over the waits.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>

#include "device_status.h"
#include "dtu_uart2.h"
#include "easyflash.h"
#include "fal.h"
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
    // time runs the board's own threads too (what a call hands on to them:
    // a call that ended at once still gets its first step).
    for (int ms = 0; ms < limit_s * 1000 && !c.done && simhw::boot_count() == boot;) {
        int step = ms < 100 ? 5 : ms < 2000 ? 20 : 200;
        simhw::run_until(simk::now_us() + static_cast<simk::Micros>(step) * 1000);
        ms += step;
    }
    if (!c.done && simhw::boot_count() == boot) abort();
    return c.done;
}

// The SPI NOR chip's device operations straight on its memory: the same
// bytes and NOR rules (a program only clears bits, an erase sets whole
// sectors), without the SPI bus, its chip-select pin and the busy waits.
__attribute__((no_sanitize("coverage"))) inline int direct_read(long offset, uint8_t *buf, size_t size) {
    return chip().read(static_cast<uint32_t>(offset), buf, size) ? static_cast<int>(size) : -1;
}
__attribute__((no_sanitize("coverage"))) inline int direct_write(long offset, const uint8_t *buf, size_t size) {
    return chip().program(static_cast<uint32_t>(offset), buf, size) ? static_cast<int>(size) : -1;
}
__attribute__((no_sanitize("coverage"))) inline int direct_erase(long offset, size_t size) {
    const uint32_t sector = simhw::NorMemory::kSectorSize;
    if (offset < 0 || offset % sector || size % sector) return -1;
    for (size_t done = 0; done < size; done += sector)
        if (!chip().erase_sector(static_cast<uint32_t>(offset + done))) return -1;
    return static_cast<int>(size);
}

// Puts the direct operations under the chip's device (the board's flash
// driver set the SPI ones up at its start-up, and sets them again at every
// boot). The chip also goes first in the partitions' device look-up, which
// every settings access makes by name: the same devices and partitions.
inline void flash_direct() {
    static fal_flash_dev *devices[8];
    size_t n = 0;
    for (size_t i = 0; i < fal_flash_table_size; ++i) {
        fal_flash_dev *dev = fal_flash_table[i];
        if (strncmp(dev->name, "MYFLASH16", FAL_DEV_NAME_MAX) != 0) continue;
        dev->ops.read = direct_read;
        dev->ops.write = direct_write;
        dev->ops.erase = direct_erase;
        devices[n++] = dev;
    }
    if (n != 1 || fal_flash_table_size > sizeof devices / sizeof devices[0]) abort();
    for (size_t i = 0; i < fal_flash_table_size; ++i)
        if (fal_flash_table[i] != devices[0]) devices[n++] = fal_flash_table[i];
    fal_set_board(devices, n, partition_table_def, partition_table_size);
}

struct Options {
    // The store reaches the chip's memory without the SPI bus.
    bool direct_flash = false;
    // After an input restarted the processor, the board goes on from that
    // restart (the chip keeps what the input wrote, as the device's would)
    // instead of a new world with a blank chip.
    bool keep_after_restart = false;
};

// The start-up the kept board runs on every boot: the store, the DTU link's
// receive thread and the slide stage.
inline void start_up(const Options &o) {
    for (int i = 0; i < 100 && !simhw::components_ready(); ++i) simhw::run_until(simk::now_us() + 10000);
    if (!simhw::components_ready()) abort();
    if (o.direct_flash) flash_direct();
    run_call([] {
        easyflash_init();
        dtu_data_play();
        slide_Fresh();
    }, 60);
    device_status.num_updata = 1;
}

// The board, booted when there is none yet, the last input restarted it, or
// after 10,000 inputs (what the lines and pins recorded stays bounded).
inline void ready(const Options &o = {}) {
    static int booted_as = -1;
    static unsigned inputs = 0;
    if (booted_as >= 0 && simhw::boot_count() == booted_as && ++inputs % 10000 != 0) return;
    if (booted_as >= 0 && simhw::boot_count() != booted_as && o.keep_after_restart && inputs % 10000 != 0) {
        start_up(o);
        booted_as = simhw::boot_count();
        return;
    }
    simhw::reset_world();
    chip().blank();
    boot_quiet_board(chip());
    start_up(o);
    booted_as = simhw::boot_count();
}

}  // namespace fuzzboard
