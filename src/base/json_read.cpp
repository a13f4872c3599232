#include "base/json_read.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

namespace qm {

std::optional<boost::json::value> readJsonLeniently(std::string_view text) {
    boost::system::error_code ec;
    boost::json::parse_options lenient;
    lenient.allow_invalid_utf8 = true;
    auto v = boost::json::parse(text, ec, {}, lenient);
    if (ec) return std::nullopt;
    return v;
}

void readText(const boost::json::object& o, std::string_view key, std::string& into) {
    if (const auto* v = o.if_contains(key); v && v->is_string()) into = std::string(v->get_string());
}

} // namespace qm
