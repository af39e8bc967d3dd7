// RS-485 temperature/humidity probe: Modbus RTU master threads.
#include "sample_mb_master.h"
#include "rt_kernel.h"
#include "rt_shell.h"

namespace {

bool g_running;

// Bodies of the poll and request loops come with the probe routines.
void poll_entry(void *) {
    for (;;) rt_thread_mdelay(1000);
}
void send_entry(void *) {
    for (;;) rt_thread_mdelay(1000);
}

}  // namespace

extern "C" int mb_master_samlpe(void) {
    if (g_running) {
        rt_kprintf("sample is running\n");
        return 0;
    }
    rt_thread_t poll = rt_thread_create("md_m_poll", poll_entry, RT_NULL, 512, 30, 10);
    if (!poll) return 0;
    rt_thread_startup(poll);
    rt_thread_t send = rt_thread_create("md_m_send", send_entry, RT_NULL, 512, 31, 10);
    if (!send) {
        rt_thread_delete(poll);
        return 0;
    }
    rt_thread_startup(send);
    g_running = true;
    return 0;
}

MSH_CMD_EXPORT(mb_master_samlpe, run a modbus master sample);
