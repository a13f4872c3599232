// Feeds the check route's "ip" parameter to its strict address parser.
#include "diagnostics/troubleshoot.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto addr = qm::parseCheckAddress(text);
    // An accepted address written out in dotted decimal reads back the same.
    if (addr && qm::parseCheckAddress(addr->to_string()) != addr) std::abort();
    return 0;
}
