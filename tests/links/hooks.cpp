/*
 * Copies each text given to parseDtu and HMI_Decode into a global list, then hands the copy to an
 * optional callback; the lists grow until reset() empties them and drops both callbacks.
 */
#include "hooks.h"

#include <cstring>

namespace links {

std::vector<std::string> parsed;
std::vector<std::string> events;
std::function<void(const std::string &)> on_parse;
std::function<void(const std::string &)> on_event;

void reset() {
    parsed.clear();
    events.clear();
    on_parse = nullptr;
    on_event = nullptr;
}

}  // namespace links

extern "C" int parseDtu(char *text) {
    links::parsed.emplace_back(text);
    if (links::on_parse) links::on_parse(links::parsed.back());
    return 0;
}

extern "C" void HMI_Decode(char *text) {
    links::events.emplace_back(text);
    if (links::on_event) links::on_event(links::events.back());
}
