// Who made a network card: the organisation registered with the IEEE for the
// leading bits of its hardware address. Pure, and safe from any thread: the
// table is compiled in and never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// Six groups of one or two hexadecimal digits in either case, separated by
// ":" or "-" (mixed too), as the neighbour tables of Linux and Windows print
// them: "00:1b:2c:3d:4e:5f", "00-1B-2C-3D-4E-5F". Nothing for any other text.
std::optional<std::uint64_t> parseMac(std::string_view text);

// Six bytes as a MAC ("00:1b:2c:3d:4e:5f") when they name one network card;
// empty when they are all zero or have the group bit set.
std::string unitMacText(std::span<const std::byte, 6> bytes);

// The registered organisation of the longest matching block (36, then 28,
// then 24 bits), as registered less surrounding white space. Empty for an
// address that is locally administered, multicast or all zero, for one in no
// registered block, and for text that parseMac refuses.
std::string_view macVendor(std::string_view mac);
// The same for an address as parseMac gives it.
std::string_view vendorOf(std::uint64_t mac);

// Bytes the compiled-in table takes in the program: entries and names.
std::size_t vendorTableBytes();

} // namespace qm
