// The boot flow: the settings, a pending download, the links, the stage, the
// screen and the motion thread, the sensing, the network wait and the first
// report.
#include "startup.h"

#include <stdlib.h>
#include <time.h>

#include "actuators.h"
#include "device_status.h"
#include "dtu_report.h"
#include "dtu_uart2.h"
#include "hmi.h"
#include "motion.h"
#include "rt_clock.h"
#include "rt_kernel.h"
#include "sample_mb_master.h"
#include "settings.h"
#include "sht30_collect.h"
#include "slide.h"
#include "text_field.h"
#include "ymodem_ota.h"

// The boot flow's lines carry the settings' tag, as they always did.
#define LOG_TAG "hmi"
#include "rt_log.h"

namespace {

// The clock as it read when the settings were loaded; the network wait
// judges the clock by it, not by the running clock.
struct tm g_boot_tm;

Device_Status_typedef &d = device_status;

void send_info_request() {
    char *request = makeJson_ReadInfo();
    if (request) {
        DTU_Write("%s", request);
        rt_free(request);
    }
}

// Waits for the DTU to report the network; without it the clock falls back
// to 2020-01-01 and light-controlled mode is used.
void network_wait() {
    for (int n = 1; atoi(d.net) == 1;) {
        if (Read_Real_Voltage() >= 600) ctr_RTU_DTU(1);
        if (d.dtype == 7) HMI_WRITE("sysTest.auto_flag.txt=\"0\"");
        send_info_request();
        rt_thread_mdelay(1000);
        LOG_I("联网中......%d", n);
        if (n == 180) {
            d.timeSwitch = 0;
            LOG_W("Time not set:%04d-%02d-%02d %02d:%02d:%02d", g_boot_tm.tm_year + 1900, g_boot_tm.tm_mon + 1,
                  g_boot_tm.tm_mday, g_boot_tm.tm_hour, g_boot_tm.tm_min, g_boot_tm.tm_sec);
            set_date(2020, 1, 1);
            set_time(0, 0, 0);
            break;
        }
        n++;
        if (g_boot_tm.tm_year + 1900 > 2020) break;
    }
    for (int i = 0; i < 6 && atoi(d.net) == 0; ++i) {
        send_info_request();
        rt_thread_mdelay(2000);
    }
}

}  // namespace

extern "C" void Check_ParamConfig(void) {
    time_t now = time(RT_NULL);
    gmtime_r(&now, &g_boot_tm);
    settings_load();

    if (d.update_flag == 1) {
        // The flag goes first, so a download that never ends cannot repeat.
        settings_clear_update_flag();
        char name[] = "ymodem_ota";
        char *argv[] = {name, RT_NULL};
        ymodem_ota(1, argv);
        return;  // the download failed: none of the links start in this boot
    }
    d.update_flag = 0;
    copy_text(d.net, "1");
    copy_text(d.csq, "0");
    copy_text(d.sim, "1");
    ctr_Heat(1);
    ctr_router(0);

    slide_Fresh();
    Hmi_Fresh();
    motion_thread_start();
    dtu_data_play();
    sht30_collect();
    mb_master_samlpe();

    network_wait();
    if (d.version_type == 6) d.timeSwitch = 1;

    Send_Warn("turnon", "device_stm32");
    rt_thread_mdelay(1000);
    d.num_updata = 1;
    UpLoad_Data();
}
