// The list of the board's device models: each is reset by its own hooks, at a
// processor reset and at a new world, in this order. A new peripheral model
// goes into a file of its own and into this list.
#include "sim_devices.h"

namespace simhw {
namespace {

const DeviceModel *const kDeviceModels[] = {
    &kCoreRegistersModel,  // clocks, vector table, timer prescalers
    &kPinsModel,           // pin modes, latches, levels the world drives, history
    &kSerialLinesModel,    // the five UARTs and the bytes on the lines
    &kPwmModel,            // timers 3 and 8
    &kAdcModel,            // the converter and the values the world sets
    &kSpiNorModel,         // the NOR chip on "spi1"
    &kInternalFlashModel,  // the microcontroller's flash
    &kWatchdogModel,       // the independent watchdog
};

template <class Hook>
void each(Hook hook) {
    for (const DeviceModel *m : kDeviceModels)
        if (m->*hook) (m->*hook)();
}

}  // namespace

void device_models_processor_reset() { each(&DeviceModel::processor_reset); }
void device_models_boot_ends() { each(&DeviceModel::boot_ends); }
void device_models_new_world() { each(&DeviceModel::new_world); }

}  // namespace simhw
