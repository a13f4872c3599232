// Bytes written as hexadecimal text, for protocol tests: two digits a byte,
// anything that is not a lower-case hexadecimal digit (blanks, say) skipped.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qm::test {

inline std::vector<std::byte> hex(std::string_view text) {
    std::vector<std::byte> out;
    int hi = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(std::byte(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

} // namespace qm::test
