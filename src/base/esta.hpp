// Who made a piece of lighting equipment: the maker that ESTA registered for
// a 16-bit manufacturer code, as Art-Net replies and RDM carry it. Pure, and
// safe from any thread: the table is compiled in and never changes.
//
// The table holds the makers that Debian's ola package lists (those that
// define RDM parameters of their own), not ESTA's whole register: a code it
// does not know gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// The registered name of the maker with this code, or nothing.
std::optional<std::string_view> estaManufacturer(std::uint16_t code);

} // namespace qm
