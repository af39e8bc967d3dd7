// The instrument's image for the STM32F1 board, as the bootloader finds it:
// placed at 0x08032000 with the stack pointer and the reset handler in its
// first two words, within the application partition; and each thread's
// worst-case stack from the image's call graph, printed next to its size.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kAppBase = 0x08032000, kAppSize = 0x4E000;
constexpr uint32_t kRamBase = 0x20000000, kRamEnd = 0x20020000;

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

// Symbol addresses of the image.
std::map<std::string, uint32_t> symbols() {
    std::map<std::string, uint32_t> out;
    std::istringstream in(run(std::string("arm-none-eabi-nm '") + SPORE_F1_ELF + "'"));
    std::string addr, type, name;
    while (in >> addr >> type >> name) out[name] = static_cast<uint32_t>(strtoul(addr.c_str(), nullptr, 16));
    return out;
}

std::vector<uint8_t> file(const char *path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
uint32_t word(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(Stm32f1Image, StartsAt0x08032000WithItsStackPointerAndResetHandler) {
    std::vector<uint8_t> bin = file(SPORE_F1_BIN);
    ASSERT_GE(bin.size(), 8u) << SPORE_F1_BIN;
    EXPECT_LE(bin.size(), kAppSize) << "larger than the application partition";
    std::map<std::string, uint32_t> sym = symbols();
    ASSERT_TRUE(sym.count("g_vectors") && sym.count("Reset_Handler") && sym.count("__main_stack_top"));
    EXPECT_EQ(sym["g_vectors"], kAppBase) << "the vector table opens the image";
    uint32_t sp = word(bin, 0), reset = word(bin, 4);
    printf("image %zu bytes at 0x%08x: stack pointer 0x%08x, reset handler 0x%08x\n", bin.size(), kAppBase, sp, reset);
    EXPECT_GT(sp, kRamBase);
    EXPECT_LE(sp, kRamEnd);
    EXPECT_EQ(sp % 8, 0u) << "stack pointer double-word aligned";
    EXPECT_EQ(sp, sym["__main_stack_top"]);
    EXPECT_EQ(reset & 1, 1u) << "a Thumb address";
    EXPECT_GE(reset & ~1u, kAppBase);
    EXPECT_LT(reset & ~1u, kAppBase + bin.size());
    EXPECT_EQ(reset & ~1u, sym["Reset_Handler"]);
    // The kernel heap runs to the end of RAM.
    EXPECT_EQ(sym["__heap_end"], kRamEnd);
}

// The QEMU image's configuration with this board's lines in place of its
// lines for the same function, and without those of the functions this
// board has not ("#- FUNCTION").
std::string merged_config() {
    std::set<std::string> mine;
    std::string board;
    std::ifstream f1(SPORE_F1_BUDGET_CFG);
    for (std::string line; std::getline(f1, line);) {
        std::istringstream w(line);
        std::string verb, fn;
        if (w >> verb >> fn && (verb == "calls" || verb == "#-")) mine.insert(fn);
        board += line + "\n";
    }
    std::string out;
    std::ifstream q(SPORE_QEMU_BUDGET_CFG);
    for (std::string line; std::getline(q, line);) {
        std::istringstream w(line);
        std::string verb, fn;
        if (w >> verb >> fn && verb == "calls" && mine.count(fn)) continue;
        out += line + "\n";
    }
    std::string path = testing::TempDir() + "stm32f1_budget.cfg";
    std::ofstream(path) << out << board;
    return path;
}

struct Thread {
    const char *name, *entry;
    long size;
};
// Every thread of the firmware on this board, with its entry and stack.
const Thread kThreads[] = {
    {"main", "like:main_thread_entry", 2048},
    {"tidle0", "like:idle_entry", 1024},
    {"timer", "like:timer_thread_entry", 256},
    {"tshell", "like:shell_entry", 2048},
    {"syswatch", "like:syswatch_entry", 1024},
    {"Hmi_Fresh_thread", "like:Hmi_thread_entry", 2048},
    {"Ctr motor", "like:Ctr_Mortor_entry", 2048},
    {"DTU_Uart_thread_recv", "like:dtu_thread_entry_recv", 2048},
    {"rt_slide", "like:slide_thread_entry", 2048},
    {"sht30_collect_thread", "like:sht30_collect_thread_entry", 1024},
    {"Power Check thread", "like:Power_ReadCheck", 1024},
    {"work_status_check_thread", "like:Work_status_thread_entry", 1024},
    {"work_loop_thread", "like:Work_Loop_thread_entry", 2048},
    {"md_m_poll", "like:mb_master_poll", 512},
    {"md_m_send", "like:send_thread_entry", 512},
    {"master trans", "like:transmit_entry", 512},
};
const char *const kInterrupts[] = {"USART1_IRQHandler", "USART2_IRQHandler", "USART3_IRQHandler",
                                   "UART4_IRQHandler", "UART5_IRQHandler", "DMA1_Channel3_IRQHandler",
                                   "DMA1_Channel6_IRQHandler", "DMA2_Channel3_IRQHandler"};
// Saved on a thread's stack when it is switched out or interrupted at its
// deepest, and the exception frame of each nesting interrupt.
constexpr long kContext = 64, kFrame = 32;

TEST(Stm32f1Image, StackBudgetOfEveryThread) {
    std::string cmd = std::string("'") + SPORE_STACK_BUDGET + "' '" + SPORE_F1_ELF + "' '" + merged_config() + "'";
    std::vector<std::string> labels;
    for (const Thread &t : kThreads) cmd += std::string(" '") + t.name + "=" + t.entry + "'";
    cmd += " start=Reset_Handler pendsv=PendSV_Handler tick=SysTick_Handler";
    for (const char *irq : kInterrupts) cmd += std::string(" ") + irq + "=" + irq;
    std::map<std::string, long> need;
    std::string notes;
    std::istringstream in(run(cmd + " 2>&1"));
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) notes += "  " + line + "\n";
        else need[line.substr(0, tab)] = strtol(line.c_str() + tab + 1, nullptr, 10);
    }
    printf("\nstack budget of spore-trap.elf (bytes; worst case = the call graph from the entry, plus %ld of saved "
           "context)\n%-26s %6s %11s\n", kContext, "thread", "size", "worst case");
    for (const Thread &t : kThreads) {
        auto it = need.find(t.name);
        ASSERT_TRUE(it != need.end() && it->second > 0) << t.name << " (" << t.entry << ") not in the image\n" << notes;
        long worst = it->second + kContext;
        printf("%-26s %6ld %11ld%s\n", t.name, t.size, worst, worst > t.size ? "  worst case passes the size" : "");
        EXPECT_LE(worst, t.size) << t.name << ": its deepest path needs more than its stack";
    }
    long device = 0;
    for (const char *irq : kInterrupts) {
        ASSERT_GT(need[irq], 0) << irq << " not in the image\n" << notes;
        device = std::max(device, need[irq]);
    }
    // The start-up before the scheduler, or the interrupts nested by priority
    // (PendSV under the tick under a device).
    long main_stack = std::max(need["start"], need["pendsv"] + kFrame + need["tick"] + kFrame + device);
    printf("%-26s %6d %11ld\n", "(start-up, interrupts)", 512, main_stack);
    if (!notes.empty()) printf("%s", notes.c_str());
    EXPECT_LE(main_stack, 512) << "the main stack";
}

}  // namespace
