// Fuzzes the Modbus master with arbitrary replies: the input is what the line
// brings back after a read of two holding registers from slave 1, split into
// bursts at each 0xFF byte with a gap of a few characters between them. Every
// request must end with a result within its time-out; a success exactly when
// the first burst is a well-formed reply (what follows it is noise on an
// idle line); and the master must serve the next request.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mb_m.h"
#include "modbus_crc.h"
#include "sim_board.h"

namespace {

struct Run {
    int results[2] = {-1, -1};
    simk::Micros quiet_after = 0;  // the last burst of the fuzzed reply is out
};

void poll_entry(void *) {
    eMBMasterInit(MB_RTU, 5, 9600, MB_PAR_NONE);
    eMBMasterEnable();
    for (;;) {
        eMBMasterPoll();
        rt_thread_mdelay(50);
    }
}

void request_entry(void *p) {
    auto *run = static_cast<Run *>(p);
    rt_thread_mdelay(10);
    run->results[0] = eMBMasterReqReadHoldingRegister(1, 0, 2, 1000);
    // Bursts of the fuzzed reply that come after its time-out would fall into
    // the next exchange: the check of the next request waits for a quiet line.
    while (simk::now_us() < run->quiet_after + 20000) rt_thread_mdelay(10);
    run->results[1] = eMBMasterReqReadHoldingRegister(1, 0, 2, 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1024) return 0;
    std::vector<uint8_t> input(data, data + size);
    simhw::reset_world();
    simhw::MachineConfig config;
    config.run_application = false;
    simhw::set_machine_config(config);
    int requests = 0;
    Run run;
    const uint8_t good[9] = {0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78, 0, 0};
    simhw::line_set_peer(5, [&](const uint8_t *, size_t) {
        if (requests++ > 0) {
            std::vector<uint8_t> g(good, good + 7);
            uint16_t c = modbus_crc_reference(g.data(), g.size());
            g.push_back(static_cast<uint8_t>(c));
            g.push_back(static_cast<uint8_t>(c >> 8));
            simhw::line_send(5, g.data(), g.size());
            return;
        }
        simk::Micros at = simk::now_us();
        size_t start = 0;
        for (size_t i = 0; i <= input.size(); ++i) {
            if (i < input.size() && input[i] != 0xFF) continue;
            std::vector<uint8_t> part(input.begin() + static_cast<long>(start), input.begin() + static_cast<long>(i));
            simk::schedule_at(at, [part] { simhw::line_send(5, part.data(), part.size()); });
            at += 1000 * (part.size() + 6);
            start = i + 1;
        }
        run.quiet_after = at;
    });
    simhw::power_on();
    for (int i = 0; i < 100 && !simhw::components_ready(); ++i) simhw::run_until(simk::now_us() + 10000);
    rt_thread_startup(rt_thread_create("poll", poll_entry, nullptr, 2048, 20, 10));
    rt_thread_startup(rt_thread_create("req", request_entry, &run, 2048, 21, 10));
    simhw::run_until(simk::now_us() + 3000000);
    if (run.results[0] < 0 || run.results[0] > 6 || run.results[1] != 0) abort();
    // The reply is the first burst that holds bytes; later bursts come after
    // the master has taken it (the gap ends the frame) and are noise.
    size_t from = 0;
    while (from < input.size() && input[from] == 0xFF) ++from;
    size_t to = from;
    while (to < input.size() && input[to] != 0xFF) ++to;
    const uint8_t *reply = input.data() + from;
    bool well_formed = to - from == 9 && reply[0] == 1 && reply[1] == 3 && reply[2] == 4 && modbus_crc_reference(reply, 9) == 0;
    if ((run.results[0] == 0) != well_formed) abort();
    if (usMRegHoldBuf[0][0] != 0x1234 || usMRegHoldBuf[0][1] != 0x5678) abort();
    simhw::reset_world();
    return 0;
}
