// The STM32F1 board's drivers, compiled for the host, against register-level
// models of the peripherals: what a user of the board would see of the
// clock tree, the serial ports, the watchdog, the timers, the converter,
// the pins and the SPI bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_hal.h"
#include "f1_board.h"
#include "model.h"
#include "regs.h"
#include "rt_spi.h"
#include "serial_bursts.h"
#include "sim_kernel.h"

// Works the board's drivers through the RT-Thread device calls, then reads the modelled registers
// to see what those calls left there. Each test starts from a reset model, a fresh kernel and a
// configured clock tree, since the baud, timer, converter and SPI dividers all derive from those
// clocks. A test registers the drivers it needs itself, with the pins ahead of the serial ports,
// the converter and the SPI bus. Bytes fed in with f1model::receive come back through a receive
// callback, which finds the running test's Reader through a global pointer. Any fault the model
// recorded fails the test at tear-down.
extern "C" void SystemClock_Config(void);

namespace {

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += x + "\n";
    return s;
}

class F1Board : public ::testing::Test {
protected:
    // The order matters: the model is reset before the clock set-up writes to its registers, and
    // the kernel exists before a test registers devices on it.
    void SetUp() override {
        f1model::reset();
        simk::kernel_init(64 * 1024);
        SystemClock_Config();  // the board file's clock tree
    }
    void TearDown() override {
        // Checked for every test of the fixture, so a driver that leaves the right values but
        // makes the model record a fault on the way still fails.
        EXPECT_TRUE(f1model::faults().empty()) << joined(f1model::faults());
        simk::kernel_shutdown();
    }
};

// ---- clock tree ----

TEST_F(F1Board, ClockTreeReaches72MHzWithTheFlashWaitStatesSetFirst) {
    // Fatal if empty, because back() on an empty vector is undefined.
    ASSERT_FALSE(f1model::clock_switches().empty());
    f1model::ClockSwitch last = f1model::clock_switches().back();
    EXPECT_EQ(last.sysclk_hz, 72000000u);
    EXPECT_EQ(last.latency, 2u);  // already set when the core went to 72 MHz
    EXPECT_EQ(hal_rcc_sysclk_hz(), 72000000u);
    EXPECT_EQ(hal_rcc_hclk_hz(), 72000000u);
    EXPECT_EQ(hal_rcc_pclk1_hz(), 36000000u);
    EXPECT_EQ(hal_rcc_pclk2_hz(), 72000000u);
    // A timer on an APB bus whose divider is not 1 gets twice the bus clock: 36 MHz x 2 = 72 MHz.
    // Timer 8 sits on the undivided APB2 and gets its 72 MHz directly.
    EXPECT_EQ(f1::timer_clock_hz(3), 72000000u);  // APB1 timers run at twice their bus
    EXPECT_EQ(f1::timer_clock_hz(8), 72000000u);
    // RCC_CFGR; bits 14 and 15 hold the converter's divider, where the value 2 means divide by 6.
    uint32_t cfgr = f1model::peek(f1::kRccBase + 4);
    EXPECT_EQ((cfgr >> 14) & 3, 2u) << "ADC clock PCLK2 / 6 = 12 MHz";
    uint32_t cr = f1model::peek(f1::kRccBase);
    // The clock security system falls back to the HSI when the external oscillator fails, so both
    // bits matter together.
    EXPECT_TRUE(cr & f1::rcc::CR_HSION) << "HSI kept on";
    EXPECT_TRUE(cr & f1::rcc::CR_CSSON) << "clock security system on";
}

TEST_F(F1Board, ClockSetUpsThePartCannotRunAreRefused) {
    struct Case {
        const char *what;
        hal_clock_config c;
    };
    // Each row changes one value of the working set-up, 8 MHz x 9 with APB1 halved, two wait
    // states and the converter clock divided by 6. For example, x 10 gives a core clock of 80 MHz,
    // above the 72 MHz limit, and a converter divider of 2 gives 36 MHz where 14 MHz is the most
    // allowed. The AHB prescaler has no step of 32.
    const Case kCases[] = {
        {"80 MHz core", {8000000, 10, 1, 2, 1, 2, 6, 1, 1, 1}},
        {"APB1 at 72 MHz", {8000000, 9, 1, 1, 1, 2, 6, 1, 1, 1}},
        {"ADC at 36 MHz", {8000000, 9, 1, 2, 1, 2, 2, 1, 1, 1}},
        {"one wait state at 72 MHz", {8000000, 9, 1, 2, 1, 1, 6, 1, 1, 1}},
        {"AHB divided by 32", {8000000, 9, 32, 2, 1, 2, 6, 1, 1, 1}},
    };
    // Counted after SetUp's own switches; an unchanged count shows that a refused set-up never
    // switched the clock, not even briefly.
    size_t switches = f1model::clock_switches().size();
    for (const Case &k : kCases) {
        EXPECT_NE(hal_rcc_configure(&k.c), 0) << k.what;
        EXPECT_EQ(f1model::clock_switches().size(), switches) << k.what;
        EXPECT_EQ(hal_rcc_sysclk_hz(), 72000000u) << k.what;
    }
}

// ---- serial ports ----

TEST_F(F1Board, BaudRatesGiveTheDividerOfTheirBus) {
    f1::pins_register();
    f1::uarts_register();
    struct Case {
        const char *name;
        int port;
        uint32_t base, baud, brr;
    };
    // The divider is the bus clock over the baud rate, rounded to nearest: 72 MHz / 115200 = 625
    // exactly, while 36 MHz / 115200 = 312.5 becomes 313, which gives about 115,016 baud, 0.16 %
    // low.
    const Case kCases[] = {
        {"uart1", 1, f1::kUsart1Base, 115200, 625},  // APB2, 72 MHz
        {"uart2", 2, f1::kUsart2Base, 115200, 313},  // APB1, 36 MHz
        {"uart4", 4, f1::kUart4Base, 115200, 313},
        {"uart5", 5, f1::kUart5Base, 9600, 3750},
        {"uart1", 1, f1::kUsart1Base, 9600, 7500},
    };
    for (const Case &k : kCases) {
        rt_device_t dev = rt_device_find(k.name);
        ASSERT_NE(dev, nullptr) << k.name;
        serial_configure cfg = RT_SERIAL_CONFIG_DEFAULT;
        cfg.baud_rate = k.baud;
        ASSERT_EQ(rt_device_control(dev, RT_DEVICE_CTRL_CONFIG, &cfg), RT_EOK);
        // Offset 8 is the baud rate register. It is read before the port is opened, so the
        // configure call itself must have written it.
        EXPECT_EQ(f1model::peek(k.base + 8), k.brr) << k.name << " at " << k.baud;
        // uart1 comes up twice in the table and the model keeps the bytes sent earlier, so the new
        // ones are found from this index on.
        size_t before = f1model::sent(k.port).size();
        ASSERT_EQ(rt_device_open(dev, RT_DEVICE_OFLAG_RDWR | RT_DEVICE_FLAG_INT_RX), RT_EOK);
        EXPECT_EQ(rt_device_write(dev, 0, "ok\n", 3), 3u);
        const auto &sent = f1model::sent(k.port);
        ASSERT_EQ(sent.size(), before + 3) << k.name;
        EXPECT_EQ(sent[before].byte, 'o');
        EXPECT_EQ(sent[before + 2].byte, '\n');
        // Within 0.5 % of the rate asked for.
        EXPECT_NEAR(static_cast<double>(sent[before].baud), k.baud, k.baud * 0.005) << k.name;
        rt_device_close(dev);
    }
}

// A reader taking whole bursts from a port opened for DMA reception.
struct Reader {
    serial_bursts bursts;
    int reports = 0;
};
// The receive callback is given a device and a size but no user pointer, so it reaches the Reader
// through this global. It must point at a live Reader before bytes arrive.
Reader *g_reader;
rt_err_t on_receive(rt_device_t, rt_size_t) {
    g_reader->reports++;
    serial_bursts_note(&g_reader->bursts);
    return RT_EOK;
}

// Values count up from first and wrap past 255, so a lost, repeated or swapped byte shows in a
// comparison.
std::vector<uint8_t> burst(size_t n, uint8_t first) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Takes one burst and leaves later ones for the next call. With two waiting, count starts at 2 and
// the loop stops once it falls to 1. With none waiting, the first read returns 0 and the result is
// empty.
std::vector<uint8_t> read_burst(Reader &r) {
    std::vector<uint8_t> got;
    uint8_t buf[24];  // smaller than a burst: it comes in pieces
    const rt_uint16_t waiting = r.bursts.count;
    for (rt_size_t n; (n = serial_bursts_read(&r.bursts, buf, sizeof buf)) > 0;) {
        got.insert(got.end(), buf, buf + n);
        // The size limit ends the loop with a failed comparison, not a hang, should reads go on
        // returning bytes without the count falling.
        if (r.bursts.count < waiting || got.size() > 4096) break;  // that burst is done
    }
    return got;
}

TEST_F(F1Board, BurstsAcrossTheDmaHalfAndFullMarksReachTheReaderWholeAndInOrder) {
    f1::pins_register();
    f1::uarts_register();
    struct Case {
        const char *name;
        std::vector<size_t> bursts;  // read one by one
        bool read_late;              // all arrive before the reader reads
    };
    const Case kCases[] = {
        {"uart2", {20, 40}, false},      // the second crosses the half mark (32 of 64)
        {"uart2", {30, 50, 33}, false},  // across half, full (wrap) and half again
        {"uart4", {10, 40}, true},       // two waiting, the second across the half mark
        {"uart4", {63}, false},          // all but one byte of the ring
    };
    for (const Case &k : kCases) {
        rt_device_t dev = rt_device_find(k.name);
        ASSERT_NE(dev, nullptr);
        serial_configure cfg = RT_SERIAL_CONFIG_DEFAULT;
        // A 64-byte ring puts the half mark at 32 bytes, so short bursts already cross it. The
        // size is set while the port is still closed.
        cfg.bufsz = 64;
        ASSERT_EQ(rt_device_control(dev, RT_DEVICE_CTRL_CONFIG, &cfg), RT_EOK);
        ASSERT_EQ(rt_device_open(dev, RT_DEVICE_FLAG_DMA_RX), RT_EOK) << k.name;
        Reader r;
        g_reader = &r;
        // The burst record is attached before the callback is installed, because the callback
        // notes into it.
        serial_bursts_attach(&r.bursts, dev);
        rt_device_set_rx_indicate(dev, on_receive);
        // The digit in the name is the model's port number: "uart2" gives 2.
        int port = k.name[4] - '0';
        uint8_t next = 1;
        std::vector<std::vector<uint8_t>> expected;
        size_t crossings = 0, total = 0;
        for (size_t len : k.bursts) {
            std::vector<uint8_t> b = burst(len, next);
            // Values run on from burst to burst, so bytes left over from an earlier one can't pass
            // for the new one.
            next = static_cast<uint8_t>(next + len);
            // Counts the multiples of 32 passed in the running total. For bursts of 30, 50 and 33
            // the totals are 30, 80 and 113, which adds 0, 2 and 1: three marks, hence six reports
            // with the three idle lines.
            crossings += (total + len) / 32 - total / 32;
            total += len;
            int reports = r.reports;
            f1model::receive(port, b);
            EXPECT_GE(r.reports - reports, 1) << "the idle line is reported";
            expected.push_back(b);
            if (!k.read_late) {
                EXPECT_EQ(read_burst(r), b) << k.name << ": burst of " << len;
                // Already compared, so the loop for late readers below finds nothing left to read.
                expected.clear();
            }
        }
        for (const auto &b : expected) EXPECT_EQ(read_burst(r), b) << k.name << " read late";
        // Every half and full mark passed was reported besides the idle lines.
        EXPECT_EQ(static_cast<size_t>(r.reports), k.bursts.size() + crossings) << k.name;
        EXPECT_EQ(r.bursts.lost, 0u);
        uint8_t rest[8];
        // Nothing may remain once the expected bursts are read; a leftover byte would mean that a
        // burst had been cut in the wrong place.
        EXPECT_EQ(serial_bursts_read(&r.bursts, rest, sizeof rest), 0u);
        // Detached before r goes out of scope, as g_reader still points at it.
        rt_device_set_rx_indicate(dev, nullptr);
        rt_device_close(dev);
    }
}

TEST_F(F1Board, InterruptReceptionReportsEachByteAndTheIdleLine) {
    f1::pins_register();
    f1::uarts_register();
    rt_device_t dev = rt_device_find("uart5");
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(rt_device_open(dev, RT_DEVICE_FLAG_DMA_RX), RT_EOK) << "UART5 has no DMA channel";
    ASSERT_EQ(rt_device_open(dev, RT_DEVICE_OFLAG_RDWR | RT_DEVICE_FLAG_INT_RX), RT_EOK);
    Reader r;
    g_reader = &r;
    serial_bursts_attach(&r.bursts, dev);
    rt_device_set_rx_indicate(dev, on_receive);
    const std::vector<uint8_t> frame = {0x01, 0x03, 0x04, 0x00, 0xfa, 0x01, 0x2c, 0x9b, 0x6e};
    f1model::receive(5, frame);
    // Nine bytes give nine reports and the idle line one more, ten in all.
    EXPECT_EQ(r.reports, static_cast<int>(frame.size()) + 1);
    // Though reported byte by byte, the frame comes back whole from a single read_burst call.
    EXPECT_EQ(read_burst(r), frame);
    rt_device_close(dev);
}

// ---- watchdog ----

TEST_F(F1Board, WatchdogTimeOutsGiveTheReloadOfTheLsiAndPrescaler) {
    f1::wdt_register();
    rt_device_t wdt = rt_device_find("wdt");
    ASSERT_NE(wdt, nullptr);
    // The prescaler of 256 turns the 40 kHz LSI into 156.25 counts a second, so 27 s would need
    // 4218 counts, more than the 12-bit reload holds.
    rt_uint32_t too_long = 27;
    EXPECT_NE(rt_device_control(wdt, RT_DEVICE_CTRL_WDT_SET_TIMEOUT, &too_long), RT_EOK) << "more than 4095";
    rt_uint32_t five = 5;
    ASSERT_EQ(rt_device_control(wdt, RT_DEVICE_CTRL_WDT_SET_TIMEOUT, &five), RT_EOK);
    ASSERT_EQ(rt_device_control(wdt, RT_DEVICE_CTRL_WDT_START, nullptr), RT_EOK);
    // 5 s x 156.25 = 781.25, cut to 781; in the same way 10 s gives 1562.5, cut to 1562. Cutting
    // makes the reset come slightly early, never late.
    EXPECT_EQ(f1model::watchdog_reload(), 781u);
    rt_uint32_t ten = 10;
    ASSERT_EQ(rt_device_control(wdt, RT_DEVICE_CTRL_WDT_SET_TIMEOUT, &ten), RT_EOK);
    // The new time-out reaches the reload register although the watchdog is already running.
    EXPECT_EQ(f1model::watchdog_reload(), 1562u);
    EXPECT_EQ(f1model::peek(f1::kIwdgBase + 4), f1::iwdg::PR_DIV256);
    rt_uint32_t got = 0;
    rt_device_control(wdt, RT_DEVICE_CTRL_WDT_GET_TIMEOUT, &got);
    // The driver reports the seconds asked for, not the 9.9968 s that the cut reload really gives.
    EXPECT_EQ(got, 10u);
    EXPECT_NE(rt_device_control(wdt, RT_DEVICE_CTRL_WDT_STOP, nullptr), RT_EOK) << "once started it runs";
}

TEST_F(F1Board, WatchdogFedEverySecondHoldsAndResetsTenSecondsAfterTheLastFeed) {
    f1::wdt_register();
    rt_device_t wdt = rt_device_find("wdt");
    rt_uint32_t ten = 10;
    ASSERT_EQ(rt_device_control(wdt, RT_DEVICE_CTRL_WDT_SET_TIMEOUT, &ten), RT_EOK);
    ASSERT_EQ(rt_device_control(wdt, RT_DEVICE_CTRL_WDT_START, nullptr), RT_EOK);
    // Sixty seconds is six times the time-out, so a keep-alive that did nothing would have led to
    // a reset long before the end.
    for (int s = 0; s < 60; ++s) {
        f1model::advance_us(1000000);
        rt_device_control(wdt, RT_DEVICE_CTRL_WDT_KEEPALIVE, nullptr);
    }
    ASSERT_FALSE(f1model::watchdog_reset(nullptr)) << "fed every second";
    uint64_t last_feed = f1model::now_us();
    // The two steps close in on the expected 9.9968 s: 9.9 s must still hold, and 10.0 s must have
    // reset.
    f1model::advance_us(9900000);
    EXPECT_FALSE(f1model::watchdog_reset(nullptr)) << "not before 9.9 s";
    f1model::advance_us(100000);
    uint64_t at = 0;
    ASSERT_TRUE(f1model::watchdog_reset(&at)) << "by 10 s";
    // Reload times prescaler over the LSI frequency, in microseconds. The ull suffix keeps the
    // product, about 4 x 10^11, in 64 bits.
    EXPECT_EQ(at - last_feed, 1562ull * 256 * 1000000 / 40000);  // 9.9968 s
}

// ---- PWM ----

TEST_F(F1Board, PwmPeriodsAndPulsesGivePrescalerReloadAndCompare) {
    f1::pwm_register();
    struct Case {
        const char *dev;
        int timer, channel;
        uint32_t period, pulse;
        uint32_t psc, arr, ccr;
    };
    // Period and pulse are in nanoseconds. At 72 MHz, 1,000,000 ns is 72,000 ticks, too many for a
    // 16-bit counter, so the prescaler halves the clock (register value 1) and 36,000 ticks
    // remain: reload 35999, compare 18000 for half. The shorter periods fit undivided, 200,000 ns
    // being 14,400 ticks.
    const Case kCases[] = {
        {"pwm3", 3, 1, 1000000, 500000, 1, 35999, 18000},  // stepper steps at 1 kHz
        {"pwm3", 3, 4, 200000, 100000, 0, 14399, 7200},    // vibration motor at 5 kHz
        {"pwm8", 8, 2, 200000, 150000, 0, 14399, 10800},   // brush at three quarters
        {"pwm3", 3, 3, 50000, 25000, 0, 3599, 1800},       // coating pump at 20 kHz
    };
    for (const Case &k : kCases) {
        auto *dev = reinterpret_cast<rt_device_pwm *>(rt_device_find(k.dev));
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(rt_pwm_set(dev, k.channel, k.period, k.pulse), RT_EOK);
        ASSERT_EQ(rt_pwm_enable(dev, k.channel), RT_EOK);
        f1model::TimerState t = f1model::timer(k.timer);
        EXPECT_EQ(t.psc, k.psc) << k.dev << " ch" << k.channel;
        EXPECT_EQ(t.arr, k.arr) << k.dev << " ch" << k.channel;
        EXPECT_EQ(t.ccr[k.channel - 1], k.ccr) << k.dev << " ch" << k.channel;
        EXPECT_TRUE(t.running);
        // Each channel has four bits in CCER, the lowest being its output enable: channel 4 uses
        // bit 12.
        EXPECT_TRUE(t.ccer & (1u << (4 * (k.channel - 1))));
        // The waveform the counter makes of them.
        double step_ns = 1e9 * (t.psc + 1) / 72e6;
        // The prescaler and reload registers both hold one less than the number they stand for,
        // hence the + 1 on each; the compare value is used as it is.
        EXPECT_NEAR(step_ns * (t.arr + 1), k.period, 1.0);
        EXPECT_NEAR(step_ns * t.ccr[k.channel - 1], k.pulse, 1.0);
        ASSERT_EQ(rt_pwm_disable(dev, k.channel), RT_EOK);
        EXPECT_FALSE(f1model::timer(k.timer).ccer & (1u << (4 * (k.channel - 1))));
    }
    // BDTR of timer 8. An advanced timer drives no pin until its main output enable is set,
    // whatever the channel bits say.
    EXPECT_TRUE(f1model::peek(f1::kTim8Base + 0x44) & f1::tim::BDTR_MOE) << "TIM8's outputs enabled";
    auto *pwm3 = reinterpret_cast<rt_device_pwm *>(rt_device_find("pwm3"));
    EXPECT_NE(rt_pwm_set(pwm3, 2, 50000, 25000), RT_EOK) << "pwm3 offers channels 1, 3 and 4";
    EXPECT_NE(rt_pwm_set(pwm3, 1, 0, 0), RT_EOK) << "no period";
}

// ---- converter ----

TEST_F(F1Board, ConverterCalibratesAndConvertsTheBoardsChannels) {
    f1::pins_register();
    f1::adc_register();
    EXPECT_EQ(f1model::calibrations(), 1) << "calibrated at registration";
    auto *adc = reinterpret_cast<rt_adc_device_t>(rt_device_find("adc1"));
    ASSERT_NE(adc, nullptr);
    const struct {
        uint32_t channel, count;
    } kInputs[] = {{0, 1490}, {1, 1241}, {10, 2048}, {11, 4000}, {12, 3000}, {13, 0}, {16, 1775}, {17, 1489}};
    // All inputs are set before the first read and no two counts are equal, so a conversion of the
    // wrong channel can't give the right number.
    for (const auto &in : kInputs) f1model::set_input(static_cast<int>(in.channel), in.count);
    for (const auto &in : kInputs) {
        ASSERT_EQ(rt_adc_enable(adc, in.channel), RT_EOK);
        EXPECT_EQ(rt_adc_read(adc, in.channel), in.count) << "channel " << in.channel;
        ASSERT_EQ(rt_adc_disable(adc, in.channel), RT_EOK);
        EXPECT_FALSE(f1model::peek(f1::kAdc1Base + 8) & f1::adc::CR2_ADON) << "off after the disable";
        // Sample times take three bits a channel: channels 0 to 9 lie in the register at 0x10, 10
        // and up in the one at 0x0c. Channel 16 is thus found at bit 18 of the latter.
        uint32_t smpr = f1model::peek(f1::kAdc1Base + (in.channel < 10 ? 0x10 : 0x0c));
        EXPECT_EQ((smpr >> (3 * (in.channel % 10))) & 7, f1::adc::SMP_55_5) << "55.5 cycles on " << in.channel;
    }
    // One conversion for each of the eight reads; enabling and disabling must not start any of
    // their own.
    EXPECT_EQ(f1model::conversions(), 8);
    // The calibration of the measurements, on the handle the device carries.
    auto *handle = static_cast<ADC_HandleTypeDef *>(adc->parent.user_data);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(HAL_ADCEx_Calibration_Start(handle), 0);
    EXPECT_EQ(f1model::calibrations(), 2);
    EXPECT_TRUE(f1model::peek(f1::kAdc1Base + 8) & f1::adc::CR2_ADON) << "left on";
    // Reads without an enable first, which works because the calibration just before left the
    // converter on.
    EXPECT_EQ(rt_adc_read(adc, 16), 1775u);
    // The channels end at 17, so 18 is the first to be refused.
    EXPECT_NE(rt_adc_enable(adc, 18), RT_EOK);
    // Pins of the converter's inputs in analog mode.
    EXPECT_EQ(f1model::peek(f1::kGpioABase) & 0xff, 0x00u) << "PA0 and PA1 analog";
    // Two strides past port A is port C. Each pin takes four configuration bits, and all zero
    // means analog input.
    EXPECT_EQ(f1model::peek(f1::kGpioABase + 2 * f1::kGpioStride) & 0xf, 0x0u) << "PC0 analog";
}

// ---- pins and the debug port ----

TEST_F(F1Board, JtagPinsAreOrdinaryOutputsOnceTheDebugPortIsSerialWireOnly) {
    f1::pins_register();
    // Needed before the pins are used: PA15, PB3 and PB4 belong to the JTAG port after a reset,
    // and this hands them over while keeping serial wire debugging.
    hal_afio_remap_swj_nojtag();
    EXPECT_EQ(f1model::peek(f1::kAfioBase + 4) & f1::AFIO_MAPR_SWJ_MASK, f1::AFIO_MAPR_SWJ_NOJTAG);
    for (rt_base_t pin : {GET_PIN(A, 15), GET_PIN(B, 3), GET_PIN(B, 4), GET_PIN(C, 9)}) {
        rt_pin_mode(pin, PIN_MODE_OUTPUT);
        rt_pin_write(pin, PIN_HIGH);
        EXPECT_EQ(rt_pin_read(pin), PIN_HIGH) << pin;
        rt_pin_write(pin, PIN_LOW);
        EXPECT_EQ(rt_pin_read(pin), PIN_LOW) << pin;
    }
    // The upper configuration register holds pins 8 to 15, so PA15 has the top four bits; 2 there
    // means push-pull output at 2 MHz.
    EXPECT_EQ((f1model::peek(f1::kGpioABase + 4) >> 28) & 0xf, 0x2u) << "PA15 push-pull output";
    rt_pin_mode(GET_PIN(B, 5), PIN_MODE_INPUT_PULLUP);
    // Nothing drives the pin here, so the level read is the one its pull resistor gives.
    EXPECT_EQ(rt_pin_read(GET_PIN(B, 5)), PIN_HIGH);
    rt_pin_mode(GET_PIN(B, 5), PIN_MODE_INPUT_PULLDOWN);
    EXPECT_EQ(rt_pin_read(GET_PIN(B, 5)), PIN_LOW);
    rt_pin_mode(GET_PIN(B, 6), PIN_MODE_OUTPUT_OD);
    EXPECT_EQ((f1model::peek(f1::kGpioABase + f1::kGpioStride) >> 24) & 0xf, 0x6u) << "PB6 open drain";
}

// ---- SPI bus ----

TEST_F(F1Board, SpiFlashDeviceRunsInModeZeroAtMost24MHz) {
    f1::pins_register();
    f1::spi_register();
    static rt_spi_device flash;  // a kernel object until the kernel shuts down
    ASSERT_EQ(rt_spi_bus_attach_device(&flash, "spi10", "spi1", GET_PIN(A, 4)), RT_EOK);
    // 24 MHz is an upper limit, not the exact rate; the driver has to pick a divider that stays at
    // or below it.
    rt_spi_configuration cfg = {RT_SPI_MASTER | RT_SPI_MODE_0 | RT_SPI_MSB, 8, 0, 24000000};
    ASSERT_EQ(rt_spi_configure(&flash, &cfg), RT_EOK);
    uint32_t cr1 = f1model::peek(f1::kSpi1Base);
    // The dividers are powers of two: 72 / 2 = 36 MHz would be too fast, so the next step, 4, is
    // taken, written as 1 in the BR field.
    EXPECT_EQ((cr1 >> f1::spi::CR1_BR_SHIFT) & 7, 1u) << "72 MHz / 4 = 18 MHz";
    // All four bits clear means clock idle low, sampling on the first edge, most significant bit
    // first and 8-bit frames.
    EXPECT_EQ(cr1 & (f1::spi::CR1_CPOL | f1::spi::CR1_CPHA | f1::spi::CR1_LSBFIRST | f1::spi::CR1_DFF), 0u);
    EXPECT_TRUE(cr1 & f1::spi::CR1_MSTR);
    EXPECT_TRUE(cr1 & f1::spi::CR1_SPE);
    EXPECT_EQ(rt_pin_read(GET_PIN(A, 4)), PIN_HIGH) << "chip deselected";
    // PA5's four bits; 0xb is a push-pull alternate function output at 50 MHz.
    EXPECT_EQ((f1model::peek(f1::kGpioABase) >> 20) & 0xf, 0xbu) << "SCK alternate function at 50 MHz";
}

}  // namespace
