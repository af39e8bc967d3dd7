// Kernel and driver commands of the console: threads, IPC objects, timers,
// devices, heap, version, reboot, converter and PWM access.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernel_core.h"
#include "rt_device.h"
#include "rt_shell.h"

namespace {

// Copies what a listing shows of the index-th live object of a class while
// the lists hold still, so printing never walks a list that changes under it.
template <class Copy>
bool nth_object(int cls, int index, Copy copy) {
    // copy runs with this lock held and should do no more than copy; printing belongs in the
    // caller, after the return. Callers count index up until false says the list is exhausted. An
    // object removed between two calls moves the later ones down, so a row can be missed, but no
    // stale pointer is followed.
    kern::Lock lock;
    int i = 0;
    KERN_FOR_EACH_OBJECT(o, cls) {
        if (i++ == index) {
            copy(o);
            return true;
        }
    }
    return false;
}

// Names of the threads waiting on an IPC object ("0" when none, else the
// count and the names); cut to the field.
void waiters(rt_list_t *head, char *out, size_t size) {
    // Walks the list, so the caller must hold the kernel lock; the listings call this from inside
    // nth_object's copy. Two waiting threads a and b give "2:a/b".
    int n = 0;
    for (rt_list_t *p = head->next; p != head; p = p->next) ++n;
    if (n == 0) {
        snprintf(out, size, "0");
        return;
    }
    size_t len = static_cast<size_t>(snprintf(out, size, "%d:", n));
    // snprintf returns the length the text would have had, so len can pass size after a cut; the
    // test ends the loop before size - len would wrap.
    for (rt_list_t *p = head->next; p != head && len < size; p = p->next) {
        int m = snprintf(out + len, size - len, "%s%s", kern::thread_of(p)->parent.name, p->next != head ? "/" : "");
        if (m < 0) break;
        len += static_cast<size_t>(m);
    }
}

// Room for 63 characters and the terminator: a long queue of waiters is cut, while its count,
// written first, survives.
constexpr size_t kWaitersText = 64;

struct ThreadRow {
    char name[RT_NAME_MAX];
    int priority, stat;
    rt_uint32_t stack_size, used;
    rt_int32_t remaining_tick;
    rt_err_t error;
};

int list_thread(int, char **) {
    rt_kprintf("%-24s pri  status   stack size  %s  left tick  error\n", "thread", KPORT_STACK_USED_TITLE);
    rt_kprintf("------------------------ ---  -------  ----------  ---------  ---------  -----\n");
    // The loop's condition does the work: nth_object fills r for row i, the body prints it with
    // the lock released, and the first false ends the table. The listings below that have rows use
    // the same form.
    ThreadRow r;
    for (int i = 0; nth_object(RT_Object_Class_Thread, i, [&](rt_object *o) {
             auto *t = reinterpret_cast<rt_thread *>(o);
             memcpy(r.name, o->name, sizeof r.name);
             r.priority = t->current_priority;
             r.stat = t->stat;
             r.stack_size = t->stack_size;
             r.used = kport_stack_used(t);
             r.remaining_tick = t->remaining_tick;
             // Kernel errors are negative; the print turns the sign, so -2 shows as 002.
             r.error = t->error;
         });
         ++i)
        rt_kprintf("%-24.24s %3d  %-7s  0x%08x  0x%07x  0x%07x  %03ld\n", r.name, r.priority, kern::thread_state_name(r.stat),
                   static_cast<unsigned>(r.stack_size), static_cast<unsigned>(r.used),
                   static_cast<unsigned>(r.remaining_tick), static_cast<long>(-r.error));
    return 0;
}
int ps(int argc, char **argv) { return list_thread(argc, argv); }

// Each thread's stack: the size it was given, the most it has used, and the
// entry it started from (for a reading of the image's call graph); then the
// stack of the start-up and the interrupts, where the port knows it.
int list_stack(int, char **) {
    rt_kprintf("%-24s stack size  %s  entry\n", "thread", KPORT_STACK_USED_TITLE);
    rt_kprintf("------------------------ ----------  ---------  ----------\n");
    struct Row {
        char name[RT_NAME_MAX];
        rt_uint32_t size, used;
        uintptr_t entry;
    } r;
    for (int i = 0; nth_object(RT_Object_Class_Thread, i, [&](rt_object *o) {
             auto *t = reinterpret_cast<rt_thread *>(o);
             memcpy(r.name, o->name, sizeof r.name);
             r.size = t->stack_size;
             r.used = kport_stack_used(t);
             r.entry = reinterpret_cast<uintptr_t>(t->entry);
         });
         ++i)
        rt_kprintf("%-24.24s 0x%08x  0x%07x  0x%08lx\n", r.name, static_cast<unsigned>(r.size),
                   static_cast<unsigned>(r.used), static_cast<unsigned long>(r.entry));
    rt_uint32_t size = 0, used = 0;
    // False leaves the row out. It has no entry column, as no thread function stands behind this
    // stack.
    if (kport_main_stack(&size, &used))
        rt_kprintf("%-24.24s 0x%08x  0x%07x\n", "(start-up, interrupts)", static_cast<unsigned>(size),
                   static_cast<unsigned>(used));
    return 0;
}

int free_cmd(int, char **) {
    rt_uint32_t total, used, max_used;
    // total and used include the 16-byte block headers, so used is more than the sum of the bytes
    // that callers asked for.
    rt_memory_info(&total, &used, &max_used);
    rt_kprintf("total memory: %u\n", static_cast<unsigned>(total));
    rt_kprintf("used memory : %u\n", static_cast<unsigned>(used));
    rt_kprintf("maximum allocated memory: %u\n", static_cast<unsigned>(max_used));
    return 0;
}

int list_mem_cmd(int argc, char **argv) { return free_cmd(argc, argv); }

int version(int, char **) {
    rt_kprintf("\n spore-trap controller firmware\n");
    rt_kprintf(" kernel %ld.%ld.%ld on %s, build %s\n", RT_VERSION, RT_SUBVERSION, RT_REVISION, kport_board_name(),
               __DATE__);
    return 0;
}

int list_sem(int, char **) {
    rt_kprintf("%-24s v     suspend thread\n", "semaphore");
    rt_kprintf("------------------------ ----- --------------\n");
    char name[RT_NAME_MAX], who[kWaitersText];
    int value = 0;
    for (int i = 0; nth_object(RT_Object_Class_Semaphore, i, [&](rt_object *o) {
             auto *s = reinterpret_cast<rt_semaphore *>(o);
             memcpy(name, o->name, sizeof name);
             // Value and waiters come from one locked copy, so a row never mixes two moments.
             value = s->value;
             waiters(&s->parent.suspend_thread, who, sizeof who);
         });
         ++i)
        rt_kprintf("%-24.24s %05d %s\n", name, value, who);
    return 0;
}

int list_mutex(int, char **) {
    rt_kprintf("%-24s %-24s hold suspend thread\n", "mutex", "owner");
    rt_kprintf("------------------------ ------------------------ ---- --------------\n");
    char name[RT_NAME_MAX], owner[RT_NAME_MAX], who[kWaitersText];
    int hold = 0;
    for (int i = 0; nth_object(RT_Object_Class_Mutex, i, [&](rt_object *o) {
             auto *m = reinterpret_cast<rt_mutex *>(o);
             memcpy(name, o->name, sizeof name);
             // The owner's name is copied here because the thread may be gone once the lock is
             // released; a mutex without an owner shows "(NULL)".
             snprintf(owner, sizeof owner, "%s", m->owner ? m->owner->parent.name : "(NULL)");
             hold = m->hold;
             waiters(&m->parent.suspend_thread, who, sizeof who);
         });
         ++i)
        rt_kprintf("%-24.24s %-24.24s %04d %s\n", name, owner, hold, who);
    return 0;
}

int list_event(int, char **) {
    rt_kprintf("%-24s set        suspend thread\n", "event");
    rt_kprintf("------------------------ ---------- --------------\n");
    char name[RT_NAME_MAX], who[kWaitersText];
    rt_uint32_t set = 0;
    for (int i = 0; nth_object(RT_Object_Class_Event, i, [&](rt_object *o) {
             auto *e = reinterpret_cast<rt_event *>(o);
             memcpy(name, o->name, sizeof name);
             set = e->set;
             waiters(&e->parent.suspend_thread, who, sizeof who);
         });
         ++i)
        rt_kprintf("%-24.24s 0x%08x %s\n", name, static_cast<unsigned>(set), who);
    return 0;
}

int list_msgqueue(int, char **) {
    rt_kprintf("%-24s entry size capacity suspend thread\n", "msgqueue");
    rt_kprintf("------------------------ ----- ---- -------- --------------\n");
    char name[RT_NAME_MAX], who[kWaitersText];
    int entry = 0, size = 0, capacity = 0;
    for (int i = 0; nth_object(RT_Object_Class_MessageQueue, i, [&](rt_object *o) {
             auto *q = reinterpret_cast<rt_messagequeue *>(o);
             memcpy(name, o->name, sizeof name);
             entry = q->entry;
             size = q->msg_size;
             capacity = q->max_msgs;
             waiters(&q->parent.suspend_thread, who, sizeof who);
         });
         ++i)
        rt_kprintf("%-24.24s %05d %04d %08d %s\n", name, entry, size, capacity, who);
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
    char name[RT_NAME_MAX];
    rt_tick_t period = 0, timeout = 0;
    bool active = false, soft = false;
    for (int i = 0; nth_object(RT_Object_Class_Timer, i, [&](rt_object *o) {
             auto *t = reinterpret_cast<rt_timer *>(o);
             memcpy(name, o->name, sizeof name);
             period = t->init_tick;
             timeout = t->timeout_tick;
             active = t->active;
             soft = (o->flag & RT_TIMER_FLAG_SOFT_TIMER) != 0;
         });
         ++i)
        rt_kprintf("%-24.24s 0x%08x 0x%08x %-10s %s\n", name, static_cast<unsigned>(period),
                   static_cast<unsigned>(timeout), active ? "activated" : "deactivated", soft ? "soft" : "hard");
    rt_kprintf("current tick:0x%08x\n", static_cast<unsigned>(rt_tick_get()));
    return 0;
}

// type indexes the table directly, so its order must follow the device class numbering. The bound
// is RT_Device_Class_Unknown, not the table's length: a class added to the enum needs its name at
// the same place here, or the test would let an index run past the end. Negative and larger values
// give "Unknown".
const char *device_type(int type) {
    static const char *const names[] = {"Character Device", "Block Device", "Network Interface", "MTD Device",
                                        "CAN Device", "RTC", "Sound Device", "Graphic Device", "I2C Bus",
                                        "USB Slave Device", "USB Host Bus", "SPI Bus", "SPI Device", "SDIO Bus",
                                        "PM Pseudo Device", "Pipe", "Portal Device", "Timer Device",
                                        "Miscellaneous Device", "Sensor Device", "Touch Device", "Unknown"};
    return type >= 0 && type <= RT_Device_Class_Unknown ? names[type] : "Unknown";
}

int list_device(int, char **) {
    rt_kprintf("%-24s %-20s ref count\n", "device", "type");
    rt_kprintf("------------------------ -------------------- ----------\n");
    char name[RT_NAME_MAX];
    int type = 0, refs = 0;
    for (int i = 0; nth_object(RT_Object_Class_Device, i, [&](rt_object *o) {
             auto *d = reinterpret_cast<rt_device *>(o);
             memcpy(name, o->name, sizeof name);
             type = d->type;
             // Opens not yet closed: two successful rt_device_open calls and one rt_device_close
             // leave 1; a failed open adds nothing.
             refs = d->ref_count;
         });
         ++i)
        rt_kprintf("%-24.24s %-20s %-8d\n", name, device_type(type), refs);
    return 0;
}

int memtrace_cmd(int, char **) {
    memtrace();
    return 0;
}

int memcheck(int, char **) {
    char why[96];
    // heap_check holds the kernel lock for its whole walk and stops at the first bad block, so why
    // names one offset even when more blocks are damaged. The text is printed afterwards, with the
    // lock released.
    if (kern::heap_check(why, sizeof why)) {
        rt_kprintf("memory check: no damage found\n");
        return 0;
    }
    rt_kprintf("memory check: %s\n", why);
    return -1;
}

int reboot(int, char **) {
    rt_hw_cpu_reset();
}

// Accepts one whole number and nothing after it. Base 0 lets strtoul take the base from the
// prefix: "16" and "0x10" give 16, "010" gives 8. Null, empty and trailing text such as "12x" are
// refused; a number too large for unsigned long becomes ULONG_MAX and still counts as read.
bool parse_uint(const char *s, unsigned long *out) {
    char *end = nullptr;
    if (!s || !*s) return false;
    *out = strtoul(s, &end, 0);
    return *end == '\0';
}

// Works as a small session: "adc probe adc1" stores the device, and later commands act on it, for
// example "adc read 0x10" on channel 16. Without a successful probe before them they end in the
// usage text.
int adc(int argc, char **argv) {
    // Keeps its value between commands. A failed probe sets it to null, so the converter found
    // earlier is forgotten too.
    static rt_adc_device_t dev;
    unsigned long ch = 0;
    if (argc == 3 && strcmp(argv[1], "probe") == 0) {
        // Only a converter ("adc1") has converter operations behind it.
        rt_device_t d = strncmp(argv[2], "adc", 3) == 0 ? rt_device_find(argv[2]) : nullptr;
        dev = reinterpret_cast<rt_adc_device_t>(d);
        rt_kprintf(dev ? "probe %s success\n" : "probe %s failed\n", argv[2]);
        return dev ? 0 : -1;
    }
    if (argc == 3 && dev && parse_uint(argv[2], &ch)) {
        if (strcmp(argv[1], "enable") == 0) return rt_adc_enable(dev, static_cast<rt_uint32_t>(ch)) == RT_EOK ? 0 : -1;
        if (strcmp(argv[1], "disable") == 0)
            return rt_adc_disable(dev, static_cast<rt_uint32_t>(ch)) == RT_EOK ? 0 : -1;
        if (strcmp(argv[1], "read") == 0) {
            // rt_adc_read returns 0 both for a zero reading and when convert stored nothing, so 0
            // alone does not prove a conversion.
            rt_kprintf("%s channel %lu  read value is 0x%08X\n", dev->parent.parent.name, ch,
                       static_cast<unsigned>(rt_adc_read(dev, static_cast<rt_uint32_t>(ch))));
            return 0;
        }
    }
    rt_kprintf("Usage:\nadc probe <adc_name>\nadc enable <channel>\nadc read <channel>\nadc disable <channel>\n");
    return -1;
}

// PWM devices are named by their timer ("pwm3", "pwm8"); no other device
// has PWM operations behind it.
struct rt_device_pwm *find_pwm(const char *name) {
    // The name is tested before the cast: rt_pwm_set and its kin call through device->ops, and
    // another kind of device would have a different table there.
    rt_device_t d = strncmp(name, "pwm", 3) == 0 ? rt_device_find(name) : nullptr;
    return d ? reinterpret_cast<struct rt_device_pwm *>(d) : nullptr;
}

int pwm_set(int argc, char **argv) {
    unsigned long ch, period, pulse;
    // find_pwm runs only with all five words present, and a null d ends the || chain below before
    // argv[2] to argv[4] are touched. ch, period and pulse are therefore used only after each was
    // parsed.
    struct rt_device_pwm *d = argc == 5 ? find_pwm(argv[1]) : nullptr;
    if (!d || !parse_uint(argv[2], &ch) || !parse_uint(argv[3], &period) || !parse_uint(argv[4], &pulse)) {
        rt_kprintf("Usage: pwm_set <pwm_dev> <channel> <period> <pulse>\n");
        return -1;
    }
    return rt_pwm_set(d, static_cast<int>(ch), static_cast<rt_uint32_t>(period), static_cast<rt_uint32_t>(pulse)) ==
                   RT_EOK
               ? 0
               : -1;
}

// Shared by both commands; argv[0] puts the name that was typed into the usage line.
int pwm_switch(int argc, char **argv, bool on) {
    unsigned long ch;
    struct rt_device_pwm *d = argc == 3 ? find_pwm(argv[1]) : nullptr;
    if (!d || !parse_uint(argv[2], &ch)) {
        rt_kprintf("Usage: %s <pwm_dev> <channel>\n", argv[0]);
        return -1;
    }
    rt_err_t r = on ? rt_pwm_enable(d, static_cast<int>(ch)) : rt_pwm_disable(d, static_cast<int>(ch));
    return r == RT_EOK ? 0 : -1;
}
int pwm_enable(int argc, char **argv) { return pwm_switch(argc, argv, true); }
int pwm_disable(int argc, char **argv) { return pwm_switch(argc, argv, false); }

// heap_for_each_block calls this for allocated blocks only, with the lock released. size is the
// payload without its header, and owner is at most four characters of the thread's name.
void print_block(void *, uint32_t address, uint32_t size, const char *owner) {
    rt_kprintf("[0x%08x - %6u] %-4s\n", static_cast<unsigned>(address), static_cast<unsigned>(size), owner);
}

}  // namespace

// The help text is written as bare words, not as a string, so a comma in it would start another
// macro argument.
MSH_CMD_EXPORT(version, show the firmware and kernel version);
MSH_CMD_EXPORT(list_thread, list threads);
MSH_CMD_EXPORT(ps, list threads);
MSH_CMD_EXPORT(list_stack, list the stack of each thread and of the interrupts);
// The alias gives the word to type: free is taken by the C library, and list_mem and memtrace by
// the C functions below, so their handlers carry other names.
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

extern "C" void list_mem(void) { free_cmd(0, nullptr); }

// The totals are read before the walk, in a call of their own, so allocations made meanwhile can
// set them apart from the rows. On a quiet heap, used is the sum of the row sizes plus 16 for each
// row: rows of 16 and 32 give 80.
extern "C" void memtrace(void) {
    rt_uint32_t total, used, max_used;
    rt_memory_info(&total, &used, &max_used);
    rt_kprintf("total memory: %u\nused memory : %u\nmaximum allocated memory: %u\n", static_cast<unsigned>(total),
               static_cast<unsigned>(used), static_cast<unsigned>(max_used));
    rt_kprintf("memory heap address:\n");
    rt_kprintf("--memory item information --\n");
    kern::heap_for_each_block(print_block, nullptr);
}
