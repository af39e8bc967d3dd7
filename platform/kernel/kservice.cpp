// Formatted output, the console device and the string helpers of the kernel.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "kernel_core.h"
#include "rt_device.h"
#include "serial_owner.h"

namespace {
rt_device_t g_console;
rt_device_t g_console_before;  // the console the last switch replaced
char g_console_buf[RT_CONSOLEBUF_SIZE];

// A transfer that owns the console's line gets the line to itself: the text
// of other threads goes to the console the line replaced (or nowhere), the
// owner's own waits for the end of the transfer.
void console_write(const char *text, size_t n) {
    rt_device_t dev = g_console;
    if (!dev || n == 0) return;
    if (serial_owner_busy(dev)) {
        dev = g_console_before;
        if (!dev || serial_owner_busy(dev)) return;
    } else if (serial_owner_hold(dev, text, n)) {
        return;
    }
    rt_device_write(dev, 0, text, n);
}
}  // namespace

extern "C" {

int rt_vsnprintf(char *buf, rt_size_t size, const char *fmt, va_list args) {
    return kern::vformat(buf, size, fmt, args);
}

int rt_snprintf(char *buf, rt_size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vformat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int rt_sprintf(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vformat(buf, INT_MAX, fmt, ap);
    va_end(ap);
    return n;
}

rt_device_t rt_console_get_device(void) { return g_console; }

// A new boot starts without a console; the board sets it again.
void rt_console_reset(void) { g_console = g_console_before = nullptr; }

rt_device_t rt_console_set_device(const char *name) {
    rt_device_t old = g_console;
    rt_device_t dev = rt_device_find(name);
    if (!dev || dev == old) return old;
    if (rt_device_open(dev, RT_DEVICE_OFLAG_RDWR | RT_DEVICE_FLAG_STREAM) != RT_EOK) return old;
    if (old) rt_device_close(old);
    g_console = dev;
    g_console_before = old;
    return old;
}

void rt_kputs(const char *str) {
    if (!str) return;
    console_write(str, strlen(str));
}

void rt_kprintf(const char *fmt, ...) {
    // Threads share the console buffer: the port serialises them where one
    // can pre-empt another.
    kport_console_lock();
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vformat(g_console_buf, sizeof g_console_buf, fmt, ap);
    va_end(ap);
    if (n >= 0) {
        size_t len = static_cast<size_t>(n) < sizeof g_console_buf ? static_cast<size_t>(n) : sizeof g_console_buf - 1;
        console_write(g_console_buf, len);
    }
    kport_console_unlock();
}

void *rt_memset(void *s, int c, rt_ubase_t count) { return memset(s, c, count); }
void *rt_memcpy(void *dst, const void *src, rt_ubase_t count) { return memcpy(dst, src, count); }
char *rt_strncpy(char *dst, const char *src, rt_ubase_t n) { return strncpy(dst, src, n); }
rt_size_t rt_strlen(const char *s) { return strlen(s); }
rt_int32_t rt_strcmp(const char *a, const char *b) { return strcmp(a, b); }
rt_int32_t rt_strncmp(const char *a, const char *b, rt_ubase_t n) { return strncmp(a, b, n); }

}  // extern "C"
