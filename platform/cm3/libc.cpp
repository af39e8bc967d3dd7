// The C library (newlib) on the Cortex-M3. Its allocations come from the
// kernel heap; its calendar reads the clock device "rtc" (local time is UTC
// on this device); it has no files. Its formatting calls (bound here by the
// linker's --wrap) go to the kernel's formatter, which needs far less stack;
// newlib keeps the working store of its floating-point formatting and
// number reading in one block for the whole program, so what reaches it is
// taken one thread at a time.
#include <errno.h>
#include <limits.h>
#include <reent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "cm3.h"
#include "rt_device.h"

namespace {

rt_mutex g_libc_lock;
bool g_libc_lock_ready;

// Only threads wait for the library; an interrupt or the start-up (one
// context) goes ahead.
struct LibcTurn {
    bool held;
    LibcTurn() : held(g_libc_lock_ready && rt_thread_self() && rt_interrupt_get_nest() == 0) {
        if (held) rt_mutex_take(&g_libc_lock, RT_WAITING_FOREVER);
    }
    ~LibcTurn() {
        if (held) rt_mutex_release(&g_libc_lock);
    }
    LibcTurn(const LibcTurn &) = delete;
    LibcTurn &operator=(const LibcTurn &) = delete;
};

}  // namespace

void cm3_libc_init() {
    rt_mutex_init(&g_libc_lock, "libc", RT_IPC_FLAG_PRIO);
    g_libc_lock_ready = true;
}

extern "C" {

// ---- allocation ----
void *malloc(size_t n) { return rt_malloc(n); }
void free(void *p) { rt_free(p); }
void *calloc(size_t count, size_t size) { return rt_calloc(count, size); }
void *realloc(void *p, size_t n) { return rt_realloc(p, n); }
void *_malloc_r(struct _reent *, size_t n) { return rt_malloc(n); }
void _free_r(struct _reent *, void *p) { rt_free(p); }
void *_calloc_r(struct _reent *, size_t count, size_t size) { return rt_calloc(count, size); }
void *_realloc_r(struct _reent *, void *p, size_t n) { return rt_realloc(p, n); }

// ---- the calls the library makes of a system: no files, no growing break ----
void *_sbrk(ptrdiff_t) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);
}
int _write(int, const char *, int) {
    errno = ENOSYS;
    return -1;
}
int _read(int, char *, int) {
    errno = ENOSYS;
    return -1;
}
int _close(int) { return -1; }
int _lseek(int, int, int) { return -1; }
int _fstat(int, struct stat *st) {
    st->st_mode = S_IFCHR;
    return 0;
}
int _isatty(int) { return 1; }
int _getpid(void) { return 1; }
int _kill(int, int) {
    errno = EINVAL;
    return -1;
}
void _exit(int) { rt_hw_cpu_reset(); }

// ---- calendar ----
time_t time(time_t *t) {
    time_t now = 0;
    rt_device_t rtc = rt_device_find("rtc");
    if (rtc) rt_device_control(rtc, RT_DEVICE_CTRL_RTC_GET_TIME, &now);
    if (t) *t = now;
    return now;
}

// ---- formatting and number reading ----
// The kernel's formatter does what it can with little stack and needs no
// lock; what it leaves to the library is taken one thread at a time.
int __real_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
double __real_strtod(const char *s, char **end);

int __wrap_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    return kern::vformat(buf, size, fmt, ap);
}
int __wrap_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vformat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
int __wrap_vsprintf(char *buf, const char *fmt, va_list ap) { return kern::vformat(buf, INT_MAX, fmt, ap); }
int __wrap_sprintf(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vformat(buf, INT_MAX, fmt, ap);
    va_end(ap);
    return n;
}
double __wrap_strtod(const char *s, char **end) {
    LibcTurn turn;
    return __real_strtod(s, end);
}
int __wrap_sscanf(const char *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n;
    {
        LibcTurn turn;
        n = vsscanf(s, fmt, ap);
    }
    va_end(ap);
    return n;
}

}  // extern "C"

int kport_libc_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    LibcTurn turn;
    return __real_vsnprintf(buf, size, fmt, ap);
}
