// The IEEE registry of hardware-address blocks, generated at build time from
// Debian's ieee-data listings by cmake/vendor_table.py and compiled in, so
// nothing is read at run time. Read only through vendor.hpp.
#pragma once

#include <cstdint>
#include <span>

namespace qm {

// Entries of each list are ascending: (block prefix << 24) | offset of the
// organisation's name in `names`, where each name ends with a NUL byte.
struct VendorTable {
    static constexpr int offsetBits = 24;

    std::span<const std::uint64_t> blocks36; // MA-S and IAB
    std::span<const std::uint64_t> blocks28; // MA-M
    std::span<const std::uint64_t> blocks24; // MA-L
    std::span<const unsigned char> names;    // UTF-8
};

extern const VendorTable vendorTable;

} // namespace qm
