// What the link threads handed on: recorders registered as the message
// handler and the screen event handler, in place of the firmware's own.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace links {

extern std::vector<std::string> parsed;  // messages the DTU link handed on
extern std::vector<std::string> events;  // event texts the screen link handed on
// Run inside the receiving thread after the text was recorded.
extern std::function<void(const std::string &)> on_parse;
extern std::function<void(const std::string &)> on_event;

// Registers the recorders with both links; after boot, which registers
// the firmware's handlers.
void install();
void reset();

}  // namespace links
