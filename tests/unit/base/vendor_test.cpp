#include "base/vendor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>

namespace qm {
namespace {

TEST(ParseMac, FormsOfTheNeighbourTables) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"00:1b:2c:3d:4e:5f", 0x001b2c3d4e5f},  // Linux
        {"00-1B-2C-3D-4E-5F", 0x001b2c3d4e5f},  // Windows
        {"0:1b-2C:3d-4E:5f", 0x001b2c3d4e5f},   // one-digit group, mixed separators
        {"ff:ff:ff:ff:ff:ff", 0xffffffffffff},
        {"00:1b:2c:3d:4e", std::nullopt},
        {"00:1b:2c:3d:4e:5f:60", std::nullopt},
        {"00:1b:2c:3d:4e:", std::nullopt},
        {"001b2c3d4e5f", std::nullopt},
        {"00:1b:2c:3d:4e:5g", std::nullopt},
        {"00:1b:2c:3d:4e:5f ", std::nullopt},
        {"00:1b:2c:3d:4e:5f0", std::nullopt},
        {"00::1b:2c:3d:4e:5f", std::nullopt},
        {"00.1b.2c.3d.4e.5f", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseMac(c.text), c.want);
    }
}

// Rows from the registry as Debian's ieee-data 20220827 lists it.
// The forms an address may take are ParseMac's table.
TEST(UnitMacText, OnlyAddressesOfOneCard) {
    const struct {
        std::array<std::uint8_t, 6> bytes;
        const char* want;
    } cases[] = {
        {{0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, "00:1b:2c:3d:4e:5f"},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, "02:00:00:00:00:01"}, // locally administered is one card too
        {{0, 0, 0, 0, 0, 0}, ""},
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, ""}, // a group
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(unitMacText(std::as_bytes(std::span(c.bytes))), c.want);
    }
}

TEST(MacVendor, LongestRegisteredBlock) {
    const struct {
        const char *mac, *vendor, *why;
    } cases[] = {
        // 24-bit blocks (MA-L)
        {"00:1d:c1:12:34:56", "Audinate Pty L", "a registered block"},
        {"b8:a4:4f:00:00:00", "Axis Communications AB", "first address of a block"},
        {"b8:a4:4f:ff:ff:ff", "Axis Communications AB", "last address of a block"},
        {"00:1d:40:00:00:01", "Intel \u2013 GE Care Innovations LLC", "leading blank trimmed, UTF-8 kept"},
        {"90:12:34:00:00:01", "Shenzhen YOUHUA Technology Co., Ltd", "quoted name with a comma, tab trimmed"},
        {"08:00:30:00:00:01", "NETWORK RESEARCH CORPORATION", "listed three times: the first row counts"},
        {"00:00:00:00:00:01", "XEROX CORPORATION", "block 00:00:00, not the all-zero address"},
        // 28-bit blocks (MA-M) inside the registry's own 24-bit block
        {"74:1a:e0:e0:00:00", "ITS Partner (O.B.S) S.L.", "first address of a 28-bit block"},
        {"74:1a:e0:ef:ff:ff", "ITS Partner (O.B.S) S.L.", "last address of a 28-bit block"},
        {"74:1a:e0:df:ff:ff", "Voltaware Services Limited", "last address of the block before"},
        {"74:1a:e0:90:00:00", "Private", "registered as Private"},
        {"74:1a:e0:f0:00:00", "IEEE Registration Authority", "no 28-bit block there: the 24-bit one"},
        // 36-bit blocks (MA-S and IAB)
        {"70:b3:d5:00:1f:ff", "SOREDI touch systems GmbH", "last address of a 36-bit block"},
        {"70:B3:D5:00:20:00", "Gogo BA", "first address of the next, trailing blank trimmed"},
        {"70:b3:d5:00:0f:ff", "IEEE Registration Authority", "no 36-bit block there: the 24-bit one"},
        {"00-50-C2-00-30-00", "Microsoft", "IAB block"},
        {"40:d8:55:00:1f:ff", "Vemotion", "IAB block in the second IAB range"},
        // no vendor
        {"02:1d:c1:12:34:56", "", "locally administered (a registered block with the local bit)"},
        {"aa:bb:cc:dd:ee:ff", "", "locally administered"},
        {"01:00:5e:00:00:fb", "", "IPv4 multicast"},
        {"01:1d:c1:12:34:56", "", "group bit on a registered block"},
        {"33:33:00:00:00:01", "", "IPv6 multicast"},
        {"ff:ff:ff:ff:ff:ff", "", "broadcast"},
        {"00:00:00:00:00:00", "", "all zero"},
        {"fc:00:00:12:34:56", "", "no registered block"},
        {"00:1d:c1:12:34", "", "not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mac) + ": " + c.why);
        EXPECT_EQ(macVendor(c.mac), c.vendor);
    }
}

} // namespace
} // namespace qm
