// The board's observer lists: one per kind of event, each observer added with
// a handle that removes it.
#include "sim_devices.h"

namespace simhw {
// Holds the observer lists in one shared object that the device models notify through. Adding
// draws an id from a single counter across all lists, so the id alone is enough to remove an
// observer whatever its kind.
static_assert(kPins <= static_cast<int>(ObserverKeys().size()), "a key per pin");
namespace {

// Starts at 1 because remove_observer treats 0 as no observer. Clearing the lists doesn't rewind
// it, so a stale id can't match a later observer.
ObserverId g_next_id = 1;

// Without explicit keys every key is set, so the observer is registered for all of them.
template <class Fn>
ObserverId add_to(ObserverList<Fn> &list, Fn fn, const ObserverKeys &keys = ObserverKeys().set()) {
    ObserverId id = g_next_id++;
    list.add(id, std::move(fn), keys);
    return id;
}

}  // namespace

BoardObservers &observers() {
    static BoardObservers lists;
    return lists;
}

ObserverId add_line_monitor(LineMonitor m) { return add_to(observers().line, std::move(m)); }
ObserverId add_pin_monitor(PinMonitor m) { return add_to(observers().pin, std::move(m)); }
ObserverId add_pin_monitor(PinMonitor m, const PinSet &pins) {
    ObserverKeys keys;
    // Keys from kPins upwards stay clear.
    for (int pin = 0; pin < kPins; ++pin) keys[static_cast<size_t>(pin)] = pins[static_cast<size_t>(pin)];
    return add_to(observers().pin, std::move(m), keys);
}
ObserverId add_pwm_monitor(PwmMonitor m) { return add_to(observers().pwm, std::move(m)); }
ObserverId add_adc_monitor(AdcMonitor m) { return add_to(observers().adc, std::move(m)); }
ObserverId add_reset_observer(ResetObserver o) { return add_to(observers().reset, std::move(o)); }

void remove_observer(ObserverId id) {
    BoardObservers &o = observers();
    if (id == 0) return;
    if (!o.line.remove(id) && !o.pin.remove(id) && !o.pwm.remove(id) && !o.adc.remove(id)) o.reset.remove(id);
}

void clear_observers() {
    BoardObservers &o = observers();
    o.line.clear();
    o.pin.clear();
    o.pwm.clear();
    o.adc.clear();
    o.reset.clear();
}

}  // namespace simhw
