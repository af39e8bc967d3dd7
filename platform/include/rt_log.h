// Log lines: level opener, tag, "] ", the local time, the message, colour reset.
//   "\x1b[31m[E/main] 2020-01-01 00:00:00 text\x1b[0m\n"
// A source file defines LOG_TAG before including this header.
#pragma once

#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_LVL_ERROR 3
#define LOG_LVL_WARNING 4
#define LOG_LVL_INFO 6
#define LOG_LVL_DBG 7

void rt_log_output(int level, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void rt_log_voutput(int level, const char *tag, const char *fmt, va_list args);

#ifdef __cplusplus
}
#endif

#ifndef LOG_TAG
#define LOG_TAG "NO_TAG"
#endif

#define LOG_E(...) rt_log_output(LOG_LVL_ERROR, LOG_TAG, __VA_ARGS__)
#define LOG_W(...) rt_log_output(LOG_LVL_WARNING, LOG_TAG, __VA_ARGS__)
#define LOG_I(...) rt_log_output(LOG_LVL_INFO, LOG_TAG, __VA_ARGS__)
#define LOG_D(...) rt_log_output(LOG_LVL_DBG, LOG_TAG, __VA_ARGS__)
