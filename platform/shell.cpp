// Command shell: reads the shell device, edits one line (backspace, escape
// sequences ignored), splits it into words (double quotes group words) and
// runs the registered command of that name. After "exit" the same line
// editor feeds the expression shell until its msh() call.
#include <string.h>

#include "rt_device.h"
#include "rt_init.h"
#include "rt_shell.h"

extern "C" {
// The linker provides these bounds for the section that holds the exported commands. Being weak,
// they are null if the image has no such section, hence the test of c in the loops that walk the
// table.
extern const struct finsh_syscall __start_rt_shell_table[] __attribute__((weak));
extern const struct finsh_syscall __stop_rt_shell_table[] __attribute__((weak));
}

namespace {

struct Shell {
    rt_device_t device;
    struct rt_semaphore rx_sem;
    // One byte more than a line may hold, so the terminator fits even when len is FINSH_CMD_SIZE.
    char line[FINSH_CMD_SIZE + 1];
    rt_size_t len;
    bool last_was_cr;
    bool too_long;  // characters beyond the buffer were dropped: the line is not run
    int escape;     // bytes of an escape sequence still to skip
    finsh_mode mode;
};
Shell g_shell;

const finsh_syscall *find_command(const char *name) {
    for (const finsh_syscall *c = __start_rt_shell_table; c && c < __stop_rt_shell_table; ++c)
        if (strcmp(c->name, name) == 0) return c;
    return RT_NULL;
}

// Runs in the receive interrupt of a device such as the UARTs, so it only wakes the shell thread,
// which does the reading.
rt_err_t shell_rx_ind(rt_device_t, rt_size_t) {
    rt_sem_release(&g_shell.rx_sem);
    return RT_EOK;
}

// Cuts the line in place: argv points into cmd, and blanks and closing quotes become terminators.
// The line echo "a b" c gives echo, a b and c. A quote groups only at the start of a word, and an
// unclosed one runs to the end of the line. The caller must have put a terminator at cmd[length],
// as the last word may end there.
int split(char *cmd, rt_size_t length, char *argv[FINSH_CMD_MAX_ARGS]) {
    int argc = 0;
    rt_size_t i = 0;
    while (i < length && argc < FINSH_CMD_MAX_ARGS) {
        while (i < length && (cmd[i] == ' ' || cmd[i] == '\t')) cmd[i++] = '\0';
        if (i >= length || cmd[i] == '\0') break;
        if (cmd[i] == '"') {
            argv[argc++] = &cmd[++i];
            while (i < length && cmd[i] != '"') i++;
            if (i < length) cmd[i++] = '\0';
        } else {
            argv[argc++] = &cmd[i];
            while (i < length && cmd[i] != ' ' && cmd[i] != '\t' && cmd[i] != '\0') i++;
        }
    }
    // When argv is full, this ends the last word at the blank after it; the rest of the line is
    // dropped.
    if (i < length) cmd[i] = '\0';
    return argc;
}

void print_prompt() { rt_kprintf("%s", g_shell.mode == FINSH_MODE_EXPRESSION ? FINSH_EXPR_PROMPT : FINSH_PROMPT); }

void handle_char(char ch) {
    Shell &s = g_shell;
    // ESC sets the counter to 2, '[' brings it to 1 and the next byte to 0, so ESC [ A leaves no
    // trace. If another byte follows ESC, it is swallowed and the skipping ends.
    if (s.escape) {
        // ESC [ x: cursor keys and the like are not edited.
        if (s.escape == 2 && ch != '[') s.escape = 0;
        else s.escape--;
        return;
    }
    if (ch == 0x1b) {
        s.escape = 2;
        return;
    }
    // CR LF counts as one line end: the CR has already run the line, and the LF would print a
    // second prompt.
    if (ch == '\n' && s.last_was_cr) {
        s.last_was_cr = false;
        return;
    }
    s.last_was_cr = (ch == '\r');
    if (ch == '\r' || ch == '\n') {
        rt_kprintf("\n");
        s.line[s.len] = '\0';
        if (s.too_long)
            rt_kprintf("the line is longer than %d characters: not run\n", FINSH_CMD_SIZE);
        else if (s.len && s.mode == FINSH_MODE_EXPRESSION)
            finsh_expr_exec(s.line, s.len);
        else if (s.len)
            msh_exec(s.line, s.len);
        // Reset only after the command has returned, because its arguments lie in this buffer. A
        // command that keeps a pointer to one finds it wiped afterwards.
        s.len = 0;
        s.too_long = false;
        memset(s.line, 0, sizeof s.line);
        print_prompt();
        return;
    }
    if (ch == 0x08 || ch == 0x7f) {
        if (s.len) {
            s.line[--s.len] = '\0';
            rt_kprintf("\b \b");
        }
        return;
    }
    // The cast keeps bytes from 0x80 up, which would compare as negative where char is signed,
    // from being dropped with the control characters.
    if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') return;
    if (s.len >= FINSH_CMD_SIZE) {
        // Half a line run as if it were whole could store a cut value or
        // drive the wrong thing: the line is refused when it ends.
        s.too_long = true;
        return;
    }
    s.line[s.len++] = ch;
    rt_kprintf("%c", ch);
}

void shell_entry(void *) {
    print_prompt();
    for (;;) {
        char ch;
        // Fetched anew on each pass, so a change by finsh_set_device takes effect without
        // restarting the thread.
        rt_device_t dev = g_shell.device;
        if (!dev || rt_device_read(dev, -1, &ch, 1) != 1) {
            // A byte that arrives between the empty read and this wait has already released the
            // semaphore, so the wait returns at once. Surplus releases cost only another empty
            // read.
            rt_sem_take(&g_shell.rx_sem, RT_WAITING_FOREVER);
            continue;
        }
        handle_char(ch);
    }
}

int help(int, char **) {
    rt_kprintf("shell commands:\n");
    for (const finsh_syscall *c = __start_rt_shell_table; c && c < __stop_rt_shell_table; ++c)
        rt_kprintf("%-16s - %s\n", c->name, c->desc);
    return 0;
}

int exit_cmd(int, char **) {
    // Only the mode changes here; handle_char prints the new prompt once this command returns.
    finsh_set_mode(FINSH_MODE_EXPRESSION);
    rt_kprintf("expression shell: type calls such as pinRead(21); list() shows the functions, msh() returns\n");
    return 0;
}

int finsh_system_init() {
    // The semaphore must exist before finsh_set_device installs the callback that releases it. The
    // thread starts last, and without a console it simply waits.
    rt_sem_init(&g_shell.rx_sem, "shrx", 0, RT_IPC_FLAG_FIFO);
    rt_device_t console = rt_console_get_device();
    if (console) finsh_set_device(console->parent.name);
    rt_thread_t t = rt_thread_create("tshell", shell_entry, RT_NULL, 2048, 20, 10);
    if (t) rt_thread_startup(t);
    return 0;
}

}  // namespace

INIT_APP_EXPORT(finsh_system_init);
MSH_CMD_EXPORT(help, list the shell commands);
MSH_CMD_EXPORT_ALIAS(exit_cmd, exit, leave the command shell for the expression shell);

extern "C" void finsh_set_mode(enum finsh_mode mode) { g_shell.mode = mode; }
extern "C" enum finsh_mode finsh_get_mode(void) { return g_shell.mode; }

extern "C" void finsh_set_device(const char *device_name) {
    rt_device_t dev = rt_device_find(device_name);
    if (!dev) {
        rt_kprintf("finsh: can not find device: %s\n", device_name);
        return;
    }
    // Opening the device again would be followed by closing the very one in use.
    if (dev == g_shell.device) return;
    // The new device is opened before the old one is closed, so if that fails the shell keeps its
    // present line.
    if (rt_device_open(dev, RT_DEVICE_OFLAG_RDWR | RT_DEVICE_FLAG_INT_RX | RT_DEVICE_FLAG_STREAM) != RT_EOK) return;
    if (g_shell.device) {
        rt_device_close(g_shell.device);
        rt_device_set_rx_indicate(g_shell.device, RT_NULL);
    }
    // Set before the callback is installed: otherwise the first wake-up could make the thread read
    // the old device, find nothing and sleep again.
    g_shell.device = dev;
    rt_device_set_rx_indicate(dev, shell_rx_ind);
}

extern "C" const char *finsh_get_device(void) { return g_shell.device ? g_shell.device->parent.name : ""; }

// Changes cmd while splitting it, so a string constant must not be passed. The command runs in the
// caller's thread. A blank line gives 0 and an unknown name -1; otherwise the result is the
// command's own, which may also be -1.
extern "C" int msh_exec(char *cmd, rt_size_t length) {
    char *argv[FINSH_CMD_MAX_ARGS];
    memset(argv, 0, sizeof argv);
    int argc = split(cmd, length, argv);
    if (argc == 0) return 0;
    const finsh_syscall *c = find_command(argv[0]);
    if (!c) {
        rt_kprintf("%s: command not found.\n", argv[0]);
        return -1;
    }
    return c->func(argc, argv);
}
