// Collection-window schedule. The collection cycles poll work_status and
// work_done; nothing else decides when the trap collects.
#include "worktime.h"

#include <time.h>

#include "device_status.h"
#include "rt_kernel.h"

#define LOG_TAG "control"
#include "rt_log.h"

namespace {

constexpr rt_uint32_t kStackBytes = 1024;
constexpr rt_uint8_t kPriority = 23;
constexpr rt_uint32_t kSliceTicks = 5;
constexpr rt_int32_t kPollMs = 1000;

// Today at hour:00:00; an hour of 24 becomes tomorrow's midnight.
time_t today_at(const struct tm &now, uint8_t hour) {
    struct tm at = now;
    at.tm_hour = hour;
    at.tm_min = 0;
    at.tm_sec = 0;
    return mktime(&at);
}

bool disabled(uint8_t start, uint8_t end) { return start == end; }

}  // namespace

extern "C" int alarmCheck(uint8_t starthour, uint8_t endhour) {
    if (disabled(starthour, endhour)) return 0;

    time_t raw = time(RT_NULL);
    struct tm now_tm;
    localtime_r(&raw, &now_tm);
    time_t now = mktime(&now_tm);
    time_t start = today_at(now_tm, starthour);
    time_t end = today_at(now_tm, endhour);

    if (starthour < endhour) {
        LOG_D("开始和结束是同一天");
        LOG_D("***工作结束在当天:现在时间:%d-开始时间:%d-结束时间:%d***", static_cast<int>(now),
              static_cast<int>(start), static_cast<int>(end));
        if (difftime(now, start) >= 0 && difftime(now, end) < 0) {
            LOG_D("当前时间大于开始时间，小于结束时间,工作中!!!");
            return 1;
        }
        if (difftime(now, start) < 0)
            LOG_D("当前时间小于开始时间，不工作！！！-%d-%d", static_cast<int>(now), static_cast<int>(start));
        else
            LOG_D("当前时间大于结束时间，不工作！！！-%d-%d", static_cast<int>(now), static_cast<int>(start));
        return 0;
    }

    // Over midnight: after the start hour this evening, or before the end
    // hour this morning. The start instant itself does not count.
    double since_start = difftime(now, start);
    if (since_start > 0) return 1;
    if (since_start < 0) return difftime(now, end) < 0 ? 1 : 0;
    return 0;
}

extern "C" void Work_status_thread_entry(void *parameter) {
    (void)parameter;
    for (;;) {
        // Window 1 wins: while it is active the others are not looked at.
        if (alarmCheck(device_status.collecting_sh1, device_status.collecting_eh1) == 1) {
            device_status.work_status = 1;
            device_status.work_done = disabled(device_status.collecting_sh2, device_status.collecting_eh2) ? 1 : 0;
            LOG_I("the alarm1 workflag was ON");
            rt_thread_mdelay(kPollMs);
            continue;
        }
        while (alarmCheck(device_status.collecting_sh2, device_status.collecting_eh2) == 1) {
            device_status.work_status = 1;
            device_status.work_done = disabled(device_status.collecting_sh3, device_status.collecting_eh3) ? 1 : 0;
            LOG_I("the alarm2 workflag was ON");
            rt_thread_mdelay(kPollMs);
        }
        while (alarmCheck(device_status.collecting_sh3, device_status.collecting_eh3) == 1) {
            device_status.work_status = 1;
            device_status.work_done = 1;
            LOG_I("the alarm3 workflag was ON");
            rt_thread_mdelay(kPollMs);
        }
        // work_done keeps its value: the cycles read it once work_status drops.
        device_status.work_status = 0;
        rt_thread_mdelay(kPollMs);
    }
}

extern "C" int Workstatus_check(void) {
    rt_thread_t t = rt_thread_create("work_status_check_thread", Work_status_thread_entry, RT_NULL, kStackBytes,
                                     kPriority, kSliceTicks);
    if (t) rt_thread_startup(t);
    return 0;
}
