// SHT3x driver: command words are sent most significant byte first; a reading
// is six bytes, temperature word, its CRC, humidity word, its CRC.
#include "sht3x.h"

#include <string.h>

#include "rt_shell.h"

#define LOG_TAG "sht3x"
#include "rt_log.h"

namespace {

constexpr rt_uint16_t kSingleShotMediumNoStretch = 0x240B;
constexpr rt_uint16_t kSoftReset = 0x30A2;
constexpr rt_uint16_t kReadStatus = 0xF32D;
constexpr rt_uint16_t kHeaterOn = 0x306D;
constexpr rt_uint16_t kHeaterOff = 0x3066;
constexpr rt_int32_t kMeasureMs = 5;  // medium repeatability: 4.5 ms typical
constexpr rt_int32_t kResetMs = 2;    // the sensor is back 1.5 ms after a soft reset

// Splits the word by hand, independent of the processor's byte order: 0x240B goes out as 0x24,
// 0x0B. The transfer returns the number of messages completed, so anything but 1 is a failure.
rt_err_t send_command(sht3x_device_t dev, rt_uint16_t cmd) {
    rt_uint8_t buf[2] = {static_cast<rt_uint8_t>(cmd >> 8), static_cast<rt_uint8_t>(cmd)};
    rt_i2c_msg msg = {dev->sht3x_addr, RT_I2C_WR, 2, buf};
    return rt_i2c_transfer(dev->i2c, &msg, 1) == 1 ? RT_EOK : -RT_EIO;
}

}  // namespace

// Works from the top bit down with no final inversion. The bytes 0xBE 0xEF take crc from 0xFF to
// 0x0C and then to 0x92. An empty input returns 0xFF.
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
    // Zeroed memory makes both values read 0 until the first good measurement. The caller owns the
    // handle and gives it back through sht3x_deinit.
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
    // A failed transfer gives -RT_EIO, while bytes that arrive with a bad checksum give -RT_ERROR,
    // so a caller can tell a silent sensor from a corrupted reading.
    if (rt_i2c_transfer(dev->i2c, &msg, 1) != 1) return -RT_EIO;
    // Both words are checked before either value is stored, so dev never mixes a new temperature
    // with an old humidity.
    if (sht3x_crc8(b, 2) != b[2] || sht3x_crc8(b + 3, 2) != b[5]) return -RT_ERROR;
    rt_uint16_t t = static_cast<rt_uint16_t>((b[0] << 8) | b[1]);
    rt_uint16_t h = static_cast<rt_uint16_t>((b[3] << 8) | b[4]);
    // The raw word spans the whole range: 0 is -45 degrees and 65535 is 130. A word of 0x6666
    // (26214) is 0.4 of full scale, giving -45 + 70 = 25 degrees, or 40 %RH for humidity.
    dev->temperature = -45.0f + 175.0f * static_cast<float>(t) / 65535.0f;
    dev->humidity = 100.0f * static_cast<float>(h) / 65535.0f;
    return RT_EOK;
}

extern "C" rt_err_t sht3x_softreset(sht3x_device_t dev) {
    if (!dev) return -RT_EINVAL;
    rt_err_t r = send_command(dev, kSoftReset);
    // The wait also runs when the command failed; the result tells only whether the command was
    // sent, not that the sensor has come back.
    rt_thread_mdelay(kResetMs);
    return r;
}

extern "C" rt_err_t sht3x_read_status(sht3x_device_t dev, rt_uint16_t *status) {
    if (!dev || !status) return -RT_EINVAL;
    // Unlike a measurement, the register is ready at once, so the read follows without a delay.
    // *status is written only after the checksum holds.
    if (send_command(dev, kReadStatus) != RT_EOK) return -RT_EIO;
    rt_uint8_t b[3];
    rt_i2c_msg msg = {dev->sht3x_addr, RT_I2C_RD, sizeof b, b};
    if (rt_i2c_transfer(dev->i2c, &msg, 1) != 1) return -RT_EIO;
    if (sht3x_crc8(b, 2) != b[2]) return -RT_ERROR;
    *status = static_cast<rt_uint16_t>((b[0] << 8) | b[1]);
    return RT_EOK;
}

// Success means the command was sent; whether the heater is really on shows in bit 13 of the
// status register.
extern "C" rt_err_t sht3x_enable_heater(sht3x_device_t dev) { return dev ? send_command(dev, kHeaterOn) : -RT_EINVAL; }

extern "C" rt_err_t sht3x_disable_heater(sht3x_device_t dev) {
    return dev ? send_command(dev, kHeaterOff) : -RT_EINVAL;
}

namespace {

// The console's own handle, made by "sht3x probe".
sht3x_device_t g_console_dev;

// A value truncated toward zero to tenths, without floating-point printing.
void print_tenths(float v) {
    long t = static_cast<long>(v * 10.0f);
    // The sign is printed apart because the integer part can lose it: -0.5 becomes t = -5, and -5
    // / 10 is 0. Values between -0.1 and 0 truncate to 0 and print as 0.0 without a minus.
    if (t < 0) {
        rt_kprintf("-");
        t = -t;
    }
    rt_kprintf("%ld.%ld", t / 10, t % 10);
}

void usage(void) {
    rt_kprintf("Usage:\n");
    rt_kprintf("sht3x probe <i2c bus> [pu|pd]  - find the sensor (address pin up 0x45, down 0x44)\n");
    rt_kprintf("sht3x read                     - one measurement\n");
    rt_kprintf("sht3x status                   - the status register\n");
    rt_kprintf("sht3x reset                    - soft reset\n");
    rt_kprintf("sht3x heater <on|off>          - the built-in heater\n");
}

int probe(const char *bus, const char *pin) {
    rt_uint8_t addr = SHT3X_ADDR_PD;
    if (pin && strcmp(pin, "pu") == 0) {
        addr = SHT3X_ADDR_PU;
    } else if (pin && strcmp(pin, "pd") != 0) {
        usage();
        return -1;
    }
    // The arguments are checked by now, so a mistyped pin word keeps the earlier handle. From here
    // on the old handle is gone, and a failed probe leaves none.
    sht3x_deinit(g_console_dev);
    g_console_dev = sht3x_init(bus, addr);
    if (!g_console_dev) return -1;
    rt_uint16_t status = 0;
    // sht3x_init does not touch the sensor, so a status read with a good checksum serves as the
    // proof that one answers at this address.
    if (sht3x_read_status(g_console_dev, &status) != RT_EOK) {
        rt_kprintf("no sht3x answers on %.16s at 0x%02x\n", bus, addr);
        sht3x_deinit(g_console_dev);
        g_console_dev = RT_NULL;
        return -1;
    }
    rt_kprintf("sht3x found on %.16s at 0x%02x\n", bus, addr);
    return 0;
}

int sht3x(int argc, char **argv) {
    if (argc < 2) {
        usage();
        return -1;
    }
    const char *op = argv[1];
    if (strcmp(op, "probe") == 0) {
        if (argc < 3 || argc > 4) {
            usage();
            return -1;
        }
        return probe(argv[2], argc == 4 ? argv[3] : RT_NULL);
    }
    // The words are checked before the handle, so a misspelt command shows the usage even when
    // nothing has been probed. Extra words after read, status or reset are ignored; heater needs
    // exactly "on" or "off".
    bool known = strcmp(op, "read") == 0 || strcmp(op, "status") == 0 || strcmp(op, "reset") == 0 ||
                 (strcmp(op, "heater") == 0 && argc == 3 && (!strcmp(argv[2], "on") || !strcmp(argv[2], "off")));
    if (!known) {
        usage();
        return -1;
    }
    if (!g_console_dev) {
        rt_kprintf("Please probe sht3x first!\n");
        return -1;
    }
    rt_err_t r;
    if (strcmp(op, "read") == 0) {
        r = sht3x_read_singleshot(g_console_dev);
        if (r == RT_EOK) {
            rt_kprintf("sht3x temperature: ");
            print_tenths(g_console_dev->temperature);
            rt_kprintf(" C, humidity: ");
            print_tenths(g_console_dev->humidity);
            rt_kprintf(" %%RH\n");
        }
    } else if (strcmp(op, "status") == 0) {
        rt_uint16_t status = 0;
        r = sht3x_read_status(g_console_dev, &status);
        if (r == RT_EOK) rt_kprintf("sht3x status: 0x%04x\n", status);
    } else if (strcmp(op, "reset") == 0) {
        r = sht3x_softreset(g_console_dev);
        if (r == RT_EOK) rt_kprintf("sht3x reset\n");
    } else {
        bool on = strcmp(argv[2], "on") == 0;
        r = on ? sht3x_enable_heater(g_console_dev) : sht3x_disable_heater(g_console_dev);
        if (r == RT_EOK) rt_kprintf("sht3x heater %s\n", on ? "on" : "off");
    }
    if (r != RT_EOK) rt_kprintf("sht3x %s failed\n", op);
    return r == RT_EOK ? 0 : -1;
}

}  // namespace

// The description is turned into a string by the macro, so it is written without quotes and must
// not contain a comma, which would count as another macro argument.
MSH_CMD_EXPORT(sht3x, SHT3x probe read status reset heater);
