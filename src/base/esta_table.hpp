// The ESTA manufacturer IDs, generated at build time from the listing that
// Debian's ola package ships (cmake/esta_table.py) and compiled in, so
// nothing is read at run time. Read only through esta.hpp.
#pragma once

#include <cstdint>
#include <span>

namespace qm {

// Entries are ascending: (ESTA code << 16) | offset of the maker's name in
// `names`, where each name ends with a NUL byte.
struct EstaTable {
    static constexpr int offsetBits = 16;

    std::span<const std::uint32_t> entries;
    std::span<const unsigned char> names; // UTF-8
};

extern const EstaTable estaTable;

} // namespace qm
