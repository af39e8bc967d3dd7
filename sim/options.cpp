/*
 * Turns a vector of argument strings into one Options value, or into an error text about the first
 * problem met. parse_options splits each option from its value, hands the value to the parser for
 * that option and stops at the first refusal. Rules that involve several options, such as port
 * clashes and who owns the terminal, wait until the loop is over, because options may come in any
 * order. Dates and durations become integer seconds and microseconds by arithmetic that does not
 * depend on the host's time zone.
 */
#include "options.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include <cJSON.h>

#include "recorder.h"
#include "json_heap.h"
#include "text.h"

namespace sim {
namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and the
    // leap day falls at the end, where it shifts no later month. Worked through for 2026-06-01: y
    // stays 2026, era 5, yoe 26, doy 92, doe 9588, and 730485 + 9588 - 719468 gives day 20605.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is moved down by 399 first to get the
    // floor; yoe then stays within 0 to 399 for those years too.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11. The -3 wraps in unsigned arithmetic, but the
    // sum comes out right: 6 gives 3, and (153 * 3 + 2) / 5 = 92 days from 1 March to 1 June.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap_year(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A strictly positive finite decimal number ("2", "0.5", "1e3" is refused).
bool parse_decimal(const std::string &s, double *out) {
    if (s.empty() || s.size() > 32) return false;
    bool dot = false, digit = false;
    for (char c : s) {
        if (c == '.') {
            if (dot) return false;
            dot = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    // A lone "." has no digit and is refused, while "5." and ".5" pass. Zero passes as well, so a
    // caller that needs more than zero has to test for it, as parse_pace does.
    if (!digit) return false;
    *out = strtod(s.c_str(), nullptr);
    return std::isfinite(*out);
}

bool parse_pace(const std::string &v, Options &o, std::string *error) {
    if (v == "virtual") {
        o.pace = Pace::kVirtual;
        return true;
    }
    if (v == "realtime") {
        o.pace = Pace::kRealtime;
        o.factor = 1.0;
        return true;
    }
    double f = 0;
    // The size test keeps a bare "x" out; "x10" gives kScaled with factor 10. Zero is refused
    // because Pacer divides by the factor to find wall time.
    if (v.size() > 1 && v[0] == 'x' && parse_decimal(v.substr(1), &f) && f > 0 && f <= 1e9) {
        o.pace = Pace::kScaled;
        o.factor = f;
        return true;
    }
    *error = "--pace takes virtual, realtime or xN with N a positive number, not '" + shown(v) + "'";
    return false;
}

// *port is written only on success, so a refused text leaves the caller's field alone. Port 0 is
// out of range, which lets the port fields of Options use 0 for "not wanted".
bool parse_port(const std::string &text, int *port) {
    long long p = 0;
    if (!parse_int(text, 1, 65535, &p)) return false;
    *port = static_cast<int>(p);
    return true;
}

bool parse_line(const std::string &v, Options &o, std::set<int> &given, std::string *error) {
    size_t eq = v.find('=');
    std::string name = v.substr(0, eq);
    int line = line_from_name(name);
    if (eq == std::string::npos || line == 0) {
        *error = "--line takes uartN=model|none|stdio|tcp:PORT|pty|dev:PATH with N from 1 to 5, not '" + shown(v) + "'";
        return false;
    }
    // Each line may be named once. The set outlives this call: check_consistency uses it to tell a
    // uart1 the user asked for from the default one.
    if (!given.insert(line).second) {
        *error = "--line " + name + " is given twice";
        return false;
    }
    std::string what = v.substr(eq + 1);
    // Built aside and stored only when everything parsed, so the line's earlier attachment is
    // replaced whole. For uart2=tcp:7000 line is 2, and lines[1] gets kTcp with port 7000.
    LineAttach a;
    if (what == "model") {
        a.kind = LineKind::kModel;
    } else if (what == "none") {
        a.kind = LineKind::kNone;
    } else if (what == "stdio") {
        a.kind = LineKind::kStdio;
    } else if (what == "pty") {
        a.kind = LineKind::kPty;
    } else if (what.rfind("tcp:", 0) == 0) {
        a.kind = LineKind::kTcp;
        if (!parse_port(what.substr(4), &a.port)) {
            *error = "--line " + name + ": '" + shown(what.substr(4)) + "' is not a TCP port (1 to 65535)";
            return false;
        }
    } else if (what.rfind("dev:", 0) == 0) {
        a.kind = LineKind::kDev;
        a.path = what.substr(4);
        if (a.path.empty()) {
            *error = "--line " + name + ": dev: needs a device path";
            return false;
        }
    } else {
        *error = "--line " + name + ": unknown attachment '" + shown(what) + "' (model, none, stdio, tcp:PORT, pty, dev:PATH)";
        return false;
    }
    o.lines[line - 1] = a;
    return true;
}

bool path_value(const std::string &value, const char *if_empty, std::string *out, std::string *error) {
    if (value.empty()) *error = if_empty;
    *out = value;
    return !value.empty();
}

// mqtt://HOST:PORT[/PREFIX]: a host name or IPv4 address, and a topic prefix
// of plain levels (no wildcards, no empty level).
bool parse_mqtt_platform(const std::string &v, PlatformAttach &p, std::string *error) {
    std::string rest = v.substr(7);
    size_t slash = rest.find('/');
    std::string where = rest.substr(0, slash), prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
    size_t colon = where.rfind(':');
    // A missing colon leaves the host empty, which fails host_ok. The character list has no ':',
    // so an IPv6 address is refused too.
    std::string host = where.substr(0, colon == std::string::npos ? 0 : colon);
    bool host_ok = !host.empty() && host.size() <= 253 &&
                   host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                       std::string::npos;
    int port = 0;
    if (!host_ok || colon == std::string::npos || !parse_port(where.substr(colon + 1), &port)) {
        *error = "--platform mqtt:// takes HOST:PORT[/PREFIX] with PORT from 1 to 65535, not '" + shown(v) + "'";
        return false;
    }
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // Trailing slashes are already gone, so "a/" counts as "a" and a lone "/" as no prefix. '+'
    // and '#' are wildcards in MQTT and may not stand in a topic that is published to; a leading
    // or doubled '/' would make an empty level.
    bool prefix_ok = prefix.size() <= 200 && prefix.find_first_of("+#") == std::string::npos &&
                     prefix.find("//") == std::string::npos && (prefix.empty() || prefix[0] != '/');
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would otherwise be
    // negative and count as control characters.
    for (char c : prefix) prefix_ok = prefix_ok && static_cast<unsigned char>(c) >= 0x20;
    if (!prefix_ok) {
        *error = "--platform mqtt://: the topic prefix '" + shown(prefix) +
                 "' must be levels of printable text without '+', '#' or an empty level";
        return false;
    }
    p = {PlatformKind::kMqtt, port, host, prefix};
    return true;
}

bool parse_platform(const std::string &v, Options &o, std::string *error) {
    if (v == "none") {
        o.platform = {};
    } else if (v == "stdio") {
        o.platform.kind = PlatformKind::kStdio;
    } else if (v.rfind("tcp:", 0) == 0 && parse_port(v.substr(4), &o.platform.port)) {
        o.platform.kind = PlatformKind::kTcp;
    } else if (v.rfind("mqtt://", 0) == 0) {
        return parse_mqtt_platform(v, o.platform, error);
    } else {
        *error = "--platform takes tcp:PORT, stdio or none, or mqtt://HOST:PORT[/PREFIX], not '" + shown(v) + "'";
        return false;
    }
    return true;
}

// Checks that only make sense on the whole command line.
bool check_consistency(Options &o, const std::set<int> &given, std::string *error) {
    if (o.platform.kind != PlatformKind::kNone && o.lines[1].kind != LineKind::kModel) {
        *error = "--platform needs the DTU model on uart2";
        return false;
    }
    // Counts the claims on the one terminal. With only --line uart2=stdio the count is 2, since
    // uart1 has stdio by default; uart1 then gives way and the count drops to 1. An explicit
    // uart1=stdio does not give way, and the check fails.
    int stdio = o.platform.kind == PlatformKind::kStdio ? 1 : 0;
    for (const LineAttach &a : o.lines) stdio += a.kind == LineKind::kStdio;
    // An explicit stdio line takes the terminal from the console's default.
    if (stdio > 1 && o.lines[0].kind == LineKind::kStdio && !given.count(1)) {
        o.lines[0].kind = LineKind::kNone;
        --stdio;
    }
    if (stdio > 1) {
        *error = o.platform.kind == PlatformKind::kStdio ? "--platform stdio needs stdio, which a line has"
                                                         : "only one line can be on stdio";
        return false;
    }
    // Collects the TCP ports claimed so far; insert reports a clash when a number is already
    // there, so --panel tcp:8080 with --line uart3=tcp:8080 is refused. The MQTT port is left out
    // because it belongs to the broker.
    std::set<int> ports;
    if (!o.scenarios.empty() && o.control_port) {
        *error = "--scenario and --control cannot be combined: a scenario moves time itself";
        return false;
    }
    if (o.control_port) ports.insert(o.control_port);
    if (o.panel_port && !ports.insert(o.panel_port).second) {
        *error = "TCP port " + std::to_string(o.panel_port) + " is given twice";
        return false;
    }
    if (o.platform.kind == PlatformKind::kTcp && !ports.insert(o.platform.port).second) {
        *error = "TCP port " + std::to_string(o.platform.port) + " is given twice";
        return false;
    }
    for (int i = 0; i < simhw::kLines; ++i) {
        const LineAttach &a = o.lines[i];
        if (a.kind == LineKind::kTcp && !ports.insert(a.port).second) {
            *error = "TCP port " + std::to_string(a.port) + " is given twice";
            return false;
        }
    }
    return true;
}

}  // namespace

// Splits the text at the first character that is neither digit nor dot, then multiplies into
// microseconds: "1.5h" becomes "1.5" and "h", and 1.5 * 3600e6 = 5400000000. *us is untouched on
// failure.
bool parse_duration(const std::string &text, uint64_t *us, std::string *error) {
    size_t unit_at = 0;
    while (unit_at < text.size() && ((text[unit_at] >= '0' && text[unit_at] <= '9') || text[unit_at] == '.')) ++unit_at;
    std::string number = text.substr(0, unit_at), unit = text.substr(unit_at);
    double scale = 0;
    if (unit == "ms") scale = 1e3;
    else if (unit == "s") scale = 1e6;
    else if (unit == "m") scale = 60e6;
    else if (unit == "h") scale = 3600e6;
    else if (unit == "d") scale = 86400e6;
    double v = 0;
    if (scale == 0 || !parse_decimal(number, &v)) {
        *error = "'" + shown(text) + "' is not a duration (a number and one of ms, s, m, h, d, e.g. 90s or 2h)";
        return false;
    }
    // Rounding comes before the cast, which would cut toward zero and lose a microsecond when the
    // product falls just below a whole number. Anything under half a microsecond becomes 0.
    double total = std::round(v * scale);
    // The limit is 3.1536e15 microseconds, below 2^53, so an accepted total is an exact integer in
    // a double and fits uint64_t.
    if (total > 100.0 * 365 * 86400e6) {
        *error = "duration '" + shown(text) + "' is longer than 100 years";
        return false;
    }
    *us = static_cast<uint64_t>(total);
    return true;
}

bool parse_clock(const std::string &text, int64_t *epoch_s, std::string *error) {
    auto bad = [&](const std::string &why) {
        *error = "'" + shown(text) + "' is not a date and time YYYY-MM-DDThh:mm:ss" + (why.empty() ? "" : ": " + why);
        return false;
    };
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
        return bad("");
    long long y, mo, d, h, mi, s;
    // Each field is read from its fixed columns. The range of mo is what keeps the kDays index
    // valid, and seconds end at 59, so a leap second is refused.
    if (!parse_int(text.substr(0, 4), 1970, 9999, &y) || !parse_int(text.substr(5, 2), 1, 12, &mo) ||
        !parse_int(text.substr(8, 2), 1, 31, &d) || !parse_int(text.substr(11, 2), 0, 23, &h) ||
        !parse_int(text.substr(14, 2), 0, 59, &mi) || !parse_int(text.substr(17, 2), 0, 59, &s))
        return bad("a field is out of range");
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int last = kDays[mo - 1] + (mo == 2 && leap_year(y) ? 1 : 0);
    if (d > last) return bad("the month has " + std::to_string(last) + " days");
    *epoch_s = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

// The inverse of parse_clock for the years that it accepts: 1780300800 gives 2026-06-01T08:00:00.
// gmtime_r reads the count as UTC, so the host's time zone has no influence.
std::string format_clock(int64_t epoch_s) {
    time_t t = static_cast<time_t>(epoch_s);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char b[40];
    snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return b;
}

std::string default_flash_path(const char *xdg_data_home, const char *home) {
    // Only an absolute data directory counts (as the XDG rules say); others are ignored.
    if (xdg_data_home && xdg_data_home[0] == '/') return std::string(xdg_data_home) + "/spore-sim/flash.img";
    if (home && home[0] == '/') return std::string(home) + "/.local/share/spore-sim/flash.img";
    return "";
}

std::string usage_text() {
    return "usage: spore-sim [options]\n"
           "Boots the trap's controller firmware on the simulated board.\n"
           "  --pace virtual|realtime|xN   how virtual time moves: as fast as possible, with the\n"
           "                               wall clock (default), or N times faster than it\n"
           "  --for DURATION               run that much virtual time, then exit 0\n"
           "                               (500ms, 90s, 15m, 2h, 3d)\n"
           "  --clock YYYY-MM-DDThh:mm:ss  the world's true date and time (UTC) at power-on; default\n"
           "                               the host's clock in realtime, 2026-06-01T08:00:00 otherwise\n"
           "  --flash FILE                 the 16 MiB flash image, created blank when missing\n"
           "                               (default $XDG_DATA_HOME/spore-sim/flash.img)\n"
           "  --line uartN=WHAT            attach a line: model, none, stdio, tcp:PORT, pty or\n"
           "                               dev:PATH (repeatable; default uart1=stdio, others model)\n"
           "  --record DIR                 write each line's traffic (uartN.log.gz) and the pins\n"
           "                               (pins.vcd.gz) to DIR, gzip-compressed\n"
           "  --record-only LIST           record only these: line names (uart2), pin names (PB12),\n"
           "                               pins, pwm3, pwm8 or pwm, comma-separated\n"
           "  --control tcp:PORT           lockstep control channel on 127.0.0.1:PORT\n"
           "  --platform tcp:PORT|stdio|mqtt://HOST:PORT[/PREFIX]|none\n"
           "                               the cloud platform behind the DTU model, one JSON\n"
           "                               message per line each way (default none); mqtt://\n"
           "                               publishes them to PREFIX/<imei>/up and takes\n"
           "                               PREFIX/<imei>/down from the broker\n"
           "  --scenario FILE              timed world changes, inputs and expectations (repeatable;\n"
           "                               the pace is virtual unless given); exit 3 when one fails\n"
           "  --world JSON                 world keys set before power-on, as the control channel's\n"
           "                               \"set\" takes them ('{\"uart2\":{\"imei\":\"86...\"}}'; repeatable)\n"
           "  --panel tcp:PORT             the instrument in a browser: http://127.0.0.1:PORT/\n"
           "  -h, --help                   this text\n";
}

ParseResult parse_options(const std::vector<std::string> &args) {
    ParseResult r;
    Options &o = r.options;
    // The other lines keep LineAttach's default, the model. uart1 is not entered in lines_given
    // here, so check_consistency can take the terminal away from it.
    o.lines[0].kind = LineKind::kStdio;
    std::set<int> lines_given;
    std::set<std::string> seen;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i], value;
        bool has_value = false;
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            r.error = "unexpected argument '" + shown(arg) + "'";
            return r;
        }
        // Only the first '=' separates option and value: --line=uart1=none gives --line and
        // uart1=none.
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        static const std::set<std::string> kWithValue = {"--pace",   "--for",    "--clock",  "--flash",
                                                         "--line",   "--record", "--record-only", "--control", "--platform",
                                                         "--scenario", "--panel", "--world"};
        if (!kWithValue.count(arg)) {
            r.error = "unknown option '" + shown(arg) + "'";
            return r;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                r.error = arg + " needs a value";
                return r;
            }
            // The next argument is taken as the value whatever it looks like; --flash --for makes
            // --for the file name. Advancing i keeps it from being read again as an option.
            value = args[++i];
        }
        // The three repeatable options never enter seen; for --line, parse_line checks repeats per
        // uart. After the loop, seen also tells whether a pace was given.
        if (arg != "--line" && arg != "--scenario" && arg != "--world" && !seen.insert(arg).second) {
            r.error = arg + " is given twice";
            return r;
        }
        bool ok = true;
        if (arg == "--pace") {
            ok = parse_pace(value, o, &r.error);
        } else if (arg == "--for") {
            uint64_t us = 0;
            ok = parse_duration(value, &us, &r.error);
            if (ok) o.run_for_us = us;
        } else if (arg == "--clock") {
            int64_t t = 0;
            ok = parse_clock(value, &t, &r.error);
            if (ok) o.clock = t;
        } else if (arg == "--flash") {
            ok = path_value(value, "--flash needs a file name", &o.flash_path, &r.error);
        } else if (arg == "--line") {
            ok = parse_line(value, o, lines_given, &r.error);
        } else if (arg == "--record") {
            ok = path_value(value, "--record needs a directory", &o.record_dir, &r.error);
        } else if (arg == "--record-only") {
            // Parsed only to refuse a bad list early; the selection is dropped and the text itself
            // is kept in Options.
            RecordSelection selection;
            ok = RecordSelection::parse(value, &selection, &r.error);
            if (ok) o.record_only = value;
        } else if (arg == "--panel") {
            ok = value.rfind("tcp:", 0) == 0 && parse_port(value.substr(4), &o.panel_port);
            if (!ok) r.error = "--panel takes tcp:PORT with PORT from 1 to 65535, not '" + shown(value) + "'";
        } else if (arg == "--control") {
            ok = value.rfind("tcp:", 0) == 0 && parse_port(value.substr(4), &o.control_port);
            if (!ok) r.error = "--control takes tcp:PORT with PORT from 1 to 65535, not '" + shown(value) + "'";
        } else if (arg == "--platform") {
            ok = parse_platform(value, o, &r.error);
        } else if (arg == "--world") {
            HostJson scope;
            cJSON *set = cJSON_Parse(value.c_str());
            // cJSON_Parse gives null for bad JSON, which cJSON_IsObject answers with false and
            // cJSON_Delete ignores. An array such as [1] is refused too. The text is stored, not
            // the tree.
            ok = cJSON_IsObject(set);
            cJSON_Delete(set);
            if (ok) o.world.push_back(value);
            else r.error = "--world takes a JSON object of world keys, not '" + shown(value) + "'";
        } else if (arg == "--scenario") {
            std::string path;
            ok = path_value(value, "--scenario needs a file name", &path, &r.error);
            if (ok) o.scenarios.push_back(path);
        }
        if (!ok) return r;
    }
    if (!check_consistency(o, lines_given, &r.error)) return r;
    if (!o.record_only.empty() && o.record_dir.empty()) {
        r.error = "--record-only needs --record DIR";
        return r;
    }
    // A scenario replays a run: as fast as the host goes unless a pace is given.
    if (!o.scenarios.empty() && !seen.count("--pace")) o.pace = Pace::kVirtual;
    r.ok = true;
    return r;
}

}  // namespace sim
