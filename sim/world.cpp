/*
 * Holds the simulated surroundings of the board: a clock kept as an offset to virtual time, a peer
 * model per serial line, the plant and the SHT30 sensor. Bytes from the firmware reach a model
 * through the callback that attach_model installs, and models answer through simhw::line_send.
 * Settings go through set(), which gathers checked changes as closures before it runs them, and
 * requests go to the attached models in line order. Attaching comes first, since set(), describe()
 * and answer() deal only with attached parts. The state sources at the end are global and belong
 * to no World.
 */
#include "world.h"

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "dtu_model.h"
#include "json_heap.h"
#include "options.h"
#include "probe_model.h"
#include "screen_model.h"
#include "text.h"

namespace sim {

// ---- models ----

std::function<void()> LineModel::prepare(const std::string &key, const cJSON *, std::string *error) {
    *error = "unknown key '" + line_name(line_) + "." + shown(key) + "'";
    // The empty function is the failure signal that set() tests for; derived models can pass keys
    // they don't know down to here.
    return {};
}

void LineModel::describe(cJSON *) const {}

// Returning false lets World::answer go on to the next line's model.
bool LineModel::answer(const std::string &, const cJSON *, cJSON *, std::string *) { return false; }

// Each is one message of the peer's, with the line idle before it.
void LineModel::send(const uint8_t *data, size_t n) const { simhw::line_send(line_, data, n, true); }

void StandInModel::from_firmware(const uint8_t *data, size_t n) {
    // Counted before the mode is tested, so bytes taken while idle are included.
    seen_ += n;
    if (mode_ != Mode::kEcho || n == 0) return;
    // The echo goes out later, so the closure owns a copy of the bytes and the line number and
    // needs neither the caller's buffer nor the model. Mode and delay are read now; changing them
    // later does not touch an echo already scheduled.
    std::vector<uint8_t> bytes(data, data + n);
    int line = line_;
    // World events outlive processor resets: the peer answers regardless.
    simk::schedule_at(
        simk::now_us() + static_cast<simk::Micros>(echo_delay_ms_) * 1000,
        [line, bytes] { simhw::line_send(line, bytes.data(), bytes.size()); }, true);
}

std::function<void()> StandInModel::prepare(const std::string &key, const cJSON *value, std::string *error) {
    std::string where = line_name(line_) + "." + shown(key);
    if (key == "mode") {
        // A value that is not a string becomes empty text and fails the test below.
        std::string m = cJSON_IsString(value) ? value->valuestring : "";
        if (m != "idle" && m != "echo") {
            *error = where + " must be \"idle\" or \"echo\"";
            return {};
        }
        Mode mode = m == "echo" ? Mode::kEcho : Mode::kIdle;
        // Nothing is written until the caller runs the closure, which holds this and so must not
        // outlive the model.
        return [this, mode] { mode_ = mode; };
    }
    if (key == "echo_delay_ms") {
        // A value that is not a number becomes -1 and falls out of the range; 1.5 is refused by
        // the floor comparison.
        double v = cJSON_IsNumber(value) ? value->valuedouble : -1;
        if (v < 0 || v > 3600000 || v != std::floor(v)) {
            *error = where + " must be a whole number of milliseconds from 0 to 3600000";
            return {};
        }
        uint32_t ms = static_cast<uint32_t>(v);
        return [this, ms] { echo_delay_ms_ = ms; };
    }
    return LineModel::prepare(key, value, error);
}

void StandInModel::describe(cJSON *out) const {
    cJSON_AddStringToObject(out, "mode", mode_ == Mode::kEcho ? "echo" : "idle");
    cJSON_AddNumberToObject(out, "echo_delay_ms", echo_delay_ms_);
}

// Lines without a case, such as 1 and 3, get null, which attach_model treats as a line with no
// peer.
std::unique_ptr<LineModel> builtin_model(int line) {
    switch (line) {
    case 2: return std::make_unique<StandInModel>("dtu", StandInModel::Mode::kIdle);
    case 4: return std::make_unique<StandInModel>("screen", StandInModel::Mode::kIdle);
    case 5: return std::make_unique<StandInModel>("probe", StandInModel::Mode::kIdle);
    default: return nullptr;
    }
}

std::unique_ptr<LineModel> peer_model(int line) {
    switch (line) {
    case 2: return std::make_unique<DtuModel>();
    case 4: return std::make_unique<ScreenModel>();
    case 5: return std::make_unique<ProbeModel>();
    default: return builtin_model(line);
    }
}

// ---- the world ----

World::World(int64_t clock_at_power_on)
    : base_us_(clock_at_power_on * 1000000),
      plant_(std::make_unique<Plant>(this)),
      sht30_(std::make_unique<Sht30Model>()) {
    // Lines count from 1 and the array from 0, hence the line - 1 throughout. The models are only
    // put in place here; attached_ stays false until attach_model.
    for (int line = 1; line <= simhw::kLines; ++line) models_[line - 1] = builtin_model(line);
}

// The old model is destroyed here, while the callback from attach_model keeps a raw pointer to it,
// so the exchange has to come before attaching.
void World::set_model(int line, std::unique_ptr<LineModel> model) { models_[line - 1] = std::move(model); }

LineModel *World::model(int line) const { return models_[line - 1].get(); }

void World::attach_model(int line) {
    LineModel *m = model(line);
    attached_[line - 1] = m != nullptr;
    if (!m) {
        simhw::line_set_peer(line, nullptr);
        return;
    }
    // The model learns its world and line before the callback is installed, so the first bytes
    // find both set.
    m->attach(*this, line);
    simhw::line_set_peer(line, [m](const uint8_t *d, size_t n) { m->from_firmware(d, n); });
}

int64_t World::true_time(simk::Micros now) const {
    int64_t us = base_us_ + static_cast<int64_t>(now);
    // Rounds down for times before 1970 as well, where plain division would round towards zero: -1
    // µs gives -1 s, and -1000001 µs gives -2 s.
    return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

void World::set_true_time(int64_t epoch_s, simk::Micros now) {
    // Chosen so that true_time(now) gives epoch_s: 100 s set at 2500000 µs makes the base
    // 97500000, and at 3500000 µs the clock reads 101.
    base_us_ = epoch_s * 1000000 - static_cast<int64_t>(now);
}

bool World::set(const cJSON *changes, std::string *error, bool apply) {
    if (!cJSON_IsObject(changes)) {
        *error = "\"set\" must be an object";
        return false;
    }
    // Changes wait here until the whole request has passed, so {"uart2":{"mode":"echo"},"foo":{}}
    // fails on foo and leaves uart2 as it was.
    std::vector<std::function<void()>> todo;
    for (const cJSON *item = changes->child; item; item = item->next) {
        std::string key = item->string ? item->string : "";
        if (key == "clock") {
            int64_t t = 0;
            std::string why;
            if (!cJSON_IsString(item) || !parse_clock(item->valuestring, &t, &why)) {
                *error = "clock: " + (cJSON_IsString(item) ? why : std::string("must be a string YYYY-MM-DDThh:mm:ss"));
                return false;
            }
            // The current virtual time is read when the change runs, not when it is checked.
            todo.push_back([this, t] { set_true_time(t, simk::now_us()); });
            continue;
        }
        if (key == "plant" || key == "sht30") {
            // The machine and the sensor take objects of their own keys.
            bool plant = key == "plant";
            if (!(plant ? plant_->attached() : sht30_->attached())) {
                *error = key + " is not attached";
                return false;
            }
            if (!cJSON_IsObject(item)) {
                *error = key + (plant ? " must be an object of plant parameters" : " must be an object of sensor parameters");
                return false;
            }
            for (const cJSON *p = item->child; p; p = p->next) {
                std::string name = p->string ? p->string : "";
                auto change = plant ? plant_->prepare(name, p, error) : sht30_->prepare(name, p, error);
                // An empty function means that prepare refused the value and has left the reason
                // in *error.
                if (!change) return false;
                todo.push_back(std::move(change));
            }
            continue;
        }
        int line = line_from_name(key);
        if (line == 0) {
            *error = "unknown key '" + shown(key) + "'";
            return false;
        }
        // An attached line has a model, so the model(line) calls below need no null check.
        if (!attached_[line - 1]) {
            *error = key + " has no model attached";
            return false;
        }
        if (!cJSON_IsObject(item)) {
            *error = key + " must be an object of model parameters";
            return false;
        }
        for (const cJSON *p = item->child; p; p = p->next) {
            std::string param = p->string ? p->string : "";
            if (param == "model") {
                // As describe() shows it; the model itself is not exchanged here.
                if (cJSON_IsString(p) && model(line)->kind() == p->valuestring) continue;
                *error = key + ".model cannot be changed (it is \"" + model(line)->kind() + "\")";
                return false;
            }
            auto change = model(line)->prepare(param, p, error);
            if (!change) return false;
            todo.push_back(std::move(change));
        }
    }
    // Changes run in the order of the request, so of two settings for the same parameter the later
    // one wins. An empty object succeeds and changes nothing.
    if (apply)
        for (auto &change : todo) change();
    return true;
}

void World::describe(cJSON *out) const {
    cJSON_AddStringToObject(out, "clock", format_clock(true_time(simk::now_us())).c_str());
    for (int line = 1; line <= simhw::kLines; ++line) {
        if (!attached_[line - 1]) continue;
        cJSON *m = cJSON_AddObjectToObject(out, line_name(line).c_str());
        cJSON_AddStringToObject(m, "model", model(line)->kind().c_str());
        model(line)->describe(m);
    }
    if (plant_->attached()) plant_->describe(cJSON_AddObjectToObject(out, "plant"));
    if (sht30_->attached()) sht30_->describe(cJSON_AddObjectToObject(out, "sht30"));
}

std::optional<std::string> World::answer(const std::string &request) const {
    // Declared first and so destroyed last: the request that free_req deletes is still released
    // within this scope.
    HostJson scope;
    if (memchr(request.data(), '\0', request.size())) return std::nullopt;
    cJSON *req = cJSON_ParseWithLength(request.data(), request.size());
    struct Free {
        cJSON *p;
        ~Free() { cJSON_Delete(p); }
    } free_req{req};
    const cJSON *op = cJSON_GetObjectItemCaseSensitive(req, "op");
    // A failed parse leaves req null; the cJSON lookups accept that and the request is declined
    // here.
    if (!cJSON_IsObject(req) || !cJSON_IsString(op)) return std::nullopt;
    for (int line = 1; line <= simhw::kLines; ++line) {
        if (!attached_[line - 1]) continue;
        // Each model gets a fresh answer, so nothing that a declining model added can reach the
        // next one.
        cJSON *out = cJSON_CreateObject();
        cJSON_AddTrueToObject(out, "ok");
        std::string error;
        if (!models_[line - 1]->answer(op->valuestring, req, out, &error)) {
            cJSON_Delete(out);
            continue;
        }
        // The model took the request but failed; the partly filled answer is dropped so that only
        // ok and error are sent.
        if (!error.empty()) {
            cJSON_Delete(out);
            out = cJSON_CreateObject();
            cJSON_AddFalseToObject(out, "ok");
            cJSON_AddStringToObject(out, "error", error.c_str());
        }
        texts_as_utf8(out);  // valid JSON whatever bytes the firmware sent
        char *text = cJSON_PrintUnformatted(out);
        // Printing returns null when memory runs out, and the fixed text still gives the caller a
        // JSON answer.
        std::string line_out = text ? text : R"({"ok":false,"error":"out of memory"})";
        cJSON_free(text);
        cJSON_Delete(out);
        return line_out;
    }
    return std::nullopt;
}

// ---- state record sources ----

namespace {
std::map<int, StateSource> &state_sources() {
    // Built on first use, so a source may register during static initialisation of another file.
    // The map is ordered by id, which makes fill_state run the sources in order of registration.
    static std::map<int, StateSource> sources;
    return sources;
}
int g_next_source = 1;
}  // namespace

int register_state_source(StateSource source) {
    state_sources()[g_next_source] = std::move(source);
    // Ids only count up, so the id of a removed source is not handed out again.
    return g_next_source++;
}

// An id that is not registered is ignored.
void unregister_state_source(int id) { state_sources().erase(id); }

void fill_state(cJSON *state) {
    // A source must not unregister itself while it runs, because the loop still stands on its map
    // entry.
    for (auto &s : state_sources()) s.second(state);
}

}  // namespace sim
