#include "base/esta.hpp"

#include "base/esta_table.hpp"

#include <algorithm>
#include <cstring>

namespace qm {

std::optional<std::string_view> estaManufacturer(std::uint16_t code) {
    constexpr int shift = EstaTable::offsetBits;
    const auto entries = estaTable.entries;
    const std::uint32_t key = std::uint32_t{code} << shift;
    const auto it = std::lower_bound(entries.begin(), entries.end(), key);
    if (it == entries.end() || *it >> shift != code) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(estaTable.names.data()) + (*it & ((1u << shift) - 1));
    return std::string_view(name, std::strlen(name)); // every name ends with a NUL
}

} // namespace qm
