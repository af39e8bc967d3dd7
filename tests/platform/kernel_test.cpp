// Scheduling, IPC and timers of the simulated kernel, in virtual time.
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

// Boots the simulated system and lets it run for a millisecond before the test body. Threads and
// events then record what they did through note(), as "name@tick", and the tests compare the whole
// trace, so both the order and the tick count.
class Kernel : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        boot(false);
        run_for_ms(1);
        // One tick back, so that whatever runs at once in the body is noted at 1, and something
        // after a delay of 250 at 251.
        base = rt_tick_get() - 1;
    }
    // Ticks are counted from just before the test body starts.
    rt_tick_t base = 0;
    std::vector<std::string> trace;
    void note(const std::string &s) { trace.push_back(s + "@" + std::to_string(rt_tick_get() - base)); }
};

// A lower number is more urgent. The starter at 10 is pre-empted inside spawn() by the thread at
// 3, but the two at 20 must wait until it ends, and then run in the order they were started.
TEST_F(Kernel, MoreUrgentThreadPreemptsAtOnceAndEqualsRunInStartOrder) {
    spawn("starter", [&] {
        note("starter");
        spawn("low_a", [&] { note("low_a"); }, 20);
        spawn("low_b", [&] { note("low_b"); }, 20);
        note("after lows");
        spawn("urgent", [&] { note("urgent"); }, 3);  // runs before startup returns
        note("after urgent");
    }, 10);
    run_for_ms(5);
    // No virtual time passes between these steps, so they share tick 1 and the order alone tells
    // them apart.
    std::vector<std::string> want = {"starter@1", "after lows@1", "urgent@1", "after urgent@1", "low_a@1", "low_b@1"};
    EXPECT_EQ(trace, want);
}

TEST_F(Kernel, DelayWakesAtExactTickAndTimeJumps) {
    spawn("sleeper", [&] {
        rt_thread_mdelay(250);
        note("a");
        // One tick is a millisecond: 3,600,000 ticks on top of 251 give 3600251.
        rt_thread_delay(3600 * 1000);
        note("b");
    });
    // In seconds, just enough to cover the 3600.25 that the two delays need.
    run_for(3601);
    std::vector<std::string> want = {"a@251", "b@3600251"};
    EXPECT_EQ(trace, want);
}

struct QueueCase {
    // The capacity is the number of messages that the pool is expected to hold.
    rt_size_t msg_size, pool_size, capacity;
};

class QueueCapacity : public Kernel, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueueCapacity, HoldsPoolOverAlignedSizePlusLink) {
    const QueueCase &c = GetParam();
    // The queue and its pool are static and so shared by the parameter cases; the detach at the
    // end lets the next case initialise the same object again.
    static rt_messagequeue mq;
    static uint8_t pool[1024];
    ASSERT_EQ(rt_mq_init(&mq, "q", pool, c.msg_size, c.pool_size, RT_IPC_FLAG_FIFO), RT_EOK);
    std::vector<uint8_t> msg(c.msg_size, 0x5a);
    // With capacity 0 this loop sends nothing, and the very first send below must already be
    // refused.
    for (rt_size_t i = 0; i < c.capacity; ++i) ASSERT_EQ(rt_mq_send(&mq, msg.data(), c.msg_size), RT_EOK) << i;
    EXPECT_EQ(rt_mq_send(&mq, msg.data(), c.msg_size), -3);  // full
    // One byte above the aligned size, 9 for messages of 5. The queue is full at this point, so
    // the different error code shows that the size is checked before the room.
    std::vector<uint8_t> too_big(RT_ALIGN(c.msg_size, 4) + 1, 0);
    EXPECT_EQ(rt_mq_send(&mq, too_big.data(), too_big.size()), -RT_ERROR);
    rt_mq_detach(&mq);
}

// A slot is the size rounded up to 4 plus a link of 4. So 256 / (8 + 4) gives 21, 24 / (8 + 4)
// gives 2 for a size of 5, and 7 bytes cannot hold the one slot of 8 that a size of 4 needs.
INSTANTIATE_TEST_SUITE_P(Pools, QueueCapacity,
                         ::testing::Values(QueueCase{8, 256, 21}, QueueCase{508, 512, 1}, QueueCase{1, 8, 1},
                                           QueueCase{5, 24, 2}, QueueCase{4, 7, 0}));

TEST_F(Kernel, QueueKeepsOrderUrgentJumpsAheadAndReceiveTimesOut) {
    static rt_messagequeue mq;
    static uint8_t pool[256];
    rt_mq_init(&mq, "rx_mq", pool, 8, sizeof pool, RT_IPC_FLAG_FIFO);
    std::vector<uint32_t> got;
    rt_err_t last = RT_EOK;
    rt_tick_t timed_out_at = 0;
    spawn("reader", [&] {
        for (;;) {
            uint32_t m[2] = {};
            // The wait of 15 starts afresh with each call. It must be longer than the writer's
            // delay of 10, or the reader would give up before the first message.
            rt_err_t r = rt_mq_recv(&mq, m, sizeof m, 15);
            if (r != RT_EOK) {
                last = r;
                timed_out_at = rt_tick_get();
                return;
            }
            got.push_back(m[0]);
        }
    }, 6);
    spawn("writer", [&] {
        uint32_t a[2] = {1, 0}, b[2] = {2, 0}, c[2] = {3, 0};
        rt_thread_mdelay(10);
        rt_mq_send(&mq, a, 8);  // the reader pre-empts and takes it at once
        rt_hw_interrupt_disable();
        rt_mq_send(&mq, b, 8);
        rt_mq_urgent(&mq, c, 8);
    }, 9);
    rt_tick_t start = rt_tick_get();
    run_for_ms(100);
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(last, -RT_ETIMEOUT);
    // The three messages arrive in tick 10 after the start, so the last wait begins there and ends
    // 15 later.
    EXPECT_EQ(timed_out_at, start + 10 + 15);
}

// Both waiters have the same priority and queue up in start order. The single release at 20 goes
// to w1, and w2 runs into its own limit of 50.
TEST_F(Kernel, SemaphoreWaitersFifoAndTimeout) {
    static rt_semaphore sem;
    rt_sem_init(&sem, "s", 0, RT_IPC_FLAG_FIFO);
    for (const char *n : {"w1", "w2"})
        spawn(n, [&, n] {
            rt_err_t r = rt_sem_take(&sem, 50);
            note(std::string(n) + (r == RT_EOK ? " got" : " timeout"));
        }, 12);
    spawn("giver", [&] {
        rt_thread_mdelay(20);
        rt_sem_release(&sem);
    }, 14);
    run_for_ms(100);
    std::vector<std::string> want = {"w1 got@21", "w2 timeout@51"};
    EXPECT_EQ(trace, want);
}

// The owner at 20 takes the mutex twice. When the thread at 5 blocks on it, the owner runs at 5
// until it lets go. The first release only undoes the nesting; the second hands the mutex over.
TEST_F(Kernel, MutexIsRecursiveAndLendsPriorityToItsOwner) {
    static rt_mutex m;
    rt_mutex_init(&m, "m", RT_IPC_FLAG_PRIO);
    int seen_priority = -1;
    spawn("owner", [&] {
        rt_mutex_take(&m, RT_WAITING_FOREVER);
        rt_mutex_take(&m, RT_WAITING_FOREVER);
        rt_hw_us_delay(5000);  // the urgent thread blocks on the mutex meanwhile
        // Read before any release, while the lent priority is still in force.
        seen_priority = rt_thread_priority(rt_thread_self());
        rt_mutex_release(&m);
        note("owner still holds");
        rt_mutex_release(&m);
        // Noted last because the final release lets the urgent thread in before it returns to the
        // owner.
        note("owner released");
    }, 20);
    spawn("urgent", [&] {
        rt_thread_mdelay(1);
        rt_mutex_take(&m, RT_WAITING_FOREVER);
        note("urgent got");
        rt_mutex_release(&m);
    }, 5);
    run_for_ms(20);
    EXPECT_EQ(seen_priority, 5);
    ASSERT_EQ(trace.size(), 3u);
    // The comparison stops before the "@", so the ticks are left open here.
    EXPECT_EQ(trace[0].substr(0, 17), "owner still holds");
    EXPECT_EQ(trace[1].substr(0, 10), "urgent got");
    EXPECT_EQ(trace[2].substr(0, 14), "owner released");
}

// The sender is the least urgent, so both waiters are blocked before the first bit arrives. 0x1
// satisfies neither: the AND waiter still lacks 0x2, and 0x6 does not contain it. 0x2 then
// satisfies both.
TEST_F(Kernel, EventAndOrClear) {
    static rt_event ev;
    rt_event_init(&ev, "ev", RT_IPC_FLAG_FIFO);
    rt_uint32_t got_and = 0, got_or = 0;
    spawn("and", [&] { rt_event_recv(&ev, 0x3, RT_EVENT_FLAG_AND | RT_EVENT_FLAG_CLEAR, RT_WAITING_FOREVER, &got_and); note("and"); }, 10);
    spawn("or", [&] { rt_event_recv(&ev, 0x6, RT_EVENT_FLAG_OR, RT_WAITING_FOREVER, &got_or); note("or"); }, 11);
    spawn("sender", [&] {
        rt_thread_mdelay(5);
        rt_event_send(&ev, 0x1);
        rt_thread_mdelay(5);
        rt_event_send(&ev, 0x2);
    }, 12);
    run_for_ms(20);
    EXPECT_EQ(got_and, 0x3u);
    // The OR waiter gets just the bits it asked for, 0x6 & 0x3 = 0x2. It must get them although
    // the AND waiter, woken by the same send, clears them.
    EXPECT_EQ(got_or, 0x2u);
    EXPECT_EQ(ev.set, 0u);  // the AND waiter cleared both bits
    EXPECT_EQ(trace, (std::vector<std::string>{"and@11", "or@11"}));
}

TEST_F(Kernel, TimersOneShotPeriodicHardAndSoft) {
    static rt_timer one, periodic, soft;
    std::vector<rt_tick_t> hits_one, hits_periodic, hits_soft;
    // The callbacks are plain function pointers and cannot capture, so the list to fill travels in
    // the timer's parameter.
    rt_timer_init(&one, "one", [](void *p) { static_cast<std::vector<rt_tick_t> *>(p)->push_back(rt_tick_get()); },
                  &hits_one, 30, RT_TIMER_FLAG_ONE_SHOT);
    rt_timer_init(&periodic, "per", [](void *p) { static_cast<std::vector<rt_tick_t> *>(p)->push_back(rt_tick_get()); },
                  &hits_periodic, 100, RT_TIMER_FLAG_PERIODIC);
    rt_timer_init(&soft, "soft", [](void *p) {
        // Soft timers run in the timer thread, so they may block.
        rt_thread_mdelay(1);
        static_cast<std::vector<rt_tick_t> *>(p)->push_back(rt_tick_get());
    }, &hits_soft, 40, RT_TIMER_FLAG_ONE_SHOT | RT_TIMER_FLAG_SOFT_TIMER);
    rt_tick_t t0 = rt_tick_get();
    rt_timer_start(&one);
    rt_timer_start(&periodic);
    rt_timer_start(&soft);
    run_for_ms(350);
    rt_timer_stop(&periodic);
    // Further time after the stop, in which a periodic timer still running would add hits from 400
    // on.
    run_for_ms(300);
    EXPECT_EQ(hits_one, (std::vector<rt_tick_t>{t0 + 30}));
    EXPECT_EQ(hits_periodic, (std::vector<rt_tick_t>{t0 + 100, t0 + 200, t0 + 300}));
    // Expiry at 40 plus the delay of one tick inside the callback.
    EXPECT_EQ(hits_soft, (std::vector<rt_tick_t>{t0 + 41}));
}

TEST_F(Kernel, IdleHookRunsWhenNothingElseIsReady) {
    // Static because the hook has no capture. It is set to zero below so that a repeated run
    // starts afresh.
    static int idle_runs;
    idle_runs = 0;
    auto hook = [] { idle_runs++; };
    ASSERT_EQ(rt_thread_idle_sethook(hook), RT_EOK);
    int busy_seen = -1;
    spawn("busy", [&] {
        int before = idle_runs;
        rt_hw_us_delay(100000);  // holds the processor: no idle meanwhile
        busy_seen = idle_runs - before;
        // Ten sleeps give the idle thread at least ten chances to run, which the lower bound at
        // the end relies on.
        for (int i = 0; i < 10; ++i) rt_thread_mdelay(10);
    }, 20);
    run_for_ms(300);
    // Taken out again so that the hook does not stay registered after this test.
    rt_thread_idle_delhook(hook);
    EXPECT_EQ(busy_seen, 0);
    EXPECT_GE(idle_runs, 10);
}

// The thread at 5 cuts into the busy-wait at 10 ms without using up time, so the wait still ends
// after 50. The thread at 25 was ready from the start but runs only once the processor is free.
TEST_F(Kernel, BusyWaitKeepsLowerThreadsOutButNotMoreUrgentOnes) {
    spawn("busy", [&] {
        rt_hw_us_delay(50000);
        note("busy done");
    }, 15);
    spawn("low", [&] { note("low"); }, 25);
    spawn("high", [&] {
        rt_thread_mdelay(10);
        note("high");
    }, 5);
    run_for_ms(100);
    EXPECT_EQ(trace, (std::vector<std::string>{"high@11", "busy done@51", "low@51"}));
}

// An event due at the very instant a busy-wait ends (a transmit-done, the
// common case) fires in interrupt context before the waiting thread goes on;
// what it makes ready decides who runs next, as at any other interrupt.
struct BusyEndCase {
    const char *name;
    int woken_priority;  // -1: the event wakes nobody
    bool resets;
    // The full trace, so a missing or additional entry fails the case as well.
    std::vector<std::string> want;
};

class BusyWaitEnd : public Kernel, public ::testing::WithParamInterface<BusyEndCase> {};

TEST_P(BusyWaitEnd, EventAtTheEndFiresInInterruptContextFirst) {
    const BusyEndCase &c = GetParam();
    static rt_semaphore sem;
    rt_sem_init(&sem, "end", 0, RT_IPC_FLAG_PRIO);
    // Both variables start with the wrong answer, so an event that never fires fails the test too.
    int nest_in_event = -1;
    bool thread_in_event = true;
    if (c.woken_priority >= 0)
        spawn("woken", [&] {
            rt_sem_take(&sem, RT_WAITING_FOREVER);
            note("woken");
        }, static_cast<rt_uint8_t>(c.woken_priority));
    spawn("busy", [&] {
        // Due in the same microsecond in which the busy-wait below ends, which is the tie under
        // test.
        simk::schedule_at(simk::now_us() + 2000, [&] {
            nest_in_event = rt_interrupt_get_nest();
            thread_in_event = rt_thread_self() != nullptr;
            note("event");
            if (c.woken_priority >= 0) rt_sem_release(&sem);
            // With a reset requested the waiting thread must not go on, so "busy on" is absent
            // from that case's trace.
            if (c.resets) simk::request_reset("test");
        });
        rt_hw_us_delay(2000);
        note("busy on");
    }, 15);
    run_for_ms(10);
    EXPECT_EQ(nest_in_event, 1);
    EXPECT_FALSE(thread_in_event);
    EXPECT_EQ(trace, c.want);
}

// The busy thread has priority 15. A waiter at 5 gets in before it goes on; waiters at 15 and 20
// come after it has finished. Tick 3 is the start at 1 plus the wait of 2 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusyWaitEnd,
    ::testing::Values(BusyEndCase{"WakesNobody", -1, false, {"event@3", "busy on@3"}},
                      BusyEndCase{"WakesAMoreUrgentThread", 5, false, {"event@3", "woken@3", "busy on@3"}},
                      BusyEndCase{"WakesAnEqualThread", 15, false, {"event@3", "busy on@3", "woken@3"}},
                      BusyEndCase{"WakesALessUrgentThread", 20, false, {"event@3", "busy on@3", "woken@3"}},
                      BusyEndCase{"RequestsAReset", -1, true, {"event@3"}}),
    [](const ::testing::TestParamInfo<BusyEndCase> &i) { return std::string(i.param.name); });

TEST_F(Kernel, DeletedThreadNeverRunsAgainAndItsMemoryReturns) {
    rt_uint32_t used_before = 0, used_after = 0;
    // Taken before the spawn, so that the memory the thread itself needs is part of the
    // comparison.
    rt_memory_info(nullptr, &used_before, nullptr);
    int runs = 0;
    rt_thread_t t = spawn("victim", [&] {
        for (;;) {
            runs++;
            rt_thread_mdelay(10);
        }
    });
    run_for_ms(35);
    // Runs at 0, 10, 20 and 30 ms.
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(rt_thread_delete(t), RT_EOK);
    run_for_ms(100);
    EXPECT_EQ(runs, 4);
    // Read after further run time, so the memory need not be back at the moment of the delete.
    rt_memory_info(nullptr, &used_after, nullptr);
    EXPECT_EQ(used_after, used_before);
    EXPECT_EQ(rt_thread_find("victim"), nullptr);
}

TEST_F(Kernel, HeapIsBoundedAndTracksPeak) {
    rt_uint32_t total, used, peak;
    rt_memory_info(&total, &used, &peak);
    EXPECT_EQ(total, 88u * 1024u);
    void *a = rt_malloc(1000);
    void *b = rt_malloc(2000);
    ASSERT_TRUE(a && b);
    rt_uint32_t used2, peak2;
    rt_memory_info(nullptr, &used2, &peak2);
    // At least, because the heap's own bookkeeping comes on top of the 3000 bytes asked for.
    EXPECT_GE(used2, used + 3000);
    rt_free(a);
    rt_free(b);
    rt_uint32_t used3, peak3;
    rt_memory_info(nullptr, &used3, &peak3);
    EXPECT_EQ(used3, used);
    // Freeing does not lower the peak. It may date from the boot, hence the larger of the two.
    EXPECT_EQ(peak3, std::max(peak, used2));
    EXPECT_EQ(rt_malloc(total), nullptr);  // more than the heap holds
    std::vector<void *> blocks;
    while (void *p = rt_malloc(1024)) blocks.push_back(p);
    EXPECT_GT(blocks.size(), 60u);
    // The payload alone must fit into what was free; the block headers take up the rest.
    EXPECT_LE(blocks.size() * 1024, static_cast<size_t>(total - used));
    for (void *p : blocks) rt_free(p);
    rt_uint32_t used4;
    rt_memory_info(nullptr, &used4, nullptr);
    EXPECT_EQ(used4, used);
    // Neighbours merge on free, whichever side goes first.
    // (Blocks larger than the holes the boot left, so the three are adjacent.)
    void *x = rt_malloc(8192), *y = rt_malloc(8192), *z = rt_malloc(8192);
    ASSERT_TRUE(x && y && z);
    // Each block has a header of 16 bytes, so adjacent blocks lie 8208 apart.
    ASSERT_EQ(static_cast<char *>(y) - static_cast<char *>(x), 8192 + 16);
    rt_free(x);
    rt_free(z);
    // The middle one goes last and has to merge with free neighbours on both sides.
    rt_free(y);
    // 24608 bytes: three payloads and the two headers between them. It fits at x only if the three
    // have become one block.
    EXPECT_EQ(rt_malloc(3 * 8192 + 2 * 16), x);
}

TEST_F(Kernel, FormattingReturnsWholeLengthWhenCut) {
    char buf[8];
    // The return value is the uncut length, 16, although 7 characters and the terminator are all
    // that fit.
    EXPECT_EQ(rt_snprintf(buf, sizeof buf, "%s", "0123456789abcdef"), 16);
    EXPECT_STREQ(buf, "0123456");
    char big[32];
    EXPECT_EQ(rt_sprintf(big, "v=%d", 42), 4);
    EXPECT_STREQ(big, "v=42");
}

}  // namespace
