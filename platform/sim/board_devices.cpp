// The simulated board's drivers, brought up for each boot in the order the
// target's board file registers them.
#include "sim_devices.h"

extern "C" int rt_hw_i2c_init(void) __attribute__((weak));

namespace simhw {

void register_board_devices() {
    register_pin_device();
    register_serial_ports();
}

void register_bsp_devices() {
    register_adc_device();
    // The board's software I2C bus on PB6/PB7 (the firmware's own driver).
    if (rt_hw_i2c_init) rt_hw_i2c_init();
    register_spi_bus();
    register_watchdog_device();
}

}  // namespace simhw
