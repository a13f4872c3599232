// Reading the JSON records that the program keeps on disk, with Boost.JSON.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// `text` as one JSON value, invalid UTF-8 kept as read (the writer turns such
// bytes into U+FFFD); nothing when it is not exactly one JSON value.
std::optional<boost::json::value> readJsonLeniently(std::string_view text);

// Sets `into` to o[key] when that is a string; leaves it as it was otherwise.
void readText(const boost::json::object& o, std::string_view key, std::string& into);

} // namespace qm
