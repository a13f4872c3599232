// The update check: where the maker's feed lives, how its answer is read and
// how versions compare. Pure functions; routes_update.cpp does the fetch.
#pragma once

#include "base/json.hpp"
#include "http/http_client.hpp"
#include "http/proxy.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The maker's web server that publishes the feed. The page's footer names it
// too: the page route fills it in, so the two cannot disagree.
inline constexpr std::string_view updateHost = "updates.tarrowin.com";

// The feed for a check made at `unixSeconds`; the time in "t" keeps caches on
// the way from answering with an old feed.
std::string feedAddress(std::int64_t unixSeconds);
// The page that the client offers for the download.
std::string downloadPage();

// Whether version a is newer than version b. A leading "v" is dropped; parts
// between points are decimal numbers (anything else counts as 0); only the
// first three parts count.
bool newer(std::string_view a, std::string_view b);

struct UpdateFeed {
    std::string Version;
    std::string Notes;
};

// The feed record from the first JSON value at the start of body; what
// follows it is ignored. Member names are matched without regard to case,
// and the feed's members ("Version", "Notes", "Mac", "Windows") must be
// strings when given. Nothing when the body holds no such object.
std::optional<UpdateFeed> readFeed(std::string_view body);

// The answer to the client for the outcome of fetching the feed: the
// versions, notes and download page, or {"error": ...} with a message.
void writeUpdateAnswer(JsonOut& out, const HttpResult& fetched);

// The answer when the proxy setting for the feed names a proxy that cannot
// be used, so that no request is made: {"error": ...} naming the proxy
// (never its credentials) and its scheme.
void writeUnusableProxyAnswer(JsonOut& out, const UnusableProxy& proxy);

} // namespace qm
