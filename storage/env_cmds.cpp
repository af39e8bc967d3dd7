// Console commands of the settings store.
#include <string.h>

#include "easyflash.h"
#include "rt_shell.h"

namespace {

// A key alone deletes the entry; further words are stored as one text value. Store errors all come
// back as -1, without the store's own code.
int setenv(int argc, char **argv) {
    if (argc < 2) {
        rt_kprintf("Please input: setenv <key> [value]\n");
        return -1;
    }
    if (argc == 2) return ef_set_env_blob(argv[1], RT_NULL, 0) == EF_NO_ERR ? 0 : -1;
    // The value words joined by single spaces.
    char value[FINSH_CMD_SIZE + 1];
    size_t len = 0;
    for (int i = 2; i < argc; ++i) {
        size_t n = strlen(argv[i]);
        // A word that no longer fits, counting its leading space, ends the loop, so the value is
        // cut between words and not inside one. len stays at most FINSH_CMD_SIZE, which leaves the
        // last byte of the buffer for the terminator.
        if (len + n + (i > 2 ? 1 : 0) > FINSH_CMD_SIZE) break;
        if (i > 2) value[len++] = ' ';
        memcpy(value + len, argv[i], n);
        len += n;
    }
    value[len] = '\0';
    return ef_set_env(argv[1], value) == EF_NO_ERR ? 0 : -1;
}

int printenv(int, char **) {
    ef_print_env();
    return 0;
}

int saveenv(int, char **) { return ef_save_env() == EF_NO_ERR ? 0 : -1; }

int getvalue(int argc, char **argv) {
    if (argc < 2) {
        rt_kprintf("Please input: getvalue <key>\n");
        return -1;
    }
    // NULL also stands for a value that is not text, so such a key is reported as not found too.
    char *value = ef_get_env(argv[1]);
    if (value)
        rt_kprintf("The %s value is %s.\n", argv[1], value);
    else
        rt_kprintf("Can't find %s.\n", argv[1]);
    return value ? 0 : -1;
}

int resetenv(int, char **) { return ef_env_set_default() == EF_NO_ERR ? 0 : -1; }

}  // namespace

MSH_CMD_EXPORT(setenv, Set an envrionment variable.);
MSH_CMD_EXPORT(printenv, Print all envrionment variables.);
MSH_CMD_EXPORT(saveenv, Save all envrionment variables to flash.);
MSH_CMD_EXPORT(getvalue, Get an envrionment variable by name.);
MSH_CMD_EXPORT(resetenv, Reset all envrionment variable to default.);
