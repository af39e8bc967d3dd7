// SHT3x driver: command words are sent most significant byte first; a reading
// is six bytes, temperature word, its CRC, humidity word, its CRC.
#include "sht3x.h"

#define LOG_TAG "sht3x"
#include "rt_log.h"

namespace {

constexpr rt_uint16_t kSingleShotMediumNoStretch = 0x240B;
constexpr rt_uint16_t kSoftReset = 0x30A2;
constexpr rt_int32_t kMeasureMs = 5;  // medium repeatability: 4.5 ms typical
constexpr rt_int32_t kResetMs = 2;    // the sensor is back 1.5 ms after a soft reset

rt_err_t send_command(sht3x_device_t dev, rt_uint16_t cmd) {
    rt_uint8_t buf[2] = {static_cast<rt_uint8_t>(cmd >> 8), static_cast<rt_uint8_t>(cmd)};
    rt_i2c_msg msg = {dev->sht3x_addr, RT_I2C_WR, 2, buf};
    return rt_i2c_transfer(dev->i2c, &msg, 1) == 1 ? RT_EOK : -RT_EIO;
}

}  // namespace

extern "C" rt_uint8_t sht3x_crc8(const rt_uint8_t *data, rt_size_t len) {
    rt_uint8_t crc = 0xFF;
    for (rt_size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<rt_uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x31 : crc << 1);
    }
    return crc;
}

extern "C" sht3x_device_t sht3x_init(const char *i2c_bus_name, rt_uint8_t sht3x_addr) {
    rt_i2c_bus_device *bus = rt_i2c_bus_device_find(i2c_bus_name);
    if (!bus) {
        LOG_E("can't find sht3x device on '%s'", i2c_bus_name ? i2c_bus_name : "");
        return RT_NULL;
    }
    auto *dev = static_cast<sht3x_device_t>(rt_calloc(1, sizeof(struct sht3x_device)));
    if (!dev) {
        LOG_E("can't allocate memory for sht3x device on '%s'", i2c_bus_name);
        return RT_NULL;
    }
    dev->i2c = bus;
    dev->sht3x_addr = sht3x_addr;
    return dev;
}

extern "C" void sht3x_deinit(sht3x_device_t dev) { rt_free(dev); }

extern "C" rt_err_t sht3x_read_singleshot(sht3x_device_t dev) {
    if (!dev) return -RT_EINVAL;
    if (send_command(dev, kSingleShotMediumNoStretch) != RT_EOK) return -RT_EIO;
    rt_thread_mdelay(kMeasureMs);
    // Without clock stretching the sensor refuses its read header until the
    // measurement is done.
    rt_uint8_t b[6];
    rt_i2c_msg msg = {dev->sht3x_addr, RT_I2C_RD, sizeof b, b};
    if (rt_i2c_transfer(dev->i2c, &msg, 1) != 1) return -RT_EIO;
    if (sht3x_crc8(b, 2) != b[2] || sht3x_crc8(b + 3, 2) != b[5]) return -RT_ERROR;
    rt_uint16_t t = static_cast<rt_uint16_t>((b[0] << 8) | b[1]);
    rt_uint16_t h = static_cast<rt_uint16_t>((b[3] << 8) | b[4]);
    dev->temperature = -45.0f + 175.0f * static_cast<float>(t) / 65535.0f;
    dev->humidity = 100.0f * static_cast<float>(h) / 65535.0f;
    return RT_EOK;
}

extern "C" rt_err_t sht3x_softreset(sht3x_device_t dev) {
    if (!dev) return -RT_EINVAL;
    rt_err_t r = send_command(dev, kSoftReset);
    rt_thread_mdelay(kResetMs);
    return r;
}
