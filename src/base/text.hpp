// Small text helpers shared by several units. All work on UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// White space as Unicode defines it (ASCII space and controls \t..\r, U+0085,
// U+00A0, and the Z-category spaces).
bool isUnicodeSpace(char32_t c);

// s without Unicode white space at either end.
std::string trimSpace(std::string_view s);

// The pieces of s between runs of Unicode white space, joined by one blank.
std::string foldSpace(std::string_view s);

// s without its ASCII control bytes (below 0x20, and 0x7F): for names taken
// from the network, which must not carry line breaks or terminal codes.
std::string withoutControls(std::string_view s);

// How many characters (code points) s holds; a byte that starts no valid
// sequence counts as one, as it stands for one U+FFFD.
std::size_t utf8Length(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string asciiLower(std::string_view s);

// Replaces each occurrence of a table entry's first text by its second, in one
// pass from left to right: replaced text is never looked at again, and at
// each position the first entry that matches wins.
using Replacement = std::pair<std::string_view, std::string_view>;
std::string replaceOnePass(std::string_view s, std::span<const Replacement> table);

// A path as UTF-8 text. path::string() would go through the ANSI code page
// on Windows and mangle names outside it.
std::string utf8Of(const std::filesystem::path& p);

// The value of a hexadecimal digit in either case; -1 for any other character.
int hexValue(char c);

// Two lower-case hexadecimal digits per byte, with `between` between the
// pairs unless it is '\0'.
std::string hexText(std::span<const std::uint8_t> bytes, char between = '\0');

// Sixteen bytes in the text form of a UUID: lower-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12, joined by "-".
std::string uuidText(std::span<const std::uint8_t, 16> bytes);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

} // namespace qm
