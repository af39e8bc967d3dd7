// What the link threads handed on: the message handler and the screen event
// decoder are replaced here by recorders.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace links {

extern std::vector<std::string> parsed;  // messages given to parseDtu
extern std::vector<std::string> events;  // event texts given to HMI_Decode
// Run inside the receiving thread after the text was recorded.
extern std::function<void(const std::string &)> on_parse;
extern std::function<void(const std::string &)> on_event;

void reset();

}  // namespace links
