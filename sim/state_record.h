// The firmware's state record as the control channel shows it.
#pragma once

namespace sim {

// Registers the record with the world's state sources; returns the source id.
int register_firmware_state();

}  // namespace sim
