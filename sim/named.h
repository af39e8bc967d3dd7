// Tables of named values for model parameters given as strings ("fault":
// "crc"): lookup both ways, and the list of names for an error message.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

template <class E>
struct Named {
    E value;
    const char *name;
};

template <class E, size_t N>
const char *name_of(const Named<E> (&table)[N], E value) {
    for (const Named<E> &n : table)
        if (n.value == value) return n.name;
    return table[0].name;
}

template <class E, size_t N>
bool value_of(const Named<E> (&table)[N], const std::string &name, E *out) {
    for (const Named<E> &n : table)
        if (name == n.name) {
            *out = n.value;
            return true;
        }
    return false;
}

// "\"a\", \"b\" or \"c\""
template <class E, size_t N>
std::string names_of(const Named<E> (&table)[N]) {
    std::string s;
    for (size_t i = 0; i < N; ++i) {
        if (i) s += i + 1 == N ? " or " : ", ";
        s += std::string("\"") + table[i].name + "\"";
    }
    return s;
}

}  // namespace sim
