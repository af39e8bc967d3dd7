// SHT3x temperature and humidity sensor on an I2C bus: single-shot
// measurements at medium repeatability without clock stretching; both words
// of a reading carry a CRC-8 (polynomial 0x31, initial value 0xFF). The
// console command "sht3x" probes, reads, resets and switches the heater.
#pragma once

#include "rt_device.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHT3X_ADDR_PD 0x44  // ADDR pin low
#define SHT3X_ADDR_PU 0x45  // ADDR pin high

struct sht3x_device {
    struct rt_i2c_bus_device *i2c;
    rt_uint8_t sht3x_addr;
    float temperature;  // degC, from the last good reading
    float humidity;     // %RH, from the last good reading
};
typedef struct sht3x_device *sht3x_device_t;

// A handle for the sensor at addr on the named bus, from the kernel heap; the
// sensor itself is not probed. RT_NULL when the bus is missing or the heap is
// full (the reason is logged).
sht3x_device_t sht3x_init(const char *i2c_bus_name, rt_uint8_t sht3x_addr);
void sht3x_deinit(sht3x_device_t dev);
// Starts one measurement, waits 5 ms (blocks) and reads it out. RT_EOK when
// the sensor answered and both checksums held; the values are then in dev.
// Otherwise an error, and dev keeps its last values.
rt_err_t sht3x_read_singleshot(sht3x_device_t dev);
rt_err_t sht3x_softreset(sht3x_device_t dev);
// The status register (bit 13 heater on, bit 4 reset seen, bit 0 checksum of
// the last write failed); RT_EOK with *status when it was read with a good
// CRC.
rt_err_t sht3x_read_status(sht3x_device_t dev, rt_uint16_t *status);
rt_err_t sht3x_enable_heater(sht3x_device_t dev);
rt_err_t sht3x_disable_heater(sht3x_device_t dev);

// CRC-8 of the sensor's data words.
rt_uint8_t sht3x_crc8(const rt_uint8_t *data, rt_size_t len);

#ifdef __cplusplus
}
#endif
