/*
 * Switches cJSON's process-wide allocator by scope: the outermost HostJson selects the host heap,
 * and its end restores the kernel heap.
 */
#include "json_heap.h"

#include <cJSON.h>

#include "rt_kernel.h"

namespace sim {
namespace {

int g_depth = 0;

// What the firmware's port installs at boot: the kernel heap.
void *kernel_alloc(size_t size) { return rt_malloc(size); }
void kernel_free(void *p) { rt_free(p); }

void use_host_heap() { cJSON_InitHooks(nullptr); }
void use_kernel_heap() {
    cJSON_Hooks hooks = {kernel_alloc, kernel_free};
    cJSON_InitHooks(&hooks);
}

}  // namespace

HostJson::HostJson() {
    if (g_depth++ == 0) use_host_heap();
}
HostJson::~HostJson() {
    if (--g_depth == 0) use_kernel_heap();
}

FirmwareJson::FirmwareJson() : saved_depth_(g_depth) {
    if (g_depth) use_kernel_heap();
    // From zero, a HostJson opened inside counts as outermost and switches the heap again.
    g_depth = 0;
}
FirmwareJson::~FirmwareJson() {
    g_depth = saved_depth_;
    if (g_depth) use_host_heap();
}

}  // namespace sim
