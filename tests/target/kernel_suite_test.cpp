// The kernel's suite on the Cortex-M3 under QEMU, its clock counted in
// instructions (so the tick falls at the same instruction every run, and
// idle time is skipped): every case passes.
#include <gtest/gtest.h>

#include "qemu_session.h"

namespace {

TEST(KernelOnTarget, EveryCaseOfTheSuitePasses) {
    qemu::Session q(SPORE_QEMU_SUITE_ELF, {"-icount", "shift=3,sleep=off"});
    ASSERT_TRUE(q.started()) << q.error();
    size_t end = 0;
    ASSERT_TRUE(q.wait_console("kernel suite: ", std::chrono::seconds(120))) << q.console();
    ASSERT_TRUE(q.wait_console(" failed\n", std::chrono::seconds(10), 0, &end)) << q.console();
    std::cout << q.console().substr(0, end);
    for (const char *name : {"interrupt_preemption", "nested_interrupts", "time_slices", "priority_inheritance",
                             "queue_capacity", "timer_one_shot", "timer_periodic", "timeout_order",
                             "stack_overflow"})
        EXPECT_NE(q.console().find(std::string("case ") + name + ": pass\n"), std::string::npos) << name;
    EXPECT_NE(q.console().find("thread 'overflower' overflowed its stack of 768 bytes\n"), std::string::npos);
    EXPECT_NE(q.console().find(", 0 failed\n"), std::string::npos);
    // Then the undefined instruction: the fault's frame, its cause (an
    // undefined instruction, escalated), and the reset (QEMU leaves).
    EXPECT_TRUE(q.wait_console("  bfar ", std::chrono::seconds(10), end)) << q.console().substr(end);
    EXPECT_NE(q.console().find("\nhard fault in thread 'main'\n", end), std::string::npos) << q.console().substr(end);
    EXPECT_NE(q.console().find("  pc   0x", end), std::string::npos);
    EXPECT_NE(q.console().find("cfsr 0x00010000  hfsr 0x40000000", end), std::string::npos) << q.console().substr(end);
}

}  // namespace
