/*
 * Keeps a one-line status on stderr showing how far virtual time has run. Progress::update()
 * redraws it in place, at most once per 250 ms of wall time, with text from line(); clear() wipes
 * it so other output can start on an empty row. A global pointer, stored but not owned, gives
 * access to the active instance.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace sim {
namespace {

Progress *g_active = nullptr;
constexpr auto kEvery = std::chrono::milliseconds(250);

// Shows the two largest units, cutting off the rest: 3725 s gives "1h02m".
std::string span(double s) {
    char b[48];
    if (s < 60)
        snprintf(b, sizeof b, "%.0fs", s);
    else if (s < 3600)
        snprintf(b, sizeof b, "%dm%02ds", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
    else if (s < 86400)
        snprintf(b, sizeof b, "%dh%02dm", static_cast<int>(s) / 3600, static_cast<int>(s) / 60 % 60);
    else
        snprintf(b, sizeof b, "%dd%02dh", static_cast<int>(s / 86400), static_cast<int>(s) / 3600 % 24);
    return b;
}

}  // namespace

Progress *active_progress() { return g_active; }
void set_active_progress(Progress *p) { g_active = p; }

Progress::Progress(uint64_t total_us, bool enabled)
    : total_us_(total_us), enabled_(enabled), start_(std::chrono::steady_clock::now()), last_(start_) {}

// A zero total means no known end, so percentage and time left are omitted. With 30 s of 120 s
// done in 10 s of wall time: 25%, x3, (120 - 30) * 10 / 30 = 30 s left.
std::string Progress::line(uint64_t now_us, uint64_t total_us, double wall_s) {
    double v = static_cast<double>(now_us) / 1e6;
    std::string out = "virtual " + span(v);
    if (total_us) {
        double total = static_cast<double>(total_us) / 1e6;
        char b[32];
        snprintf(b, sizeof b, " (%.0f%%)", total > 0 ? 100.0 * v / total : 100.0);
        out += " of " + span(total) + b;
    }
    if (wall_s > 0 && v > 0) {
        char b[48];
        snprintf(b, sizeof b, ", x%.0f real time", v / wall_s);
        out += b;
        if (total_us && static_cast<double>(total_us) / 1e6 > v)
            out += ", about " + span((static_cast<double>(total_us) / 1e6 - v) * wall_s / v) + " left";
    }
    return out;
}

void Progress::update(uint64_t now_us) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // last_ starts at start_, so runs shorter than 250 ms draw nothing.
    if (now - last_ < kEvery) return;
    last_ = now;
    std::string text = line(now_us, total_us_, std::chrono::duration<double>(now - start_).count());
    fprintf(stderr, "\r\033[K%s", text.c_str());
    fflush(stderr);
    shown_ = true;
}

void Progress::clear() {
    if (!shown_) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
}

}  // namespace sim
