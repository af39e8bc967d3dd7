// The focus and test-motion thread ("Ctr motor"): timed hatch runs counted
// in passes, the light-sensor test, the test photo, the autofocus, the
// coating pumps, the one-key test and the daily power cycle of the DTU. One
// pass every 100 ms plus whatever the pass does; the autofocus runs inside a
// single pass.
#include "motion.h"

#include <float.h>
#include <stdio.h>
#include <time.h>

#include "actuators.h"
#include "mechanics.h"
#include "slide.h"
#include "work_routines.h"
#include "device_status.h"
#include "dtu_report.h"
#include "dtu_uart2.h"
#include "hmi.h"

#define LOG_TAG "hmi"
#include "rt_log.h"

namespace {

constexpr int kMaxIterations = 50;  // steps of each return and hill-climb
constexpr int kCoarseSamples = 50;
constexpr int kFineSamples = 10;
constexpr uint16_t kCoarseStep = 25;  // Y steps
constexpr uint16_t kFineStep = 5;
constexpr double kMargin = 0.001;
constexpr uint16_t kHatchPasses = 200;

// Y directions of the stage: 0 away from the origin switch, 1 towards it.
constexpr uint8_t kAway = 0, kTowards = 1;

uint16_t num_up_open = kHatchPasses;
uint16_t num_up_close = kHatchPasses;
uint16_t num_down_open = kHatchPasses;
uint16_t num_down_close = kHatchPasses;
int16_t photo_led_sec = 900;
double allSharpness[100];
uint8_t maxIndex;
struct tm alarm_reset12V;

Device_Status_typedef &d = device_status;

// A focus move with the stage protocol (slide.h): posted once the stage is
// idle, parameters first; move_y also waits until it is done.
void request_y(uint8_t dir, uint16_t steps) {
    slide_wait_idle();
    slide_para.ydir = dir;
    slide_para.ydis = steps;
    slide_post(SLIDE_MOVE_Y);
}

void move_y(uint8_t dir, uint16_t steps, int poll_ms) {
    request_y(dir, steps);
    slide_wait_done(static_cast<uint32_t>(poll_ms), nullptr);
}

// A sharpness as "%f" prints it, whole: every integer digit of the largest
// double, a sign, the point and six decimals. The platform reads the text
// back as a number, so a cut one would be another number. Static: only this
// thread prints sharpness, and its stack is small.
constexpr size_t kSharpnessText = 1 + (DBL_MAX_10_EXP + 1) + 1 + 6 + 1;
char sharpness_text[kSharpnessText];

const char *sharpness_as_text(double v) {
    snprintf(sharpness_text, sizeof sharpness_text, "%f", v);
    return sharpness_text;
}

// The samples as the console shows them: "-v" each for the coarse scan,
// "v-" each for the fine one.
enum class Shape { kDashFirst, kDashAfter };

void print_samples(Shape shape, int n) {
    for (int i = 0; i < n; ++i) {
        const char *text = sharpness_as_text(allSharpness[i]);
        if (shape == Shape::kDashFirst)
            rt_kprintf("-%s", text);
        else
            rt_kprintf("%s-", text);
    }
    rt_kprintf("\n");
}

// A hatch run of a fixed number of passes; the counter only runs while its
// own request is active and starts again only when it reaches 0.
void hatch_run(int (*bridge)(int), uint8_t request, uint16_t &open, uint16_t &close) {
    if (request != 1 && request != 2) return;
    uint16_t &left = request == 1 ? open : close;
    bridge(request == 1 ? 2 : 3);
    if (--left == 0) {
        bridge(0);  // stops and clears the request
        left = kHatchPasses;
    }
}

void daily_dtu_power_cycle() {
    time_t now = time(nullptr);
    localtime_r(&now, &alarm_reset12V);
    if (alarm_reset12V.tm_hour == 7 && alarm_reset12V.tm_min == 19 && alarm_reset12V.tm_sec == 50) {
        ctr_RTU_DTU(0);
        rt_thread_mdelay(10000);
        ctr_RTU_DTU(1);
    }
}

void test_photo() {
    if (d.photo_ws != 1) return;
    const bool v48 = d.version_type == 48;
    ctr_led(1);
    if ((photo_led_sec == 750 && !v48) || (photo_led_sec == 300 && v48)) {
        DTU_Write("takephoto.mp3");
        rt_thread_mdelay(1000);
        LOG_I("测试拍照!");
        Hk_Take_io();
        char *request = makeJson_takephoto();
        if (request) {
            DTU_Write("%s", request);
            rt_free(request);
        }
    }
    --photo_led_sec;
    if ((photo_led_sec == 550 && !v48) || (photo_led_sec == 0 && v48)) {
        ctr_led(0);
        d.photo_ws = 0;
        HMI_WRITE("sysTest.switchPhoto.val=0");
        HMI_WRITE("sysTest.switchFill.val=0");
        photo_led_sec = 900;
    }
}

// Sharpness now: the latest value the camera reported.
double sharpness() { return d.focus_value; }

// One direction of the hill-climb: steps while each beats the best by the
// margin; the first step that does not is undone.
void climb(int m, uint8_t dir) {
    const uint8_t back = dir == kAway ? kTowards : kAway;
    for (int i = 0; i < kMaxIterations; ++i) {
        move_y(dir, kFineStep, 100);
        double v = sharpness();
        if (v - allSharpness[m] > kMargin) {
            allSharpness[m] = v;
            continue;
        }
        move_y(back, kFineStep, 100);
        return;
    }
}

void autofocus() {
    // Home Y, then out to the start of the coarse scan.
    d.step_focus = 1;
    slide_para.pulse_period = 1;
    slide_run(SLIDE_HOME_Y, 100, [] { LOG_D("等待Y轴电机完成复位！"); });
    request_y(kAway, 6000);
    ctr_Cold(1);
    slide_wait_done(100, [] { LOG_D("等待Y轴电机完成复位1！"); });

    // Coarse scan away from the origin.
    for (int i = 0; i < kCoarseSamples; ++i) {
        move_y(kAway, kCoarseStep, 30);
        allSharpness[i] = sharpness();
    }
    print_samples(Shape::kDashFirst, kCoarseSamples);
    maxIndex = static_cast<uint8_t>(findMaxIndex(allSharpness, kCoarseSamples));
    LOG_D("对焦最佳索引是:%d", maxIndex);

    // Back towards the peak until a sample beats the one two coarse steps
    // before the best (or the best itself). A best of 0 or 1 has no sample
    // two steps before it: the first sample stands in.
    const double before = allSharpness[maxIndex >= 2 ? maxIndex - 2 : 0];
    const double best = allSharpness[maxIndex];
    for (int i = 0; i < kMaxIterations; ++i) {
        move_y(kTowards, kCoarseStep, 30);
        double v = sharpness();
        if (v - before > kMargin || v - best > kMargin) break;
    }
    for (double &s : allSharpness) s = 0;

    // Fine scan on towards the origin, then back to the best fine sample
    // and one step beyond it.
    for (int i = 0; i < kFineSamples; ++i) {
        move_y(kTowards, kFineStep, 50);
        allSharpness[i] = sharpness();
    }
    print_samples(Shape::kDashAfter, kFineSamples);
    int m = findMaxIndex(allSharpness, kFineSamples);
    LOG_I("细对焦最大索引是:%d", m);
    for (int i = 0; i < kFineSamples - m; ++i) move_y(kAway, kFineStep, 10);
    print_samples(Shape::kDashAfter, kFineSamples);  // "%lf" prints as "%f"

    // Without a single report (a first sample of 0.0) there is nothing to
    // climb on.
    if (allSharpness[0] != 0.0) {
        climb(m, kAway);
        climb(m, kTowards);
    }
    if (sharpness() - allSharpness[m] > kMargin) move_y(kAway, kFineStep, 100);

    char *report = makeJson_Warn(sharpness_as_text(sharpness()), "takephoto_done");
    if (report) {
        DTU_Write("%s", report);
        rt_free(report);
    }
    d.autotakepic = 0;
    ctr_Cold(0);
}

void one_key_test() {
    ctr_Cold(1);
    rt_thread_mdelay(5000);
    ctr_Cold(0);
    turnlimit();
    d.autotakepic = 1;  // the autofocus runs in the next pass
    d.auto_test_sw = 0;
}

}  // namespace

extern "C" int findMaxIndex(double *arr, int size) {
    int best = 0;
    for (int i = 1; i < size; ++i)
        if (arr[i] - arr[best] > kMargin) best = i;
    return best;
}

extern "C" void Ctr_Mortor_entry(void *) {
    for (;;) {
        daily_dtu_power_cycle();
        hatch_run(ctr_cangmen_up, d.ctr_up_motor, num_up_open, num_up_close);
        hatch_run(ctr_cangmen_down, d.ctr_down_motor, num_down_open, num_down_close);
        if (d.sun_test == 1) SunTest();
        test_photo();
        if (d.autotakepic == 1) autofocus();
        if (d.fsl_sw == 1) ctr_Petroleum_jelly(10);
        if (d.auto_test_sw == 1) one_key_test();
        rt_thread_mdelay(100);
    }
}

extern "C" void motion_thread_start(void) {
    rt_thread_t motor = rt_thread_create("Ctr motor", Ctr_Mortor_entry, RT_NULL, 2048, 18, 10);
    if (motor) rt_thread_startup(motor);
}
