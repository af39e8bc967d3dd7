#include "screen_model.h"

#include <cmath>
#include <cstring>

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

bool parse_screen_assignment(const std::string &command, std::string *name, std::string *value) {
    size_t eq = command.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string n = command.substr(0, eq);
    if (n.front() == '.' || n.back() == '.') return false;
    for (unsigned char c : n)
        if (!name_char(c)) return false;
    std::string v = command.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    *name = std::move(n);
    *value = std::move(v);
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

void ScreenModel::push(char c) {
    if (overlong_) return;
    if (partial_.size() >= kMaxCommand) {
        // Console text on the line is no command: what follows its last line
        // end may still be one. Without a line end it is too long, whole.
        size_t nl = partial_.find_last_of("\r\n");
        if (nl == std::string::npos) {
            overlong_ = true;
            partial_.clear();
            return;
        }
        partial_.erase(0, nl + 1);
    }
    partial_.push_back(c);
}

void ScreenModel::from_firmware(const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        if (b == 0xff) {
            if (++ff_run_ < 3) continue;
            ff_run_ = 0;
            if (overlong_) {
                ++rejected_;
            } else {
                take(partial_);
            }
            partial_.clear();
            overlong_ = false;
            continue;
        }
        // One or two 0xFF that no third follows belong to the text (UTF-8
        // never has them, so this is noise on the line).
        for (; ff_run_ > 0; --ff_run_) push('\xff');
        push(static_cast<char>(b));
    }
}

void ScreenModel::take(const std::string &raw) {
    // With the console moved onto the screen line, log text runs in front
    // of a command; the command is what follows the last line end.
    size_t nl = raw.find_last_of("\r\n");
    std::string command = nl == std::string::npos ? raw : raw.substr(nl + 1);
    if (command.empty() && nl == std::string::npos) {
        // An empty command (three terminator bytes alone) changes nothing.
        ++commands_;
        return;
    }
    std::string name, value;
    if (parse_screen_assignment(command, &name, &value)) {
        if (vars_.size() >= kMaxVariables && !vars_.count(name)) {
            ++rejected_;
            return;
        }
        ++commands_;
        vars_[name] = std::move(value);
        return;
    }
    // Instructions are words and arguments ("play 1,4,0"); a text that
    // holds no letter, or bytes below the space, is not one.
    bool letter = false, control = false;
    for (unsigned char c : command) {
        letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        control |= c < 0x20 || c == 0x7f;
    }
    if (!letter || control || command.find('=') != std::string::npos) {
        ++rejected_;
        return;
    }
    ++commands_;
    instructions_.push_back(command);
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
