// Settings store costs over 10,000 writes of the keys and value sizes the
// firmware writes: bytes programmed per write against what the format
// requires (the node without its status table, plus the status words of the
// new and the old node), collections, erases per 1,000 writes, and flash
// reads per lookup with and without the RAM caches.
#include <cstdio>
#include <cstring>
#include <string>

#include "easyflash.h"
#include "nor_memory.h"
#include "sim_board.h"

simhw::NorMemory *g_chip_memory;

namespace {

struct KeySize {
    const char *key;
    size_t bytes;
};
// The settings the firmware stores at run time, with their field sizes.
const KeySize kWrites[] = {
    {"reboot_time", 4}, {"update_flag", 1}, {"stime", 1},          {"startBar", 1},   {"dattim", 2},
    {"thsp", 2},        {"passWord", 4},    {"imei", 32},          {"env_t", 12},     {"json_w_clock", 128},
    {"platform", 64},   {"run_sta", 1},     {"collecting_sh1", 1}, {"shake_sec", 2},  {"tpl", 1},
};

uint32_t align4(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t{3}); }

struct Result {
    uint64_t writes = 0, mismatches = 0, programmed = 0, required = 0, collections = 0, erases = 0, extra_words = 0;
    double reads_cached = 0, reads_uncached = 0;
};

Result g_result;
bool g_done;

void run(void *) {
    Result &r = g_result;
    easyflash_init();
    std::string value(128, 'x');
    for (int i = 0; i < 10000; ++i) {
        const KeySize &k = kWrites[i % (sizeof kWrites / sizeof kWrites[0])];
        value[0] = static_cast<char>(i);
        uint64_t before = simhw::spi_flash_stats().erases;
        uint64_t bytes0 = g_chip_memory->programmed_bytes();
        ef_set_env_blob(k.key, value.data(), k.bytes);
        uint64_t bytes = g_chip_memory->programmed_bytes() - bytes0;
        uint64_t erased = simhw::spi_flash_stats().erases - before;
        r.writes++;
        if (erased) {
            // This write also collected a sector: its copies are counted apart.
            r.collections++;
            r.erases += erased;
            continue;
        }
        // Header bytes 20.. of the node, status 1 and 2 of the new node,
        // status 3 and 4 of the old one.
        uint64_t need = 20 + align4(strlen(k.key)) + align4(k.bytes) + 4 * 4;
        r.required += need;
        r.programmed += bytes;
        // A sector's first dirty mark, or its step to "using"/"full", adds a word.
        if (bytes != need && bytes != need + 4 && bytes != need + 8) r.mismatches++;
        if (bytes != need) r.extra_words += (bytes - need) / 4;
    }
    for (int pass = 0; pass < 2; ++pass) {
        ef_cache_enable(pass == 0);
        uint32_t reads0 = ef_flash_reads();
        int lookups = 0;
        char buf[128];
        for (int rep = 0; rep < 10; ++rep)
            for (const KeySize &k : kWrites) {
                ef_get_env_blob(k.key, buf, sizeof buf, nullptr);
                lookups++;
            }
        double per = static_cast<double>(ef_flash_reads() - reads0) / lookups;
        (pass == 0 ? r.reads_cached : r.reads_uncached) = per;
    }
    g_done = true;
}

}  // namespace

int main() {
    simhw::NorMemory chip;
    g_chip_memory = &chip;
    simhw::attach_spi_flash(&chip);
    simhw::MachineConfig config;
    config.run_application = false;
    simhw::set_machine_config(config);
    simhw::power_on();
    while (!simhw::components_ready()) simhw::run_until(simk::now_us() + 1000);
    rt_thread_startup(rt_thread_create("bench", run, nullptr, 4096, 15, 10));
    while (!g_done) simhw::run_until(simk::now_us() + 1000000);
    const Result &r = g_result;
    uint64_t plain = r.writes - r.collections;
    printf("settings writes            : %llu\n", static_cast<unsigned long long>(r.writes));
    printf("bytes programmed per write : %.2f (format requires %.2f; %llu writes off the rule)\n",
           static_cast<double>(r.programmed) / plain, static_cast<double>(r.required) / plain,
           static_cast<unsigned long long>(r.mismatches));
    printf("sector state words         : %llu (dirty marks and store states)\n", static_cast<unsigned long long>(r.extra_words));
    printf("collections                : %llu (%.1f per 1,000 writes)\n", static_cast<unsigned long long>(r.collections),
           1000.0 * r.collections / r.writes);
    printf("erases per 1,000 writes    : %.1f\n", 1000.0 * r.erases / r.writes);
    printf("flash reads per lookup     : %.1f with caches, %.1f without\n", r.reads_cached, r.reads_uncached);
    printf("virtual time               : %.1f s\n", simk::now_us() / 1e6);
    simhw::power_off();
    return 0;
}
