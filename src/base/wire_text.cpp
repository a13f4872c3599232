#include "base/wire_text.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <string_view>

namespace qm {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one:
// overlong forms, surrogates and code points above U+10FFFF are not.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F)) return 0;
        return 4;
    }
    return 0;
}

} // namespace

std::string fieldText(std::span<const std::byte> field) {
    const auto end = std::find(field.begin(), field.end(), std::byte{0});
    const std::string_view raw(reinterpret_cast<const char*>(field.data()),
                               static_cast<std::size_t>(end - field.begin()));
    std::string valid;
    valid.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto n = sequenceAt(raw, i);
        if (n == 0) {
            valid += "\xEF\xBF\xBD";
            ++i;
        } else {
            valid.append(raw.substr(i, n));
            i += n;
        }
    }
    return trimSpace(withoutControls(valid));
}

} // namespace qm
