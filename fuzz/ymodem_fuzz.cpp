// Fuzzes the firmware download with arbitrary senders: the input is a list
// of frames, each sent on the DTU line when the board next prompts ('C', ACK
// or NAK). A frame is raw bytes, or a block built from its payload with a
// correct CRC (so that the search gets past the checks). Whatever comes, the
// download ends (failure or restart) within its time-outs and writes nothing
// outside the download partition.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nor_memory.h"
#include "quiet_board.h"
#include "sim_board.h"
#include "ymodem.h"
#include "ymodem_ota.h"

namespace {

constexpr uint32_t kFmArea = 0x300000, kAreaLen = 0x80000;

simhw::NorMemory &chip() {
    static simhw::NorMemory m;
    return m;
}

// Record: kind, length, payload. Kind bit 0: a block (payload[0] is its
// number, the rest its data; bit 1: 1024 bytes, else 128), else raw bytes.
std::vector<std::string> frames_of(const uint8_t *data, size_t size) {
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t kind = data[at], len = data[at + 1];
        at += 2;
        size_t n = len < size - at ? len : size - at;
        std::string payload(reinterpret_cast<const char *>(data + at), n);
        at += n;
        if (!(kind & 1)) {
            frames.push_back(payload);
            continue;
        }
        size_t block = (kind & 2) ? 1024 : 128;
        uint8_t seq = payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
        std::string body = payload.empty() ? "" : payload.substr(1);
        body.resize(block, static_cast<char>(kind & 4 ? 0x1A : 0x00));
        uint16_t crc = rym_crc16(reinterpret_cast<const rt_uint8_t *>(body.data()), body.size());
        std::string b(1, block == 128 ? 0x01 : 0x02);
        b += static_cast<char>(seq);
        b += static_cast<char>(~seq);
        b += body;
        b += static_cast<char>(crc >> 8);
        b += static_cast<char>(crc & 0xFF);
        frames.push_back(b);
    }
    return frames;
}

bool g_returned;

void ota_entry(void *) {
    char name[] = "ymodem_ota";
    char *argv[] = {name, nullptr};
    ymodem_ota(1, argv);
    g_returned = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> frames = frames_of(data, size);
    size_t next = 0;
    simhw::reset_world();
    simhw::NorMemory &m = chip();
    m.blank();
    boot_quiet_board(m);
    std::string last_sent;
    simk::Micros exhausted_at = 0;
    simhw::line_set_peer(2, [&](const uint8_t *d, size_t n) {
        last_sent.assign(reinterpret_cast<const char *>(d), n);
        uint8_t last = d[n - 1];
        if (!(last == 'C' || last == 0x06 || last == 0x15)) return;
        if (next < frames.size()) {
            const std::string &f = frames[next++];
            simhw::line_send(2, reinterpret_cast<const uint8_t *>(f.data()), f.size());
        } else if (!exhausted_at) {
            exhausted_at = simk::now_us();
        }
    });
    g_returned = false;
    rt_thread_startup(rt_thread_create("fuzz", ota_entry, nullptr, 4096, 15, 10));
    // Each frame is answered, or the download given up, within 3 s. Once the
    // frames are used up, a board that has not ended within two more waits
    // must be back asking for a sender (the rounds up to the reset are tested
    // elsewhere).
    const simk::Micros limit = simk::now_us() + 100000000 + 4000000ull * (frames.size() + 1);
    while (!g_returned && simhw::boot_count() == 1 && simk::now_us() < limit) {
        if (exhausted_at && simk::now_us() > exhausted_at + 7000000) {
            if (last_sent != "C") abort();
            break;
        }
        simhw::run_until(simk::now_us() + 100000);
    }
    if (!g_returned && simhw::boot_count() == 1 && last_sent != "C") abort();
    static uint8_t erased[4096];
    if (erased[0] != 0xFF) memset(erased, 0xFF, sizeof erased);
    for (uint32_t a = 0; a < simhw::NorMemory::kSize; a += 4096)
        if ((a < kFmArea || a >= kFmArea + kAreaLen) && memcmp(m.bytes() + a, erased, sizeof erased) != 0) abort();
    simhw::line_set_peer(2, nullptr);
    simhw::reset_world();
    return 0;
}
