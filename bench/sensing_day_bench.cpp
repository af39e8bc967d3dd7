// One virtual day of the sensing threads on a quiet board: the SHT30 thread
// reading the bit-level sensor model over the bit-banged bus every 5 s, the
// power check loop, and the probe read over Modbus every 5.5 s. Prints the
// wall time, the virtual-to-wall ratio and what each side counted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "mb_m.h"
#include "options.h"
#include "probe_model.h"
#include "sample_mb_master.h"
#include "sht30_collect.h"
#include "sht30_model.h"
#include "sim_board.h"
#include "world.h"

int main(int argc, char **argv) {
    double days = argc > 1 ? atof(argv[1]) : 1.0;
    simhw::reset_world();
    sim::World world(sim::kVirtualClockDefault);
    world.set_model(5, std::make_unique<sim::ProbeModel>());
    world.attach_model(5);
    world.attach_plant();
    world.attach_sht30();
    simhw::set_pin_history_cap(1u << 16);
    simhw::MachineConfig config;
    config.run_application = false;  // only the sensing threads below
    simhw::set_machine_config(config);
    simhw::power_on();
    simhw::run_until(1000000);
    rt_thread_startup(rt_thread_create("sht30_collect_thread", sht30_collect_thread_entry, nullptr, 1024, 21, 5));
    rt_thread_startup(rt_thread_create("Power Check thread", Power_ReadCheck, nullptr, 1024, 13, 5));
    rt_thread_startup(rt_thread_create(
        "start probe", [](void *) { mb_master_samlpe(); }, nullptr, 1024, 20, 5));

    const simk::Micros span = static_cast<simk::Micros>(days * 86400e6);
    uint64_t switches0 = simk::context_switches();
    auto t0 = std::chrono::steady_clock::now();
    simhw::run_until(simk::now_us() + span);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double virt = static_cast<double>(span) / 1e6;
    auto *probe = static_cast<sim::ProbeModel *>(world.model(5));
    printf("virtual time      : %.0f s (%.2f days)\n", virt, days);
    printf("wall time         : %.3f s\n", wall);
    printf("sht30 readings    : %llu\n", static_cast<unsigned long long>(world.sht30().reads()));
    printf("probe requests    : %llu\n", static_cast<unsigned long long>(probe->requests()));
    printf("context switches  : %llu\n", static_cast<unsigned long long>(simk::context_switches() - switches0));
    printf("virtual/wall      : %.0f x real time\n", virt / wall);
    simhw::power_off();
    return 0;
}
