#include "base/json.hpp"

#include <charconv>

namespace qm {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
// Rejects overlong forms, surrogates and code points above U+10FFFF.
std::size_t utf8SeqLen(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0; // overlong
        if (c == 0xED && b(i + 1) > 0x9F) return 0; // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0; // overlong
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0; // above U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

namespace {

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80; }

void appendEscaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: // <, >, & and the other control characters
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, 6);
    }
}

} // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the run of characters that need nothing in one go.
        std::size_t run = i;
        while (run < s.size() && !needsEscape(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            appendEscaped(out, c);
            ++i;
        } else if (const auto n = utf8SeqLen(s, i); n == 0) {
            out += "\\ufffd";
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    out += '"';
}

void JsonOut::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (needComma_) out_ += ',';
}

JsonOut& JsonOut::beginObject() {
    separate();
    out_ += '{';
    needComma_ = false;
    return *this;
}

JsonOut& JsonOut::endObject() {
    out_ += '}';
    needComma_ = true;
    return *this;
}

JsonOut& JsonOut::beginArray() {
    separate();
    out_ += '[';
    needComma_ = false;
    return *this;
}

JsonOut& JsonOut::endArray() {
    out_ += ']';
    needComma_ = true;
    return *this;
}

JsonOut& JsonOut::key(std::string_view k) {
    separate();
    appendJsonString(out_, k);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

JsonOut& JsonOut::value(std::string_view s) {
    separate();
    appendJsonString(out_, s);
    needComma_ = true;
    return *this;
}

JsonOut& JsonOut::value(std::int64_t n) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    needComma_ = true;
    return *this;
}

JsonOut& JsonOut::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    needComma_ = true;
    return *this;
}

JsonOut& JsonOut::null() {
    separate();
    out_ += "null";
    needComma_ = true;
    return *this;
}

void optionalMember(JsonOut& out, std::string_view key, std::string_view v) {
    if (!v.empty()) out.member(key, v);
}

void optionalMember(JsonOut& out, std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    out.key(key).beginArray();
    for (const auto& v : list) out.value(v);
    out.endArray();
}

void writeStringsOrNull(JsonOut& out, const std::vector<std::string>& v) {
    if (v.empty()) {
        out.null();
        return;
    }
    out.beginArray();
    for (const auto& s : v) out.value(s);
    out.endArray();
}

} // namespace qm
