// Small text helpers shared by several units. All work on UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// White space as Unicode defines it (ASCII space and controls \t..\r, U+0085,
// U+00A0, and the Z-category spaces).
bool isUnicodeSpace(char32_t c);

// s without Unicode white space at either end.
std::string trimSpace(std::string_view s);

// The pieces of s between runs of Unicode white space, joined by one blank.
std::string foldSpace(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string asciiLower(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

} // namespace qm
