// The board file of QEMU's Cortex-M3 board (mps2-an385): bring-up in the
// instrument's order, and the board's devices. What the instrument has and
// this board has not is absent as on a board whose part is not fitted: no
// "adc1", no "pwm3"/"pwm8", no "spi1" (so no SPI flash), no "i2c1". Pins are
// output latches with nothing attached (inputs read their pull). The
// microcontroller registers of the instrument's board file (clock tree,
// vector table offset, timers) are taken and kept, nothing acting on them:
// this board's clocks are fixed and its image's vector table stays where it
// is linked.
#include "soft_rtc.h"
#include <string.h>
#include <time.h>

#include "board_hal.h"
#include "cm3.h"
#include "qemu_board.h"
#include "rt_clock.h"
#include "rt_device.h"
#include "rt_init.h"

extern "C" {
extern uint8_t __heap_start[], __heap_end[], __main_stack_top[];
int main(void) __attribute__((weak));
void SystemClock_Config(void) __attribute__((weak));
}

namespace {

// ---- microcontroller registers of the instrument's board file ----
struct Regs {
    uint32_t vtor;
    uint32_t pwm_period[9];
};
Regs g_regs;

// ---- pins: latches only ----
constexpr int kPins = 7 * 16;
uint8_t g_pin_mode[kPins];
uint8_t g_pin_out[kPins];
rt_device g_pin_dev;

// ---- the software clock "rtc" (platform/cm3/soft_rtc.cpp), at device level ----
int rtc_device_init() { return cm3_soft_rtc_init(); }

// ---- the CMSDK watchdog as "wdt" ----
// Its counter runs at the core clock; the first time it reaches zero it
// raises NMI and reloads, the second time it resets the processor. A time-out
// of s seconds therefore loads s seconds' worth of half the count; feeding
// clears the first expiry and reloads.
struct CmsdkWatchdog {
    volatile uint32_t load, value, ctrl, intclr, ris, mis;
};
constexpr uint32_t kWatchdogBase = 0x40008000, kWatchdogLock = kWatchdogBase + 0xC00;
constexpr uint32_t kWatchdogUnlock = 0x1ACCE551;
constexpr uint32_t kWatchdogInterruptOn = 1, kWatchdogResetOn = 2;
constexpr rt_uint32_t kWatchdogMaxSeconds = 0xffffffffu / (kQemuCoreHz / 2);

struct Watchdog {
    rt_device dev;
    rt_uint32_t timeout_s;
    bool started;
};
Watchdog g_wdt;
CmsdkWatchdog *wdog() { return reinterpret_cast<CmsdkWatchdog *>(kWatchdogBase); }
void wdog_unlocked(void (*change)(CmsdkWatchdog *)) {
    *reinterpret_cast<volatile uint32_t *>(kWatchdogLock) = kWatchdogUnlock;
    change(wdog());
    *reinterpret_cast<volatile uint32_t *>(kWatchdogLock) = 0;
}

rt_err_t wdt_control(rt_device_t, int cmd, void *arg) {
    switch (cmd) {
    case RT_DEVICE_CTRL_WDT_SET_TIMEOUT: {
        rt_uint32_t s = *static_cast<rt_uint32_t *>(arg);
        if (s == 0 || s > kWatchdogMaxSeconds) return -RT_EINVAL;
        g_wdt.timeout_s = s;
        if (g_wdt.started) wdog_unlocked([](CmsdkWatchdog *w) {
            w->load = g_wdt.timeout_s * (kQemuCoreHz / 2);
            w->intclr = 1;
        });
        return RT_EOK;
    }
    case RT_DEVICE_CTRL_WDT_GET_TIMEOUT: *static_cast<rt_uint32_t *>(arg) = g_wdt.timeout_s; return RT_EOK;
    case RT_DEVICE_CTRL_WDT_GET_TIMELEFT: {
        rt_uint32_t left = 0;
        if (g_wdt.started) {
            uint32_t half = g_wdt.timeout_s * (kQemuCoreHz / 2);
            uint32_t counts = wdog()->value + (wdog()->ris & 1 ? 0 : half);
            left = counts / kQemuCoreHz;
        }
        *static_cast<rt_uint32_t *>(arg) = left;
        return RT_EOK;
    }
    case RT_DEVICE_CTRL_WDT_KEEPALIVE:
        if (g_wdt.started) wdog_unlocked([](CmsdkWatchdog *w) { w->intclr = 1; });
        return RT_EOK;
    case RT_DEVICE_CTRL_WDT_START:
        if (!g_wdt.timeout_s) g_wdt.timeout_s = kWatchdogMaxSeconds;
        g_wdt.started = true;
        wdog_unlocked([](CmsdkWatchdog *w) {
            w->load = g_wdt.timeout_s * (kQemuCoreHz / 2);
            w->intclr = 1;
            w->ctrl = kWatchdogInterruptOn | kWatchdogResetOn;
        });
        return RT_EOK;
    case RT_DEVICE_CTRL_WDT_STOP: return -RT_ENOSYS;  // as the instrument's: once started it runs
    default: return -RT_ENOSYS;
    }
}
const rt_device_ops kWdtOps = {nullptr, nullptr, nullptr, nullptr, nullptr, wdt_control};

// ---- the instrument's internal flash, kept in the board's code memory ----
// The part's 512 KiB at 0x08000000, held above this image in the board's 4
// MiB of code memory; erased (0xff) at power-on, kept across resets.
// Programming clears bits only, by half-words; erase works on 2 KiB pages.
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 512 * 1024, kFlashPage = 2048;
constexpr uint32_t kFlashBacking = 0x00300000;
constexpr uint32_t kFlashFormatted = 0x464c5348;  // "FLSH"
__attribute__((section(".noinit.flash"))) uint32_t g_flash_marker;

uint8_t *flash_at(uint32_t addr) { return reinterpret_cast<uint8_t *>(kFlashBacking + (addr - kFlashBase)); }
bool flash_range(uint32_t addr, uint32_t size) {
    return addr >= kFlashBase && size <= kFlashSize && addr - kFlashBase <= kFlashSize - size;
}

void register_devices() {
    memset(g_pin_mode, 0xff, sizeof g_pin_mode);
    memset(g_pin_out, 0, sizeof g_pin_out);
    memset(&g_pin_dev, 0, sizeof g_pin_dev);
    g_pin_dev.type = RT_Device_Class_Miscellaneous;
    rt_device_register(&g_pin_dev, "pin", RT_DEVICE_FLAG_RDWR);
    qemu_uarts_register();
}

void register_bsp_devices() {
    memset(&g_wdt, 0, sizeof g_wdt);
    g_wdt.dev.type = RT_Device_Class_Miscellaneous;
    g_wdt.dev.ops = &kWdtOps;
    rt_device_register(&g_wdt.dev, "wdt", RT_DEVICE_FLAG_RDWR);
}

void main_thread_entry(void *) {
    rt_init_run_levels(RT_INIT_LEVEL_PREV, RT_INIT_LEVEL_APP + 10);
    if (main) main();
}

}  // namespace

RT_INIT_EXPORT(rtc_device_init, RT_INIT_LEVEL_DEVICE);

// ---------------------------------------------------------------------------
// Bring-up

extern "C" void rt_console_reset(void);

void qemu_board_start() {
    if (g_flash_marker != kFlashFormatted) {
        memset(flash_at(kFlashBase), 0xff, kFlashSize);
        g_flash_marker = kFlashFormatted;
    }
    cm3_kernel_init(__heap_start, static_cast<size_t>(__heap_end - __heap_start), kQemuCoreHz);
    g_regs = Regs{};
    g_regs.vtor = 0x08000000;  // as the early system start leaves it on the instrument
    if (SystemClock_Config) SystemClock_Config();
    register_devices();
    rt_console_reset();
    rt_console_set_device("uart1");
    register_bsp_devices();
    rt_init_run_levels(RT_INIT_LEVEL_BOARD, RT_INIT_LEVEL_PREV);
    rt_thread_t t = rt_thread_create("main", main_thread_entry, nullptr, 2048, 10, 20);
    if (t) rt_thread_startup(t);
    cm3_kernel_start(reinterpret_cast<uint32_t>(__main_stack_top));
}

void cm3_board_tick() { qemu_uarts_tick(); }

const char *kport_board_name(void) { return "QEMU's Cortex-M3 board (mps2-an385)"; }

extern "C" {

// The watchdog's first expiry: the next one resets the processor.
void NMI_Handler(void) {
    static const char kText[] = "\nwatchdog: not fed, the processor resets at its next expiry\n";
    cm3_board_panic_write(kText, sizeof kText - 1);
}


// ---- pins ----
void rt_pin_mode(rt_base_t pin, rt_base_t mode) {
    if (pin >= 0 && pin < kPins) g_pin_mode[pin] = static_cast<uint8_t>(mode);
}
void rt_pin_write(rt_base_t pin, rt_base_t value) {
    if (pin >= 0 && pin < kPins) g_pin_out[pin] = value ? 1 : 0;
}
int rt_pin_read(rt_base_t pin) {
    if (pin < 0 || pin >= kPins) return PIN_LOW;
    switch (g_pin_mode[pin]) {
    case PIN_MODE_OUTPUT:
    case PIN_MODE_OUTPUT_OD: return g_pin_out[pin];
    case PIN_MODE_INPUT_PULLUP: return PIN_HIGH;
    default: return PIN_LOW;
    }
}

// ---- microcontroller registers ----
int hal_rcc_configure(const struct hal_clock_config *c) {
    // The clock tree is the FPGA image's; a configuration the instrument's
    // part would take changes nothing here.
    if (!c || c->hse_hz == 0 || c->pll_mul < 2 || c->pll_mul > 16 || c->ahb_div == 0 || c->apb1_div == 0 ||
        c->apb2_div == 0)
        return 1;
    return 0;
}
uint32_t hal_rcc_sysclk_hz(void) { return kQemuCoreHz; }
uint32_t hal_rcc_hclk_hz(void) { return kQemuCoreHz; }
uint32_t hal_rcc_pclk1_hz(void) { return kQemuCoreHz; }
uint32_t hal_rcc_pclk2_hz(void) { return kQemuCoreHz; }

void hal_scb_set_vtor(uint32_t address) { g_regs.vtor = address; }
uint32_t hal_scb_get_vtor(void) { return g_regs.vtor; }
void hal_afio_remap_swj_nojtag(void) {}
void hal_gpio_init(int, int) {}

int hal_tim_pwm_configure(int timer, const struct hal_pwm_timer_config *c) {
    // No timer outputs are fitted: the set-up is kept and drives nothing.
    if (!c || (timer != 3 && timer != 8) || c->period == 0 || c->period > 0xffff || c->prescaler > 0xffff) return 1;
    g_regs.pwm_period[timer] = c->period;
    return 0;
}

int HAL_ADCEx_Calibration_Start(ADC_HandleTypeDef *) { return 1; }  // no converter fitted

int hal_flash_read(uint32_t addr, void *buf, uint32_t size) {
    if (!buf || !flash_range(addr, size)) return 1;
    memcpy(buf, flash_at(addr), size);
    return 0;
}
int hal_flash_program(uint32_t addr, const void *buf, uint32_t size) {
    if (!buf || (addr & 1) || (size & 1) || !flash_range(addr, size)) return 1;
    const auto *src = static_cast<const uint8_t *>(buf);
    uint8_t *dst = flash_at(addr);
    for (uint32_t i = 0; i < size; ++i) dst[i] &= src[i];
    return 0;
}
int hal_flash_erase(uint32_t addr, uint32_t size) {
    if (!flash_range(addr, size) || (addr - kFlashBase) % kFlashPage || size % kFlashPage) return 1;
    memset(flash_at(addr), 0xff, size);
    return 0;
}

void Error_Handler(void) {
    // The board does not run without its clock: hold here for ever.
    static const char kText[] = "\nboard error handler: stopped\n";
    cm3_board_panic_write(kText, sizeof kText - 1);
    __asm__ volatile("cpsid i" ::: "memory");
    for (;;) __asm__ volatile("wfi");
}

}  // extern "C"
