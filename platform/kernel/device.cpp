// Device framework: named devices in the kernel's object list, with open
// counts and the driver operations behind open, read, write and control;
// the PWM and converter class calls on top.
#include <string.h>

#include "kernel_core.h"
#include "rt_device.h"

namespace {

// The devices found last, newest first: drivers and the clock look theirs up
// by name at every use. An entry holds while the device list is as it was
// (the epoch) and the device still has the name.
struct Found {
    rt_device_t dev;
    uint32_t epoch;
};
constexpr int kFoundKept = 4;
Found g_found[kFoundKept];

bool same_name(const rt_object *o, const char *name) { return strncmp(o->name, name, RT_NAME_MAX) == 0; }

}  // namespace

extern "C" {

rt_device_t rt_device_find(const char *name) {
    if (!name) return nullptr;
    kern::Lock lock;
    if (!kern::k.initialised) return nullptr;
    for (int i = 0; i < kFoundKept; ++i) {
        Found f = g_found[i];
        if (f.dev && f.epoch == kern::k.devices_epoch && same_name(&f.dev->parent, name)) {
            for (; i > 0; --i) g_found[i] = g_found[i - 1];
            g_found[0] = f;
            return f.dev;
        }
    }
    KERN_FOR_EACH_OBJECT(o, RT_Object_Class_Device) {
        if (same_name(o, name)) {
            rt_device_t dev = reinterpret_cast<rt_device_t>(o);
            for (int i = kFoundKept - 1; i > 0; --i) g_found[i] = g_found[i - 1];
            g_found[0] = {dev, kern::k.devices_epoch};
            return dev;
        }
    }
    return nullptr;
}

rt_err_t rt_device_register(rt_device_t dev, const char *name, rt_uint16_t flags) {
    if (!dev || rt_device_find(name)) return -RT_ERROR;
    kern::object_add(&dev->parent, RT_Object_Class_Device, name, true);
    dev->flag = flags;
    dev->ref_count = 0;
    dev->open_flag = 0;
    return RT_EOK;
}

rt_err_t rt_device_init(rt_device_t dev) {
    if (!dev) return -RT_ERROR;
    return dev->ops && dev->ops->init ? dev->ops->init(dev) : RT_EOK;
}

rt_err_t rt_device_open(rt_device_t dev, rt_uint16_t oflag) {
    if (!dev) return -RT_ERROR;
    if (dev->open_flag & RT_DEVICE_OFLAG_OPEN) {
        // Already open: share it as it is.
        dev->ref_count++;
        return RT_EOK;
    }
    rt_err_t r = dev->ops && dev->ops->open ? dev->ops->open(dev, oflag) : RT_EOK;
    if (r == RT_EOK) {
        dev->open_flag = static_cast<rt_uint16_t>((oflag & 0xff00) | (oflag & 0x0f) | RT_DEVICE_OFLAG_OPEN);
        dev->ref_count++;
    }
    return r;
}

rt_err_t rt_device_close(rt_device_t dev) {
    if (!dev || dev->ref_count == 0) return -RT_ERROR;
    if (--dev->ref_count > 0) return RT_EOK;
    rt_err_t r = dev->ops && dev->ops->close ? dev->ops->close(dev) : RT_EOK;
    dev->open_flag = RT_DEVICE_OFLAG_CLOSE;
    return r;
}

rt_size_t rt_device_read(rt_device_t dev, rt_off_t pos, void *buffer, rt_size_t size) {
    kport_progress();
    if (!dev || !dev->ops || !dev->ops->read) return 0;
    return dev->ops->read(dev, pos, buffer, size);
}

rt_size_t rt_device_write(rt_device_t dev, rt_off_t pos, const void *buffer, rt_size_t size) {
    kport_progress();
    if (!dev || !dev->ops || !dev->ops->write) return 0;
    return dev->ops->write(dev, pos, buffer, size);
}

rt_err_t rt_device_control(rt_device_t dev, int cmd, void *arg) {
    if (!dev || !dev->ops || !dev->ops->control) return -RT_ENOSYS;
    return dev->ops->control(dev, cmd, arg);
}

rt_err_t rt_device_set_rx_indicate(rt_device_t dev, rt_err_t (*rx_ind)(rt_device_t, rt_size_t)) {
    if (!dev) return -RT_ERROR;
    dev->rx_indicate = rx_ind;
    return RT_EOK;
}

// ---- class interfaces: PWM and converter devices ----
rt_err_t rt_pwm_enable(struct rt_device_pwm *device, int channel) {
    if (!device || !device->ops) return -RT_EIO;
    return device->ops->enable(device, channel, RT_TRUE);
}
rt_err_t rt_pwm_disable(struct rt_device_pwm *device, int channel) {
    if (!device || !device->ops) return -RT_EIO;
    return device->ops->enable(device, channel, RT_FALSE);
}
rt_err_t rt_pwm_set(struct rt_device_pwm *device, int channel, rt_uint32_t period, rt_uint32_t pulse) {
    if (!device || !device->ops) return -RT_EIO;
    return device->ops->set(device, channel, period, pulse);
}

rt_err_t rt_adc_enable(rt_adc_device_t dev, rt_uint32_t channel) {
    if (!dev || !dev->ops) return -RT_ERROR;
    return dev->ops->enabled(dev, channel, RT_TRUE);
}
rt_err_t rt_adc_disable(rt_adc_device_t dev, rt_uint32_t channel) {
    if (!dev || !dev->ops) return -RT_ERROR;
    return dev->ops->enabled(dev, channel, RT_FALSE);
}
rt_uint32_t rt_adc_read(rt_adc_device_t dev, rt_uint32_t channel) {
    kport_progress();
    rt_uint32_t v = 0;
    if (dev && dev->ops) dev->ops->convert(dev, channel, &v);
    return v;
}

}  // extern "C"
