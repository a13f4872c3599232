// The update check: one HTTPS GET of the maker's feed, on request only.
#include "routes/routes.hpp"

#include "diagnostics/update.hpp"

namespace qm {

namespace {

using namespace std::chrono;

constexpr int maxRedirects = 10;

HttpOptions feedOptions() {
    HttpOptions o;
    o.timeout = seconds(6); // connecting, redirects, headers and body together
    o.bodyLimit = 16384;
    o.verifyTls = true;
    o.useProxy = true;
    o.followRedirect = [](const RedirectStep& step) { return step.requests <= maxRedirects; };
    return o;
}

} // namespace

// Failures are part of the JSON answer, never an HTTP error of this route.
// The fetch ends early when the browser drops the request. A proxy setting
// that cannot be used is told as such; the client would refuse it too.
asio::awaitable<Response> updateAnswer(Request& req) {
    const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const auto feed = feedAddress(now);
    JsonOut out;
    if (const auto proxy = proxyFor(boost::urls::url_view(feed), environmentVariable); !proxy) {
        writeUnusableProxyAnswer(out, proxy.error());
    } else {
        const auto fetched = co_await httpGet(feed, feedOptions(), &req.ended);
        writeUpdateAnswer(out, fetched);
    }
    co_return writeJSON(std::move(out));
}

} // namespace qm
