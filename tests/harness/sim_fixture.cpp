/*
 * Drives the simulated board for one test and records what crosses its serial lines. SetUp resets
 * the world and hooks in flash, line monitor, safety watch and reset observer before boot powers
 * the board, so output is recorded from power-on. The waiting helpers, call, shell and boot
 * without the application, all rest on run_until, which advances virtual time in steps and polls a
 * condition between them. TearDown judges the collected violations, then unhooks the observers and
 * resets the world.
 */
#include "sim_fixture.h"

#include <map>
#include <memory>

#include "easyflash.h"

namespace test {
namespace {

// Bodies of spawned threads, owned by the fixture's boot.
std::map<rt_thread_t, std::unique_ptr<std::function<void()>>> g_bodies;

void body_entry(void *p) { (*static_cast<std::function<void()> *>(p))(); }

}  // namespace

void run_to(simk::Micros t) { simhw::run_until(t); }

void SimFixture::SetUp() {
    simhw::reset_world();
    for (auto &o : out_) o.clear();
    for (auto &c : chunks_) c.clear();
    resets.clear();
    if (!flash_) flash_ = std::make_unique<simhw::NorMemory>();
    flash_->blank();
    simhw::attach_spi_flash(flash_.get());
    line_monitor_ = simhw::add_line_monitor(
        [this](int line, bool from_fw, const uint8_t *d, size_t n, simk::Micros t0, simk::Micros t1) {
            std::string bytes(reinterpret_cast<const char *>(d), n);
            // Lines are numbered from 1 but the arrays from 0. Only firmware output goes into
            // out_, while chunks_ keeps both directions with their times.
            if (from_fw) out_[line - 1] += bytes;
            chunks_[line - 1].push_back({from_fw, bytes, t0, t1});
        });
    expected_kinds_.clear();
    expect_any_kind_ = false;
    safety_ = std::make_unique<sim::SafetyWatch>();
    safety_->attach();
    reset_observer_ = simhw::add_reset_observer([this](const std::string &reason) {
        resets.push_back(reason);
        safety_->on_reset(reason);
    });
}

void SimFixture::expect_safety_violations(std::initializer_list<const char *> kinds) {
    // An empty list lifts the check for the whole test, and later calls cannot narrow it again.
    if (kinds.size() == 0) expect_any_kind_ = true;
    for (const char *k : kinds) expected_kinds_.insert(k);
}

void SimFixture::TearDown() {
    if (safety_) {
        for (const sim::SafetyViolation &v : safety_->violations())
            if (!expect_any_kind_ && !expected_kinds_.count(v.kind)) ADD_FAILURE() << "safety: " << v.text();
        safety_->detach();
    }
    // Both observers capture this, so they must be gone before the fixture is destroyed.
    simhw::remove_observer(line_monitor_);
    simhw::remove_observer(reset_observer_);
    simhw::reset_world();
    // Cleared only after the world is reset, because the threads hold raw pointers to these
    // bodies.
    g_bodies.clear();
}

void SimFixture::boot(bool application) {
    simhw::MachineConfig c;
    c.run_application = application;
    simhw::set_machine_config(c);
    simhw::power_on();
    if (!application) {
        // A quiet board: every component up and the shell's prompt out.
        EXPECT_TRUE(run_until(simhw::components_ready, 5));
        run_for_ms(20);
    }
}

rt_thread_t SimFixture::spawn(const char *name, std::function<void()> body, int priority, uint32_t stack) {
    auto holder = std::make_unique<std::function<void()>>(std::move(body));
    rt_thread_t t = rt_thread_create(name, body_entry, holder.get(), stack, static_cast<rt_uint8_t>(priority), 10);
    if (!t) return nullptr;
    // Moving the holder leaves the function at the same heap address, so the pointer already given
    // to the thread stays valid. It is stored before startup, so the body has its owner before it
    // can run.
    g_bodies[t] = std::move(holder);
    rt_thread_startup(t);
    return t;
}

bool SimFixture::call(std::function<void()> fn, double limit_s, int priority) {
    // Shared with the thread, which may outlive this call when the limit passes and still set the
    // flag.
    auto done = std::make_shared<bool>(false);
    int boot = simhw::boot_count();
    spawn("test_call", [fn = std::move(fn), done] {
        fn();
        *done = true;
    }, priority, 4096);
    run_until([&] { return *done || simhw::boot_count() != boot; }, limit_s);
    return *done;
}

// Rounds to the nearest millisecond: 0.0015 s becomes 1.5 + 0.5, so 2 ms.
void SimFixture::run_for(double seconds) { run_for_ms(static_cast<uint64_t>(seconds * 1000.0 + 0.5)); }

void SimFixture::run_for_ms(uint64_t ms) { simhw::run_until(simk::now_us() + ms * 1000); }

// The condition is tested before time moves, so one that already holds costs no time, and once
// more at the deadline itself. The last step is shortened to fit: a limit of 0.0025 s with 1 ms
// steps checks at 0, 1, 2 and 2.5 ms.
bool SimFixture::run_until(const std::function<bool()> &cond, double limit_s, uint64_t step_ms) {
    simk::Micros end = simk::now_us() + static_cast<simk::Micros>(limit_s * 1e6);
    while (!cond()) {
        if (simk::now_us() >= end) return false;
        simhw::run_until(std::min(end, simk::now_us() + step_ms * 1000));
    }
    return true;
}

void SimFixture::send(int line, const std::string &bytes, bool own_burst) {
    simhw::line_send(line, bytes, own_burst);
}

// Text after the last terminator is left out as unfinished, and two terminators in a row give an
// empty frame. The terminator must not be empty, or pos would never advance.
std::vector<std::string> SimFixture::frames(int line, const std::string &terminator) const {
    std::vector<std::string> out;
    const std::string &s = out_[line - 1];
    size_t pos = 0;
    for (size_t hit; (hit = s.find(terminator, pos)) != std::string::npos; pos = hit + terminator.size())
        out.push_back(s.substr(pos, hit - pos));
    return out;
}

std::vector<std::string> SimFixture::console_lines() const {
    std::vector<std::string> lines;
    const std::string &s = out_[0];
    size_t pos = 0;
    for (size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.push_back(s.substr(pos, nl - pos));
    return lines;
}

std::vector<std::string> SimFixture::log_lines() const {
    std::vector<std::string> out;
    for (const auto &l : console_lines()) {
        size_t at = l.find("\x1b[");
        if (at == std::string::npos) continue;
        size_t open = l.find("m[", at);
        // In "\x1b[0m[D/dtu]" the match "m[" is followed by the level letter, so the slash sits at
        // open + 3. Anything before the escape is cut off.
        if (open != std::string::npos && open + 3 < l.size() && l[open + 3] == '/') out.push_back(l.substr(at));
    }
    return out;
}

std::string SimFixture::shell(const std::string &command, double limit_s) {
    // Marks where this command's output begins, so prompts printed earlier cannot end the wait.
    size_t start = out_[0].size();
    send(1, command + "\r");
    const std::string prompt = "msh >";
    bool done = run_until(
        [&] {
            // The prompt after the end of the echoed line (the echo may be
            // shorter than what was typed).
            size_t nl = out_[0].find('\n', start);
            return nl != std::string::npos && out_[0].find(prompt, nl) != std::string::npos;
        },
        limit_s);
    EXPECT_TRUE(done) << "no prompt after " << command;
    std::string all = out_[0].substr(start);
    // Drop the echoed command line and the prompt that follows the output.
    size_t nl = all.find('\n');
    std::string body = nl == std::string::npos ? "" : all.substr(nl + 1);
    size_t p = body.rfind(prompt);
    if (p != std::string::npos) body.erase(p);
    return body;
}

std::string SimFixture::stored(const char *key) {
    std::string out;
    EXPECT_TRUE(call([&] {
        char b[256];
        size_t saved = 0;
        size_t n = ef_get_env_blob(key, b, sizeof b, &saved);
        out.assign(b, n);
    }));
    return out;
}

std::vector<simhw::PinChange> SimFixture::pin_changes(int pin) const {
    std::vector<simhw::PinChange> out;
    for (const auto &c : simhw::pin_history())
        if (c.pin == pin) out.push_back(c);
    return out;
}

}  // namespace test
