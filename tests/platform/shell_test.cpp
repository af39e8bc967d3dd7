// The command shell on the console line: editing, word splitting, command
// lookup, the kernel commands, line length, and the expression shell behind
// "exit".
#include <cstring>

#include "easyflash.h"
#include "rt_shell.h"
#include "sim_fixture.h"

namespace {

// Both globals outlive a test, so a leftover value could pass for a new run; the fixture empties
// g_argv before each test, and the cases for refused lines rely on that.
int g_argc;
std::vector<std::string> g_argv;
// The words are copied into strings because the argv pointers belong to the shell. The result 7 is
// nonzero on purpose: the long-line cases expect empty output after a run, so the command shell
// must not print what a command returns.
int probe_args(int argc, char **argv) {
    g_argc = argc;
    g_argv.assign(argv, argv + argc);
    return 7;
}
// The second argument becomes the description that help prints, and the help test compares that
// text exactly, so the two change together.
MSH_CMD_EXPORT(probe_args, record the arguments for a test);

class Shell : public test::SimFixture {
protected:
    // Running for one second after boot lets the shell start before anything is typed. It also
    // moves the clock: the date test expects 00:00:01, so a longer run here changes that text.
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);  // the shell alone on the console
        run_for(1);
        g_argv.clear();
    }
    // Types a line on the console and runs until the given prompt follows
    // the echo; gives what was printed in between.
    std::string typed(const std::string &line, const std::string &prompt) {
        // Output from before the send is skipped by position, so a prompt left by an earlier
        // command cannot end the wait.
        size_t start = output(1).size();
        send(1, line + "\r");
        // Finds the newline that ends the echo first, then the prompt after it. Until both have
        // arrived the result is npos, which keeps run_until going.
        auto at = [&] {
            size_t nl = output(1).find('\n', start);
            return nl == std::string::npos ? std::string::npos : output(1).find(prompt, nl);
        };
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // gives back a string. After a timeout it goes on and returns what there is.
        EXPECT_TRUE(run_until([&] { return at() != std::string::npos; }, 5)) << "no " << prompt << " after " << line;
        size_t nl = output(1).find('\n', start);
        if (nl == std::string::npos) return "";
        // With the echo's newline at 20 and the prompt at 60 this takes 39 characters from 21 on,
        // the command's own newline included. Without a prompt it takes the whole rest, so the
        // failure shows what was printed.
        return output(1).substr(nl + 1, at() == std::string::npos ? std::string::npos : at() - nl - 1);
    }
    // Waits for the prompt of the expression shell, so it also suits "exit", which starts in the
    // command shell and ends in the other one.
    std::string expr(const std::string &line) { return typed(line, FINSH_EXPR_PROMPT); }
};

// The expected argv counts the command name as its first word.
struct SplitCase {
    const char *typed;
    std::vector<std::string> argv;
};
class ShellSplit : public Shell, public ::testing::WithParamInterface<SplitCase> {};

// No case expects an empty list, so a line that fails to run its command fails here too.
TEST_P(ShellSplit, WordsAndQuotedGroups) {
    shell(GetParam().typed);
    EXPECT_EQ(g_argv, GetParam().argv);
}
// The eleven numbered words show the limit: ten entries with the name, the words 10 and 11
// dropped, and the command still run. Backspace (0x08) and delete (0x7f) both erase: "probe_ags"
// less three characters is "probe_", and "args" completes it. That literal is split because "a" is
// a hex digit and would join the escape \x7f. The cursor-up sequence ESC [ A leaves nothing in the
// line.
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

// Only the first word is named in the reply; the arguments are left out.
TEST_F(Shell, UnknownCommandIsNamed) {
    EXPECT_EQ(shell("no_such_thing 1 2"), "no_such_thing: command not found.\n");
}

TEST_F(Shell, CrLfRunsOneCommandAndEmptyLineJustPrompts) {
    // Emptied so that the whole console text, echo and prompts included, can be compared.
    clear_output(1);
    send(1, "probe_args a\r\n\r\n");
    run_for_ms(100);
    EXPECT_EQ(g_argv, (std::vector<std::string>{"probe_args", "a"}));
    // Two CR LF pairs give two prompts. If the LF after a CR counted as a line end of its own,
    // there would be four.
    EXPECT_EQ(output(1), "probe_args a\nmsh >\nmsh >");
}

// The longest setting value (the 128-byte JSON work records) under the
// longest key, quoted, fits on one line.
static_assert(FINSH_CMD_SIZE >= sizeof "setenv " - 1 + EF_ENV_NAME_MAX + 1 + 128 + 2);

// The length covers the command name and its space as well as the filler.
struct LongLineCase {
    size_t length;  // of the whole line
    bool runs;
};
class ShellLongLine : public Shell, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(ShellLongLine, RunsWholeOrIsRefusedWithAWord) {
    std::string line = "probe_args ";
    // "probe_args " is 11 characters, so the filler makes up the rest. A length below 11 would
    // wrap around in size_t and ask for a huge string.
    line += std::string(GetParam().length - line.size(), 'x');
    std::string out = shell(line);
    if (GetParam().runs) {
        // ASSERT, since the next check reads element 1.
        ASSERT_EQ(g_argv.size(), 2u);
        EXPECT_EQ(g_argv[1].size(), GetParam().length - 11);
        EXPECT_EQ(out, "");
    } else {
        // Empty means that the command did not run at all, not even with a shortened argument.
        EXPECT_TRUE(g_argv.empty());
        EXPECT_EQ(out, "the line is longer than " + std::to_string(FINSH_CMD_SIZE) + " characters: not run\n");
    }
    shell("probe_args next");  // the next line starts empty
    EXPECT_EQ(g_argv, (std::vector<std::string>{"probe_args", "next"}));
}
// The limit is inclusive: a line of exactly FINSH_CMD_SIZE characters runs and one more is
// refused. The 300 goes well past the edge, where further characters keep arriving after the
// limit.
INSTANTIATE_TEST_SUITE_P(Lengths, ShellLongLine,
                         ::testing::Values(LongLineCase{FINSH_CMD_SIZE, true}, LongLineCase{FINSH_CMD_SIZE + 1, false},
                                           LongLineCase{300, false}));

// The inner ASSERT only leaves the lambda.
TEST_F(Shell, SetenvTakesTheLongestSettingValueWholeAndRefusesALongerLine) {
    ASSERT_TRUE(call([] { ASSERT_EQ(easyflash_init(), EF_NO_ERR); }));
    std::string record(128, 'r');
    // Different first and last characters make a value cut at either end visible. The whole line
    // is 7 + 15 + 1 + 128 = 151 characters.
    record[0] = '{';
    record[127] = '}';
    EXPECT_EQ(shell("setenv json_w_platform " + record), "");
    EXPECT_EQ(stored("json_w_platform"), record);
    EXPECT_EQ(shell("setenv v200 " + std::string(200, 'v')),
              "the line is longer than " + std::to_string(FINSH_CMD_SIZE) + " characters: not run\n");
    // The refused line of 212 characters must not leave a shortened value behind.
    EXPECT_EQ(stored("v200"), "");
}

// The first three lines are compared whole, with column padding. The other commands are looked up
// as newline, name, space, so a name inside a longer name or a description does not count.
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

// The column spacing is part of the check. The shell thread is the one shown as running because it
// executes ps itself; the idle thread is ready, as it waits for nothing. The stack figures are
// hexadecimal, so 0x00000800 is 2048.
TEST_F(Shell, PsListsThreadsWithPriorityStateAndStack) {
    std::string out = shell("ps");
    EXPECT_NE(out.find("tshell                    20  running  0x00000800"), std::string::npos) << out;
    EXPECT_NE(out.find("syswatch                   0  suspend  0x00000400"), std::string::npos) << out;
    EXPECT_NE(out.find("tidle0                    31  ready    0x00000400"), std::string::npos) << out;
    EXPECT_NE(out.find("timer                      4  suspend  0x00000100"), std::string::npos) << out;
}

TEST_F(Shell, FreeAndMemtraceShowTheHeap) {
    std::string out = shell("free");
    // 90112 is 88 x 1024. The used and maximum figures vary with what is allocated, so only their
    // labels are checked.
    EXPECT_NE(out.find("total memory: 90112\n"), std::string::npos) << out;
    EXPECT_NE(out.find("used memory : "), std::string::npos);
    EXPECT_NE(out.find("maximum allocated memory: "), std::string::npos);
    EXPECT_NE(shell("memtrace").find("[0x2000"), std::string::npos);
    EXPECT_EQ(shell("memcheck"), "memory check: no damage found\n");
}

// Setting the clock echoes the new time, and ten seconds of run time then show up in the next
// reading. The three refusals cover a month out of range, too few fields and a field that is no
// number.
TEST_F(Shell, DateReadsAndSetsTheClock) {
    EXPECT_EQ(shell("date"), "2018-01-01 00:00:01\n");
    EXPECT_EQ(shell("date 2026 6 1 8 30 0"), "2026-06-01 08:30:00\n");
    run_for(10);
    EXPECT_EQ(shell("date"), "2026-06-01 08:30:10\n");
    EXPECT_EQ(shell("date 2026 13 1 0 0 0"), "usage: date [year month day hour min sec]\n");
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
    // 1234 is 0x4D2, the value the read prints in hexadecimal. "adc read" names no device, so it
    // depends on the probe before it.
    simhw::adc_set(11, 1234);
    EXPECT_EQ(shell("adc probe adc1"), "probe adc1 success\n");
    EXPECT_EQ(shell("adc read 11"), "adc1 channel 11  read value is 0x000004D2\n");
    // A pulse of 500000 ns in a period of 1000000 ns is half duty. Enabling comes second and must
    // leave the pulse as set.
    shell("pwm_set pwm3 4 1000000 500000");
    shell("pwm_enable pwm3 4");
    EXPECT_TRUE(simhw::pwm_state(3, 4).enabled);
    EXPECT_EQ(simhw::pwm_state(3, 4).pulse_ns, 500000u);
    EXPECT_EQ(shell("pwm_set pwm3"), "Usage: pwm_set <pwm_dev> <channel> <period> <pulse>\n");
    // Devices of another kind are not taken for a converter or a PWM timer.
    EXPECT_EQ(shell("adc probe pin"), "probe pin failed\n");
    EXPECT_EQ(shell("pwm_set pin 1 1000 500"), "Usage: pwm_set <pwm_dev> <channel> <period> <pulse>\n");
    EXPECT_EQ(shell("pwm_enable adc1 1"), "Usage: pwm_enable <pwm_dev> <channel>\n");
}

// After the move, input on the first line must not reach the command, so the recorded arguments
// stay those of "before". These lines are sent by hand with a fixed run time, since no prompt on
// the console can be awaited.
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
    // Moving back must take the receive callback off the line the shell leaves.
    EXPECT_EQ(rt_device_find("uart4")->rx_indicate, nullptr);
}

// ---- the expression shell, entered with "exit" ----

class ExprShell : public Shell {
protected:
    // The tests of this fixture begin in the expression shell, past its greeting, which is
    // compared in full.
    void SetUp() override {
        Shell::SetUp();
        EXPECT_EQ(expr("exit"),
                  "expression shell: type calls such as pinRead(21); list() shows the functions, msh() returns\n");
    }
};

TEST_F(ExprShell, DrivesAnOutputAndReadsAnInputPin) {
    // A port has 16 pins, so B5 is 16 + 5 = 21, the same number as 0x15 below; A15 is plain 15.
    // Results print in decimal and as eight hex digits.
    const int fill_light = GET_PIN(A, 15), limit = GET_PIN(B, 5);
    EXPECT_EQ(expr("pinMode(15, 0)"), "\t0, 0x00000000\n");
    EXPECT_EQ(expr("pinWrite(15, 1);"), "\t0, 0x00000000\n");
    EXPECT_EQ(simhw::pin_state(fill_light).out, 1);
    ASSERT_FALSE(pin_changes(fill_light).empty());
    EXPECT_EQ(pin_changes(fill_light).back().level, 1);
    EXPECT_EQ(expr("pinRead(15)"), "\t1, 0x00000001\n");

    EXPECT_EQ(expr("pinMode(21, 1)"), "\t0, 0x00000000\n");
    simhw::pin_drive(limit, 1);
    EXPECT_EQ(expr("  pinRead( 0x15 )  "), "\t1, 0x00000001\n");
    simhw::pin_drive(limit, 0);
    EXPECT_EQ(expr("pinRead(21)"), "\t0, 0x00000000\n");
}

TEST_F(ExprShell, SetsAndListsTheDate) {
    EXPECT_EQ(expr("set_date(2026, 12, 24)"), "\t0, 0x00000000\n");
    EXPECT_EQ(expr("set_time(12, 0, 0)"), "\t0, 0x00000000\n");
    EXPECT_EQ(expr("list_date()"), "2026-12-24 12:00:00\n\t0, 0x00000000\n");
    // Gives the clock a second other than 0, so that keeping it can be seen: 12:00:05 becomes
    // 12:30:05.
    run_for(5);
    EXPECT_EQ(expr("set_time(99, 30, 99)"), "\t0, 0x00000000\n");  // 99 keeps the hour and the second
    EXPECT_EQ(expr("list_date()"), "2026-12-24 12:30:05\n\t0, 0x00000000\n");
}

TEST_F(ExprShell, SetsAndEnablesAPwmChannel) {
    EXPECT_EQ(expr("pwm_set(\"pwm3\", 1, 500000, 250000)"), "\t0, 0x00000000\n");
    EXPECT_EQ(expr("pwm_enable(\"pwm3\", 1)"), "\t0, 0x00000000\n");
    EXPECT_TRUE(simhw::pwm_state(3, 1).enabled);
    EXPECT_EQ(simhw::pwm_state(3, 1).period_ns, 500000u);
    EXPECT_EQ(simhw::pwm_state(3, 1).pulse_ns, 250000u);
    // A channel the timer does not bring out: the driver's error is the result.
    EXPECT_EQ(expr("pwm_enable(\"pwm3\", 2)"), "\t-10, 0xfffffff6\n");
    EXPECT_FALSE(simhw::pwm_state(3, 2).enabled);
}

TEST_F(ExprShell, ListHelloAndListMem) {
    std::string out = expr("list()");
    // rfind from position 0 matches only at the start of the text.
    EXPECT_EQ(out.rfind("--Function List:\n", 0), 0u) << out;
    for (const char *f : {"list()", "list_mem()", "hello()", "msh()", "set_date(year, month, day)",
                          "set_time(hour, minute, second)", "list_date()", "pinMode(pin, mode)", "pinRead(pin)",
                          "pinWrite(pin, level)", "pwm_set(device, channel, period_ns, pulse_ns)",
                          "pwm_enable(device, channel)"})
        EXPECT_NE(out.find(std::string("\n") + f + " "), std::string::npos) << f;
    EXPECT_EQ(expr("hello()"), "Hello from the spore trap controller!\n\t0, 0x00000000\n");
    EXPECT_NE(expr("list_mem()").find("total memory: 90112\n"), std::string::npos);
}

TEST_F(ExprShell, MshReturnsToTheCommandShell) {
    // The prompt changes with the mode, so this waits for the command prompt; expr would wait in
    // vain.
    EXPECT_EQ(typed("msh()", FINSH_PROMPT), "\t0, 0x00000000\n");
    EXPECT_EQ(finsh_get_mode(), FINSH_MODE_COMMAND);
    shell("probe_args back");
    EXPECT_EQ(g_argv, (std::vector<std::string>{"probe_args", "back"}));
    EXPECT_NE(shell("help").find("\nexit             - leave the command shell for the expression shell\n"),
              std::string::npos);
}

TEST_F(ExprShell, OverlongLineIsRefusedHere_Too) {
    // A complete call stands at the front. If the line were cut to the limit instead of refused,
    // that call would run and leave a pin change behind.
    std::string line = "pinWrite(15, 1)" + std::string(FINSH_CMD_SIZE, ' ');
    EXPECT_EQ(expr(line), "the line is longer than " + std::to_string(FINSH_CMD_SIZE) + " characters: not run\n");
    EXPECT_TRUE(pin_changes(GET_PIN(A, 15)).empty());
}

// The second field is everything printed before the next prompt, not just a part of it.
struct ExprFault {
    const char *typed;
    const char *said;
};
class ExprShellFault : public ExprShell, public ::testing::WithParamInterface<ExprFault> {};

TEST_P(ExprShellFault, SaysWhyAndRunsNothing) {
    EXPECT_EQ(expr(GetParam().typed), GetParam().said);
    EXPECT_EQ(finsh_get_mode(), FINSH_MODE_EXPRESSION);
    // Pin A15 is the target of the pinWrite cases that name 15, so a call carried out before its
    // fault was noticed would show here.
    EXPECT_TRUE(pin_changes(GET_PIN(A, 15)).empty());
}
// Columns count from 1: in "pinWrite(15 1)" the stray 1 is character 13, and a line that just
// stops is faulted one past its end. In the pinMode case the seventh argument stands at 27. Four
// deletes leave "pinWrite(15", 11 characters, hence column 12. Well-formed calls with a wrong
// number or kind of arguments get the usage alone, and range messages come after those checks. The
// first pin refused is 112, which is 7 ports of 16. A blank line prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, ExprShellFault,
    ::testing::Values(
        ExprFault{"pinToggle(15)", "pinToggle: no such function; list() shows them\n"},
        ExprFault{"ps", "ps: no such function; list() shows them\n"},
        ExprFault{"exit", "exit: no such function; list() shows them\n"},
        ExprFault{"pinWrite(15 1)", "syntax error at column 13: ',' or ')' expected\nusage: pinWrite(pin, level)\n"},
        ExprFault{"pinWrite(15, 1", "syntax error at column 15: ',' or ')' expected\nusage: pinWrite(pin, level)\n"},
        ExprFault{"pinWrite(15,)", "syntax error at column 13: an argument expected (a number or a \"string\")\n"
                                   "usage: pinWrite(pin, level)\n"},
        ExprFault{"msh", "syntax error at column 4: '(' expected after the name\nusage: msh()\n"},
        ExprFault{"pinWrite(15, 1) pinWrite(15, 0)",
                  "syntax error at column 17: nothing may follow the call\nusage: pinWrite(pin, level)\n"},
        ExprFault{"pinWrite(15, 1x)", "syntax error at column 14: a number expected\nusage: pinWrite(pin, level)\n"},
        ExprFault{"pinWrite(4294967296, 1)",
                  "syntax error at column 10: the number does not fit in 32 bits\nusage: pinWrite(pin, level)\n"},
        ExprFault{"pwm_set(\"pwm3, 1, 2, 3)",
                  "syntax error at column 9: the string has no closing quote\n"
                  "usage: pwm_set(device, channel, period_ns, pulse_ns)\n"},
        ExprFault{"pwm_enable(\"pwm\\q\", 1)",
                  "syntax error at column 16: an unknown escape in the string\nusage: pwm_enable(device, channel)\n"},
        ExprFault{"pinMode(1, 2, 3, 4, 5, 6, 7)",
                  "syntax error at column 27: too many arguments\nusage: pinMode(pin, mode)\n"},
        ExprFault{"15 + 1", "syntax error at column 1: a function name expected\n"},
        ExprFault{"pinWrite(15)", "usage: pinWrite(pin, level)\n"},
        ExprFault{"pinWrite(\"15\", 1)", "usage: pinWrite(pin, level)\n"},
        ExprFault{"pwm_enable(3, 1)", "usage: pwm_enable(device, channel)\n"},
        ExprFault{"pinWrite(15, 2)", "pinWrite: level 2 is out of range (0 to 1)\n"},
        ExprFault{"pinWrite(112, 1)", "pinWrite: pin 112 is out of range (0 to 111)\n"},
        ExprFault{"pinRead(-1)", "pinRead: pin -1 is out of range (0 to 111)\n"},
        ExprFault{"pinMode(15, 5)", "pinMode: mode 5 is out of range (0 to 4)\n"},
        ExprFault{"set_date(-1, 1, 1)", "set_date: year -1 is out of range (0 to 4294967295)\n"},
        ExprFault{"pwm_set(\"pin\", 1, 1000, 500)", "pwm_set: no PWM device \"pin\"\n"},
        ExprFault{"pwm_enable(\"pwm9\", 1)", "pwm_enable: no PWM device \"pwm9\"\n"},
        ExprFault{"pinWrite(15, 1)\x7f\x7f\x7f\x7f", "syntax error at column 12: ',' or ')' expected\n"
                                                        "usage: pinWrite(pin, level)\n"},
        ExprFault{"   ", ""}));

}  // namespace
