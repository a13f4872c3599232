#include "base/vendor.hpp"

#include "base/text.hpp"
#include "base/vendor_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

namespace qm {

namespace {

// First octet's two low bits: individual/group and universal/local.
constexpr std::uint64_t multicastBit = std::uint64_t{0x01} << 40;
constexpr std::uint64_t localBit = std::uint64_t{0x02} << 40;

std::string_view nameAt(std::uint64_t offset) {
    const auto names = vendorTable.names;
    const auto* start = reinterpret_cast<const char*>(names.data()) + offset;
    return {start, std::strlen(start)}; // every name ends with a NUL
}

// The name of the block of `bits` bits that holds the address, or nothing.
std::optional<std::string_view> findBlock(std::span<const std::uint64_t> blocks, int bits, std::uint64_t mac) {
    constexpr int shift = VendorTable::offsetBits;
    const std::uint64_t prefix = mac >> (48 - bits);
    const auto it = std::lower_bound(blocks.begin(), blocks.end(), prefix << shift);
    if (it == blocks.end() || *it >> shift != prefix) return std::nullopt;
    return nameAt(*it & ((std::uint64_t{1} << shift) - 1));
}

} // namespace

std::string unitMacText(std::span<const std::byte, 6> bytes) {
    if (std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; })) return {};
    if ((bytes[0] & std::byte{0x01}) != std::byte{0}) return {};
    return hexText({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, ':');
}

std::optional<std::uint64_t> parseMac(std::string_view text) {
    std::uint64_t mac = 0;
    int groups = 0;
    std::size_t i = 0;
    while (groups < 6) {
        if (groups > 0) {
            if (i >= text.size() || (text[i] != ':' && text[i] != '-')) return std::nullopt;
            ++i;
        }
        int value = 0, digits = 0;
        for (; digits < 2 && i < text.size() && hexValue(text[i]) >= 0; ++digits, ++i)
            value = value * 16 + hexValue(text[i]);
        if (digits == 0) return std::nullopt;
        mac = mac << 8 | static_cast<std::uint64_t>(value);
        ++groups;
    }
    if (i != text.size()) return std::nullopt;
    return mac;
}

std::string_view vendorOf(std::uint64_t mac) {
    if (mac == 0 || (mac & (multicastBit | localBit)) != 0) return {};
    const std::array<std::pair<std::span<const std::uint64_t>, int>, 3> longestFirst = {{
        {vendorTable.blocks36, 36},
        {vendorTable.blocks28, 28},
        {vendorTable.blocks24, 24},
    }};
    for (const auto& [blocks, bits] : longestFirst)
        if (const auto name = findBlock(blocks, bits, mac)) return *name;
    return {};
}

std::string_view macVendor(std::string_view mac) {
    const auto parsed = parseMac(mac);
    return parsed ? vendorOf(*parsed) : std::string_view();
}

std::size_t vendorTableBytes() {
    const auto& t = vendorTable;
    return t.blocks36.size_bytes() + t.blocks28.size_bytes() + t.blocks24.size_bytes() + t.names.size_bytes();
}

} // namespace qm
