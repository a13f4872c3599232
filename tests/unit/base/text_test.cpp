#include "base/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <span>
#include <string>

namespace qm {
namespace {

TEST(Text, UnicodeSpacesAreWhatUnicodeCallsWhiteSpace) {
    const struct {
        char32_t c;
        bool space;
    } cases[] = {
        {U' ', true},      {U'\t', true},      {U'\n', true},      {U'\v', true},      {U'\f', true},
        {U'\r', true},     {U'\u0085', true},  {U'\u00a0', true},  {U'\u1680', true},  {U'\u2000', true},
        {U'\u2007', true}, {U'\u200a', true},  {U'\u2028', true},  {U'\u2029', true},  {U'\u202f', true},
        {U'\u205f', true}, {U'\u3000', true},  {U'a', false},      {U'\x1c', false},   {U'\x1f', false},
        {U'\u180e', false}, {U'\u200b', false}, {U'\u2060', false}, {U'\ufeff', false}, {U'\ufffd', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(isUnicodeSpace(c.c), c.space);
    }
}

// Bytes that start no valid UTF-8 sequence are never white space, so they
// stay: a lone continuation byte A0 is not U+00A0, nor is a cut sequence or
// an overlong form of a space.
TEST(Text, TrimSpaceOverUnicodeSpacesAndBrokenUtf8) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\t\v\fname\r\n", "name"},
        {"\u00a0Stage box\u3000", "Stage box"},
        {"\u2009\u200athin\u2003", "thin"},
        {"\u0085x\u0085", "x"},
        {"\u2028\u2029x\u202f\u205f", "x"},
        {"\u200bzero width\u200b", "\u200bzero width\u200b"},
        {"caf\u00e9 ", "caf\u00e9"},
        {"\u00e9\u00a0", "\u00e9"},
        {"1 \u20ac", "1 \u20ac"},
        {"\xa0x\xa0", "\xa0x\xa0"},
        {" x \xc2", "x \xc2"},
        {"\xc2\xa0\xc2", "\xc2"},
        {"x\x80\x80", "x\x80\x80"},
        {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
        {"\xe3\x80 x", "\xe3\x80 x"},
        {"x \xff", "x \xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trimSpace(c.in), c.want);
    }
}

TEST(Text, FoldSpaceJoinsThePiecesByOneBlank) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" \u3000 ", ""},
        {"one", "one"},
        {"  a \t b\n\nc  ", "a b c"},
        {"a\u00a0\u2003b", "a b"},
        {"\u3000\u65e5\u672c\u3000\u8a9e", "\u65e5\u672c \u8a9e"},
        {"a\xa0" "b", "a\xa0" "b"},
        {"a \xc2 b", "a \xc2 b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(foldSpace(c.in), c.want);
    }
}

TEST(Text, WithoutControlsKeepsTextAndUtf8) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"plain name", "plain name"},
        {"line\r\nbreak\ttab", "linebreaktab"},
        {"\x1b[31mred\x1b[0m", "[31mred[0m"},
        {"del\x7f", "del"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"caf\u00e9 \u00a0\u65e5", "caf\u00e9 \u00a0\u65e5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(withoutControls(c.in), c.want);
    }
}

TEST(Text, AsciiLowerChangesOnlyAsciiLetters) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"MAC 00:1B:2C", "mac 00:1b:2c"},
        {"_Device-Info.TCP", "_device-info.tcp"},
        {"\u00c0B\u00dc", "\u00c0b\u00dc"},
        {"[@Z]", "[@z]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(asciiLower(c.in), c.want);
    }
}

TEST(Text, ReplaceOnePassNeverLooksAtReplacedText) {
    const std::array<Replacement, 2> escapes{{{"&", "&amp;"}, {"<", "&lt;"}}};
    const std::array<Replacement, 2> chain{{{"a", "b"}, {"b", "c"}}};
    const std::array<Replacement, 2> firstWins{{{"ab", "X"}, {"a", "Y"}}};
    const std::array<Replacement, 1> removal{{{"--", ""}}};
    const struct {
        std::span<const Replacement> table;
        std::string in, want;
    } cases[] = {
        {escapes, "", ""},
        {escapes, "a<&b", "a&lt;&amp;b"},
        {escapes, "&amp;", "&amp;amp;"},
        {chain, "ab", "bc"},
        {chain, "ba", "cb"},
        {firstWins, "aab", "YX"},
        {removal, "a---b", "a-b"},
        {{}, "as is", "as is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(replaceOnePass(c.in, c.table), c.want);
    }
}

TEST(Text, StartsAndEndsWith) {
    const struct {
        std::string s, part;
        bool starts, ends;
    } cases[] = {
        {"", "", true, true},
        {"abc", "", true, true},
        {"abc", "a", true, false},
        {"abc", "c", false, true},
        {"abc", "abc", true, true},
        {"abc", "abcd", false, false},
        {"ab", "b", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s + " / " + c.part);
        EXPECT_EQ(startsWith(c.s, c.part), c.starts);
        EXPECT_EQ(endsWith(c.s, c.part), c.ends);
    }
}

TEST(Text, HexDigitsBothWays) {
    const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                           {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'\0', -1}};
    for (const auto& [c, want] : digits) {
        SCOPED_TRACE(std::string(1, c));
        EXPECT_EQ(hexValue(c), want);
    }
    const std::uint8_t bytes[] = {0x00, 0x1b, 0xa0, 0xff};
    EXPECT_EQ(hexText(bytes), "001ba0ff");
    EXPECT_EQ(hexText(bytes, ':'), "00:1b:a0:ff");
    EXPECT_EQ(hexText(std::span(bytes).first(1), '-'), "00");
    EXPECT_EQ(hexText({}), "");
    const std::array<std::uint8_t, 16> id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(uuidText(id), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(Text, Utf8OfAPathKeepsLettersOfEveryScript) {
    const std::filesystem::path p = std::filesystem::path(u8"\u03a9\u03bc\u03ad\u03b3\u03b1") / u8"\u6f22\u5b57.pdf";
    const auto want = std::string("\u03a9\u03bc\u03ad\u03b3\u03b1") +
                      static_cast<char>(std::filesystem::path::preferred_separator) + "\u6f22\u5b57.pdf";
    EXPECT_EQ(utf8Of(p), want);
}

} // namespace
} // namespace qm
