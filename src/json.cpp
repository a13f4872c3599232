#include "json.hpp"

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

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const auto n = utf8SeqLen(s, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

void JsonOut::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
}

JsonOut& JsonOut::beginObject() {
    separate();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

JsonOut& JsonOut::endObject() {
    out_ += '}';
    first_.pop_back();
    return *this;
}

JsonOut& JsonOut::beginArray() {
    separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

JsonOut& JsonOut::endArray() {
    out_ += ']';
    first_.pop_back();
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
    return *this;
}

JsonOut& JsonOut::value(std::int64_t n) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}

JsonOut& JsonOut::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}

JsonOut& JsonOut::null() {
    separate();
    out_ += "null";
    return *this;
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
