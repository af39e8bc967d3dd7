// Software I2C bus: a master bit-banged on two open-drain pins through the pin
// API, registered as an I2C bus device. Standard mode (about 100 kHz); the
// clock may be stretched by a slave (bounded wait). A transfer holds the
// processor for its bit times (busy waits), as the board's bit-banged bus does.
#pragma once

#include "rt_device.h"

#ifdef __cplusplus
extern "C" {
#endif

struct soft_i2c_bus {
    struct rt_i2c_bus_device parent;
    rt_base_t scl, sda;
    rt_uint32_t half_period_us;
};

// Sets both lines up as open-drain outputs released high, clocks a stuck
// slave free (up to nine pulses while SDA reads low, then a stop) and
// registers the bus under name.
rt_err_t soft_i2c_register(struct soft_i2c_bus *bus, const char *name, rt_base_t scl, rt_base_t sda);

// The board's bus "i2c1": SCL PB6, SDA PB7.
int rt_hw_i2c_init(void);

#ifdef __cplusplus
}
#endif
