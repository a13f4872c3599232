#include "base/text.hpp"

#include <algorithm>

namespace qm {

namespace {

struct Rune {
    char32_t c;
    std::size_t len; // 0 only at the end of input
};

// Decodes the code point at s[i]; a byte that starts no valid sequence counts
// as one non-space rune of length 1.
Rune decodeAt(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (i >= s.size()) return {0, 0};
    const unsigned char c = b(i);
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) return {c, 1};
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return {char32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2))
        return {char32_t((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3};
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3))
        return {char32_t((c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F)), 4};
    return {0xFFFD, 1};
}

// Length of the white-space rune that ends at s[end-1], or 0. The rune
// starts at the last byte before `end` that is not a continuation byte.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto r = decodeAt(s, start);
    return r.len == end - start && isUnicodeSpace(r.c) ? r.len : 0;
}

} // namespace

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimSpace(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto r = decodeAt(s, b);
        if (!isUnicodeSpace(r.c)) break;
        b += r.len;
    }
    std::size_t e = s.size();
    while (e > b) {
        auto n = spaceEndingAt(s, e);
        if (n == 0) break;
        e -= n;
    }
    return std::string(s.substr(b, e - b));
}

std::string foldSpace(std::string_view s) {
    std::string out;
    bool pendingBlank = false;
    for (std::size_t i = 0; i < s.size();) {
        auto r = decodeAt(s, i);
        if (isUnicodeSpace(r.c)) {
            pendingBlank = !out.empty();
        } else {
            if (pendingBlank) out += ' ';
            pendingBlank = false;
            out.append(s.substr(i, r.len));
        }
        i += r.len;
    }
    return out;
}

std::string withoutControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

std::size_t utf8Length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decodeAt(s, i).len) ++n;
    return n;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string replaceOnePass(std::string_view s, std::span<const Replacement> table) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto rest = s.substr(i);
        const auto hit =
            std::find_if(table.begin(), table.end(), [&](const Replacement& r) { return rest.starts_with(r.first); });
        if (hit == table.end()) {
            out += s[i++];
        } else {
            out += hit->second;
            i += hit->first.size();
        }
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string utf8Of(const std::filesystem::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hexText(std::span<const std::uint8_t> bytes, char between) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const auto b : bytes) {
        if (between != '\0' && !out.empty()) out += between;
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string uuidText(std::span<const std::uint8_t, 16> bytes) {
    return hexText(bytes.first<4>()) + "-" + hexText(bytes.subspan<4, 2>()) + "-" + hexText(bytes.subspan<6, 2>()) +
           "-" + hexText(bytes.subspan<8, 2>()) + "-" + hexText(bytes.subspan<10>());
}

} // namespace qm
