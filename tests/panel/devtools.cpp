/*
 * Drives a headless Chromium over a pair of pipes with the DevTools protocol. Requests and answers
 * are JSON records ended by a NUL byte; call() sends one and reads until the answer with the same
 * id arrives, and the other operations are built on it. The constructor starts the process and
 * checks that it answers, and open() must then succeed before the page operations, because it
 * stores the session id that directs them to the page. Answers are awaited one at a time, with
 * unread bytes kept in a shared buffer between calls.
 */
#include "devtools.h"

#include <cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "json_heap.h"

namespace paneltest {
namespace {

// Walks up to three nested members, stopping at the first null name. Text that does not parse, a
// missing member or a value that is not a string all give an empty result, so callers test only
// for that.
std::string member_text(const std::string &json, const char *path_a, const char *path_b = nullptr,
                        const char *path_c = nullptr) {
    sim::HostJson scope;
    cJSON *root = cJSON_Parse(json.c_str());
    const cJSON *at = root;
    for (const char *p : {path_a, path_b, path_c}) {
        if (!p || !at) break;
        at = cJSON_GetObjectItemCaseSensitive(at, p);
    }
    std::string out;
    // Copied here because the characters belong to the tree deleted on the next line.
    if (cJSON_IsString(at)) out = at->valuestring;
    cJSON_Delete(root);
    return out;
}

// Gives -1 when there is no numeric id, as in an event, so that call() does not take the record
// for its answer.
int answer_id(const std::string &json) {
    sim::HostJson scope;
    cJSON *root = cJSON_Parse(json.c_str());
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(root, "id");
    int out = cJSON_IsNumber(id) ? id->valueint : -1;
    cJSON_Delete(root);
    return out;
}

}  // namespace

// Quotes and escapes text as a JSON string, which serves both for protocol parameters and as a
// literal inside a script. The text ends at its first NUL byte, since it is passed as a C string.
std::string js_string(const std::string &text) {
    sim::HostJson scope;
    cJSON *s = cJSON_CreateString(text.c_str());
    char *p = cJSON_PrintUnformatted(s);
    std::string out = p;
    cJSON_free(p);
    cJSON_Delete(s);
    return out;
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWE=", T (19)
// and W (22) make 1238 with 12 bits; shifting off the low 4 gives 77, 'M'. E (4) brings the count
// to 10, and shifting off 2 gives 97, 'a'. The '=' is skipped and the two bits left over are
// discarded.
std::string base64_decode(const std::string &text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) continue;  // padding and line ends
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string Browser::find() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

Browser::Browser(const std::string &program, const std::string &profile_dir, std::string *error) {
    int to_browser[2], from_browser[2];
    // Close-on-exec keeps these descriptors out of the browser and of other programs executed by
    // the test; the child makes its own inheritable copies below.
    if (pipe2(to_browser, O_CLOEXEC) || pipe2(from_browser, O_CLOEXEC)) {
        *error = "pipe";
        return;
    }
    std::vector<std::string> args = {program,
                                     "--headless",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile_dir,
                                     "--window-size=1400,1700",
                                     "--hide-scrollbars",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-sync",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-default-apps",
                                     "--disable-features=Translate,MediaRouter,OptimizationHints",
                                     "--metrics-recording-only",
                                     "--password-store=basic",
                                     "about:blank"};
    // The sandbox needs an unprivileged user; as root the browser refuses it.
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    pid_ = fork();
    if (pid_ == 0) {
        // Out of the way of 3 and 4 first: either may be one of the pipes.
        int in = fcntl(to_browser[0], F_DUPFD, 10), out = fcntl(from_browser[1], F_DUPFD, 10);
        // With --remote-debugging-pipe the browser reads commands from descriptor 3 and writes
        // answers to 4. dup2() leaves close-on-exec off on the new descriptors, so they survive
        // execv().
        dup2(in, 3);
        dup2(out, 4);
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);  // its own chatter (no session bus here, and so on)
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent gives up the child's ends; while it held the writing end itself, read() could not
    // report end of file when the browser exits.
    close(to_browser[0]);
    close(from_browser[1]);
    to_ = to_browser[1];
    from_ = from_browser[0];
    // Writing to a browser that has exited then fails in send() instead of killing the test. The
    // setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    std::string answer = call("Browser.getVersion", "{}", false);
    if (answer.find("\"result\"") == std::string::npos) *error = "no answer from " + program + ": " + answer;
}

// Asks the browser to close, then waits up to about five seconds (50 polls of 100 ms) while
// draining its output, and kills it if it is still there.
Browser::~Browser() {
    if (pid_ > 0) {
        call("Browser.close", "{}", false, std::chrono::seconds(5));
        int status = 0;
        for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            pollfd p{from_, POLLIN, 0};
            poll(&p, 1, 100);  // the browser closing its end
            char buf[4096];
            if (p.revents && read(from_, buf, sizeof buf) <= 0) break;
        }
        // Zero means still running. If the loop already reaped the child, this returns -1 and
        // nothing is signalled.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
}

// The NUL marks the end of the record for the browser. A pipe may take only part of a long
// message, so writing goes on from the offset reached.
bool Browser::send(const std::string &message) {
    std::string record = message;
    record.push_back('\0');
    size_t off = 0;
    while (off < record.size()) {
        ssize_t w = write(to_, record.data() + off, record.size() - off);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Returns the whole answer record, including one that reports a protocol error, or an empty string
// on a failed write, end of file or timeout. Callers therefore look for the members they need.
std::string Browser::call(const std::string &method, const std::string &params_json, bool page,
                          std::chrono::milliseconds limit) {
    if (to_ < 0) return "";
    // A fresh id for each request lets an answer that arrives after its own call timed out be
    // recognised and dropped by a later call.
    int id = next_id_++;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + js_string(method) +
                          ",\"params\":" + params_json;
    if (page && !session_.empty()) message += ",\"sessionId\":" + js_string(session_);
    message += "}";
    if (!send(message)) return "";
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t nul;
        // One read may bring several records or part of one; an incomplete tail stays in buffer_
        // until more bytes complete it.
        while ((nul = buffer_.find('\0')) != std::string::npos) {
            std::string one = buffer_.substr(0, nul);
            buffer_.erase(0, nul + 1);
            if (answer_id(one) == id) return one;  // events and other answers are passed over
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{from_, POLLIN, 0};
        // A timeout or an interrupted wait goes back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t r = read(from_, buf, sizeof buf);
        if (r <= 0) return "";
        buffer_.append(buf, static_cast<size_t>(r));
    }
}

// Creates a tab, attaches to it and keeps the session id. The "flatten" option lets page messages
// share the same pipe, told apart by their sessionId, so the session must be stored before the
// page commands below.
bool Browser::open(const std::string &url, std::string *error) {
    std::string created = call("Target.createTarget", "{\"url\":" + js_string(url) + "}", false);
    std::string target = member_text(created, "result", "targetId");
    if (target.empty()) {
        *error = "Target.createTarget: " + created;
        return false;
    }
    std::string attached =
        call("Target.attachToTarget", "{\"targetId\":" + js_string(target) + ",\"flatten\":true}", false);
    session_ = member_text(attached, "result", "sessionId");
    if (session_.empty()) {
        *error = "Target.attachToTarget: " + attached;
        return false;
    }
    // Tall enough for the whole page in one picture.
    call("Emulation.setDeviceMetricsOverride", "{\"width\":1400,\"height\":1900,\"deviceScaleFactor\":1,\"mobile\":false}");
    call("Page.enable", "{}");
    call("Runtime.enable", "{}");
    return true;
}

// Returns the value as JSON text: a string keeps its quotes and null arrives as the four letters
// null. An undefined value has no JSON text and is reported as an error. The host waits five
// seconds longer than the limit given to the browser, leaving time for the browser's own timeout
// answer.
std::string Browser::eval(const std::string &expression, std::string *error, std::chrono::milliseconds limit) {
    const std::string wrapped = "Promise.resolve((async () => (" + expression + "))()).then(v => JSON.stringify(v))";
    std::string answer;
    // While the page loads, its context goes away under an evaluation: the
    // next one runs in the new page.
    for (int attempt = 0; attempt < 50; ++attempt) {
        answer = call("Runtime.evaluate",
                      "{\"expression\":" + js_string(wrapped) +
                          ",\"awaitPromise\":true,\"returnByValue\":true,\"timeout\":" +
                          std::to_string(limit.count()) + "}",
                      true, limit + std::chrono::seconds(5));
        if (answer.find("\"error\"") == std::string::npos || answer.find("context") == std::string::npos) break;
        call("Runtime.evaluate", "{\"expression\":\"new Promise(r => setTimeout(r, 100))\",\"awaitPromise\":true}");
    }
    std::string value = member_text(answer, "result", "result", "value");
    if (value.empty()) *error = "evaluating " + expression + ": " + (answer.empty() ? "no answer" : answer);
    return value;
}

// Scrolls the element into view and clicks its centre: a left edge at 100 and a width of 40 give x
// = 120. A real press and release are sent at that point, so whatever is on top there receives
// them.
bool Browser::click(const std::string &selector, std::string *error) {
    std::string rect = eval("(() => { const e = document.querySelector(" + js_string(selector) +
                                "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                                " const r = e.getBoundingClientRect(); if (!r.width || !r.height) return null;"
                                " return [r.x + r.width / 2, r.y + r.height / 2]; })()",
                            error);
    double x = 0, y = 0;
    // A missing or zero-sized element yields the text null, which is not empty but does not scan
    // as two numbers.
    if (rect.empty() || sscanf(rect.c_str(), "[%lf,%lf]", &x, &y) != 2) {
        if (error->empty()) *error = "no element " + selector + " shown to click";
        return false;
    }
    char params[160];
    for (const char *type : {"mousePressed", "mouseReleased"}) {
        snprintf(params, sizeof params, "{\"type\":\"%s\",\"x\":%.1f,\"y\":%.1f,\"button\":\"left\",\"clickCount\":1}",
                 type, x, y);
        if (call("Input.dispatchMouseEvent", params).find("\"result\"") == std::string::npos) {
            *error = std::string("Input.dispatchMouseEvent ") + type + " failed";
            return false;
        }
    }
    return true;
}

// The text goes to whatever has the focus, so the field must be focused first, for instance with
// click().
bool Browser::type(const std::string &text) {
    return call("Input.insertText", "{\"text\":" + js_string(text) + "}").find("\"result\"") != std::string::npos;
}

// Gives the PNG bytes, or an empty string when no picture came back.
std::string Browser::screenshot() {
    std::string answer = call("Page.captureScreenshot", "{\"format\":\"png\"}");
    return base64_decode(member_text(answer, "result", "data"));
}

}  // namespace paneltest
