// SPI framework: devices attach to a bus by name; a transaction holds the bus
// lock and the device's chip select from its first message to its last.
#include <string.h>

#include "rt_spi.h"

extern "C" rt_err_t rt_spi_bus_attach_device(struct rt_spi_device *device, const char *name, const char *bus_name,
                                             rt_base_t cs_pin) {
    rt_device_t bus = rt_device_find(bus_name);
    // The type check guards the cast below, which takes the device found by name for the start of
    // an rt_spi_bus.
    if (!device || !bus || bus->type != RT_Device_Class_SPIBUS) return -RT_ERROR;
    // This also clears config, so a device has to be configured after it is attached.
    memset(device, 0, sizeof *device);
    device->bus = reinterpret_cast<struct rt_spi_bus *>(bus);
    device->cs_pin = cs_pin;
    device->parent.type = RT_Device_Class_SPIDevice;
    rt_pin_mode(cs_pin, PIN_MODE_OUTPUT);
    rt_pin_write(cs_pin, PIN_HIGH);
    return rt_device_register(&device->parent, name, RT_DEVICE_FLAG_RDWR);
}

// Keeps a copy, so the caller's cfg need not outlive the call; a bus without a configure operation
// accepts the settings as they are.
extern "C" rt_err_t rt_spi_configure(struct rt_spi_device *device, struct rt_spi_configuration *cfg) {
    if (!device || !cfg) return -RT_EINVAL;
    device->config = *cfg;
    if (device->bus && device->bus->ops && device->bus->ops->configure)
        return device->bus->ops->configure(device, &device->config);
    return RT_EOK;
}

// One hold of the lock spans the whole chain, so messages of another thread cannot come between.
// Chip select is left to the bus driver, which follows cs_take and cs_release of each message.
extern "C" rt_err_t rt_spi_transfer_message(struct rt_spi_device *device, struct rt_spi_message *message) {
    if (!device || !device->bus || !device->bus->ops || !device->bus->ops->xfer) return -RT_EIO;
    rt_mutex_take(&device->bus->lock, RT_WAITING_FOREVER);
    rt_err_t result = RT_EOK;
    for (struct rt_spi_message *m = message; m; m = m->next)
        if (device->bus->ops->xfer(device, m) != m->length) {
            result = -RT_EIO;
            break;
        }
    rt_mutex_release(&device->bus->lock);
    return result;
}

// With 4 bytes to send and 256 to receive, first takes chip select and second releases it. With
// recv_length 0, first is the only message and does both.
extern "C" rt_err_t rt_spi_send_then_recv(struct rt_spi_device *device, const void *send_buf, rt_size_t send_length,
                                          void *recv_buf, rt_size_t recv_length) {
    struct rt_spi_message second = {RT_NULL, recv_buf, recv_length, RT_NULL, 0, 1};
    struct rt_spi_message first = {send_buf, RT_NULL, send_length, recv_length ? &second : RT_NULL, 1,
                                   recv_length ? 0u : 1u};
    return rt_spi_transfer_message(device, &first);
}

// Both parts share one chip select, as a NOR page program needs: the chip acts on release, so
// command, address and data must arrive in one transaction.
extern "C" rt_err_t rt_spi_send_then_send(struct rt_spi_device *device, const void *send_buf1, rt_size_t send_length1,
                                          const void *send_buf2, rt_size_t send_length2) {
    struct rt_spi_message second = {send_buf2, RT_NULL, send_length2, RT_NULL, 0, 1};
    struct rt_spi_message first = {send_buf1, RT_NULL, send_length1, send_length2 ? &second : RT_NULL, 1,
                                   send_length2 ? 0u : 1u};
    return rt_spi_transfer_message(device, &first);
}
