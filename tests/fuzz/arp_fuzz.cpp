// Reads any text as the neighbour table and checks what the reader promises:
// every address is dotted text taken from the input, every MAC is in normal
// form and neither broadcast, multicast nor unresolved, and the table written
// back out one entry a line reads back the same.
#include "discovery/sweep.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool isDottedAddress(std::string_view s) {
    int dots = 0, digits = 0;
    for (char c : s) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

bool isNormalMac(std::string_view s) {
    if (s.size() != 17) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    return s != "ff:ff:ff:ff:ff:ff" && s != "00:00:00:00:00:00" && !s.starts_with("01:00:5e");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto table = qm::parseArp(text);
    std::string written;
    for (const auto& [addr, mac] : table) {
        if (!isDottedAddress(addr) || text.find(addr) == std::string_view::npos || !isNormalMac(mac)) std::abort();
        written += addr + " " + mac + "\n";
    }
    if (qm::parseArp(written) != table) std::abort();
    return 0;
}
