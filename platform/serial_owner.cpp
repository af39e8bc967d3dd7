// The owner of a serial line for a transfer, and the console text it holds
// until the transfer is over.
#include "serial_owner.h"

namespace {

struct Owner {
    rt_device_t dev;
    rt_thread_t thread;
    rt_size_t held_len;
    char held[SERIAL_OWNER_HELD_MAX];
};
Owner g_owner;

// The calling thread, or RT_NULL in an interrupt.
rt_thread_t caller() { return rt_interrupt_get_nest() == 0 ? rt_thread_self() : RT_NULL; }

bool owned_by_caller(rt_device_t dev) {
    rt_thread_t self = caller();
    return dev && self && g_owner.dev == dev && g_owner.thread == self;
}

}  // namespace

extern "C" rt_err_t serial_owner_take(rt_device_t dev) {
    rt_thread_t self = caller();
    if (!dev || !self) return -RT_ERROR;
    rt_base_t level = rt_hw_interrupt_disable();
    rt_err_t r = RT_EOK;
    if (!g_owner.dev) {
        g_owner.dev = dev;
        g_owner.thread = self;
        g_owner.held_len = 0;
    } else if (g_owner.dev != dev || g_owner.thread != self) {
        r = -RT_EBUSY;
    }
    rt_hw_interrupt_enable(level);
    return r;
}

extern "C" void serial_owner_give(rt_device_t dev) {
    if (!owned_by_caller(dev)) return;
    // Still ours while the held text goes out, so nothing slips in before it.
    if (g_owner.held_len) rt_device_write(dev, 0, g_owner.held, g_owner.held_len);
    rt_base_t level = rt_hw_interrupt_disable();
    g_owner.dev = RT_NULL;
    g_owner.thread = RT_NULL;
    g_owner.held_len = 0;
    rt_hw_interrupt_enable(level);
}

extern "C" rt_bool_t serial_owner_busy(rt_device_t dev) {
    return dev && g_owner.dev == dev && g_owner.thread != caller() ? RT_TRUE : RT_FALSE;
}

extern "C" rt_bool_t serial_owner_hold(rt_device_t dev, const char *text, rt_size_t n) {
    if (!owned_by_caller(dev)) return RT_FALSE;
    rt_size_t room = sizeof g_owner.held - g_owner.held_len;
    if (!text) n = 0;
    if (n > room) n = room;
    if (n) rt_memcpy(g_owner.held + g_owner.held_len, text, n);
    g_owner.held_len += n;
    return RT_TRUE;
}
