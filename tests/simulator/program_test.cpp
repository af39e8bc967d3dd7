// The spore-sim program end to end: a piped console, the control channel over
// TCP, a pseudo-terminal line, records, signals, and refused inputs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include "helpers.h"
#include "io.h"

namespace {

using namespace std::chrono_literals;
using simtest::Child;
using simtest::Json;
using simtest::TempDir;

constexpr auto kLimit = 60s;  // a hang guard only; runs take a fraction of it

// With uart1 tied to the standard streams, shell output is looked for in out(), while err() only
// explains a failure.
TEST(Program, PipedConsoleRunsTheShellAndEndsAfterFor) {
    TempDir dir;
    Child sim({"--pace", "virtual", "--for", "3s", "--line", "uart1=stdio", "--flash", dir / "f.img"});
    // The carriage return enters the command. Nothing waits for a prompt first: the bytes stay in
    // the pipe until the child reads them, and the end of input follows them. The exit must then
    // come from --for.
    sim.write_stdin("help\r");
    sim.close_stdin();
    EXPECT_EQ(sim.finish(kLimit), 0) << sim.err();
    EXPECT_NE(sim.out().find("msh >"), std::string::npos) << sim.out();
    EXPECT_NE(sim.out().find("free"), std::string::npos);
    EXPECT_NE(sim.out().find("shell commands:"), std::string::npos);
    // A new image is created blank, of the chip's size.
    struct stat st {};
    // Stops the test on a missing file, whose zeroed st would otherwise be compared below. The
    // size is 16 * 1024 * 1024 bytes.
    ASSERT_EQ(stat((dir / "f.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16777216);
}

TEST(Program, ClosedInputLeavesTheFirmwareRunning) {
    TempDir dir;
    // Reads from the null device give end of file at once, so the run starts with its input
    // already closed.
    Child sim({"--pace", "virtual", "--for", "20s", "--flash", dir / "f.img", "--record", dir / "rec"},
              Child::Stdin::kDevNull);
    EXPECT_EQ(sim.finish(kLimit), 0) << sim.err();
    // The system watch thread feeds the watchdog: no reset in 20 s.
    EXPECT_EQ(sim.err().find("reset"), std::string::npos) << sim.err();
    std::string vcd = simtest::read_gzip(dir / "rec/pins.vcd.gz");
    EXPECT_NE(vcd.find("#19"), std::string::npos);  // time stamps up to the end
}

// Ten minutes from a blank flash: the boot log on the console; on the DTU
// line the information requests, the DTU's synchronisation, the boot
// notification and the first report. A second run records the same bytes.
TEST(Program, TenMinutesFromABlankFlashRecordTheBootAndRepeatExactly) {
    TempDir dir;
    // The first index is the run, the second the record: 0 is the console, 1 the DTU line, 2 the
    // pins.
    std::string logs[2][3];
    for (int run = 0; run < 2; ++run) {
        // Each run gets its own image, so the second boots from a blank one too and not from what
        // the first left behind.
        std::string flash = dir / ("f" + std::to_string(run) + ".img");
        std::string rec = dir / ("rec" + std::to_string(run));
        // Here uart1 is not connected to the standard streams, so the console text is taken from
        // the uart1 record.
        Child sim({"--pace", "virtual", "--for", "10m", "--flash", flash, "--record", rec, "--line", "uart1=none"},
                  Child::Stdin::kDevNull);
        ASSERT_EQ(sim.finish(kLimit), 0) << sim.err();
        logs[run][0] = simtest::read_gzip(rec + "/uart1.log.gz");
        logs[run][1] = simtest::read_gzip(rec + "/uart2.log.gz");
        logs[run][2] = simtest::read_gzip(rec + "/pins.vcd.gz");
    }
    // Only the first run's text is searched. The comparison at the end extends the result to the
    // second.
    const std::string &console = logs[0][0], &dtu = logs[0][1];
    EXPECT_NE(console.find("System Clock information:"), std::string::npos);
    EXPECT_NE(console.find("REBOOT_TIME:49-48-48"), std::string::npos);
    EXPECT_NE(console.find("Default paramconf is:"), std::string::npos);
    // In a line log " fw> " marks what the firmware sent and " fw< " what it received. find gives
    // the first occurrence, so the offsets compared below are those of the first message of each
    // kind.
    size_t request = dtu.find(" fw> {\"uart\":\"getinfo\"}");
    size_t sync = dtu.find(" fw< {\"cmd\":\"synchronization\"");
    size_t hello = dtu.find("\"turnon\"");
    size_t report = dtu.find(" fw> {\"cmd\":\"data\"");
    // These checks must come before the comparisons: npos is the largest size_t, so a missing
    // "turnon" would still pass as being after sync.
    ASSERT_NE(request, std::string::npos) << dtu;
    ASSERT_NE(sync, std::string::npos);
    ASSERT_NE(hello, std::string::npos);
    ASSERT_NE(report, std::string::npos);
    EXPECT_LT(request, sync);
    EXPECT_LT(sync, hello);
    EXPECT_LT(hello, report);
    // Comparing inside EXPECT_TRUE makes a mismatch print the record's index and not two whole
    // logs.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(logs[0][i] == logs[1][i]) << "record " << i << " differs";
}

// One control session: the exchange it had, to compare runs.
std::string control_session(const TempDir &dir, int port, std::string *errors) {
    // There is no --for here, so the run lasts until the quit request at the end of the session.
    Child sim({"--pace", "virtual", "--control", "tcp:" + std::to_string(port), "--line", "uart1=none", "--flash",
               dir / "f.img"});
    std::string line;
    // Connecting before this message could find no listener on the port.
    if (!sim.wait_stderr("control: listening on 127.0.0.1:" + std::to_string(port), &line, kLimit)) {
        *errors = "no listening message: " + sim.err();
        // An empty transcript tells the caller that the session failed. A session that got as far
        // as its requests returns text.
        return "";
    }
    int fd = simtest::connect_loopback(port);
    EXPECT_GE(fd, 0);
    // The same buffer goes into every read_line on this connection, so bytes kept from one read
    // are there for the next.
    std::string buffer, transcript;
    // Sends one request as a line and blocks until one line comes back, so requests never overlap.
    // Both texts go into the transcript. The port is not added, which lets sessions on different
    // ports compare equal.
    auto ask = [&](const std::string &request) {
        std::string req = request + "\n", answer;
        EXPECT_TRUE(simtest::write_all_fd(fd, req));
        EXPECT_TRUE(simtest::read_line(fd, &buffer, &answer, kLimit)) << request;
        transcript += request + " -> " + answer + "\n";
        return answer;
    };
    {
        Json a(ask(R"({"op":"run","ms":1000})"));
        EXPECT_TRUE(a.ok());
        // Time stood still until the client came.
        EXPECT_EQ(a.num("now_ms"), 1000);
    }
    // In the raw string \r is a backslash and a letter, a JSON escape that the receiver must turn
    // into the carriage return.
    EXPECT_TRUE(Json(ask(R"({"op":"send","line":"uart1","text":"help\r"})")).ok());
    // Virtual time moves only on a run request, so the firmware needs this one to take the command
    // and print its answer before the read.
    ask(R"({"op":"run","ms":500})");
    {
        Json r(ask(R"({"op":"read","line":"uart1"})"));
        EXPECT_NE(r.str("text").find("shell commands:"), std::string::npos) << r.str("text");
    }
    // A refused request still gets an answer line, and the connection stays usable: the requests
    // after these two are answered as usual.
    EXPECT_FALSE(Json(ask(R"({"op":"bogus"})")).ok());
    EXPECT_FALSE(Json(ask("not json")).ok());
    EXPECT_EQ(Json(ask(R"({"op":"state"})")).num("boot"), 1);
    EXPECT_EQ(Json(ask(R"({"op":"reset"})")).num("boot"), 2);
    ask(R"({"op":"run","ms":200})");
    // The answer is not checked here, but it enters the transcript, so the output after the reset
    // is compared between runs too.
    ask(R"({"op":"read","line":"uart1"})");
    EXPECT_TRUE(Json(ask(R"({"op":"quit"})")).ok());
    close(fd);
    // Waiting for the exit first means that the error text copied below holds everything the
    // program wrote, including its reset message.
    EXPECT_EQ(sim.finish(kLimit), 0) << sim.err();
    *errors = sim.err();
    return transcript;
}

TEST(Program, ControlChannelDrivesARunInLockstepAndRepeatsExactly) {
    // Two sessions, each from a blank flash image of its own.
    TempDir first_dir, second_dir;
    // Holds the reason after a failed session, and the child's whole error output after a
    // completed one.
    std::string errors;
    std::string first = control_session(first_dir, simtest::free_port(), &errors);
    // Without this check two failed sessions would both return an empty text and compare equal.
    ASSERT_FALSE(first.empty()) << errors;
    EXPECT_NE(errors.find("processor reset (control)"), std::string::npos) << errors;
    std::string second = control_session(second_dir, simtest::free_port(), &errors);
    EXPECT_EQ(first, second);
}

TEST(Program, PtyLineCarriesTheShellBothWays) {
    TempDir dir;
    int port = simtest::free_port();
    Child sim({"--pace", "virtual", "--control", "tcp:" + std::to_string(port), "--line", "uart1=pty", "--flash",
               dir / "f.img"});
    std::string where;
    ASSERT_TRUE(sim.wait_stderr("uart1: /dev/", &where, kLimit)) << sim.err();
    ASSERT_TRUE(sim.wait_stderr("control: listening", nullptr, kLimit)) << sim.err();
    // Cuts the prefix off the announced line: "uart1: /dev/pts/4" gives "/dev/pts/4".
    std::string path = where.substr(std::string("uart1: ").size());
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    int tty = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0) << path;
    termios t{};
    tcgetattr(tty, &t);
    // In the default mode the terminal would echo the firmware's output back to it as input, and
    // would hold reads back until a whole line had come.
    cfmakeraw(&t);
    tcsetattr(tty, TCSANOW, &t);
    int fd = simtest::connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::string buffer, answer, seen;
    ASSERT_TRUE(simtest::write_all_fd(tty, "help\r"));
    // Lockstep: run a little at a time until the answer is out on the pty.
    for (int i = 0; i < 100 && seen.find("shell commands:") == std::string::npos; ++i) {
        // At most 100 steps of 100 ms, so the shell has 10 s of virtual time to answer.
        ASSERT_TRUE(simtest::write_all_fd(fd, "{\"op\":\"run\",\"ms\":100}\n"));
        ASSERT_TRUE(simtest::read_line(fd, &buffer, &answer, kLimit));
        pollfd p{tty, POLLIN, 0};
        // Collects output until the terminal has been quiet for 20 ms of real time, then lets the
        // next step run.
        while (poll(&p, 1, 20) == 1) {
            char b[4096];
            ssize_t r = read(tty, b, sizeof b);
            // After a hang-up poll keeps reporting the descriptor as ready, so the loop has to end
            // here.
            if (r <= 0) break;
            seen.append(b, static_cast<size_t>(r));
        }
    }
    EXPECT_NE(seen.find("shell commands:"), std::string::npos) << seen;
    ASSERT_TRUE(simtest::write_all_fd(fd, "{\"op\":\"quit\"}\n"));
    close(fd);
    close(tty);
    EXPECT_EQ(sim.finish(kLimit), 0) << sim.err();
}

TEST(Program, PtyOnTheDtuLineFeedsTheFirmwareAndIsRecorded) {
    TempDir dir;
    int port = simtest::free_port();
    Child sim({"--pace", "virtual", "--control", "tcp:" + std::to_string(port), "--line", "uart2=pty", "--record",
               dir / "rec", "--flash", dir / "f.img"});
    std::string where;
    ASSERT_TRUE(sim.wait_stderr("uart2: /dev/", &where, kLimit)) << sim.err();
    ASSERT_TRUE(sim.wait_stderr("control: listening", nullptr, kLimit)) << sim.err();
    // The prefix "uart2: " is 7 characters long. The terminal modes stay as they are found: output
    // processing that put a carriage return before the newline would break the match on the log
    // below.
    int tty = open(where.substr(7).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    int fd = simtest::connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(simtest::write_all_fd(tty, "+CSQ: 21\r\n"));
    std::string buffer, answer;
    // Ten steps give the firmware 1 s of virtual time in which the bytes written above can reach
    // it.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(simtest::write_all_fd(fd, "{\"op\":\"run\",\"ms\":100}\n"));
        ASSERT_TRUE(simtest::read_line(fd, &buffer, &answer, kLimit));
    }
    ASSERT_TRUE(simtest::write_all_fd(fd, "{\"op\":\"quit\"}\n"));
    ASSERT_TRUE(simtest::read_line(fd, &buffer, &answer, kLimit));
    close(fd);
    EXPECT_EQ(sim.finish(kLimit), 0) << sim.err();
    // The terminal stays open until the child has exited, so the line is not hung up during the
    // run.
    close(tty);
    std::string log = simtest::read_gzip(dir / "rec/uart2.log.gz");
    EXPECT_NE(log.find(" fw< +CSQ: 21\\x0d\\x0a"), std::string::npos) << log;
}

// The parameter is the number of the signal to send.
class Signals : public ::testing::TestWithParam<int> {};

TEST_P(Signals, EndTheProgramWithCompleteRecords) {
    TempDir dir;
    Child sim({"--flash", dir / "f.img", "--record", dir / "rec"});
    // The signal must not come before the prompt, because the uart1 record is searched for it
    // afterwards.
    ASSERT_TRUE(sim.wait_stdout("msh >", kLimit)) << sim.err();
    sim.signal(GetParam());
    // Status 0 shows that the program handled the signal and ended by itself; the default action
    // would have killed it.
    EXPECT_EQ(sim.finish(kLimit), 0) << sim.err();
    std::string log = simtest::read_gzip(dir / "rec/uart1.log.gz");
    EXPECT_NE(log.find("fw> msh >"), std::string::npos) << log;
    std::string vcd = simtest::read_gzip(dir / "rec/pins.vcd.gz");
    EXPECT_NE(vcd.find("$enddefinitions $end"), std::string::npos);
    // back() on an empty string is undefined, so this has to stop the test. The newline then shows
    // that the last line was written whole.
    ASSERT_FALSE(vcd.empty());
    EXPECT_EQ(vcd.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Program, Signals, ::testing::Values(SIGINT, SIGTERM));

// One refused run. Both functions are called with the case's own directory and port, because
// arguments and messages contain them. The args function may also create the files that its case
// needs.
struct BadRun {
    const char *name;
    std::function<std::vector<std::string>(const TempDir &, int busy_port)> args;
    int code;
    std::function<std::string(const TempDir &, int busy_port)> message;
};

TEST(Program, BadInputsExitTwoNamingWhatFailed) {
    const BadRun cases[] = {
        {"busy line port",
         [](const TempDir &d, int p) {
             return std::vector<std::string>{"--line", "uart2=tcp:" + std::to_string(p), "--flash", d / "f.img"};
         },
         2, [](const TempDir &, int p) { return "uart2: cannot listen on 127.0.0.1:" + std::to_string(p); }},
        {"busy control port",
         [](const TempDir &d, int p) {
             return std::vector<std::string>{"--control", "tcp:" + std::to_string(p), "--flash", d / "f.img"};
         },
         2, [](const TempDir &, int p) { return "control: cannot listen on 127.0.0.1:" + std::to_string(p); }},
        {"device path",
         [](const TempDir &d, int) {
             return std::vector<std::string>{"--line", "uart3=dev:/nonexistent/ttyS9", "--flash", d / "f.img"};
         },
         2, [](const TempDir &, int) { return std::string("uart3: cannot open /nonexistent/ttyS9"); }},
        {"flash of the wrong size",
         [](const TempDir &d, int) {
             // The file is written while the arguments are built, which is before the child
             // starts.
             simtest::write_file(d / "small.img", std::string(4096, '\xff'));
             return std::vector<std::string>{"--flash", d / "small.img"};
         },
         2, [](const TempDir &d, int) { return "flash image " + (d / "small.img") + " has 4096 bytes"; }},
        {"flash in a missing directory",
         [](const TempDir &d, int) { return std::vector<std::string>{"--flash", d / "no/such/f.img"}; }, 2,
         [](const TempDir &d, int) { return d / "no/such/f.img"; }},
        {"record directory over a file",
         [](const TempDir &d, int) {
             // A regular file stands where a parent directory is needed, so the record directory
             // cannot be created.
             simtest::write_file(d / "plain", "x");
             return std::vector<std::string>{"--record", d / "plain/rec", "--flash", d / "f.img"};
         },
         2, [](const TempDir &d, int) { return d / "plain/rec"; }},
        {"unknown option", [](const TempDir &, int) { return std::vector<std::string>{"--speed", "9"}; }, 2,
         [](const TempDir &, int) { return std::string("unknown option '--speed'"); }},
    };
    for (const BadRun &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int port = simtest::free_port();
        std::string error;
        // Keeps the port occupied until the child has ended. Only the first two cases use it, but
        // every case gets one.
        int holder = sim::listen_loopback(port, &error);
        ASSERT_GE(holder, 0) << error;
        std::vector<std::string> args = c.args(dir, port);
        // Should the check fail, the run still ends by itself.
        args.insert(args.end(), {"--pace", "virtual", "--for", "1s"});
        Child sim(args, Child::Stdin::kDevNull);
        EXPECT_EQ(sim.finish(kLimit), c.code) << sim.err();
        EXPECT_NE(sim.err().find(c.message(dir, port)), std::string::npos) << sim.err();
        close(holder);
    }
    // The refused image is left as it was.
    TempDir dir;
    // Needs a run of its own, because the directories of the cases above are gone with their loop
    // passes.
    simtest::write_file(dir / "small.img", std::string(4096, '\xff'));
    Child sim({"--flash", dir / "small.img", "--pace", "virtual", "--for", "1s"});
    EXPECT_EQ(sim.finish(kLimit), 2);
    EXPECT_EQ(simtest::read_file(dir / "small.img").size(), 4096u);
}

TEST(Program, DefaultFlashImageGoesToTheUsersDataDirectory) {
    TempDir dir;
    std::string data = dir / "data";
    // The child takes its environment when it starts, so the variable is set before and removed
    // right after, out of the way of later tests in this process. The directory does not exist
    // yet, so the program has to create the path.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    Child sim({"--pace", "virtual", "--for", "1s"}, Child::Stdin::kDevNull);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(sim.finish(kLimit), 0) << sim.err();
    struct stat st {};
    ASSERT_EQ(stat((data + "/spore-sim/flash.img").c_str(), &st), 0) << sim.err();
    EXPECT_EQ(st.st_size, 16777216);
}

}  // namespace
