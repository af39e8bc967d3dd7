// Command shell on the shell device: a prompt, line editing (backspace), and
// commands registered with a one-line description that "help" lists.
//
// The console offers a second shell beside it, the expression shell: calls
// written as in C, such as pinRead(21) or pwm_set("pwm3", 1, 500000, 250000),
// each printing its integer result. "exit" in the command shell enters it and
// msh() there comes back.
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
// The longest line the shells take: "setenv", a key of the store's longest
// name (32 bytes) and the longest value a setting holds (128 bytes, the JSON
// work records), in quotes, with the spaces between. A longer line is refused
// whole, with a word on the console.
#define FINSH_CMD_SIZE 170
#define FINSH_PROMPT "msh >"
#define FINSH_EXPR_PROMPT "expr >"

// Moves the shell to another device: the old one is released and its receive
// callback cleared.
void finsh_set_device(const char *device_name);
const char *finsh_get_device(void);
// Runs one command line as if typed; returns the command's result, or -1 when
// the command is unknown.
int msh_exec(char *cmd, rt_size_t length);

// Which shell reads the console's next line.
enum finsh_mode { FINSH_MODE_COMMAND = 0, FINSH_MODE_EXPRESSION = 1 };
void finsh_set_mode(enum finsh_mode mode);
enum finsh_mode finsh_get_mode(void);

// Runs one expression-shell line as if typed (the line is decoded in place):
// one call of a listed function with integer and string arguments, e.g.
// `pinWrite(21, 1)`. Prints the call's result as "\t<decimal>, 0x<hex>";
// returns RT_EOK when a function ran (whatever it returned), -RT_ERROR after
// printing why nothing ran (syntax, unknown name, wrong arguments).
rt_err_t finsh_expr_exec(char *line, rt_size_t length);

#ifdef __cplusplus
}

// The shell calls every command as an msh_cmd_t. A command that takes no
// arguments (returning an int or nothing) is called through this wrapper of
// the right type, never through a pointer of another function type.
template <class T>
inline constexpr bool finsh_returns_nothing = false;
template <>
inline constexpr bool finsh_returns_nothing<void> = true;

template <auto command>
int finsh_command_call([[maybe_unused]] int argc, [[maybe_unused]] char **argv) {
    if constexpr (requires { command(argc, argv); }) {
        return command(argc, argv);
    } else if constexpr (finsh_returns_nothing<decltype(command())>) {
        command();
        return 0;
    } else {
        return static_cast<int>(command());
    }
}

// Registers a command under the function's own name; the description is
// written as plain words and becomes the text that "help" shows. The function
// takes (int argc, char **argv) or nothing.
#define MSH_CMD_EXPORT(command, desc) MSH_CMD_EXPORT_ALIAS(command, command, desc)
#define MSH_CMD_EXPORT_ALIAS(command, alias, desc)                                                        \
    __attribute__((used, section("rt_shell_table"))) static const struct finsh_syscall __fsym_##alias = { \
        #alias, #desc, finsh_command_call<command>, 0}
#endif
