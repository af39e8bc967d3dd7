// Arming a firmware download and restarting into it.
#include "firmware_update.h"

#include "device_status.h"
#include "dtu_report.h"
#include "settings_table.h"

extern "C" void firmware_update_arm(void) {
    device_status.update_flag = 1;
    // The reset loses the record in RAM; settings_load reads this flag back from the store, so it
    // must be stored before the restart.
    setting_store(Setting::update_flag);
}

extern "C" void firmware_update_restart(rt_int32_t delay_ms) {
    // Zero or a negative delay resets at once.
    if (delay_ms > 0) rt_thread_mdelay(delay_ms);
    rt_hw_cpu_reset();
}

extern "C" void hmi_update_event(void) {
    DTU_Write("hmi_update");
    firmware_update_arm();
    firmware_update_restart(2000);
}
