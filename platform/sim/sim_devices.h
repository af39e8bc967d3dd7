// Board bring-up hooks of the simulated drivers (internal to platform/sim).
#pragma once

extern "C" void rt_console_reset(void);

namespace simhw {
// Pin device and the five serial ports; resets their per-boot state.
void register_board_devices();
// "adc1", "i2c1", "spi1" and "wdt", in the board's order.
void register_bsp_devices();
// Detaches the drivers from the lines when a boot ends.
void board_devices_shutdown();
// The SPI bus "spi1" with the NOR chip on chip select PA4.
void register_spi_bus();
// No chip attached, internal flash erased.
void reset_flash_world();
// World side of the drivers back to its initial state.
void reset_device_world();
// Peripheral function of a pin (analog, alternate function), as set by the board.
void set_pin_function(int pin, int mode);
}  // namespace simhw
