// Log lines on the console: level opener, tag, "] ", local time, message,
// colour reset. One line leaves in one console write.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "rt_init.h"
#include "rt_log.h"

namespace {

constexpr size_t kLineMax = 640;
char g_line[kLineMax];
struct rt_mutex g_lock;
bool g_lock_ready;
const char kEnd[] = "\x1b[0m\n";

const char *opener(int level) {
    switch (level) {
    case LOG_LVL_ERROR: return "\x1b[31m[E/";
    case LOG_LVL_WARNING: return "\x1b[33m[W/";
    case LOG_LVL_INFO: return "\x1b[32m[I/";
    default: return "\x1b[0m[D/";
    }
}

int log_lock_init() {
    rt_mutex_init(&g_lock, "log", RT_IPC_FLAG_PRIO);
    g_lock_ready = true;
    return 0;
}

}  // namespace

INIT_PREV_EXPORT(log_lock_init);

extern "C" void rt_log_voutput(int level, const char *tag, const char *fmt, va_list args) {
    // Threads share the line buffer; interrupt callbacks and the bring-up
    // (before the lock exists) run alone anyway.
    bool locked = g_lock_ready && rt_interrupt_get_nest() == 0 && rt_thread_self() != RT_NULL;
    if (locked) rt_mutex_take(&g_lock, RT_WAITING_FOREVER);
    time_t now = time(RT_NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    size_t room = kLineMax - sizeof kEnd;  // keep space for the colour reset and newline
    int n = rt_snprintf(g_line, room, "%s%s] %04d-%02d-%02d %02d:%02d:%02d ", opener(level), tag ? tag : "",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
    int m = rt_vsnprintf(g_line + len, room - len, fmt, args);
    if (m > 0) len += static_cast<size_t>(m) < room - len ? static_cast<size_t>(m) : room - len - 1;
    memcpy(g_line + len, kEnd, sizeof kEnd);
    rt_kputs(g_line);
    if (locked) rt_mutex_release(&g_lock);
}

extern "C" void rt_log_output(int level, const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    rt_log_voutput(level, tag, fmt, ap);
    va_end(ap);
}
