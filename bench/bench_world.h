// The board and world the long benches run: a fresh board with a blank
// flash chip, a short pin history, and the DTU, screen and probe models on
// their lines with the plant and the SHT30 attached.
#pragma once

#include "nor_memory.h"
#include "options.h"
#include "sim_board.h"
#include "world.h"

namespace bench {

// Before the world is made: the board afresh, `flash` (kept by the caller
// for the run) as its chip.
inline void fresh_board(simhw::NorMemory &flash) {
    simhw::reset_world();
    simhw::attach_spi_flash(&flash);
    simhw::set_pin_history_cap(1u << 12);
}

inline void attach_peers(sim::World &world) {
    for (int line : {2, 4, 5}) {
        world.set_model(line, sim::peer_model(line));
        world.attach_model(line);
    }
    world.attach_plant();
    world.attach_sht30();
}

}  // namespace bench
