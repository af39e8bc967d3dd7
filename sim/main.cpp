// Temporary entry until the simulator program lands.
#include <cstdio>
#include "sim_board.h"
int main() {
    simhw::line_set_peer(1, [](const uint8_t *d, size_t n) { fwrite(d, 1, n, stdout); fflush(stdout); });
    simhw::power_on();
    simhw::run_until(1'000'000);
    simhw::line_send(1, "help\r");
    simhw::run_until(2'000'000);
    simhw::line_send(1, "ps\rfree\rdate\rlist_device\rdate 2026 6 1 8 0 0\rdate\rbogus x\rmemtrace\rlist_msgqueue\r");
    simhw::run_until(5'000'000);
    printf("\n[now %llu us]\n", (unsigned long long)simk::now_us());
    return 0;
}
