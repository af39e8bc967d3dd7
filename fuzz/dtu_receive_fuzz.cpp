// Fuzzes the DTU receive path: bursts on the DTU line go through the
// driver's buffer, the receive thread's joining of fragments and the message
// handler with every platform command. An input is either raw bursts
// (separated by line feeds) or, when its first byte is odd, one command word
// of the firmware chosen by the second byte with the rest as its "ext",
// followed by raw bursts. The commands run on a quiet board with the slide
// stage thread; the kernel heap is checked for consistency afterwards.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "slide.h"
#include "device_status.h"
#include "dtu_uart2.h"
#include "easyflash.h"
#include "quiet_board.h"
#include "sim_kernel.h"

namespace {

const char *const kWords[] = {"autotest", "ledon",     "ledoff",          "windon",       "windoff",
                              "translate", "slide",    "takephoto",       "json_w_clock", "json_w_reset",
                              "json_w_platform", "shake", "ctrl",          "platform",     "mvs_photo",
                              "reset",     "read",     "poweron",         "poweroff",     "sensor",
                              "color",     "synchronization", "paramconf", "windon slide paramconf"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

simhw::NorMemory &chip() {
    static simhw::NorMemory m;
    return m;
}

struct Ready {
    bool done = false;
};

void start_entry(void *p) {
    easyflash_init();
    dtu_data_play();
    slide_Fresh();
    static_cast<Ready *>(p)->done = true;
}

void run_ms(uint64_t ms) { simhw::run_until(simk::now_us() + ms * 1000); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    simhw::reset_world();
    chip().blank();
    boot_quiet_board(chip());
    Ready ready;
    rt_thread_t t = rt_thread_create("fuzz", start_entry, &ready, 4096, 15, 10);
    if (!t) abort();
    rt_thread_startup(t);
    for (int i = 0; i < 600 && !ready.done; ++i) run_ms(100);
    if (!ready.done) abort();
    const int boot = simhw::boot_count();
    device_status.num_updata = 1;

    std::string input(reinterpret_cast<const char *>(data), size);
    if (size >= 2 && (data[0] & 1)) {
        std::string message = std::string("{\"cmd\":\"") + kWords[data[1] % kWordCount] + "\",\"ext\":";
        size_t end = input.find('\n', 2);
        message += input.substr(2, end == std::string::npos ? std::string::npos : end - 2) + "}";
        simhw::line_send(2, message);
        run_ms(50);
        input = end == std::string::npos ? std::string() : input.substr(end + 1);
    }
    for (size_t at = 0; at <= input.size() && simhw::boot_count() == boot;) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        if (end > at) simhw::line_send(2, input.substr(at, end - at));
        run_ms(20);
        at = end + 1;
    }
    // Long enough for the slowest command to end.
    run_ms(400000);
    std::string why;
    if (!simk::heap_check(&why)) abort();
    simhw::reset_world();
    return 0;
}
