// Firmware download throughput: lrzsz's sb sends a 300 KiB file by YMODEM
// (1024-byte blocks) through a pseudo-terminal attached as the DTU line, and
// the firmware stores it in the download partition. Prints the virtual time
// of the transfer, from the first byte of the header block to the last
// acknowledgement, against the time the file's bytes alone take at the line
// rate of 115200 baud (10 bits a byte).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "nor_memory.h"
#include "real_peer.h"
#include "sim_board.h"
#include "ymodem_ota.h"

namespace {

constexpr size_t kFileBytes = 300 * 1024;
constexpr int kLine = 2;

struct Span {
    simk::Micros first_in = 0, last_out = 0;
    bool started = false;
    uint64_t in_bytes = 0, out_bytes = 0;
} g_span;

void ota_entry(void *) {
    char name[] = "ymodem_ota";
    char *argv[] = {name, nullptr};
    ymodem_ota(1, argv);
}

}  // namespace

int main() {
    char dir[] = "/tmp/spore-ymodem-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string path = std::string(dir) + "/image.bin";
    std::string file(kFileBytes, '\0');
    uint32_t x = 12345;
    for (auto &c : file) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    std::ofstream(path, std::ios::binary) << file;

    simhw::reset_world();
    simhw::NorMemory chip;
    simhw::attach_spi_flash(&chip);
    simhw::add_line_monitor([](int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0, simk::Micros t1) {
        if (line != kLine) return;
        if (!from_fw) {
            if (!g_span.started && d[0] == 0x01) {
                g_span.started = true;
                g_span.first_in = t0;
            }
            g_span.in_bytes += n;
        } else {
            g_span.out_bytes += n;
            if (g_span.started && d[n - 1] == 0x06) g_span.last_out = t1;
        }
    });
    simhw::MachineConfig config;
    config.run_application = false;
    simhw::set_machine_config(config);
    simhw::power_on();
    while (!simhw::components_ready()) simhw::run_until(simk::now_us() + 1000);

    test::RealPeer peer(kLine, test::ymodem_prompt);
    if (!peer.error().empty() || !peer.start({"sb", "--ymodem", "-k", "-q", path})) {
        fprintf(stderr, "ymodem_bench: cannot start sb on a pseudo-terminal: %s\n", peer.error().c_str());
        return 1;
    }
    rt_thread_startup(rt_thread_create("bench", ota_entry, nullptr, 4096, 15, 10));
    while (simhw::boot_count() == 1 && simk::now_us() < 600000000) simhw::run_until(simk::now_us() + 100000);
    int status = peer.finish(30);
    bool stored = std::string(reinterpret_cast<const char *>(chip.bytes()) + 0x300000, kFileBytes) == file;

    const double transfer_s = (g_span.last_out - g_span.first_in) / 1e6;
    const double line_s = kFileBytes * 10.0 / 115200.0;
    printf("file                       : %zu bytes, sb exit status %d, stored %s\n", kFileBytes, status,
           stored ? "byte for byte" : "WRONG");
    printf("line bytes                 : %llu to the board, %llu from it\n",
           static_cast<unsigned long long>(g_span.in_bytes), static_cast<unsigned long long>(g_span.out_bytes));
    printf("transfer (virtual)         : %.3f s, header to last acknowledgement\n", transfer_s);
    printf("file at the line rate      : %.3f s at 115200 baud\n", line_s);
    printf("throughput                 : %.1f %% of the line rate\n", 100.0 * line_s / transfer_s);
    printf("restart                    : %s at %.3f s virtual\n", simhw::boot_count() > 1 ? "yes" : "no",
           simk::now_us() / 1e6);
    simhw::power_off();
    unlink(path.c_str());
    rmdir(dir);
    return stored && status == 0 ? 0 : 1;
}
