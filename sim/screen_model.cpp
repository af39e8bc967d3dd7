#include "screen_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "json_heap.h"
#include "text.h"

namespace sim {
namespace {

constexpr uint32_t kMaxPeriodMs = 86400000;

// What a variable name may hold: the screen's page, object and attribute
// names are letters, digits and underscores, joined by dots.
bool name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// A plain decimal integer, as the screen keeps numeric attributes.
bool integer_text(const std::string &v) {
    size_t i = v.size() > 1 && v[0] == '-' ? 1 : 0;
    if (i == v.size() || v.size() > 15) return false;
    for (; i < v.size(); ++i)
        if (v[i] < '0' || v[i] > '9') return false;
    return true;
}

}  // namespace

namespace {

// The assignment's name and value as parts of the command; false when it is
// no assignment.
bool split_assignment(std::string_view command, std::string_view *name, std::string_view *value) {
    size_t eq = command.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view n = command.substr(0, eq);
    if (n.front() == '.' || n.back() == '.') return false;
    for (unsigned char c : n)
        if (!name_char(c)) return false;
    std::string_view v = command.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    *name = n;
    *value = v;
    return true;
}

}  // namespace

bool parse_screen_assignment(const std::string &command, std::string *name, std::string *value) {
    std::string_view n, v;
    if (!split_assignment(command, &n, &v)) return false;
    name->assign(n);
    value->assign(v);
    return true;
}

ScreenModel::~ScreenModel() {
    disarm(full_);
    disarm(clock_);
}

void ScreenModel::attach(World &world, int line) {
    LineModel::attach(world, line);
    arm(full_);
    arm(clock_);
}

void ScreenModel::disarm(Poller &p) {
    if (p.event) simk::cancel_event(p.event);
    p.event = 0;
}

void ScreenModel::arm(Poller &p) {
    disarm(p);
    if (!world_ || p.period_ms == 0) return;
    Poller *pp = &p;
    // The screen polls on its own clock, whatever the controller does;
    // resets of the controller do not stop it.
    p.event = simk::schedule_at(
        simk::now_us() + static_cast<simk::Micros>(p.period_ms) * 1000,
        [this, pp] {
            pp->event = 0;
            ++polls_;
            send(reinterpret_cast<const uint8_t *>(pp->text), strlen(pp->text));
            arm(*pp);
        },
        true);
}

void ScreenModel::push(const char *text, size_t n) {
    while (n > 0 && !overlong_) {
        if (partial_.size() >= kMaxCommand) {
            // Console text on the line is no command: what follows its last
            // line end may still be one. Without a line end it is too long,
            // whole.
            if (last_line_end_ == std::string::npos) {
                overlong_ = true;
                partial_.clear();
                return;
            }
            partial_.erase(0, last_line_end_ + 1);
            last_line_end_ = std::string::npos;  // the last one went with it
        }
        size_t take_n = std::min(n, kMaxCommand - partial_.size());
        const void *cr = memrchr(text, '\r', take_n), *lf = memrchr(text, '\n', take_n);
        const char *end = static_cast<const char *>(std::max(cr, lf, std::less<const void *>()));
        if (end) last_line_end_ = partial_.size() + static_cast<size_t>(end - text);
        partial_.append(text, take_n);
        text += take_n;
        n -= take_n;
    }
}

void ScreenModel::from_firmware(const uint8_t *data, size_t n) {
    const char *text = reinterpret_cast<const char *>(data);
    size_t i = 0;
    while (i < n) {
        if (data[i] == 0xff) {
            ++i;
            if (++ff_run_ < 3) continue;
            ff_run_ = 0;
            if (overlong_) {
                ++rejected_;
            } else {
                take();
            }
            partial_.clear();
            last_line_end_ = std::string::npos;
            overlong_ = false;
            continue;
        }
        // One or two 0xFF that no third follows belong to the text (UTF-8
        // never has them, so this is noise on the line).
        static const char kFf[2] = {'\xff', '\xff'};
        if (ff_run_ > 0) push(kFf, static_cast<size_t>(ff_run_));
        ff_run_ = 0;
        const void *ff = memchr(data + i, 0xff, n - i);
        size_t end = ff ? static_cast<size_t>(static_cast<const uint8_t *>(ff) - data) : n;
        push(text + i, end - i);
        i = end;
    }
}

void ScreenModel::take() {
    // With the console moved onto the screen line, log text runs in front
    // of a command; the command is what follows the last line end.
    std::string_view command(partial_);
    if (last_line_end_ != std::string::npos) {
        command.remove_prefix(last_line_end_ + 1);
    } else if (command.empty()) {
        // An empty command (three terminator bytes alone) changes nothing.
        ++commands_;
        return;
    }
    std::string_view name, value;
    if (split_assignment(command, &name, &value)) {
        auto it = vars_.find(name);
        if (it == vars_.end()) {
            if (vars_.size() >= kMaxVariables) {
                ++rejected_;
                return;
            }
            it = vars_.emplace_hint(it, std::string(name), std::string());
        }
        ++commands_;
        it->second.assign(value);
        return;
    }
    // Instructions are words and arguments ("play 1,4,0"); a text that
    // holds no letter, or bytes below the space, is not one.
    bool letter = false, control = false;
    for (unsigned char c : command) {
        letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        control |= c < 0x20 || c == 0x7f;
    }
    if (!letter || control || command.find('=') != std::string_view::npos) {
        ++rejected_;
        return;
    }
    ++commands_;
    instructions_.emplace_back(command);
    if (instructions_.size() > kMaxInstructions) instructions_.pop_front();
}

const std::string *ScreenModel::value(const std::string &name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : &it->second;
}

std::function<void()> ScreenModel::prepare(const std::string &key, const cJSON *value, std::string *error) {
    std::string where = line_name(line_) + "." + shown(key);
    if (key == "poll_ms" || key == "clock_poll_ms") {
        double v = cJSON_IsNumber(value) ? value->valuedouble : -1;
        if (v < 0 || v > kMaxPeriodMs || v != std::floor(v)) {
            *error = where + " must be a whole number of milliseconds from 0 (off) to 86400000";
            return {};
        }
        Poller *p = key == "poll_ms" ? &full_ : &clock_;
        uint32_t ms = static_cast<uint32_t>(v);
        return [this, p, ms] {
            if (p->period_ms == ms) return;
            p->period_ms = ms;
            arm(*p);  // the next poll one new period from now
        };
    }
    return LineModel::prepare(key, value, error);
}

void ScreenModel::describe(cJSON *out) const {
    cJSON_AddNumberToObject(out, "poll_ms", full_.period_ms);
    cJSON_AddNumberToObject(out, "clock_poll_ms", clock_.period_ms);
}

void ScreenModel::press(const std::string &event) const {
    if (world_ && !event.empty()) send(reinterpret_cast<const uint8_t *>(event.data()), event.size());
}

bool ScreenModel::answer(const std::string &op, const cJSON *request, cJSON *out, std::string *error) {
    if (op != "screen") return false;
    const cJSON *press_text = cJSON_GetObjectItemCaseSensitive(request, "press");
    if (press_text) {
        // One event as the screen sends it; the screen's events are short.
        if (!cJSON_IsString(press_text) || !press_text->valuestring[0] || strlen(press_text->valuestring) > kMaxEvent) {
            *error = "\"press\" must be an event text of 1 to " + std::to_string(kMaxEvent) + " bytes";
            return true;
        }
        press(press_text->valuestring);
        cJSON_AddNumberToObject(out, "bytes", static_cast<double>(strlen(press_text->valuestring)));
        return true;
    }
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(request, "name");
    if (name && !cJSON_IsString(name)) {
        *error = "\"name\" must be a string";
        return true;
    }
    auto add_value = [](cJSON *to, const char *key, const std::string &v) {
        // Texts as UTF-8 (other bytes \xNN); numeric attributes as numbers.
        if (integer_text(v)) cJSON_AddNumberToObject(to, key, std::stod(v));
        else
            cJSON_AddStringToObject(to, key,
                                    bytes_as_text(reinterpret_cast<const uint8_t *>(v.data()), v.size()).c_str());
    };
    if (name) {
        const std::string *v = value(name->valuestring);
        if (v) add_value(out, "value", *v);
        else cJSON_AddNullToObject(out, "value");
        return true;
    }
    cJSON *vars = cJSON_AddObjectToObject(out, "variables");
    for (const auto &kv : vars_) add_value(vars, kv.first.c_str(), kv.second);
    cJSON *ins = cJSON_AddArrayToObject(out, "instructions");
    for (const std::string &s : instructions_)
        cJSON_AddItemToArray(
            ins, cJSON_CreateString(bytes_as_text(reinterpret_cast<const uint8_t *>(s.data()), s.size()).c_str()));
    cJSON_AddNumberToObject(out, "commands", static_cast<double>(commands_));
    cJSON_AddNumberToObject(out, "rejected", static_cast<double>(rejected_));
    cJSON_AddNumberToObject(out, "polls", static_cast<double>(polls_));
    return true;
}

}  // namespace sim
