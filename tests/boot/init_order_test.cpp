// The order of the firmware's registration tables. Within one initialisation
// level the entries run in table order, and the shell lists and looks up its
// commands in table order; both follow the link order of the firmware's
// layers (cmake/firmware.cmake). Moving a source file between folders must
// not reorder either table.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rt_init.h"
#include "rt_shell.h"

extern "C" {
extern const struct rt_init_desc __start_rt_init_table[];
extern const struct rt_init_desc __stop_rt_init_table[];
extern const struct finsh_syscall __start_rt_shell_table[];
extern const struct finsh_syscall __stop_rt_shell_table[];
}

namespace {

using Names = std::vector<std::string>;

TEST(InitOrder, EveryLevelRunsItsEntriesInTheFirmwaresLinkOrder) {
    std::map<long, Names> levels;
    for (const rt_init_desc *d = __start_rt_init_table; d < __stop_rt_init_table; ++d)
        levels[static_cast<long>(d->level)].push_back(d->fn_name);
    const std::map<long, Names> expected = {
        {RT_INIT_LEVEL_BOARD,
         {"HMI_uart4_init", "PWM3_INIT", "SPI1_INIT", "ADC1_INIT", "REMAP_SWJ_NOJTAG", "ota_app_vtor_reconfig"}},
        {RT_INIT_LEVEL_PREV, {"log_lock_init"}},
        {RT_INIT_LEVEL_DEVICE, {"rtc_device_init"}},
        {RT_INIT_LEVEL_DEVICE + 1, {"rt_hw_spi_flash_init", "fal_partitions_init"}},
        {RT_INIT_LEVEL_DEVICE + 2, {"pwm_device_init"}},
        {RT_INIT_LEVEL_COMPONENT, {"adc_lock_init"}},
        {RT_INIT_LEVEL_COMPONENT + 1, {"syswatch_init"}},
        {RT_INIT_LEVEL_COMPONENT + 2, {"cjson_hooks_init"}},
        // The links' handlers are registered before the shell starts.
        {RT_INIT_LEVEL_APP, {"dtu_parse_register", "hmi_decode_register", "finsh_system_init"}},
    };
    EXPECT_EQ(levels, expected);
}

TEST(InitOrder, ShellCommandsKeepTheirOrder) {
    Names firmware;
    for (const finsh_syscall *c = __start_rt_shell_table; c < __stop_rt_shell_table; ++c) firmware.push_back(c->name);
    // The firmware's commands come first, in link order; the kernel's own
    // follow them.
    const Names expected = {"ctr_led",          "ctr_lamp",          "Debug_log_ON",     "Debug_log_OFF",
                            "mb_master_samlpe", "Read_Light_Voltage", "Read_Rain_Voltage", "Msh_DisplaySensor",
                            "ctr_clear",        "HardWare_Check",    "date",             "fal",
                            "sf",               "help",              "exit",             "sht3x",
                            "setenv",           "printenv",          "saveenv",          "getvalue",
                            "resetenv",         "ymodem_ota"};
    ASSERT_GE(firmware.size(), expected.size());
    EXPECT_EQ(Names(firmware.begin(), firmware.begin() + static_cast<long>(expected.size())), expected);
}

}  // namespace
