// One virtual day of ten threads that wait like the firmware's threads do
// (queue waits of 15 and 50 ms with notices arriving, sleeps of 10 ms to 5 s),
// on the booted board with its system watch and shell. Prints the wall time
// and how much faster than real time the day ran.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sim_board.h"

namespace {

struct Load {
    const char *name;
    int priority;
    int wait_ms;
    bool queue;  // waits on a queue with a time-out, like the receive threads
};

const Load kLoads[] = {
    {"recv15", 6, 15, true},   {"screen50", 5, 50, true},  {"slide10", 7, 10, false},
    {"work1000", 12, 1000, false}, {"power100", 13, 100, false}, {"motor500", 18, 500, false},
    {"env1000", 21, 1000, false},  {"status5000", 23, 5000, false}, {"poll50", 30, 50, false},
    {"send1000", 31, 1000, false},
};

rt_messagequeue g_queue[2];
uint8_t g_pool[2][256];
uint64_t g_wakes;

void load_entry(void *p) {
    const Load *l = static_cast<const Load *>(p);
    rt_mq_t q = l->queue ? &g_queue[l->wait_ms == 15 ? 0 : 1] : nullptr;
    uint32_t msg[2];
    for (;;) {
        if (q)
            rt_mq_recv(q, msg, sizeof msg, l->wait_ms);
        else
            rt_thread_mdelay(l->wait_ms);
        ++g_wakes;
    }
}

// A burst from a peer every 5 s on the DTU and screen lines' queues.
void notice_entry(void *) {
    uint32_t msg[2] = {0, 8};
    for (;;) {
        rt_thread_mdelay(5000);
        rt_mq_send(&g_queue[0], msg, sizeof msg);
        rt_mq_send(&g_queue[1], msg, sizeof msg);
    }
}

}  // namespace

int main(int argc, char **argv) {
    double days = argc > 1 ? atof(argv[1]) : 1.0;
    simhw::MachineConfig config;
    config.run_application = false;  // the load below stands in for the application
    simhw::set_machine_config(config);
    simhw::power_on();
    simhw::run_until(1000);
    rt_mq_init(&g_queue[0], "dtu", g_pool[0], 8, sizeof g_pool[0], RT_IPC_FLAG_FIFO);
    rt_mq_init(&g_queue[1], "rx_mq", g_pool[1], 8, sizeof g_pool[1], RT_IPC_FLAG_FIFO);
    for (const Load &l : kLoads) {
        rt_thread_t t = rt_thread_create(l.name, load_entry, const_cast<Load *>(&l), 1024, static_cast<rt_uint8_t>(l.priority), 10);
        rt_thread_startup(t);
    }
    rt_thread_startup(rt_thread_create("notices", notice_entry, nullptr, 512, 8, 10));

    const simk::Micros span = static_cast<simk::Micros>(days * 86400e6);
    uint64_t switches0 = simk::context_switches();
    auto t0 = std::chrono::steady_clock::now();
    simhw::run_until(simk::now_us() + span);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double virt = static_cast<double>(span) / 1e6;
    printf("virtual time      : %.0f s (%.2f days)\n", virt, days);
    printf("wall time         : %.3f s\n", wall);
    printf("thread wake-ups   : %llu\n", static_cast<unsigned long long>(g_wakes));
    printf("context switches  : %llu\n", static_cast<unsigned long long>(simk::context_switches() - switches0));
    printf("virtual/wall      : %.0f x real time\n", virt / wall);
    printf("ns per wake-up    : %.1f\n", wall * 1e9 / static_cast<double>(g_wakes));
    simhw::power_off();
    return 0;
}
