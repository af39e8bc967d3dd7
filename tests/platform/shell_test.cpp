// The command shell on the console line: editing, word splitting, command
// lookup, and the kernel commands.
#include "rt_shell.h"
#include "sim_fixture.h"

namespace {

// The shell calls the command as a plain function, so its arguments reach the tests through
// globals. The words are copied into strings and stay valid after the call.
int g_argc;
std::vector<std::string> g_argv;
int probe_args(int argc, char **argv) {
    g_argc = argc;
    g_argv.assign(argv, argv + argc);
    return 7;
}
// Exporting makes the function a shell command under its own name; the second argument is the
// description that the help test looks for.
MSH_CMD_EXPORT(probe_args, record the arguments for a test);

class Shell : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);  // the shell alone on the console
        // Lets the shell start before anything is typed. The date test relies on this being one
        // second.
        run_for(1);
        // Emptied so that a command that never ran cannot pass on the previous test's arguments.
        g_argv.clear();
    }
};

struct SplitCase {
    const char *typed;
    std::vector<std::string> argv;
};
class ShellSplit : public Shell, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(ShellSplit, WordsAndQuotedGroups) {
    shell(GetParam().typed);
    EXPECT_EQ(g_argv, GetParam().argv);
}
// Twelve words are typed in the long row but only the first ten, command name included, are kept.
// Codes 0x08 and 0x7f both erase one character: three of them cut "probe_ags" to "probe_" before
// "args" is added. The literal is split there because the a would otherwise be read as part of the
// hex escape. The last row sends the up-arrow sequence, which is swallowed whole and leaves
// nothing in the line.
INSTANTIATE_TEST_SUITE_P(
    Lines, ShellSplit,
    ::testing::Values(SplitCase{"probe_args", {"probe_args"}},
                      SplitCase{"probe_args a b", {"probe_args", "a", "b"}},
                      SplitCase{"  probe_args   a\tb  ", {"probe_args", "a", "b"}},
                      SplitCase{"probe_args \"two words\" x", {"probe_args", "two words", "x"}},
                      SplitCase{"probe_args 1 2 3 4 5 6 7 8 9 10 11", {"probe_args", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
                      SplitCase{"probe_args x\x08y", {"probe_args", "y"}},
                      SplitCase{"probe_ags\x7f\x7f\x7f""args ok", {"probe_args", "ok"}},
                      SplitCase{"probe_args \x1b[Aup", {"probe_args", "up"}}));

TEST_F(Shell, UnknownCommandIsNamed) {
    // The exact match shows that the helper returns only the command's own output, without the
    // echo and prompt seen in the raw text of the next test.
    EXPECT_EQ(shell("no_such_thing 1 2"), "no_such_thing: command not found.\n");
}

TEST_F(Shell, CrLfRunsOneCommandAndEmptyLineJustPrompts) {
    clear_output(1);
    send(1, "probe_args a\r\n\r\n");
    run_for_ms(100);
    EXPECT_EQ(g_argv, (std::vector<std::string>{"probe_args", "a"}));
    // The line feed after each carriage return is ignored; otherwise the two line ends would give
    // four prompts' worth of output instead of two.
    EXPECT_EQ(output(1), "probe_args a\nmsh >\nmsh >");
}

TEST_F(Shell, OverlongLineIsCutAtTheBuffer) {
    std::string typed = "probe_args " + std::string(300, 'x');
    shell(typed);
    ASSERT_EQ(g_argv.size(), 2u);
    // The 11 is the length of "probe_args " with its space, so the command and the cut word
    // together fill exactly FINSH_CMD_SIZE characters.
    EXPECT_EQ(g_argv[1].size(), static_cast<size_t>(FINSH_CMD_SIZE) - 11);
}

TEST_F(Shell, HelpListsEveryCommandWithItsDescription) {
    std::string out = shell("help");
    for (const char *line : {"help             - list the shell commands\n",
                             "probe_args       - record the arguments for a test\n",
                             "date             - get date and time or set [year month day hour min sec]\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    for (const char *cmd : {"ps", "list_thread", "free", "version", "list_sem", "list_mutex", "list_event",
                            "list_msgqueue", "list_mempool", "list_timer", "list_device", "memtrace", "memcheck",
                            "reboot", "adc", "pwm_set", "pwm_enable", "pwm_disable"})
        EXPECT_NE(out.find(std::string("\n") + cmd + " "), std::string::npos) << cmd;
}

TEST_F(Shell, PsListsThreadsWithPriorityStateAndStack) {
    std::string out = shell("ps");
    // The shell shows itself as running because it is the thread executing ps. The columns are
    // name, priority, state and stack size in hex, here 0x800 = 2048 bytes.
    EXPECT_NE(out.find("tshell                    20  running  0x00000800"), std::string::npos) << out;
    EXPECT_NE(out.find("syswatch                   0  suspend  0x00000400"), std::string::npos) << out;
    // Idle is the least urgent thread and is listed as ready, not suspended, as it only waits for
    // the processor.
    EXPECT_NE(out.find("tidle0                    31  ready    0x00000400"), std::string::npos) << out;
    EXPECT_NE(out.find("timer                      4  suspend  0x00000100"), std::string::npos) << out;
}

TEST_F(Shell, FreeAndMemtraceShowTheHeap) {
    std::string out = shell("free");
    // 88 * 1024 bytes, the same total that the kernel's heap test expects.
    EXPECT_NE(out.find("total memory: 90112\n"), std::string::npos) << out;
    EXPECT_NE(out.find("used memory : "), std::string::npos);
    EXPECT_NE(out.find("maximum allocated memory: "), std::string::npos);
    EXPECT_NE(shell("memtrace").find("[0x2000"), std::string::npos);
    EXPECT_EQ(shell("memcheck"), "memory check: no damage found\n");
}

TEST_F(Shell, DateReadsAndSetsTheClock) {
    // One second has passed since boot, the run in SetUp.
    EXPECT_EQ(shell("date"), "2018-01-01 00:00:01\n");
    EXPECT_EQ(shell("date 2026 6 1 8 30 0"), "2026-06-01 08:30:00\n");
    run_for(10);
    EXPECT_EQ(shell("date"), "2026-06-01 08:30:10\n");
    // The command checks ranges itself and refuses month 13, whereas set_date would carry it into
    // the next year.
    EXPECT_EQ(shell("date 2026 13 1 0 0 0"), "usage: date [year month day hour min sec]\n");
    // Either no arguments or all six are accepted; a partial date or a word that is not a number
    // gives the usage line.
    EXPECT_EQ(shell("date 2026 6 1"), "usage: date [year month day hour min sec]\n");
    EXPECT_EQ(shell("date 2026 6 1 8 x 0"), "usage: date [year month day hour min sec]\n");
}

TEST_F(Shell, ListCommandsShowKernelObjects) {
    EXPECT_NE(shell("list_device").find("uart2                    Character Device"), std::string::npos);
    EXPECT_NE(shell("list_sem").find("shrx"), std::string::npos);
    EXPECT_NE(shell("list_mutex").find("log"), std::string::npos);
    EXPECT_NE(shell("version").find("spore-trap controller firmware"), std::string::npos);
}

TEST_F(Shell, ConverterAndPwmCommands) {
    simhw::adc_set(11, 1234);
    // Probing selects the converter that the following read uses, so it has to come first.
    EXPECT_EQ(shell("adc probe adc1"), "probe adc1 success\n");
    // 1234 is 0x4D2, printed with eight hex digits.
    EXPECT_EQ(shell("adc read 11"), "adc1 channel 11  read value is 0x000004D2\n");
    shell("pwm_set pwm3 4 1000000 500000");
    shell("pwm_enable pwm3 4");
    EXPECT_TRUE(simhw::pwm_state(3, 4).enabled);
    EXPECT_EQ(simhw::pwm_state(3, 4).pulse_ns, 500000u);
    EXPECT_EQ(shell("pwm_set pwm3"), "Usage: pwm_set <pwm_dev> <channel> <period> <pulse>\n");
}

TEST_F(Shell, ShellMovesToAnotherLine) {
    shell("probe_args before");
    finsh_set_device("uart4");
    send(1, "probe_args lost\r");
    run_for_ms(100);
    EXPECT_EQ(g_argv, (std::vector<std::string>{"probe_args", "before"}));
    send(4, "probe_args moved\r");
    run_for_ms(100);
    EXPECT_EQ(g_argv, (std::vector<std::string>{"probe_args", "moved"}));
    finsh_set_device("uart1");
    // On moving back the shell takes its receive callback off the old line, so bytes arriving on
    // uart4 no longer reach it.
    EXPECT_EQ(rt_device_find("uart4")->rx_indicate, nullptr);
}

}  // namespace
