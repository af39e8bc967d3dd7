// Inside the simulated board (internal to platform/sim): the models of its
// peripherals with their resets, the board's observer lists, and the drivers'
// bring-up in the board's order.
#pragma once

#include "sim_board.h"

extern "C" void rt_console_reset(void);

namespace simhw {

// ---- device models ----
// One model per peripheral, each in a file of its own (serial_lines.cpp,
// pins.cpp, ...) with the driver the firmware sees; kDeviceModels in
// device_models.cpp lists them all. A hook may be null.
struct DeviceModel {
    const char *name;
    // The processor resets: what the firmware configured in the peripheral
    // is gone, before the next boot's bring-up. The world side (levels
    // driven, bytes on their way, the chip's memory) stays.
    void (*processor_reset)();
    // A boot ends (power off, or before a processor reset): the firmware's
    // drivers let go of the peripheral.
    void (*boot_ends)();
    // A new world: the peripheral and its world side as at the start.
    void (*new_world)();
};
extern const DeviceModel kCoreRegistersModel, kPinsModel, kSerialLinesModel, kPwmModel, kAdcModel, kSpiNorModel,
    kInternalFlashModel, kWatchdogModel;

// Each hook of every model, in the list's order.
void device_models_processor_reset();
void device_models_boot_ends();
void device_models_new_world();

// ---- the board's observers (board_observers.cpp) ----
struct BoardObservers {
    ObserverList<LineMonitor> line;
    ObserverList<PinMonitor> pin;
    ObserverList<PwmMonitor> pwm;
    ObserverList<AdcMonitor> adc;
    ObserverList<ResetObserver> reset;
};
BoardObservers &observers();
void clear_observers();

// ---- drivers: bring-up in the board's order (board_devices.cpp) ----
// Pin device and the five serial ports.
void register_board_devices();
// "adc1", "i2c1", "spi1" and "wdt".
void register_bsp_devices();
// One driver each, registered for the new boot by the two above.
void register_pin_device();
void register_serial_ports();
void register_adc_device();
void register_spi_bus();  // the NOR chip on chip select PA4
void register_watchdog_device();

// Peripheral function of a pin (analog, alternate function), as set by the board.
void set_pin_function(int pin, int mode);
// The microcontroller's registers, for the peripherals that set them.
BoardRegs &core_registers();
// The cap of the pin history, which the converter's history shares.
size_t pin_history_cap();
// A change of the board that no monitor is told of (see quiet_changes).
void note_quiet_change();

}  // namespace simhw
