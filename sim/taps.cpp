#include "taps.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sim {
namespace {

template <class Fn>
struct TapList {
    std::vector<std::pair<TapId, Fn>> taps;
    template <class... A>
    void call(A &&...args) const {
        // By index: a tap may remove itself (or another) while it runs.
        for (size_t i = 0; i < taps.size(); ++i) {
            Fn fn = taps[i].second;
            fn(args...);
        }
    }
    bool remove(TapId id) {
        auto it = std::find_if(taps.begin(), taps.end(), [id](auto &t) { return t.first == id; });
        if (it == taps.end()) return false;
        taps.erase(it);
        return true;
    }
};

TapList<simhw::LineMonitor> g_line;
TapList<simhw::PinMonitor> g_pin;
TapList<simhw::PwmMonitor> g_pwm;
TapId g_next = 1;

// The board forgets its monitors when the world is reset, so they are put
// back whenever a tap is added; a kind without taps keeps whatever monitor
// the board has (a test fixture's own).
void install() {
    if (!g_line.taps.empty())
        simhw::set_line_monitor([](int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0,
                                   simk::Micros t1) { g_line.call(line, from_fw, d, n, t0, t1); });
    if (!g_pin.taps.empty())
        simhw::set_pin_monitor(
            [](int pin, int level, bool output, simk::Micros t) { g_pin.call(pin, level, output, t); });
    if (!g_pwm.taps.empty())
        simhw::set_pwm_monitor([](int timer, int channel, const simhw::PwmChannel &st, simk::Micros t) {
            g_pwm.call(timer, channel, st, t);
        });
}

template <class Fn>
TapId add(TapList<Fn> &list, Fn fn) {
    list.taps.emplace_back(g_next, std::move(fn));
    install();
    return g_next++;
}

}  // namespace

TapId add_line_tap(simhw::LineMonitor tap) { return add(g_line, std::move(tap)); }
TapId add_pin_tap(simhw::PinMonitor tap) { return add(g_pin, std::move(tap)); }
TapId add_pwm_tap(simhw::PwmMonitor tap) { return add(g_pwm, std::move(tap)); }

void remove_tap(TapId id) {
    if (!g_line.remove(id) && !g_pin.remove(id)) g_pwm.remove(id);
}

}  // namespace sim
