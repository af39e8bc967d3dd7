// The fuzzers' board: the chip's memory attached, powered on without the
// application, the components up.
#pragma once

#include "nor_memory.h"
#include "sim_board.h"

inline void boot_quiet_board(simhw::NorMemory &chip) {
    simhw::attach_spi_flash(&chip);
    simhw::MachineConfig config;
    config.run_application = false;
    simhw::set_machine_config(config);
    simhw::power_on();
    for (int i = 0; i < 100 && !simhw::components_ready(); ++i) simhw::run_until(simk::now_us() + 10000);
}
