// Automatic initialisation: functions registered at a level run once per boot,
// level by level (board, device, component, environment, application), in
// link order within a level. Drivers that must come in a set order within a
// level register with RT_INIT_EXPORT and a level between two named ones
// (RT_INIT_LEVEL_DEVICE + 1 runs after every plain device-level entry).
// The board level runs before the scheduler starts, the others in the "main"
// thread before the application's main().
#pragma once

#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

enum rt_init_level {
    RT_INIT_LEVEL_BOARD = 10,
    RT_INIT_LEVEL_PREV = 20,
    RT_INIT_LEVEL_DEVICE = 30,
    RT_INIT_LEVEL_COMPONENT = 40,
    RT_INIT_LEVEL_ENV = 50,
    RT_INIT_LEVEL_APP = 60,
};

// One table entry. The size is a power of two and the alignment equals it, so
// entries from every object file form one gap-free array in the section.
struct __attribute__((aligned(4 * sizeof(void *)))) rt_init_desc {
    int (*fn)(void);
    const char *fn_name;
    rt_base_t level;
    rt_base_t reserved;
};

#define RT_INIT_EXPORT(fn, lvl)                                                                    \
    __attribute__((used, section("rt_init_table"))) static const struct rt_init_desc __rt_init_##fn = { \
        fn, #fn, lvl, 0}

#define INIT_BOARD_EXPORT(fn) RT_INIT_EXPORT(fn, RT_INIT_LEVEL_BOARD)
#define INIT_PREV_EXPORT(fn) RT_INIT_EXPORT(fn, RT_INIT_LEVEL_PREV)
#define INIT_DEVICE_EXPORT(fn) RT_INIT_EXPORT(fn, RT_INIT_LEVEL_DEVICE)
#define INIT_COMPONENT_EXPORT(fn) RT_INIT_EXPORT(fn, RT_INIT_LEVEL_COMPONENT)
#define INIT_ENV_EXPORT(fn) RT_INIT_EXPORT(fn, RT_INIT_LEVEL_ENV)
#define INIT_APP_EXPORT(fn) RT_INIT_EXPORT(fn, RT_INIT_LEVEL_APP)

// Runs every entry whose level lies in [from, to), in level order.
void rt_init_run_levels(int from, int to);

#ifdef __cplusplus
}
#endif
