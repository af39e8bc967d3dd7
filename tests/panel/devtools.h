// Debian's Chromium, headless, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: one JSON message per NUL-ended record, the
// browser reading on its descriptor 3 and writing on 4).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace paneltest {

class Browser {
public:
    // The browser program, or empty when none is installed.
    static std::string find();
    // Starts it with a page of its own; empty error on success.
    explicit Browser(const std::string &program, const std::string &profile_dir, std::string *error);
    ~Browser();
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // One command on the page's session (or the browser's, with page false):
    // the whole answer text ({"id":N,"result":{...}} or {"id":N,"error":...}),
    // empty after limit.
    std::string call(const std::string &method, const std::string &params_json, bool page = true,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Opens url in a new page and attaches to it; false with the reason.
    bool open(const std::string &url, std::string *error);
    // Evaluates a JavaScript expression in the page (a promise is awaited) and
    // gives its value as JSON text (JSON.stringify of it), or "" with *error.
    std::string eval(const std::string &expression, std::string *error,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
    // A left click at the middle of the element the selector finds.
    bool click(const std::string &selector, std::string *error);
    // Text typed into the focused element.
    bool type(const std::string &text);
    // The page as PNG bytes, empty on failure.
    std::string screenshot();

private:
    bool send(const std::string &message);
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 1;
    std::string session_;
    std::string buffer_;
};

// Base64 as the protocol carries binary data.
std::string base64_decode(const std::string &text);
// A JavaScript string literal of text.
std::string js_string(const std::string &text);

}  // namespace paneltest
