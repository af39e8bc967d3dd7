// Several listeners on the board's single line, pin and PWM monitors (the
// recorder and the control channel both watch the lines).
#pragma once

#include "sim_board.h"

namespace sim {

using TapId = int;
TapId add_line_tap(simhw::LineMonitor tap);
TapId add_pin_tap(simhw::PinMonitor tap);
TapId add_pwm_tap(simhw::PwmMonitor tap);
void remove_tap(TapId id);

}  // namespace sim
