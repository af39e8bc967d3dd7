/*
 * Turns the text of a scenario into timed steps and plays them against a simulated board. Parsing
 * gives each step either a ready JSON request or an expectation, and a second pass checks pin
 * names and world keys against the simulation. The run then talks to the board only through the
 * ask callback: its owner asks when it is next due, advances it to that instant, and finishes it
 * once at the end. An expectation that is not settled at once stays open as a watch until it holds
 * or its deadline passes. The first failure is kept and stops the rest.
 */
#include "scenario.h"

#include <cJSON.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "json_heap.h"
#include "options.h"
#include "sim_board.h"
#include "world.h"

namespace sim {
namespace {

// Virtual time counts in microseconds, so multiply by this to get from seconds to a Micros and
// divide by it for messages.
constexpr simk::Micros kSecond = 1000000;
constexpr simk::Micros kDay = 86400 * kSecond;
// How long an expected text may take when its step has no "within". The pin, state, screen, boot
// and safety forms do not use it: they keep the value the step was constructed with.
constexpr simk::Micros kDefaultWithin = 10 * kSecond;
// While an expectation waits, it looks this often (virtual time).
constexpr simk::Micros kCheckEvery = 100000;
// The text a line watch keeps of what it has seen, for matching and for the
// failure message.
constexpr size_t kSeenKeep = 64 * 1024;

// Owns one cJSON tree and frees it at the end of the block; a null pointer is fine. Copying is
// deleted because two owners would free the same tree twice. Declare it after the HostJson scope
// of its block: locals are destroyed in reverse order, so the tree goes while that scope is still
// in force.
struct JsonPtr {
    cJSON *p;
    explicit JsonPtr(cJSON *j) : p(j) {}
    ~JsonPtr() { cJSON_Delete(p); }
    JsonPtr(const JsonPtr &) = delete;
    JsonPtr &operator=(const JsonPtr &) = delete;
};

std::string print_json(const cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    // cJSON gives null when it cannot allocate the text; the result is then an empty string.
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

std::string trim(const std::string &s) {
    // The carriage return is stripped too, so a file with CRLF line ends parses like one with
    // plain newlines. A text of blanks only has no first character to find and gives an empty
    // string.
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A word at the front of rest (up to a blank), taken off it.
std::string word(std::string *rest) {
    // Both the word and what stays in rest come out trimmed, which is why callers can take
    // rest.empty() to mean that nothing more was written. Quotes mean nothing here: "a b" in
    // quotes would be split at its blank, so texts that may hold blanks go through quoted()
    // instead.
    std::string r = trim(*rest);
    size_t end = r.find_first_of(" \t");
    std::string w = r.substr(0, end);
    *rest = end == std::string::npos ? std::string() : trim(r.substr(end));
    return w;
}

// Gives 1 to 5 or leaves *line alone and returns false. read_lines() indexes an array of six by
// this number, so a new line needs that array and its loop widened as well.
bool line_number(const std::string &name, int *line) {
    static const struct {
        const char *name;
        int line;
    } kAliases[] = {{"console", 1}, {"dtu", 2}, {"screen", 4}, {"probe", 5}};
    for (const auto &a : kAliases)
        if (name == a.name) {
            *line = a.line;
            return true;
        }
    // Exactly five characters, so "uart12" and "uart" are refused before the digit is looked at.
    if (name.size() == 5 && name.compare(0, 4, "uart") == 0 && name[4] >= '1' && name[4] <= '5') {
        *line = name[4] - '0';
        return true;
    }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A text in double quotes at the front of rest, with its escapes; taken off.
bool quoted(std::string *rest, std::string *out, std::string *error) {
    // Works on a copy, so rest changes only when the closing quote was found; what follows the
    // quote is left in it for the caller to judge.
    std::string r = trim(*rest);
    if (r.empty() || r[0] != '"') {
        *error = "a text in double quotes is wanted here";
        return false;
    }
    out->clear();
    for (size_t i = 1; i < r.size(); ++i) {
        char c = r[i];
        if (c == '"') {
            *rest = trim(r.substr(i + 1));
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // A backslash as the last character leaves the loop and ends in the error about the
        // missing closing quote.
        if (++i >= r.size()) break;
        switch (r[i]) {
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case 'x': {
            // Reads two digits ahead without passing the end. For \x41 the digits are 4 and 1, so
            // 4 * 16 + 1 = 65 is stored, the letter A; i then skips both digits and the loop's own
            // step moves on to the next character.
            int hi = i + 1 < r.size() ? hex_digit(r[i + 1]) : -1, lo = i + 2 < r.size() ? hex_digit(r[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                *error = "\\x takes two hexadecimal digits";
                return false;
            }
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            break;
        }
        default: *error = std::string("unknown escape \\") + r[i]; return false;
        }
    }
    *error = "the text's closing double quote is missing";
    return false;
}

// "within DUR" or "for DUR" (keyword given), or nothing when optional.
bool duration_after(std::string *rest, const char *keyword, bool required, simk::Micros *us, std::string *error) {
    // With nothing left and the keyword optional, *us is not touched, so a default the caller
    // stored there beforehand stays in force. On an error both rest and *us keep their old values.
    std::string r = trim(*rest);
    if (r.empty() && !required) return true;
    std::string w = word(&r);
    // Two cases share this test: nothing was written at all, or another word stands where the
    // keyword belongs. The message tells them apart.
    if (w != keyword) {
        *error = r.empty() && w.empty() ? std::string("'") + keyword + " DURATION' is wanted at the end"
                                        : "unexpected '" + w + "' (only '" + keyword + " DURATION' may follow)";
        return false;
    }
    std::string d = word(&r);
    uint64_t v = 0;
    if (d.empty()) {
        *error = std::string("'") + keyword + "' takes a duration (90s, 15m, 2h)";
        return false;
    }
    if (!parse_duration(d, &v, error)) return false;
    if (!r.empty()) {
        *error = "unexpected '" + r + "' at the end";
        return false;
    }
    *us = v;
    *rest = std::string();
    return true;
}

// "h:mm", "hh:mm" or "hh:mm:ss" as seconds into the day.
bool clock_of_day(const std::string &w, int64_t *seconds) {
    // Reads up to three groups of at most two digits. "6:30" gives 6 * 3600 + 30 * 60 = 23400.
    // *seconds is set only on success.
    int parts[3] = {0, 0, 0}, n = 0;
    size_t i = 0;
    while (n < 3) {
        size_t start = i;
        int v = 0;
        while (i < w.size() && isdigit(static_cast<unsigned char>(w[i])) && i - start < 2) v = v * 10 + (w[i++] - '0');
        size_t digits = i - start;
        // Only the hour may have a single digit: "6:30" passes, "6:3" does not.
        if (digits == 0 || (n > 0 && digits != 2)) return false;
        parts[n++] = v;
        if (i == w.size()) break;
        if (w[i++] != ':') return false;
    }
    // Hours alone are not a time, and 24:00 is refused: midnight is 00:00 of the next day.
    if (n < 2 || i != w.size() || parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return false;
    *seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return true;
}

// Rounds down where C++ division rounds toward zero, so that a clock before 1970 still finds the
// midnight before it: -1 / 86400 is 0 in C++, but -1 here. The divisor must not be zero.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A world key "a.b.c" as nested objects under set, with value.
bool put_key(cJSON *set, const std::string &key, cJSON *value, std::string *error) {
    // Takes value over on all paths: it ends up in the tree or is deleted, so the caller must not
    // free it after a failure. Walks down one object per dot, making those that are missing;
    // "a.b.c" with 1 becomes {"a":{"b":{"c":1}}}, and a later "a.b.d" joins the same inner object.
    cJSON *at = set;
    size_t start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Catches "a..b", ".a" and "a." alike.
        if (part.empty()) {
            cJSON_Delete(value);
            *error = "world key '" + key + "' has an empty part";
            return false;
        }
        if (dot == std::string::npos) {
            // cJSON would add a second item of the same name without complaint, so the duplicate
            // has to be found first. This also stops "a.b=1 a=2", where a is already an object.
            if (cJSON_GetObjectItemCaseSensitive(at, part.c_str())) {
                cJSON_Delete(value);
                *error = "world key '" + key + "' is given twice";
                return false;
            }
            cJSON_AddItemToObject(at, part.c_str(), value);
            return true;
        }
        cJSON *next = cJSON_GetObjectItemCaseSensitive(at, part.c_str());
        if (!next) next = cJSON_AddObjectToObject(at, part.c_str());
        // Happens for "a=1 a.b=2": a holds a number and cannot take a member.
        if (!cJSON_IsObject(next)) {
            cJSON_Delete(value);
            *error = "world key '" + key + "' goes inside a value";
            return false;
        }
        at = next;
        start = dot + 1;
    }
}

std::string line_name(int line) { return "uart" + std::to_string(line); }

// Takes req over and frees it once printed; the caller must not use it afterwards.
std::string request_json(cJSON *req) {
    JsonPtr owner(req);
    return print_json(req);
}

// Keeps the trailing slash so that a file name can be put straight behind it. A bare name gives an
// empty folder, which leaves the path relative to the working directory.
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Parses one step's action (after its time) into s; files it names are
// found next to the scenario file.
bool parse_action(std::string rest, const std::string &file, ScenarioStep *s, std::string *error) {
    // Actions that the board answers at once fill s->request and leave the kind as it was
    // constructed; ymodem and the expect forms set a kind and the fields that kind uses. Pin names
    // and world keys are not judged here but in check_scenario().
    std::string verb = word(&rest);
    using K = ScenarioStep::Kind;
    if (verb == "world") {
        cJSON *set = nullptr;
        if (!rest.empty() && rest[0] == '{') {
            const char *end = nullptr;
            // The last argument makes cJSON refuse anything behind the object, so leftover words
            // on the line are an error and not silently dropped.
            set = cJSON_ParseWithOpts(rest.c_str(), &end, 1);
            if (!cJSON_IsObject(set)) {
                cJSON_Delete(set);
                *error = "world {...} takes one JSON object";
                return false;
            }
        } else {
            if (rest.empty()) {
                *error = "world takes KEY=VALUE ... or a JSON object";
                return false;
            }
            set = cJSON_CreateObject();
            while (!rest.empty()) {
                // Items are split at blanks, so a value in this form cannot contain one; such a
                // value needs the JSON object form.
                std::string item = word(&rest);
                size_t eq = item.find('=');
                if (eq == std::string::npos || eq == 0) {
                    cJSON_Delete(set);
                    *error = "'" + item + "' is no KEY=VALUE";
                    return false;
                }
                std::string value = item.substr(eq + 1);
                // A value that reads as JSON keeps its type, so 3 becomes a number and true a
                // boolean. What cJSON cannot parse, such as north, becomes a string without
                // needing quotes.
                cJSON *v = cJSON_Parse(value.c_str());
                if (!v) v = cJSON_CreateString(value.c_str());
                // put_key() has already disposed of v when it fails, so only set is freed here.
                if (!put_key(set, item.substr(0, eq), v, error)) {
                    cJSON_Delete(set);
                    return false;
                }
            }
        }
        cJSON *req = cJSON_CreateObject();
        cJSON_AddStringToObject(req, "op", "world");
        // From here set belongs to req and is freed with it.
        cJSON_AddItemToObject(req, "set", set);
        s->request = request_json(req);
        return true;
    }
    // These three take the rest of the line as it stands: quotes and backslashes are sent as
    // written. Use send for bytes that need escapes.
    if (verb == "press" || verb == "platform" || verb == "console") {
        if (rest.empty()) {
            *error = verb + " takes a text";
            return false;
        }
        cJSON *req = cJSON_CreateObject();
        if (verb == "press") {
            if (rest.size() > 512) {
                *error = "a screen event is at most 512 bytes";
                cJSON_Delete(req);
                return false;
            }
            cJSON_AddStringToObject(req, "op", "screen");
            cJSON_AddStringToObject(req, "press", rest.c_str());
        } else {
            cJSON_AddStringToObject(req, "op", "send");
            cJSON_AddStringToObject(req, "line", verb == "platform" ? "uart2" : "uart1");
            // A console line gets a carriage return at its end, as if Enter were pressed; a
            // platform message goes out without any addition.
            cJSON_AddStringToObject(req, "text", (verb == "console" ? rest + "\r" : rest).c_str());
        }
        s->request = request_json(req);
        return true;
    }
    if (verb == "send") {
        int line = 0;
        std::string name = word(&rest), text;
        if (!line_number(name, &line)) {
            *error = "unknown line '" + name + "' (uart1..uart5, console, dtu, screen, probe)";
            return false;
        }
        if (!quoted(&rest, &text, error)) return false;
        if (!rest.empty()) {
            *error = "unexpected '" + rest + "' after the text";
            return false;
        }
        // The bytes travel as hexadecimal because a JSON string made from a C string would end at
        // a NUL and could not carry arbitrary bytes. The text A followed by \n becomes 410a.
        std::string hex;
        static const char kHex[] = "0123456789abcdef";
        for (unsigned char c : text) {
            hex.push_back(kHex[c >> 4]);
            hex.push_back(kHex[c & 15]);
        }
        cJSON *req = cJSON_CreateObject();
        cJSON_AddStringToObject(req, "op", "send");
        cJSON_AddStringToObject(req, "line", line_name(line).c_str());
        cJSON_AddStringToObject(req, "hex", hex.c_str());
        s->request = request_json(req);
        return true;
    }
    if (verb == "pin") {
        std::string name = word(&rest), level = word(&rest);
        if (name.empty() || (level != "0" && level != "1") || !rest.empty()) {
            *error = "pin takes NAME 0|1";
            return false;
        }
        cJSON *req = cJSON_CreateObject();
        cJSON_AddStringToObject(req, "op", "pin");
        cJSON_AddStringToObject(req, "name", name.c_str());
        cJSON_AddNumberToObject(req, "level", level == "1" ? 1 : 0);
        s->request = request_json(req);
        return true;
    }
    if (verb == "ymodem") {
        int line = 0;
        std::string name = word(&rest), path = word(&rest);
        if (!line_number(name, &line) || path.empty()) {
            *error = "ymodem takes LINE FILE [within DURATION]";
            return false;
        }
        // An absolute path is taken as it is; a relative one counts from the scenario's folder, so
        // a scenario works from any working directory.
        std::string full = path[0] == '/' ? path : folder_of(file) + path;
        // The file is sent whole from memory: keep it to a firmware's size.
        if (!read_scenario_file(full, &s->text, error)) return false;
        s->kind = K::kYmodem;
        s->line = line;
        // The sender is given the bare file name, without its folders.
        size_t slash = path.rfind('/');
        s->name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Set before the optional "within" is read, which then overwrites these ten minutes or
        // leaves them.
        s->within = 10 * 60 * kSecond;
        return duration_after(&rest, "within", false, &s->within, error);
    }
    if (verb == "reset") {
        if (!rest.empty()) {
            *error = "reset takes nothing";
            return false;
        }
        s->request = "{\"op\":\"reset\"}";
        return true;
    }
    if (verb != "expect") {
        *error = verb.empty() ? "an action is wanted after the time"
                              : "unknown action '" + verb +
                                    "' (world, press, platform, console, send, pin, reset, expect)";
        return false;
    }

    std::string what = word(&rest);
    int line = 0;
    if (what == "no") {
        std::string name = word(&rest);
        if (!line_number(name, &line)) {
            *error = "expect no takes a line (uart1..uart5, console, dtu, screen, probe)";
            return false;
        }
        s->kind = K::kNoText;
        s->line = line;
        if (!quoted(&rest, &s->text, error)) return false;
        // An empty text is found in any string, so this watch would fail at once; the positive
        // form below would hold at once for the same reason.
        if (s->text.empty()) {
            *error = "the text is empty";
            return false;
        }
        return duration_after(&rest, "for", true, &s->within, error);
    }
    // "screen" names the screen's variables here; its line is uart4.
    if (what != "screen" && line_number(what, &line)) {
        s->kind = K::kText;
        s->line = line;
        s->within = kDefaultWithin;
        if (!quoted(&rest, &s->text, error)) return false;
        if (s->text.empty()) {
            *error = "the text is empty";
            return false;
        }
        return duration_after(&rest, "within", false, &s->within, error);
    }
    if (what == "pin" || what == "state" || what == "screen") {
        s->kind = what == "pin" ? K::kPin : what == "state" ? K::kState : K::kScreen;
        s->name = word(&rest);
        // Quotes allow a value with blanks or an empty one. An empty value is a legal expectation
        // for state and screen, but not for a pin.
        if (!rest.empty() && rest[0] == '"') {
            if (!quoted(&rest, &s->value, error)) return false;
        } else {
            s->value = word(&rest);
        }
        if (s->name.empty() || (s->value.empty() && what == "pin")) {
            *error = "expect " + what + " takes NAME VALUE";
            return false;
        }
        if (what == "pin" && s->value != "0" && s->value != "1") {
            *error = "a pin's level is 0 or 1";
            return false;
        }
        return duration_after(&rest, "within", false, &s->within, error);
    }
    if (what == "boot") {
        s->kind = K::kBoot;
        s->value = word(&rest);
        // The number is only checked here; the step keeps its text, which same_value() later
        // compares as a number with the boot count in the state.
        char *end = nullptr;
        long n = strtol(s->value.c_str(), &end, 10);
        if (s->value.empty() || *end != '\0' || n < 1) {
            *error = "expect boot takes a boot number from 1";
            return false;
        }
        return duration_after(&rest, "within", false, &s->within, error);
    }
    if (what == "safety") {
        std::string kind = word(&rest);
        if (kind == "none") {
            if (!rest.empty()) {
                *error = "expect safety none takes nothing more";
                return false;
            }
            // Takes no duration: this expectation is decided at the instant its step starts.
            s->kind = K::kSafetyNone;
            return true;
        }
        // The same names as the constants in namespace safety. A kind added there must be added
        // here too, or no scenario can expect it.
        static const char *const kKinds[] = {"hatch_in_rain",  "heater_too_long", "heater_too_hot", "end_drive",
                                             "outside_window", "toggling",        "watchdog"};
        if (std::find_if(std::begin(kKinds), std::end(kKinds), [&](const char *k) { return kind == k; }) ==
            std::end(kKinds)) {
            *error = "unknown safety kind '" + kind + "'";
            return false;
        }
        s->kind = K::kSafety;
        s->name = kind;
        // The subject is optional. A next word that begins with "within" is taken as the keyword
        // and not as a subject, and an empty value matches any subject.
        if (!rest.empty() && rest.compare(0, 6, "within") != 0) s->value = word(&rest);
        return duration_after(&rest, "within", false, &s->within, error);
    }
    *error = "expect takes a line, no, pin, state, screen, boot or safety";
    return false;
}

}  // namespace

// Serves both the scenario itself and the file a ymodem step sends, so it reads in binary mode and
// keeps the bytes unchanged. After a failure *text may hold part of the file.
bool read_scenario_file(const std::string &path, std::string *text, std::string *error) {
    constexpr size_t kMax = 1u << 20;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    // Reading stops with the first block that passes the limit, so a huge file costs at most one
    // block more than 1 MiB before it is refused.
    text->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text->size() <= kMax) text->append(buf, n);
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad) {
        *error = path + ": read error";
        return false;
    }
    if (text->size() > kMax) {
        *error = path + ": longer than 1 MiB";
        return false;
    }
    return true;
}

// Steps are appended as their lines parse, so after an error *steps still holds those before the
// bad line. Times never go backwards: each is at or after the one before. clock0 is the world's
// clock at power-on, and step times are counted from there.
bool parse_scenario(const std::string &file, const std::string &text, int64_t clock0,
                    std::vector<ScenarioStep> *steps, std::string *error) {
    HostJson scope;
    simk::Micros last = 0;
    // Seconds since 1970 at the first midnight of the run (UTC).
    const int64_t midnight0 = floor_div(clock0, 86400) * 86400;
    size_t pos = 0;
    int number = 0;
    // The end of the text counts as the end of a line, so a last line without a newline is still
    // read; setting pos past the size then ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        ++number;
        std::string where = file + ":" + std::to_string(number);
        // The parsers below hand C strings to cJSON and strtol, which would stop at a NUL and lose
        // the rest of the line unnoticed.
        if (memchr(raw.data(), '\0', raw.size())) {
            *error = where + ": the line has a NUL byte";
            return false;
        }
        std::string line = trim(raw);
        // Only a line that starts with # is a comment; later in a line the character belongs to
        // the step.
        if (line.empty() || line[0] == '#') continue;
        ScenarioStep s;
        s.where = where;
        s.written = line;
        std::string rest = line, why;
        std::string when = word(&rest);
        simk::Micros at = 0;
        if (when[0] == '+') {
            uint64_t us = 0;
            // Counts from the step before, not from power-on; for the first step the two are the
            // same.
            if (!parse_duration(when.substr(1), &us, &why)) {
                *error = where + ": " + why;
                return false;
            }
            at = last + us;
        } else {
            int64_t day = 0;  // 0: the day of the step before
            if (when == "day") {
                std::string n = word(&rest);
                char *end = nullptr;
                long v = strtol(n.c_str(), &end, 10);
                // Day 1 is the calendar day of power-on, whatever its hour.
                if (n.empty() || *end != '\0' || v < 1 || v > 100000) {
                    *error = where + ": 'day' takes a day number from 1";
                    return false;
                }
                day = v;
                when = word(&rest);
            }
            int64_t tod = 0;
            if (!clock_of_day(when, &tod)) {
                *error = where + ": '" + when + "' is no time (+90s, 14:00, 14:00:30, day 2 06:30)";
                return false;
            }
            // The clock at the step before, in whole seconds. With power-on at 08:00 and that step
            // 20 hours later it shows 04:00; 28 hours past the first midnight divide to 1, so a
            // time without a day means day 2.
            int64_t clock_last = clock0 + static_cast<int64_t>(last / kSecond);
            if (day == 0) day = floor_div(clock_last - midnight0, 86400) + 1;
            int64_t target = midnight0 + (day - 1) * 86400 + tod;
            // Must come before the conversion below: Micros is unsigned, and a negative difference
            // would turn into an enormous time.
            if (target < clock0) {
                *error = where + ": " + when + " on day " + std::to_string(day) + " is before power-on (" +
                         format_clock(clock0) + ")";
                return false;
            }
            // With power-on at 08:00, "14:00" on day 1 is 21600 seconds later, so at is
            // 21600000000.
            at = static_cast<simk::Micros>(target - clock0) * kSecond;
            // A clock time does not roll over to the next day by itself: after a step at 23:00,
            // "01:00" is refused until a day is written. The same time as the step before is
            // allowed.
            if (at < last) {
                *error = where + ": " + when + " on day " + std::to_string(day) +
                         " is before the step before it (" + format_clock(clock_last) + "); write 'day " +
                         std::to_string(day + 1) + " " + when + "' for the next day";
                return false;
            }
        }
        if (at > 3650 * kDay) {
            *error = where + ": the time is more than ten years after power-on";
            return false;
        }
        s.at = at;
        if (!parse_action(rest, file, &s, &why)) {
            *error = where + ": " + why;
            return false;
        }
        last = at;
        steps->push_back(std::move(s));
    }
    return true;
}

// Judges the names that parsing alone cannot: pins against the board's table and world keys
// through world.set(), whose complaint in why becomes the error. Stops at the first bad step and
// names its place in the file.
bool check_scenario(const std::vector<ScenarioStep> &steps, World &world, std::string *error) {
    HostJson scope;
    for (const ScenarioStep &s : steps) {
        std::string why;
        if (s.kind == ScenarioStep::Kind::kPin && simhw::pin_from_name(s.name) < 0) why = "unknown pin '" + s.name + "'";
        if (s.kind == ScenarioStep::Kind::kRequest) {
            // The step keeps only the printed request, so it is parsed again to look inside.
            JsonPtr req(cJSON_Parse(s.request.c_str()));
            const cJSON *op = cJSON_GetObjectItemCaseSensitive(req.p, "op");
            const char *name = cJSON_IsString(op) ? op->valuestring : "";
            if (strcmp(name, "world") == 0) world.set(cJSON_GetObjectItemCaseSensitive(req.p, "set"), &why, false);
            const cJSON *pin = cJSON_GetObjectItemCaseSensitive(req.p, "name");
            if (strcmp(name, "pin") == 0 && cJSON_IsString(pin) && simhw::pin_from_name(pin->valuestring) < 0)
                why = std::string("unknown pin '") + pin->valuestring + "'";
        }
        if (!why.empty()) {
            *error = s.where + ": " + why;
            return false;
        }
    }
    return true;
}

// ---- the run ----

ScenarioRun::ScenarioRun(std::vector<ScenarioStep> steps, Ask ask) : steps_(std::move(steps)), ask_(std::move(ask)) {
    // The sort is stable, so steps for the same instant run in the order they were written. Open
    // watches point into steps_, so the vector must not be changed after this.
    std::stable_sort(steps_.begin(), steps_.end(),
                     [](const ScenarioStep &a, const ScenarioStep &b) { return a.at < b.at; });
}

// UINT64_MAX means there is nothing left to wait for, which is also the answer after a failure.
// With watches open the next look is 100 ms after the last one, or earlier at the nearest
// deadline: last look at 5.00 s and a deadline at 5.03 s give 5.03 s, so a verdict is not late.
simk::Micros ScenarioRun::next_due() const {
    if (failed()) return UINT64_MAX;
    simk::Micros due = next_ < steps_.size() ? steps_[next_].at : UINT64_MAX;
    if (!watches_.empty()) {
        simk::Micros check = last_check_ + kCheckEvery;
        for (const Watch &w : watches_) check = std::min(check, w.deadline);
        due = std::min(due, check);
    }
    return due;
}

void ScenarioRun::fail(const ScenarioStep &s, const std::string &what) {
    // Only the first failure is kept, since later ones often follow from it.
    if (failure_.empty()) failure_ = s.where + ": " + s.written + ": " + what;
}

namespace {

// The answer's JSON (host heap), or nullptr when it is no ok answer.
cJSON *answer_of(const std::string &answer, std::string *error) {
    // The caller owns the tree it gets. On failure *error is the answer's own error text or, when
    // there is none, the raw answer.
    cJSON *a = cJSON_Parse(answer.c_str());
    if (!a || !cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(a, "ok"))) {
        const cJSON *e = a ? cJSON_GetObjectItemCaseSensitive(a, "error") : nullptr;
        *error = cJSON_IsString(e) ? e->valuestring : answer;
        cJSON_Delete(a);
        return nullptr;
    }
    return a;
}

// A value as a scenario writes it: a text as it is, a number as the shortest
// text that reads back the same, true/false/null.
std::string as_written(const cJSON *v) {
    if (!v) return "(none)";
    if (cJSON_IsString(v)) return v->valuestring;
    if (cJSON_IsNumber(v)) {
        double d = v->valuedouble;
        char b[40];
        // Whole numbers print without a decimal point or exponent, so 15.0 shows as 15. Below 1e15
        // a double still holds each integer exactly.
        if (std::floor(d) == d && std::fabs(d) < 1e15)
            snprintf(b, sizeof b, "%.0f", d);
        else
            snprintf(b, sizeof b, "%.17g", d);
        return b;
    }
    return print_json(v);
}

// Numbers compare by value, so 1, 1.0 and 1e0 all match a 1; anything else must match the written
// form character for character. A missing value matches nothing.
bool same_value(const std::string &expected, const cJSON *v) {
    if (!v) return false;
    if (cJSON_IsNumber(v)) {
        char *end = nullptr;
        double e = strtod(expected.c_str(), &end);
        // The whole expected text must be a number: "12x" does not match 12.
        return end && *end == '\0' && !expected.empty() && e == v->valuedouble;
    }
    return as_written(v) == expected;
}

std::string shown_tail(const std::string &seen) {
    constexpr size_t kShow = 300;
    // Of 1000 bytes the last 300 are shown, from byte 700 on; if that falls inside a UTF-8
    // character, the start moves forward past its continuation bytes.
    size_t from = seen.size() > kShow ? seen.size() - kShow : 0;
    // Start on a whole character.
    while (from > 0 && from < seen.size() && (static_cast<unsigned char>(seen[from]) & 0xC0) == 0x80) ++from;
    std::string t = (from ? "..." : "") + seen.substr(from);
    std::string out;
    for (unsigned char c : t) {
        // Keeps the failure message on one line; other control characters are shown as \x1b and
        // the like.
        if (c == '\n' || c == '\r') {
            out.push_back(' ');
        } else if (c < 0x20 || c == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out.empty() ? "nothing" : "'" + out + "'";
}

}  // namespace

// A read hands over what the line carried since the last read, so each line is read once and its
// text given to all text watches on it; a read per watch would leave the later ones without it. A
// line named in also is read even if nobody watches it, which discards its backlog.
void ScenarioRun::read_lines(int also) {
    // (On the host heap: a line's text since the last read can be far more
    // than the firmware's heap holds, and is none of its business.)
    HostJson scope;
    // Indexed by line number, 1 to 5; entry 0 stays unused.
    bool want[6] = {};
    for (const Watch &w : watches_)
        if (w.step->kind == ScenarioStep::Kind::kText || w.step->kind == ScenarioStep::Kind::kNoText)
            want[w.step->line] = true;
    if (also >= 1 && also <= 5) want[also] = true;
    for (int line = 1; line <= 5; ++line) {
        if (!want[line]) continue;
        std::string error;
        JsonPtr a(answer_of(ask_("{\"op\":\"read\",\"line\":\"" + line_name(line) + "\"}"), &error));
        const cJSON *text = a.p ? cJSON_GetObjectItemCaseSensitive(a.p, "text") : nullptr;
        if (!cJSON_IsString(text)) continue;
        for (Watch &w : watches_) {
            if (w.step->line != line) continue;
            // A transfer's watch has a line number too, but does not collect text.
            if (w.step->kind != ScenarioStep::Kind::kText && w.step->kind != ScenarioStep::Kind::kNoText) continue;
            w.seen += text->valuestring;
        }
    }
}

// A violation counts as expected if a safety step anywhere in the scenario names its kind and, if
// given, its subject, whether or not that step has started yet. Expecting a kind without a subject
// therefore excuses that kind for all subjects.
bool ScenarioRun::unexpected_violations(std::string *what) {
    std::string error;
    JsonPtr a(answer_of(ask_("{\"op\":\"state\"}"), &error));
    const cJSON *list = a.p ? cJSON_GetObjectItemCaseSensitive(a.p, "safety") : nullptr;
    const cJSON *v = nullptr;
    cJSON_ArrayForEach(v, list) {
        const cJSON *kind = cJSON_GetObjectItemCaseSensitive(v, "kind");
        const cJSON *subject = cJSON_GetObjectItemCaseSensitive(v, "subject");
        const cJSON *text = cJSON_GetObjectItemCaseSensitive(v, "text");
        if (!cJSON_IsString(kind) || !cJSON_IsString(subject)) continue;
        bool expected = false;
        for (const ScenarioStep &s : steps_)
            if (s.kind == ScenarioStep::Kind::kSafety && s.name == kind->valuestring &&
                (s.value.empty() || s.value == subject->valuestring))
                expected = true;
        if (!expected) {
            *what = std::string("the safety watch noted ") + (cJSON_IsString(text) ? text->valuestring : kind->valuestring);
            return true;
        }
    }
    return false;
}

// True means the watch is finished, whether it held or failed; a failure is passed to fail(), so
// callers must look at failed() as well. With last set the verdict is due now, whatever the
// deadline, except for a "no" watch, which finish() handles itself.
bool ScenarioRun::check(Watch &w, simk::Micros now, bool last) {
    using K = ScenarioStep::Kind;
    const ScenarioStep &s = *w.step;
    const bool time_up = now >= w.deadline || last;
    HostJson scope;
    std::string error, seen;
    bool holds = false;
    switch (s.kind) {
    case K::kText:
    case K::kNoText: {
        holds = w.seen.find(s.text) != std::string::npos;
        // Only trimmed after the search found nothing. Cutting 70000 bytes back to the last 32768
        // leaves the tail, so a text split over two reads can still be found, and dropping to half
        // the limit avoids a cut at each look.
        if (!holds && w.seen.size() > kSeenKeep)
            w.seen.erase(0, w.seen.size() - std::max(kSeenKeep / 2, s.text.size()));
        if (s.kind == K::kNoText) {
            if (holds) {
                fail(s, "the firmware wrote it on " + line_name(s.line) + " at " +
                            std::to_string(static_cast<double>(now) / kSecond) + " s");
                return true;
            }
            // The search above has already included the newest text, so something written right up
            // to the deadline still fails the step.
            return now >= w.deadline;  // held for its whole time
        }
        if (!holds) seen = "the firmware wrote " + shown_tail(w.seen) + " on " + line_name(s.line);
        break;
    }
    case K::kPin: {
        JsonPtr a(answer_of(ask_("{\"op\":\"pins\"}"), &error));
        const cJSON *pins = a.p ? cJSON_GetObjectItemCaseSensitive(a.p, "pins") : nullptr;
        const cJSON *pin = pins ? cJSON_GetObjectItemCaseSensitive(pins, s.name.c_str()) : nullptr;
        const cJSON *level = pin ? cJSON_GetObjectItemCaseSensitive(pin, "level") : nullptr;
        // The comparison gives 0 or 1, which is set against the reported level. A pin missing from
        // the answer has no level and does not hold.
        holds = cJSON_IsNumber(level) && level->valueint == (s.value == "1");
        seen = !a.p ? error : level ? s.name + " is " + as_written(level) : s.name + " is not configured";
        break;
    }
    case K::kState: {
        JsonPtr a(answer_of(ask_("{\"op\":\"state\"}"), &error));
        const cJSON *state = a.p ? cJSON_GetObjectItemCaseSensitive(a.p, "state") : nullptr;
        const cJSON *v = state ? cJSON_GetObjectItemCaseSensitive(state, s.name.c_str()) : nullptr;
        holds = same_value(s.value, v);
        seen = !a.p ? error : v ? s.name + " is " + as_written(v) : "the state record has no field '" + s.name + "'";
        break;
    }
    case K::kScreen: {
        cJSON *req = cJSON_CreateObject();
        cJSON_AddStringToObject(req, "op", "screen");
        cJSON_AddStringToObject(req, "name", s.name.c_str());
        JsonPtr a(answer_of(ask_(request_json(req)), &error));
        const cJSON *v = a.p ? cJSON_GetObjectItemCaseSensitive(a.p, "value") : nullptr;
        holds = same_value(s.value, v);
        // A null value and a missing one both read as a variable that was never written.
        seen = !a.p ? error : cJSON_IsNull(v) || !v ? s.name + " was never written" : s.name + " is " + as_written(v);
        break;
    }
    // Looks through all violations noted so far, not just those after the step began, so an
    // earlier one satisfies it at once.
    case K::kSafety: {
        JsonPtr a(answer_of(ask_("{\"op\":\"state\"}"), &error));
        const cJSON *list = a.p ? cJSON_GetObjectItemCaseSensitive(a.p, "safety") : nullptr;
        const cJSON *v = nullptr;
        int count = 0;
        cJSON_ArrayForEach(v, list) {
            ++count;
            const cJSON *kind = cJSON_GetObjectItemCaseSensitive(v, "kind");
            const cJSON *subject = cJSON_GetObjectItemCaseSensitive(v, "subject");
            if (cJSON_IsString(kind) && s.name == kind->valuestring &&
                (s.value.empty() || (cJSON_IsString(subject) && s.value == subject->valuestring)))
                holds = true;
        }
        seen = !a.p ? error : "the safety watch noted " + std::to_string(count) + " violation(s), none of them this";
        break;
    }
    case K::kSafetyNone: {
        std::string what;
        if (unexpected_violations(&what)) fail(s, what);
        return true;
    }
    case K::kBoot: {
        JsonPtr a(answer_of(ask_("{\"op\":\"state\"}"), &error));
        const cJSON *boot = a.p ? cJSON_GetObjectItemCaseSensitive(a.p, "boot") : nullptr;
        holds = same_value(s.value, boot);
        seen = !a.p ? error : "the processor is in boot " + as_written(boot);
        break;
    }
    case K::kYmodem: {
        // Asked first, so that a cancelled transfer fails right away without waiting for its
        // deadline.
        if (w.sender->cancelled()) {
            fail(s, "the board cancelled the transfer after " + std::to_string(w.sender->frames_sent()) + " of " +
                        std::to_string(w.sender->frames()) + " frames");
            return true;
        }
        holds = w.sender->done();
        seen = std::to_string(w.sender->frames_sent()) + " of " + std::to_string(w.sender->frames()) +
               " frames went out";
        break;
    }
    // Requests are carried out in start() and open no watch; the case is here so that the switch
    // covers the kind.
    case K::kRequest: return true;
    }
    // Comes before the test of the time, so a condition that becomes true exactly at the deadline
    // still passes.
    if (holds) return true;
    if (time_up) {
        fail(s, seen);
        return true;
    }
    return false;
}

void ScenarioRun::start(const ScenarioStep &s, simk::Micros now) {
    using K = ScenarioStep::Kind;
    // Done on the spot: a refused request fails the run with the board's own reason.
    if (s.kind == K::kRequest) {
        std::string error;
        HostJson scope;
        JsonPtr a(answer_of(ask_(s.request), &error));
        if (!a.p) fail(s, "refused: " + error);
        return;
    }
    if (s.kind == K::kText || s.kind == K::kNoText) {
        // What the line carried before this instant belongs to the watches
        // already open, not to this one (with none open, to nobody).
        read_lines(s.line);
    }
    // The deadline counts from when the step really starts, now, and not from its planned time.
    Watch w{&s, now + s.within, {}, nullptr};
    // Must be set before check() below, which uses the sender without testing it.
    if (s.kind == K::kYmodem) w.sender = std::make_shared<YmodemSender>(s.line, s.name, s.text);
    // Other expectations are looked at immediately and kept only if still undecided. A text watch
    // has collected nothing yet, so it always waits for the next look.
    if (s.kind == K::kText || s.kind == K::kNoText || !check(w, now, false)) watches_.push_back(std::move(w));
}

void ScenarioRun::advance(simk::Micros now) {
    if (failed()) return;
    // The watches first: a step at this instant comes after what led to it.
    if (!watches_.empty()) {
        // Text must be fetched before the watches are judged, or one could reach its deadline
        // without seeing what was just written.
        read_lines();
        for (size_t i = 0; i < watches_.size() && !failed();) {
            // After an erase the next watch slides into position i, so i moves on only when the
            // watch stays.
            if (check(watches_[i], now, false))
                watches_.erase(watches_.begin() + static_cast<long>(i));
            else
                ++i;
        }
        last_check_ = now;
    }
    while (!failed() && next_ < steps_.size() && steps_[next_].at <= now) start(steps_[next_++], now);
    // Set again because the steps just started may have opened the first watch; with an old value
    // next_due() would ask for a look at a time already past.
    if (!watches_.empty()) last_check_ = now;
}

// Settles what is still open when the run ends: the last text is read, each watch gets its
// verdict, and a step that never started is a failure.
void ScenarioRun::finish(simk::Micros now) {
    if (failed()) return;
    if (!watches_.empty()) read_lines();
    for (Watch &w : watches_) {
        if (failed()) break;
        // A "no" watch cut short by the run's end held for all it could.
        if (w.step->kind == ScenarioStep::Kind::kNoText) {
            check(w, now, false);
            // The text did not appear, but the time was not served in full, and that fails too: a
            // deadline at 60 s and an end at 45 s report 15 s missing.
            if (!failed() && now < w.deadline)
                fail(*w.step, "the run ended " + std::to_string(static_cast<double>(w.deadline - now) / kSecond) +
                                  " s before its time was up");
            continue;
        }
        check(w, now, true);
    }
    watches_.clear();
    // Steps are in time order, so naming the first one not reached is enough.
    if (!failed() && next_ < steps_.size())
        fail(steps_[next_], "not reached: the run ended at " + std::to_string(static_cast<double>(now) / kSecond) +
                                " s of virtual time");
    std::string what;
    if (!failed()) {
        HostJson scope;
        // Applies even if the scenario has no safety step at all. No single step is to blame, so
        // the message is stored directly and not through fail(), which needs one.
        if (unexpected_violations(&what)) failure_ = "safety: " + what + " (no step of the scenario expects it)";
    }
}

}  // namespace sim
