/*
 * Starts the screen thread for a test, feeds it events and reads back what it logged and stored.
 * Setup gives the thread 10 ms and then empties the console, DTU and screen lines, so startup
 * output stays out of the test's expectations. An event acts only while time runs, so its effects
 * are read after that.
 */
#include "panel.h"

#include "easyflash.h"
#include "hmi.h"
#include "rt_clock.h"

namespace panel {

void Panel::SetUp() {
    Machine::SetUp();
    int started = -1;
    ASSERT_TRUE(call([&] { started = Hmi_Fresh(); }));
    ASSERT_EQ(started, 0);
    run_for_ms(10);
    clear_all();
}

void Panel::event(const std::string &text, double run_s) {
    send(4, text);
    run_for(run_s);
}

void Panel::set_clock(int year, int mon, int day, int hour, int min, int sec) {
    ASSERT_TRUE(call([=] {
        set_date(static_cast<rt_uint32_t>(year), static_cast<rt_uint32_t>(mon), static_cast<rt_uint32_t>(day));
        set_time(static_cast<rt_uint32_t>(hour), static_cast<rt_uint32_t>(min), static_cast<rt_uint32_t>(sec));
    }));
}

void Panel::clear_all() {
    for (int line : {1, 2, 4}) clear_output(line);
}

bool Panel::logged(char level, const std::string &text) const {
    const char *opener = level == 'E'   ? "\x1b[31m[E/"
                         : level == 'W' ? "\x1b[33m[W/"
                         : level == 'I' ? "\x1b[32m[I/"
                                        : "\x1b[0m[D/";
    std::string lines = output(1);
    std::string head = std::string(opener) + "hmi] ";
    std::string tail = " " + text + "\x1b[0m\n";
    for (size_t at = 0; (at = lines.find(head, at)) != std::string::npos; at += head.size()) {
        // opener, tag, the 19 characters of the time, the message
        size_t msg = at + head.size() + 19;
        if (lines.compare(msg, tail.size(), tail) == 0) return true;
    }
    return false;
}

std::string Panel::stored(const char *key, size_t size) {
    std::string out;
    std::vector<char> buf(size);
    size_t len = 0, got = 0;
    EXPECT_TRUE(call([&] { got = ef_get_env_blob(key, buf.data(), size, &len); }));
    if (len == 0) return out;
    // The reported count is capped at size, so the copy stays inside buf.
    out.assign(buf.data(), got < size ? got : size);
    return out;
}

}  // namespace panel
