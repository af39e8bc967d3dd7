// Small pieces shared by the sensing tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sensing {

// A text field of the state record up to its terminator, never past it.
template <size_t N>
std::string text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The results the probe's read thread printed ("error_code: N "), in order.
inline std::vector<int> printed_results(const std::vector<std::string> &console) {
    std::vector<int> out;
    for (const auto &l : console)
        if (size_t at = l.find("error_code: "); at != std::string::npos) out.push_back(atoi(l.c_str() + at + 12));
    return out;
}

}  // namespace sensing
