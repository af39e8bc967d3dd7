// Automatic initialisation: the registered functions of a range of levels,
// level by level, in table (link) order within a level.
#include "kernel_core.h"
#include "rt_init.h"

extern "C" {
extern const struct rt_init_desc __start_rt_init_table[] __attribute__((weak));
extern const struct rt_init_desc __stop_rt_init_table[] __attribute__((weak));
}

extern "C" void rt_init_run_levels(int from, int to) {
    const rt_init_desc *b = __start_rt_init_table, *e = __stop_rt_init_table;
    if (!b || !e) return;
    // No allocation: a reset during bring-up abandons this thread's stack as it is.
    for (int level = from; level < to; ++level)
        for (const rt_init_desc *d = b; d < e; ++d)
            if (d->level == level) d->fn();
}
