#include "diagnostics/update.hpp"

#include "base/text.hpp"
#include "base/version.hpp"

#include <boost/json/parser.hpp>

#include <array>
#include <charconv>

namespace qm {

namespace {

namespace json = boost::json;

constexpr std::string_view feedPath = "/apps/quillmap/latest.json";
constexpr std::string_view pagePath = "/apps/quillmap/";

// One dotted part as a number; empty, signed, lettered or oversized parts are 0.
std::uint64_t versionPart(std::string_view part) {
    std::uint64_t n = 0;
    const auto end = part.data() + part.size();
    const auto [at, ec] = std::from_chars(part.data(), end, n);
    return ec == std::errc() && at == end ? n : 0;
}

std::array<std::uint64_t, 3> versionParts(std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    std::array<std::uint64_t, 3> parts{};
    for (auto& p : parts) {
        const auto dot = v.find('.');
        p = versionPart(v.substr(0, dot));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts;
}

std::string reachError() {
    return "Could not reach " + std::string(updateHost) + ". Check this computer's internet connection.";
}
constexpr std::string_view readError = "The update information could not be read.";

// The fetch stopped at a redirect that was not followed (the limit was
// reached, or it points nowhere usable): no feed was reached.
bool strandedAtRedirect(const HttpResponse& r) {
    return isRedirectStatus(r.status) && !r.header("Location").empty();
}

std::string unusableProxyError(const UnusableProxy& proxy) {
    const auto start = "Could not reach " + std::string(updateHost) + " through the proxy ";
    if (proxy.address.empty()) return start + "that " + proxy.setting + " names. Its address cannot be read.";
    return start + proxy.address + ". Its scheme, " + proxy.scheme + ", is not supported; use an http:// proxy.";
}

void writeError(JsonOut& out, std::string_view message) {
    out.beginObject().member("error", message).endObject();
}

} // namespace

std::string feedAddress(std::int64_t unixSeconds) {
    return "https://" + std::string(updateHost) + std::string(feedPath) + "?t=" + std::to_string(unixSeconds);
}

std::string downloadPage() { return "https://" + std::string(updateHost) + std::string(pagePath); }

bool newer(std::string_view a, std::string_view b) {
    const auto pa = versionParts(a), pb = versionParts(b);
    for (std::size_t i = 0; i < pa.size(); ++i)
        if (pa[i] != pb[i]) return pa[i] > pb[i];
    return false;
}

std::optional<UpdateFeed> readFeed(std::string_view body) {
    json::parse_options opts;
    opts.allow_invalid_utf8 = true; // the writer turns stray bytes into U+FFFD
    json::parser p({}, opts);
    error_code ec;
    p.write_some(body.data(), body.size(), ec);
    if (ec) return std::nullopt; // an incomplete value is an error too
    const json::value v = p.release();
    if (!v.is_object()) return std::nullopt;
    UpdateFeed feed;
    for (const auto& [key, value] : v.get_object()) {
        const auto name = asciiLower(key);
        std::string* field = name == "version" ? &feed.Version : name == "notes" ? &feed.Notes : nullptr;
        if (!field && name != "mac" && name != "windows") continue;
        if (value.is_null()) continue;
        if (!value.is_string()) return std::nullopt;
        if (field) *field = std::string(value.get_string());
    }
    return feed;
}

void writeUpdateAnswer(JsonOut& out, const HttpResult& fetched) {
    if (!fetched || strandedAtRedirect(*fetched)) return writeError(out, reachError());
    const auto feed = readFeed(fetched->body);
    if (!feed || feed->Version.empty()) return writeError(out, readError);
    out.beginObject()
        .member("current", programVersion)
        .member("latest", feed->Version)
        .member("newer", newer(feed->Version, programVersion))
        .member("notes", feed->Notes)
        .member("page", downloadPage())
        .endObject();
}

void writeUnusableProxyAnswer(JsonOut& out, const UnusableProxy& proxy) { writeError(out, unusableProxyError(proxy)); }

} // namespace qm
