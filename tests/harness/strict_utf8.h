// A strict UTF-8 check for what leaves the controller: the C library's
// decoder refuses a character cut short, overlong forms, surrogates and code
// points past U+10FFFF, as the platform's JSON parser does. (The JSON
// library the tests parse with takes any bytes in a text.)
#pragma once

#include <iconv.h>

#include <string>

namespace test {

inline bool strict_utf8(const std::string &bytes) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = bytes;
    std::string out(4 * in.size() + 4, '\0');
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 &&
              iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    return ok;
}

}  // namespace test
