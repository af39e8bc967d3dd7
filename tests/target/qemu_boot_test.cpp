// The whole firmware on QEMU's Cortex-M3 board, uart1 on a pipe and uart2
// on a socket, in real time: the start-up log up to the network wait, the
// settings store's failure without its SPI flash, the shell's kernel
// commands, and a DTU message typed on uart2 parsed and answered; then the
// DTU's synchronisation ends the wait and the work threads start. Last, the
// stack budget: each thread's worst case from the image's call graph, next
// to its size and to what it used under QEMU.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qemu_session.h"

namespace {

using std::chrono::seconds;

// Each text appears in the console, in this order, from `from` on.
::testing::AssertionResult in_order(const std::string &out, const std::vector<std::string> &texts, size_t from = 0) {
    for (const std::string &t : texts) {
        size_t at = out.find(t, from);
        if (at == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << t;
        from = at + t.size();
    }
    return ::testing::AssertionSuccess();
}

struct ThreadRow {
    const char *name;
    int priority;
    unsigned stack;
};

// A thread's row of ps: name in 24 columns, priority, state, stack size.
::testing::AssertionResult listed(const std::string &ps, const ThreadRow &t) {
    char head[64];
    snprintf(head, sizeof head, "%-24.24s %3d  ", t.name, t.priority);
    size_t at = ps.find(std::string("\n") + head);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no row for " << t.name << " at " << t.priority;
    char size[16];
    snprintf(size, sizeof size, "  0x%08x  ", t.stack);
    size_t eol = ps.find('\n', at + 1);
    if (ps.substr(at, eol - at).find(size) == std::string::npos)
        return ::testing::AssertionFailure() << t.name << " has not " << size << ": " << ps.substr(at + 1, eol - at - 1);
    return ::testing::AssertionSuccess();
}

// The threads of the start-up that run during the network wait, and the
// kernel's own; the work threads follow the wait.
const ThreadRow kBootThreads[] = {
    {"rt_slide", 7, 2048},          {"Ctr motor", 18, 2048},          {"Hmi_Fresh_thread", 5, 2048},
    {"DTU_Uart_thread_recv", 6, 2048}, {"sht30_collect_thread", 21, 1024}, {"Power Check thread", 13, 1024},
    {"md_m_poll", 30, 512},         {"md_m_send", 31, 512},           {"main", 10, 2048},
    {"tshell", 20, 2048},           {"timer", 4, 256},                {"syswatch", 0, 1024},
    {"tidle0", 31, 1024},
};
const ThreadRow kWorkThreads[] = {{"work_status_check_thread", 23, 1024}, {"work_loop_thread", 12, 2048}};


// ---- the stack budget ----

struct StackRow {
    std::string name;
    unsigned size = 0, used = 0;
    unsigned long entry = 0;
    bool main_stack = false;
};

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The rows of list_stack: name (24 columns), size, high-water mark, entry.
std::vector<StackRow> stack_rows(const std::string &out) {
    std::vector<StackRow> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 45 || line.compare(24, 3, " 0x") != 0) continue;
        StackRow r;
        r.name = trim(line.substr(0, 24));
        r.size = static_cast<unsigned>(strtoul(line.c_str() + 25, nullptr, 16));
        r.used = static_cast<unsigned>(strtoul(line.c_str() + 37, nullptr, 16));
        r.main_stack = line.size() < 50;
        if (!r.main_stack) r.entry = strtoul(line.c_str() + 48, nullptr, 16);
        rows.push_back(r);
    }
    return rows;
}

std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The tool's need per label, and its notes.
std::map<std::string, long> budget(const std::vector<std::string> &entries, std::string *notes) {
    std::string cmd = std::string("'") + SPORE_STACK_BUDGET + "' '" + SPORE_QEMU_ELF + "' '" + SPORE_STACK_BUDGET_CFG + "'";
    for (const std::string &e : entries) cmd += " '" + e + "'";
    std::map<std::string, long> need;
    std::istringstream in(run(cmd + " 2>&1"));
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            *notes += "  " + line + "\n";
            continue;
        }
        need[line.substr(0, tab)] = strtol(line.c_str() + tab + 1, nullptr, 10);
    }
    return need;
}

// Saved on a thread's stack when it is switched out or interrupted at its
// deepest: the exception frame and the registers the switch keeps.
constexpr long kContext = 64;
// Each interrupt that nests pushes its exception frame on the main stack.
constexpr long kFrame = 32;

const char kSync[] =
    "{\"cmd\":\"synchronization\",\"ext\":{\"imei\":\"867530900000017\",\"iccid\":\"89860000000000000017\","
    "\"datetime\":\"20260601080000\",\"net\":\"0\",\"lat\":\"34.7466\",\"lng\":\"113.6254\",\"csq\":\"24\","
    "\"volume\":\"7\",\"sim\":\"0\",\"gps\":\"1\",\"dver\":\"1.0.0\",\"proj\":\"SPORE_TRAP\",\"mqttcfg1\":\"\"}}";

TEST(QemuBoot, BootsToTheNetworkWaitAnswersTheShellAndTheDtu) {
    qemu::Session q(SPORE_QEMU_ELF);
    ASSERT_TRUE(q.started()) << q.error();
    ASSERT_TRUE(q.wait_console("联网中......1", seconds(90))) << q.console();
    EXPECT_TRUE(in_order(q.console(), {"System Clock information:", "SYSCLK_Frequency = 25000000",
                                       "HCLK_Frequency   = ", "PCLK1_Frequency  = ", "PCLK2_Frequency  = ",
                                       "easyflash init ERRPR!!!", "the thread of rt_slide start ok",
                                       "消息队列创建成功!!", "联网中......1"}))
        << q.console();

    std::string ps = q.shell("ps", "------------------------ ---  -------", seconds(30));
    for (const ThreadRow &t : kBootThreads) EXPECT_TRUE(listed(ps, t)) << ps;

    std::string free = q.shell("free", "maximum allocated memory: ", seconds(30));
    EXPECT_TRUE(in_order(free, {"total memory: ", "used memory : ", "maximum allocated memory: "})) << free;
    std::string version = q.shell("version", " kernel ", seconds(30));
    EXPECT_TRUE(in_order(version, {"spore-trap controller firmware", "kernel 4.1.0 on QEMU's Cortex-M3 board"}))
        << version;
    std::string queues = q.shell("list_msgqueue", "--------------\n", seconds(30));
    EXPECT_NE(queues.find("\nrx_mq                    00000 0008 00000021 "), std::string::npos) << queues;
    EXPECT_NE(queues.find("\ndtu                      0000"), std::string::npos) << queues;
    EXPECT_NE(queues.find(" 0508 00000001 "), std::string::npos) << queues;

    // The platform asks for the device's information: the DTU thread parses
    // it, sends the information request and shows it on the console.
    size_t console_mark = q.console().size(), dtu_mark = q.dtu().size();
    q.send_dtu("{\"cmd\":\"read\"}");
    EXPECT_TRUE(q.wait_console("{\"uart\":\"getinfo\"}\n", seconds(30), console_mark)) << q.console().substr(console_mark);
    EXPECT_TRUE(q.wait_dtu("{\"uart\":\"getinfo\"}", seconds(30), dtu_mark)) << q.dtu().substr(dtu_mark);

    // The DTU's synchronisation: the network is up, the boot notification
    // goes out, and the start-up goes on to the work threads.
    dtu_mark = q.dtu().size();
    console_mark = q.console().size();
    q.send_dtu(kSync);
    ASSERT_TRUE(q.wait_dtu("turnon", seconds(90), dtu_mark))
        << q.dtu().substr(dtu_mark) << "\nconsole:\n" << q.console().substr(console_mark);
    // The start-up ends with the heap trace, the work threads running.
    ASSERT_TRUE(q.wait_console("--memory item information --", seconds(120), console_mark)) << q.console().substr(console_mark);
    std::string later = q.shell("ps", "------------------------ ---  -------", seconds(30));
    for (const ThreadRow &t : kWorkThreads) EXPECT_TRUE(listed(later, t)) << later;

    // The stack budget.
    std::string stacks = q.shell("list_stack", "(start-up, interrupts)", seconds(30));
    std::vector<StackRow> rows = stack_rows(stacks);
    std::vector<std::string> entries = {"start=Reset_Handler", "pendsv=PendSV_Handler", "tick=SysTick_Handler",
                                        "device=like:irq_dispatch"};
    for (const StackRow &r : rows) {
        char e[96];
        snprintf(e, sizeof e, "%s=0x%lx", r.name.c_str(), r.entry);
        if (!r.main_stack) entries.push_back(e);
    }
    std::string notes;
    std::map<std::string, long> need = budget(entries, &notes);
    printf("\nstack budget (bytes; worst case = the call graph from the entry, plus %ld of saved context)\n", kContext);
    printf("%-26s %6s %11s %14s\n", "thread", "size", "worst case", "used on QEMU");
    bool all_threads = !rows.empty();
    for (const StackRow &r : rows) {
        long worst;
        if (r.main_stack) {
            // The start-up before the scheduler, or the interrupts nested by
            // priority (PendSV under the tick under a device).
            long nested = need["pendsv"] + kFrame + need["tick"] + kFrame + need["device"];
            worst = std::max(need["start"], nested);
        } else {
            auto it = need.find(r.name);
            all_threads = all_threads && it != need.end() && it->second > 0;
            worst = it == need.end() ? -1 : it->second + kContext;
        }
        const char *note = worst > static_cast<long>(r.size) ? "  worst case passes the size" : "";
        printf("%-26s %6u %11ld %14u%s\n", r.name.c_str(), r.size, worst, r.used, note);
        EXPECT_LT(r.used, r.size) << r.name << " used all of its stack";
        EXPECT_LE(worst, static_cast<long>(r.size)) << r.name << ": its deepest path needs more than its stack";
    }
    if (!notes.empty()) printf("%s", notes.c_str());
    EXPECT_TRUE(all_threads) << "a thread's entry is not in the image: " << stacks << notes;
    EXPECT_TRUE(q.alive()) << "the board reset: " << q.console();
}

}  // namespace
