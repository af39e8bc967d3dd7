// The JSON library allocates from the kernel heap.
#include <cJSON.h>

#include "rt_init.h"
#include "rt_kernel.h"

namespace {
void *json_malloc(size_t size) { return rt_malloc(size); }
void json_free(void *p) { rt_free(p); }
int cjson_hooks_init() {
    cJSON_Hooks hooks = {json_malloc, json_free};
    cJSON_InitHooks(&hooks);
    return 0;
}
}  // namespace

RT_INIT_EXPORT(cjson_hooks_init, RT_INIT_LEVEL_COMPONENT + 2);
