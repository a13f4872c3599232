// The exact JSON writer: every JSON answer of the program is written with it.
//
// Strings: <, > and & become \u003c, \u003e and \u0026; control characters
// are escaped; each byte of invalid UTF-8 becomes \ufffd. Commas are placed by
// the writer. Callers write map members in ascending byte order of their keys
// and record members in field order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class JsonOut {
public:
    JsonOut& beginObject();
    JsonOut& endObject();
    JsonOut& beginArray();
    JsonOut& endArray();
    JsonOut& key(std::string_view k);
    JsonOut& value(std::string_view s);
    JsonOut& value(const char* s) { return value(std::string_view(s)); }
    JsonOut& value(std::int64_t n);
    JsonOut& value(int n) { return value(static_cast<std::int64_t>(n)); }
    JsonOut& value(bool b);
    JsonOut& null();

    // Member helpers.
    template <typename T>
    JsonOut& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    void reserve(std::size_t n) { out_.reserve(n); }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    bool needComma_ = false; // a value was written at the current level
    bool afterKey_ = false;
};

// Appends s as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view s);

// A member left out when it is empty: a text, or a list of texts.
void optionalMember(JsonOut& out, std::string_view key, std::string_view v);
void optionalMember(JsonOut& out, std::string_view key, const std::vector<std::string>& list);

// Writes a list of strings; an empty list as null.
void writeStringsOrNull(JsonOut& out, const std::vector<std::string>& v);

} // namespace qm
