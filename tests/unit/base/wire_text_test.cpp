#include "base/wire_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

std::string fieldTextOf(const std::string& raw) { return fieldText(std::as_bytes(std::span(raw))); }

TEST(FieldText, WhatASenderWroteMadeSafe) {
    const struct {
        std::string raw;
        const char *want, *why;
    } cases[] = {
        {std::string("Dimmer 1\0\0\0\0", 12), "Dimmer 1", "NUL padding"},
        {std::string("Stage\0left", 10), "Stage", "text after the first NUL"},
        {"FULL FIELD", "FULL FIELD", "no NUL at all"},
        {std::string(8, '\0'), "", "only NUL"},
        {"  Rig A \t", "Rig A", "padding blanks"},
        {"Line\r\nbreak\x1b[31m\x7f", "Linebreak[31m", "control bytes"},
        {"B\u00fchne \u2013 \U0001F4A1", "B\u00fchne \u2013 \U0001F4A1", "valid UTF-8"},
        {"B\xfchne", "B\uFFFDhne", "a Latin-1 byte"},
        {"\x80x", "\uFFFDx", "a lone continuation byte"},
        {"x\xe2\x80", "x\uFFFD\uFFFD", "a sequence cut short"},
        {"\xc0\xaf", "\uFFFD\uFFFD", "an overlong form"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", "a surrogate"},
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", "above U+10FFFF"},
        {"\xf5\x80", "\uFFFD\uFFFD", "a byte that starts nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(fieldTextOf(c.raw), c.want);
    }
}

} // namespace
} // namespace qm
