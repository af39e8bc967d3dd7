// SPI buses and the devices on them. A message chain runs with the device's
// chip select taken at the first message and released at the last.
#pragma once

#include "rt_device.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RT_SPI_CPHA (1 << 0)
#define RT_SPI_CPOL (1 << 1)
#define RT_SPI_MODE_0 (0 | 0)
#define RT_SPI_MSB (1 << 2)
#define RT_SPI_MASTER (0 << 3)

struct rt_spi_configuration {
    rt_uint8_t mode;
    rt_uint8_t data_width;
    rt_uint16_t reserved;
    rt_uint32_t max_hz;
};

struct rt_spi_message {
    const void *send_buf;  // RT_NULL: 0xFF is clocked out
    void *recv_buf;        // RT_NULL: what comes in is dropped
    rt_size_t length;
    struct rt_spi_message *next;
    unsigned cs_take : 1;
    unsigned cs_release : 1;
};

struct rt_spi_device;
struct rt_spi_ops {
    rt_err_t (*configure)(struct rt_spi_device *device, struct rt_spi_configuration *configuration);
    // Returns the bytes transferred by one message.
    rt_uint32_t (*xfer)(struct rt_spi_device *device, struct rt_spi_message *message);
};

struct rt_spi_bus {
    struct rt_device parent;
    const struct rt_spi_ops *ops;
    struct rt_mutex lock;
};

struct rt_spi_device {
    struct rt_device parent;
    struct rt_spi_bus *bus;
    struct rt_spi_configuration config;
    rt_base_t cs_pin;
};

rt_err_t rt_spi_bus_attach_device(struct rt_spi_device *device, const char *name, const char *bus_name,
                                  rt_base_t cs_pin);
rt_err_t rt_spi_configure(struct rt_spi_device *device, struct rt_spi_configuration *cfg);
// One transaction: the messages of the chain, chip select held throughout.
rt_err_t rt_spi_transfer_message(struct rt_spi_device *device, struct rt_spi_message *message);
rt_err_t rt_spi_send_then_recv(struct rt_spi_device *device, const void *send_buf, rt_size_t send_length,
                               void *recv_buf, rt_size_t recv_length);
rt_err_t rt_spi_send_then_send(struct rt_spi_device *device, const void *send_buf1, rt_size_t send_length1,
                               const void *send_buf2, rt_size_t send_length2);

#ifdef __cplusplus
}
#endif
