#include "base/esta.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {
namespace {

// Makers as Debian's ola 0.10.9 lists them, and codes that name no maker.
TEST(EstaManufacturer, KnownCodes) {
    const struct {
        std::uint16_t code;
        std::optional<std::string_view> want;
        const char* why;
    } cases[] = {
        {0x7a70, "Open Lighting", "\"zp\", the highest listed"},
        {0x00a1, "Creative Lighting And Sound Systems Pty Ltd.", "the lowest listed"},
        {0x454e, "ENTTEC Pty Ltd", "\"EN\""},
        {0x6574, "Electronic Theatre Controls, Inc.", "\"et\""},
        {0x4d50, "Martin Professional A/S", "\"MP\""},
        {0x0000, std::nullopt, "ESTA's own code"},
        {0x7ff0, std::nullopt, "reserved for prototypes"},
        {0xffff, std::nullopt, "the highest code"},
        {0x7a71, std::nullopt, "next to a listed code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(estaManufacturer(c.code), c.want);
    }
}

TEST(EstaManufacturer, EveryCodeGivesANameOrNothing) {
    int known = 0;
    for (std::uint32_t code = 0; code <= 0xffff; ++code) {
        const auto name = estaManufacturer(static_cast<std::uint16_t>(code));
        if (!name) continue;
        ++known;
        EXPECT_FALSE(name->empty()) << code;
        EXPECT_EQ(name->find('\0'), std::string_view::npos) << code;
    }
    EXPECT_GE(known, 20);
}

} // namespace
} // namespace qm
