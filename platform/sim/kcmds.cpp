// Kernel and driver commands of the console: threads, IPC objects, timers,
// devices, heap, version, reboot, converter and PWM access.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rt_device.h"
#include "rt_shell.h"
#include "sim_kernel.h"

namespace {

// Names of the threads waiting on an IPC object, or the count when too many.
std::string waiters(rt_list_t *head) {
    // The result is the number of waiters, a colon and their names in list order, so two threads a
    // and b give "2:a/b" and an empty list gives just "0".
    std::string out;
    int n = 0;
    // The list is circular and the head is not a thread, so a walk ends on coming back to the
    // head. Counting takes a pass of its own because the number goes in front of the names.
    for (rt_list_t *p = head->next; p != head; p = p->next) ++n;
    if (n == 0) return "0";
    out = std::to_string(n) + ":";
    for (rt_list_t *p = head->next; p != head; p = p->next) {
        // The list node sits inside the thread object, so stepping back by the offset of tlist
        // recovers the thread. This holds only for lists linked through that member.
        auto *t = reinterpret_cast<rt_thread *>(reinterpret_cast<char *>(p) - offsetof(rt_thread, tlist));
        out += t->parent.name;
        if (p->next != head) out += "/";
    }
    return out;
}

int list_thread(int, char **) {
    rt_kprintf("%-24s pri  status   stack size  host used  left tick  error\n", "thread");
    rt_kprintf("------------------------ ---  -------  ----------  ---------  ---------  -----\n");
    // The rows come from a copied snapshot, not from the live thread list, so a thread that ends
    // while the table prints cannot upset the loop. The "host used" figure is the high-water mark
    // of the thread's host stack, not of the declared stack size beside it, and tops out at
    // 0x10000, the size of the filled region. Kernel error codes are negative, hence the sign
    // change in the last column.
    for (const auto &t : simk::threads())
        rt_kprintf("%-24.24s %3d  %-7s  0x%08x  0x%07x  0x%07x  %03ld\n", t.name.c_str(), t.priority,
                   simk::thread_state_name(t.stat), t.stack_size, t.stack_max_used, static_cast<unsigned>(t.remaining_tick),
                   -t.error);
    return 0;
}
int ps(int argc, char **argv) { return list_thread(argc, argv); }

// The function cannot simply be called free, which would clash with the C library's; the alias in
// the export gives the console command its short name.
int free_cmd(int, char **) {
    rt_uint32_t total, used, max_used;
    rt_memory_info(&total, &used, &max_used);
    rt_kprintf("total memory: %u\n", total);
    rt_kprintf("used memory : %u\n", used);
    rt_kprintf("maximum allocated memory: %u\n", max_used);
    return 0;
}

int list_mem_cmd(int argc, char **argv) { return free_cmd(argc, argv); }

int version(int, char **) {
    // The build date is the day this source file was compiled, so an incremental build that leaves
    // the file alone keeps the old date.
    rt_kprintf("\n spore-trap controller firmware\n");
    rt_kprintf(" kernel %ld.%ld.%ld on the simulated board, build %s\n", RT_VERSION, RT_SUBVERSION, RT_REVISION,
               __DATE__);
    return 0;
}

int list_sem(int, char **) {
    rt_kprintf("%-24s v     suspend thread\n", "semaphore");
    rt_kprintf("------------------------ ----- --------------\n");
    // The object class passed here must match the cast in the callback: the kernel keeps one list
    // per class and hands out the common header, which lies at the start of each object. The list
    // commands below follow the same pattern.
    simk::for_each_object(RT_Object_Class_Semaphore, [](rt_object *o) {
        auto *s = reinterpret_cast<rt_semaphore *>(o);
        // The temporary string from waiters lives until the end of the whole call, so its c_str
        // pointer stays valid while the row is printed.
        rt_kprintf("%-24.24s %05d %s\n", o->name, s->value, waiters(&s->parent.suspend_thread).c_str());
    });
    return 0;
}

int list_mutex(int, char **) {
    rt_kprintf("%-24s %-24s hold suspend thread\n", "mutex", "owner");
    rt_kprintf("------------------------ ------------------------ ---- --------------\n");
    simk::for_each_object(RT_Object_Class_Mutex, [](rt_object *o) {
        auto *m = reinterpret_cast<rt_mutex *>(o);
        // A free mutex has no owner, so the name is read only after the null check. The hold
        // column counts nested takes by the owner.
        rt_kprintf("%-24.24s %-24.24s %04d %s\n", o->name, m->owner ? m->owner->parent.name : "(NULL)", m->hold,
                   waiters(&m->parent.suspend_thread).c_str());
    });
    return 0;
}

int list_event(int, char **) {
    rt_kprintf("%-24s set        suspend thread\n", "event");
    rt_kprintf("------------------------ ---------- --------------\n");
    simk::for_each_object(RT_Object_Class_Event, [](rt_object *o) {
        auto *e = reinterpret_cast<rt_event *>(o);
        // The set is a bit mask: 0x00000005 means that flags 0 and 2 are raised.
        rt_kprintf("%-24.24s 0x%08x %s\n", o->name, e->set, waiters(&e->parent.suspend_thread).c_str());
    });
    return 0;
}

int list_msgqueue(int, char **) {
    rt_kprintf("%-24s entry size capacity suspend thread\n", "msgqueue");
    rt_kprintf("------------------------ ----- ---- -------- --------------\n");
    simk::for_each_object(RT_Object_Class_MessageQueue, [](rt_object *o) {
        auto *q = reinterpret_cast<rt_messagequeue *>(o);
        rt_kprintf("%-24.24s %05d %04d %08d %s\n", o->name, q->entry, q->msg_size, q->max_msgs,
                   waiters(&q->parent.suspend_thread).c_str());
    });
    return 0;
}

int list_mempool(int, char **) {
    rt_kprintf("%-24s block total free suspend thread\n", "mempool");
    rt_kprintf("------------------------ ----- ----- ---- --------------\n");
    return 0;  // the firmware uses no memory pools
}

int list_timer(int, char **) {
    rt_kprintf("%-24s  periodic   timeout    activated  mode\n", "timer");
    rt_kprintf("------------------------ ---------- ---------- ---------- ----\n");
    simk::for_each_object(RT_Object_Class_Timer, [](rt_object *o) {
        auto *t = reinterpret_cast<rt_timer *>(o);
        // The first number is the timer's period in ticks, the second the absolute tick at which
        // it expires. Soft or hard comes from the flag in the object header, not from the timer's
        // own fields.
        rt_kprintf("%-24.24s 0x%08x 0x%08x %-10s %s\n", o->name, t->init_tick, t->timeout_tick,
                   t->active ? "activated" : "deactivated", (o->flag & RT_TIMER_FLAG_SOFT_TIMER) ? "soft" : "hard");
    });
    // Printed so that expiry ticks can be read against it: an active timer due at 0x00001000 with
    // the current tick at 0x00000f00 has 256 ticks left.
    rt_kprintf("current tick:0x%08x\n", rt_tick_get());
    return 0;
}

const char *device_type(int type) {
    static const char *const names[] = {"Character Device", "Block Device", "Network Interface", "MTD Device",
                                        "CAN Device", "RTC", "Sound Device", "Graphic Device", "I2C Bus",
                                        "USB Slave Device", "USB Host Bus", "SPI Bus", "SPI Device", "SDIO Bus",
                                        "PM Pseudo Device", "Pipe", "Portal Device", "Timer Device",
                                        "Miscellaneous Device", "Sensor Device", "Touch Device", "Unknown"};
    // The table is indexed by the device class, so its order must follow the kernel's enumeration
    // and its last entry must stand at RT_Device_Class_Unknown. A class added there needs a name
    // here too, or the lookup shifts or runs past the end.
    return type >= 0 && type <= RT_Device_Class_Unknown ? names[type] : "Unknown";
}

int list_device(int, char **) {
    rt_kprintf("%-24s %-20s ref count\n", "device", "type");
    rt_kprintf("------------------------ -------------------- ----------\n");
    simk::for_each_object(RT_Object_Class_Device, [](rt_object *o) {
        auto *d = reinterpret_cast<rt_device *>(o);
        rt_kprintf("%-24.24s %-20s %-8d\n", o->name, device_type(d->type), d->ref_count);
    });
    return 0;
}

int memtrace_cmd(int, char **) {
    memtrace();
    return 0;
}

int memcheck(int, char **) {
    std::string why;
    // The reason is filled in only when the check fails, so it is read only on that path.
    if (simk::heap_check(&why)) {
        rt_kprintf("memory check: no damage found\n");
        return 0;
    }
    rt_kprintf("memory check: %s\n", why.c_str());
    return -1;
}

int reboot(int, char **) {
    // This does not return: it records the reset request, closes the calling thread and leaves for
    // the scheduler, whose run loop then reports the reset. It has to be called from a thread,
    // since outside one it aborts the simulator.
    rt_hw_cpu_reset();
}

bool parse_uint(const char *s, unsigned long *out) {
    char *end = nullptr;
    if (!s || !*s) return false;
    *out = strtoul(s, &end, 0);
    // Trailing text makes the parse fail, so "12a" is refused although 12 has already been stored.
    // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is ten.
    return *end == '\0';
}

int adc(int argc, char **argv) {
    // Kept between calls: a probe selects the converter that later enable, disable and read
    // commands use.
    static rt_adc_device_t dev;
    unsigned long ch = 0;
    if (argc == 3 && strcmp(argv[1], "probe") == 0) {
        // Only a converter ("adc1") has converter operations behind it.
        rt_device_t d = strncmp(argv[2], "adc", 3) == 0 ? rt_device_find(argv[2]) : nullptr;
        // A failed probe stores null, which also drops the converter chosen earlier; until a probe
        // succeeds, the other subcommands end at the usage text.
        dev = reinterpret_cast<rt_adc_device_t>(d);
        rt_kprintf(dev ? "probe %s success\n" : "probe %s failed\n", argv[2]);
        return dev ? 0 : -1;
    }
    // An unknown subcommand with a valid channel matches nothing inside this block and falls
    // through to the usage text as well.
    if (argc == 3 && dev && parse_uint(argv[2], &ch)) {
        if (strcmp(argv[1], "enable") == 0) return rt_adc_enable(dev, static_cast<rt_uint32_t>(ch)) == RT_EOK ? 0 : -1;
        if (strcmp(argv[1], "disable") == 0)
            return rt_adc_disable(dev, static_cast<rt_uint32_t>(ch)) == RT_EOK ? 0 : -1;
        if (strcmp(argv[1], "read") == 0) {
            rt_kprintf("%s channel %lu  read value is 0x%08X\n", dev->parent.parent.name, ch,
                       rt_adc_read(dev, static_cast<rt_uint32_t>(ch)));
            return 0;
        }
    }
    rt_kprintf("Usage:\nadc probe <adc_name>\nadc enable <channel>\nadc read <channel>\nadc disable <channel>\n");
    return -1;
}

// PWM devices are named by their timer ("pwm3", "pwm8"); no other device
// has PWM operations behind it.
struct rt_device_pwm *find_pwm(const char *name) {
    rt_device_t d = strncmp(name, "pwm", 3) == 0 ? rt_device_find(name) : nullptr;
    return d ? reinterpret_cast<struct rt_device_pwm *>(d) : nullptr;
}

int pwm_set(int argc, char **argv) {
    unsigned long ch, period, pulse;
    // The argument count is tested before argv[1] is touched, and a null device stops the next
    // condition before it reads the remaining arguments.
    struct rt_device_pwm *d = argc == 5 ? find_pwm(argv[1]) : nullptr;
    if (!d || !parse_uint(argv[2], &ch) || !parse_uint(argv[3], &period) || !parse_uint(argv[4], &pulse)) {
        rt_kprintf("Usage: pwm_set <pwm_dev> <channel> <period> <pulse>\n");
        return -1;
    }
    // Pulse is the active part of the period in the same unit, so a period of 1000 with a pulse of
    // 250 gives a quarter duty.
    return rt_pwm_set(d, static_cast<int>(ch), static_cast<rt_uint32_t>(period), static_cast<rt_uint32_t>(pulse)) ==
                   RT_EOK
               ? 0
               : -1;
}

int pwm_switch(int argc, char **argv, bool on) {
    unsigned long ch;
    struct rt_device_pwm *d = argc == 3 ? find_pwm(argv[1]) : nullptr;
    if (!d || !parse_uint(argv[2], &ch)) {
        // Both commands share this function, so argv[0] supplies the name the user actually typed.
        rt_kprintf("Usage: %s <pwm_dev> <channel>\n", argv[0]);
        return -1;
    }
    rt_err_t r = on ? rt_pwm_enable(d, static_cast<int>(ch)) : rt_pwm_disable(d, static_cast<int>(ch));
    return r == RT_EOK ? 0 : -1;
}
int pwm_enable(int argc, char **argv) { return pwm_switch(argc, argv, true); }
int pwm_disable(int argc, char **argv) { return pwm_switch(argc, argv, false); }

}  // namespace

// Registers the function as a console command under its own name; the unquoted words become its
// help text.
MSH_CMD_EXPORT(version, show the firmware and kernel version);
MSH_CMD_EXPORT(list_thread, list threads);
MSH_CMD_EXPORT(ps, list threads);
MSH_CMD_EXPORT_ALIAS(free_cmd, free, show the kernel heap usage);
MSH_CMD_EXPORT_ALIAS(list_mem_cmd, list_mem, show the kernel heap usage);
MSH_CMD_EXPORT(list_sem, list semaphores);
MSH_CMD_EXPORT(list_event, list event sets);
MSH_CMD_EXPORT(list_mutex, list mutexes);
MSH_CMD_EXPORT(list_msgqueue, list message queues);
MSH_CMD_EXPORT(list_mempool, list memory pools);
MSH_CMD_EXPORT(list_timer, list timers);
MSH_CMD_EXPORT(list_device, list devices);
MSH_CMD_EXPORT_ALIAS(memtrace_cmd, memtrace, dump the kernel heap blocks);
MSH_CMD_EXPORT(memcheck, check the kernel heap for damage);
MSH_CMD_EXPORT(reboot, reset the processor);
MSH_CMD_EXPORT(adc, adc function);
MSH_CMD_EXPORT(pwm_set, set pwm period and pulse);
MSH_CMD_EXPORT(pwm_enable, enable pwm channel);
MSH_CMD_EXPORT(pwm_disable, disable pwm channel);

// C linkage lets C code call this directly. The empty arguments are fine because free_cmd ignores
// them.
extern "C" void list_mem(void) { free_cmd(0, nullptr); }

extern "C" void memtrace(void) {
    rt_uint32_t total, used, max_used;
    rt_memory_info(&total, &used, &max_used);
    rt_kprintf("total memory: %u\nused memory : %u\nmaximum allocated memory: %u\n", total, used, max_used);
    rt_kprintf("memory heap address:\n");
    rt_kprintf("--memory item information --\n");
    // Addresses are those of the target's RAM, not host pointers: a block at heap offset 0x100
    // shows as 0x20006100.
    simk::heap_for_each_block(
        [](uint32_t address, uint32_t size, const char *owner) { rt_kprintf("[0x%08x - %6u] %-4s\n", address, size, owner); });
}
