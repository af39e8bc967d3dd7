// Autofocus quality: the firmware's focus thread and slide thread on the
// simulated board, the camera reporting the plant's focus curve through the
// DTU line. For each curve (peak position, width, noise) it prints how far
// the final Y position is from the true optimum, the final sharpness as a
// fraction of the peak, and how long the focus took. It also writes an SVG
// of one scan: the true curve, every sample the firmware read, in order,
// and where it stopped.
//
//   autofocus_bench [scan.svg]
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "slide.h"
#include "motion.h"
#include "device_status.h"
#include "dtu_model.h"
#include "dtu_uart2.h"
#include "hmi.h"
#include "json_heap.h"
#include "options.h"
#include "plant.h"
#include "sim_board.h"
#include "world.h"

namespace {

// The peak and the width are in steps of the Y axis; the width is the standard deviation of a bell
// curve, as write_svg draws it.
struct Curve {
    double peak, width, noise;
};

struct Sample {
    double y, focus;
    int phase;  // 0 coarse, 1 return, 2 fine, 3 back-off and climb
};

// The seconds are simulated time, and final_focus_true comes from the plant's curve rather than
// from a camera report.
struct Result {
    double final_y, final_focus_true, seconds;
    std::vector<Sample> samples;
};

void start_threads(void *) {
    dtu_data_play();
    slidelock();
    slide_Fresh();
    rt_thread_t t = rt_thread_create("Ctr motor", Ctr_Mortor_entry, RT_NULL, 2048, 18, 10);
    rt_thread_startup(t);
}

// Focuses once on a newly built world. The plant gets its curve before power-on, the threads get
// time to start, and only then is the focus requested. Simulated time advances only through the
// run_until calls here, so the firmware stands still while a sample is taken.
Result run(const Curve &c) {
    simhw::reset_world();
    sim::World world(sim::kVirtualClockDefault);
    world.attach_plant();
    world.set_model(2, std::make_unique<sim::DtuModel>());
    world.attach_model(2);
    // A reference into the live plant: later writes through p change the model that the firmware
    // is running against.
    sim::PlantParams &p = world.plant().params();
    p.focus_peak_y = c.peak;
    p.focus_width = c.width;
    p.focus_noise = c.noise;
    world.plant().fitted = {"slide"};
    world.plant().refresh();

    simhw::MachineConfig config;
    config.run_application = false;
    simhw::set_machine_config(config);
    simhw::power_on();
    while (!simhw::components_ready()) simhw::run_until(simk::now_us() + 1000);
    rt_thread_startup(rt_thread_create("setup", start_threads, RT_NULL, 2048, 10, 10));
    // Three simulated seconds for the new threads to settle before the request; times are in
    // microseconds.
    simhw::run_until(simk::now_us() + 3000000);

    {
        // The inner braces end this scope before the focus starts, and the JSON tree is both
        // parsed and deleted inside it.
        sim::HostJson scope;
        cJSON *changes = cJSON_Parse(R"({"uart2":{"focus_stream":true}})");
        std::string error;
        world.set(changes, &error);
        cJSON_Delete(changes);
    }
    Result r{};
    simk::Micros t0 = simk::now_us();
    device_status.autotakepic = 1;
    // Every completed Y move: where the stage is and what the firmware will
    // read (the latest report).
    uint8_t last = 0;
    // The firmware writes 0 when the sequence ends. The limit is 30 simulated minutes; a run that
    // reaches it is still reported, with the stage wherever it stands and about 1800 in the
    // seconds column.
    while (device_status.autotakepic != 0 && simk::now_us() - t0 < 1800000000ull) {
        simhw::run_until(simk::now_us() + 1000);
        uint8_t code = slide_para.en_slide;
        // Code 6 at the previous poll and 0 now means that the slide thread has finished a Y move.
        // Polling runs once per simulated millisecond, so a command that came and went between two
        // polls would leave no sample.
        if (last == 6 && code == 0)
            r.samples.push_back({static_cast<double>(world.plant().axis('y')), device_status.focus_value, 0});
        last = code;
    }
    r.seconds = static_cast<double>(simk::now_us() - t0) / 1e6;
    r.final_y = static_cast<double>(world.plant().axis('y'));
    // Noise is removed before the last reading, so the score depends on where the stage stopped
    // and not on one noisy value. The next run builds a new world and sets its own noise.
    p.focus_noise = 0;
    r.final_focus_true = world.plant().focus_at(r.final_y);
    simhw::power_off();
    return r;
}

// Phases from the shape of the moves: coarse samples step away by 25, the
// return steps back by 25, the fine scan steps back by 5, the rest by 5.
void classify(std::vector<Sample> &s) {
    // One index runs through all four loops, so each phase starts where the previous one ended.
    // The 50 coarse and 10 fine samples are fixed counts that must follow the firmware's scan; a
    // run with 50 samples or fewer stays entirely in phase 0.
    size_t i = 0;
    if (!s.empty()) s.erase(s.begin());  // the move out to the scan's start
    for (; i < s.size() && i < 50; ++i) s[i].phase = 0;
    // A return step is a drop of 25 from the sample before, within 0.5: 6500 to 6475 counts, 6500
    // to 6495 ends the phase.
    for (; i < s.size() && i > 0 && std::fabs(s[i - 1].y - s[i].y - 25) < 0.5; ++i) s[i].phase = 1;
    for (int n = 0; i < s.size() && n < 10; ++i, ++n) s[i].phase = 2;
    for (; i < s.size(); ++i) s[i].phase = 3;
}

void write_svg(const char *path, const Curve &c, const Result &r, const sim::PlantParams &shape) {
    FILE *f = fopen(path, "w");
    if (!f) {
        perror(path);
        return;
    }
    const double w = 900, h = 500, left = 60, right = 20, top = 30, bottom = 50;
    // A starting range that samples can only widen, with a margin of 25: a sample at 7290 moves
    // the right edge to 7315. Without samples the range stays 1350 wide, so X never divides by
    // zero.
    double y0 = 5950, y1 = 7300;
    for (const Sample &s : r.samples) {
        y0 = std::min(y0, s.y - 25);
        y1 = std::max(y1, s.y + 25);
    }
    const double f0 = 0, f1 = shape.focus_max * 1.1;
    auto X = [&](double y) { return left + (y - y0) / (y1 - y0) * (w - left - right); };
    // SVG's vertical axis points down, so the value is subtracted from the bottom edge: 0 lands at
    // 450 and f1 at 30.
    auto Y = [&](double v) { return h - bottom - (v - f0) / (f1 - f0) * (h - top - bottom); };
    // Has to match the plant's own formula for the grey line to be the true curve. One width away
    // from the peak, z is 1 and the curve is at about 61 percent of the way from floor to maximum.
    auto truth = [&](double y) {
        double z = (y - c.peak) / c.width;
        return shape.focus_floor + (shape.focus_max - shape.focus_floor) * std::exp(-0.5 * z * z);
    };
    fprintf(f, "<svg xmlns='http://www.w3.org/2000/svg' width='%g' height='%g' font-family='sans-serif' font-size='12'>\n",
            w, h);
    fprintf(f, "<rect width='100%%' height='100%%' fill='white'/>\n");
    fprintf(f, "<text x='%g' y='18' font-size='14'>Autofocus scan: peak %g, width %g, noise %g; stopped at %g</text>\n",
            left, c.peak, c.width, c.noise, r.final_y);
    fprintf(f, "<line x1='%g' y1='%g' x2='%g' y2='%g' stroke='black'/>\n", left, h - bottom, w - right, h - bottom);
    fprintf(f, "<line x1='%g' y1='%g' x2='%g' y2='%g' stroke='black'/>\n", left, top, left, h - bottom);
    // The first label is the first multiple of 250 inside the range: 5950 gives 6000.
    for (double y = std::ceil(y0 / 250) * 250; y <= y1; y += 250)
        fprintf(f, "<text x='%g' y='%g' text-anchor='middle'>%g</text>\n", X(y), h - bottom + 16, y);
    fprintf(f, "<text x='%g' y='%g' text-anchor='middle'>Y (steps from the origin switch)</text>\n",
            (left + w - right) / 2, h - 12);
    for (double v = 0; v <= f1; v += 250)
        fprintf(f, "<text x='%g' y='%g' text-anchor='end'>%g</text>\n", left - 6, Y(v) + 4, v);
    fprintf(f, "<polyline fill='none' stroke='#888' stroke-width='1.5' points='");
    for (double y = y0; y <= y1; y += 5) fprintf(f, "%.1f,%.1f ", X(y), Y(truth(y)));
    fprintf(f, "'/>\n");
    const char *colours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728"};
    const char *names[] = {"coarse scan", "return", "fine scan", "back-off and climb"};
    fprintf(f, "<polyline fill='none' stroke='#ccc' stroke-width='0.8' points='");
    // Joined in the order of the moves, not sorted by Y, so the line doubles back where the stage
    // did.
    for (const Sample &s : r.samples) fprintf(f, "%.1f,%.1f ", X(s.y), Y(s.focus));
    fprintf(f, "'/>\n");
    for (const Sample &s : r.samples)
        fprintf(f, "<circle cx='%.1f' cy='%.1f' r='3' fill='%s'/>\n", X(s.y), Y(s.focus), colours[s.phase & 3]);
    fprintf(f, "<line x1='%.1f' y1='%g' x2='%.1f' y2='%g' stroke='black' stroke-dasharray='4 3'/>\n", X(r.final_y),
            top, X(r.final_y), h - bottom);
    fprintf(f, "<line x1='%.1f' y1='%g' x2='%.1f' y2='%g' stroke='#888' stroke-dasharray='1 3'/>\n", X(c.peak), top,
            X(c.peak), h - bottom);
    for (int i = 0; i < 4; ++i) {
        fprintf(f, "<circle cx='%g' cy='%g' r='4' fill='%s'/>\n", w - 170, top + 14 + i * 16.0, colours[i]);
        fprintf(f, "<text x='%g' y='%g'>%s</text>\n", w - 160, top + 18 + i * 16.0, names[i]);
    }
    fprintf(f, "<text x='%g' y='%g'>grey: true curve; dashed: final position; dotted: optimum</text>\n", w - 330,
            top + 18 + 4 * 16.0);
    fprintf(f, "</svg>\n");
    fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
    const char *svg = argc > 1 ? argv[1] : "autofocus_scan.svg";
    // The first three differ only in noise, the next two in width, and the rest mainly move the
    // peak. The last two peaks lie outside the plot's starting range of 5950 to 7300.
    const Curve curves[] = {
        {6600, 600, 0}, {6600, 600, 5}, {6600, 600, 20}, {6600, 150, 5}, {6600, 1500, 5}, {6100, 600, 5},
        {6300, 400, 5}, {6900, 400, 5}, {7150, 400, 5},  {7200, 600, 20}, {5900, 600, 5},  {7400, 600, 5},
    };
    // Default parameters, used for the floor and maximum that run() leaves untouched in the plant.
    sim::PlantParams shape;
    printf("%8s %7s %6s | %8s %8s %10s %8s\n", "peak", "width", "noise", "final_y", "off_by", "sharpness", "seconds");
    Result shown{};
    for (const Curve &c : curves) {
        Result r = run(c);
        // Must come before the result is kept for the plot, because it drops the first sample and
        // sets the phases that choose the colours.
        classify(r.samples);
        printf("%8.0f %7.0f %6.0f | %8.0f %8.0f %9.1f%% %8.1f\n", c.peak, c.width, c.noise, r.final_y,
               r.final_y - c.peak, 100.0 * r.final_focus_true / shape.focus_max, r.seconds);
        if (c.peak == 6600 && c.width == 600 && c.noise == 5) shown = r;
    }
    // The curve given here must equal the one picked in the loop. If no entry matched, the plot
    // would show no samples and a final position of 0.
    write_svg(svg, {6600, 600, 5}, shown, shape);
    printf("scan plot: %s\n", svg);
    return 0;
}
