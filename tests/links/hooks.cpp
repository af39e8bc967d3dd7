/*
 * Records each text the two links hand over, then runs the test's optional callback in the same
 * call, so a callback that sleeps keeps the link's thread busy.
 */
#include "hooks.h"

#include <cstring>

#include "dtu_uart2.h"
#include "hmi.h"

namespace links {

std::vector<std::string> parsed;
std::vector<std::string> events;
std::function<void(const std::string &)> on_parse;
std::function<void(const std::string &)> on_event;

namespace {

int record_message(char *text) {
    parsed.emplace_back(text);
    if (on_parse) on_parse(parsed.back());
    return 0;
}

void record_event(char *text) {
    events.emplace_back(text);
    if (on_event) on_event(events.back());
}

}  // namespace

void install() {
    dtu_set_message_handler(record_message);
    hmi_set_event_handler(record_event);
}

// Drops the callbacks with the records but leaves the handlers registered.
void reset() {
    parsed.clear();
    events.clear();
    on_parse = nullptr;
    on_event = nullptr;
}

}  // namespace links
