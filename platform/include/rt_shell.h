// Command shell on the shell device: a prompt, line editing (backspace), and
// commands registered with a one-line description that "help" lists.
#pragma once

#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*msh_cmd_t)(int argc, char **argv);

struct __attribute__((aligned(4 * sizeof(void *)))) finsh_syscall {
    const char *name;
    const char *desc;
    msh_cmd_t func;
    rt_base_t reserved;
};

#define FINSH_CMD_MAX_ARGS 10
#define FINSH_CMD_SIZE 128
#define FINSH_PROMPT "msh >"

// Registers a command under the function's own name; the description is
// written as plain words and becomes the text that "help" shows.
#define MSH_CMD_EXPORT(command, desc) MSH_CMD_EXPORT_ALIAS(command, command, desc)
#define MSH_CMD_EXPORT_ALIAS(command, alias, desc)                                                   \
    __attribute__((used, section("rt_shell_table"))) static const struct finsh_syscall __fsym_##alias = { \
        #alias, #desc, (msh_cmd_t)(void (*)(void))command, 0}

// Moves the shell to another device: the old one is released and its receive
// callback cleared.
void finsh_set_device(const char *device_name);
const char *finsh_get_device(void);
// Runs one command line as if typed; returns the command's result, or -1 when
// the command is unknown.
int msh_exec(char *cmd, rt_size_t length);

#ifdef __cplusplus
}
#endif
