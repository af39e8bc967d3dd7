// When a store that refuses a small new key is right to: "size: N/4096" as
// ef_print_env prints it counts the sector header and every valid node, and
// a new node must leave the store's margin free in its one sector in use.
#pragma once

inline bool storetest_used_is_full(unsigned long printed_size) {
    constexpr unsigned long kSectorBody = 4096 - 36, kMargin = 72, kProbeNode = 52;
    return printed_size >= 36 && printed_size - 36 + kProbeNode + kMargin > kSectorBody;
}
