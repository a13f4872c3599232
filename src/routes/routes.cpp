#include "routes/routes.hpp"

#include "base/text.hpp"
#include "base/version.hpp"
#include "diagnostics/update.hpp"
#include "platform/platform.hpp"
#include "routes/web_content.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <string>

namespace qm {

using namespace std::chrono_literals;

// ---- access guard ----------------------------------------------------------

namespace {

// Splits "host:port" the way URL authorities are split: "[v6]:port" keeps
// the brackets out of the host; a missing port, or stray colons or brackets,
// is a failure.
std::optional<std::string_view> hostOfHostPort(std::string_view hp) {
    const auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        const auto end = hp.find(']');
        if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
    if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
    return host;
}

} // namespace

bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool hostOK(std::string_view host) {
    auto name = hostOfHostPort(host);
    return name && (*name == "127.0.0.1" || *name == "localhost");
}

namespace {

// `tokenOf` picks where a request carries the token.
template <typename TokenOf>
Handler guardBy(const app& a, Handler h, TokenOf tokenOf) {
    return [&a, h = std::move(h), tokenOf](Request& req) -> asio::awaitable<Response> {
        if (!hostOK(req.header("Host")) || !sameSecret(tokenOf(req), a.token))
            co_return textError(http::status::forbidden, "forbidden");
        co_return co_await h(req);
    };
}

} // namespace

Handler guard(const app& a, Handler h) {
    return guardBy(a, std::move(h), [](const Request& req) { return req.header("X-Token"); });
}

Handler linkGuard(const app& a, Handler h) {
    return guardBy(a, std::move(h), [](const Request& req) { return req.query("t"); });
}

// ---- JSON answers ----------------------------------------------------------

Response writeJSON(JsonOut&& out) {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = out.take();
    res.body() += '\n';
    return res;
}

Response okJSON() {
    JsonOut out;
    out.beginObject().member("ok", true).endObject();
    return writeJSON(std::move(out));
}

// ---- the server's own answers ----------------------------------------------

namespace {

// The answer to a quit request goes out before the process ends.
asio::awaitable<void> quitSoon(std::filesystem::path instancePath) {
    co_await sleepFor(300ms);
    endProcess(instancePath);
}

Response pageAnswer() {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' "
            "data:; frame-ancestors 'none'");
    // The footer names the update host; both come from the one setting. The
    // page is filled in once and every answer shares its bytes.
    static const auto page = [] {
        const Replacement fills[] = {{"{{VERSION}}", programVersion}, {"{{UPDATE_HOST}}", updateHost}};
        return std::make_shared<const std::string>(replaceOnePass(web_index_html, fills));
    }();
    res.shared = page;
    return res;
}

Response imageAnswer(std::string_view bytes) {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "image/png");
    res.set(http::field::cache_control, "max-age=86400");
    res.body() = std::string(bytes);
    return res;
}

Response helloAnswer() {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok";
    return res;
}

Response pingAnswer(app& a) {
    a.ping();
    return okJSON();
}

Response quitAnswer(app& a) {
    asio::co_spawn(a.io, quitSoon(a.instancePath), asio::detached);
    return okJSON();
}

Response openAnswer(const Request& req) {
    const auto u = req.query("u");
    if (!u.starts_with("http://") && !u.starts_with("https://"))
        return textError(http::status::bad_request, "bad link");
    openURL(u);
    return okJSON();
}

template <typename F>
Handler plain(F f) {
    return [f = std::move(f)](Request& req) -> asio::awaitable<Response> { co_return f(req); };
}

} // namespace

// ---- the route table -------------------------------------------------------

Router routes(app& a) {
    Router r;
    // routes.cpp
    r.handle("GET /{$}", plain([](Request&) { return pageAnswer(); }));
    r.handle("GET /logo.png", plain([](Request&) { return imageAnswer(web_logo_png); }));
    r.handle("GET /favicon.png", plain([](Request&) { return imageAnswer(web_favicon_png); }));
    r.handle("GET /hello", plain([](Request&) { return helloAnswer(); }));
    r.handle("POST /api/ping", guard(a, plain([&a](Request&) { return pingAnswer(a); })));
    r.handle("POST /api/quit", guard(a, plain([&a](Request&) { return quitAnswer(a); })));
    // routes_scan.cpp
    r.handle("GET /api/state", guard(a, plain([&a](Request&) { return stateAnswer(a); })));
    r.handle("POST /api/scan", guard(a, plain([&a](Request& req) { return scanAnswer(a, req); })));
    r.handle("POST /api/stop", guard(a, plain([&a](Request&) { return stopAnswer(a); })));
    r.handle("POST /api/check", guard(a, [&a](Request& req) { return checkAnswer(a, req); }));
    // routes_library.cpp; the upload and the note read their bodies as they arrive
    r.handle("GET /api/library", guard(a, [&a](Request&) { return libraryAnswer(a); }));
    r.handleStreaming("POST /api/manuals", guard(a, [&a](Request& req) { return addManualAnswer(a, req); }),
                      uploadBodyLimit);
    r.handle("POST /api/manuals/delete", guard(a, [&a](Request& req) { return deleteManualAnswer(a, req); }));
    r.handleStreaming("POST /api/notes", guard(a, [&a](Request& req) { return noteAnswer(a, req); }),
                      UINT64_MAX); // only its first 64 KiB are read
    r.handle("POST /api/open-folder", guard(a, plain([&a](Request&) { return openFolderAnswer(a); })));
    // routes.cpp
    r.handle("POST /api/open", guard(a, plain([](Request& req) { return openAnswer(req); })));
    // routes_update.cpp
    r.handle("GET /api/update", guard(a, [](Request& req) { return updateAnswer(req); }));
    // routes_library.cpp, opened from a link
    r.handle("GET /manual/{id}", linkGuard(a, [&a](Request& req) { return manualAnswer(a, req); }));
    // routes_site.cpp; the report is opened from a link too
    r.handle("POST /api/site/forget", guard(a, [&a](Request& req) { return forgetAnswer(a, req); }));
    r.handle("POST /api/site/name", guard(a, [&a](Request& req) { return nameSiteAnswer(a, req); }));
    r.handle("GET /report", linkGuard(a, [&a](Request&) { return reportAnswer(a); }));
    // routes_watch.cpp; the event stream and the CSV file are opened from links
    r.handle("POST /api/watch", guard(a, plain([&a](Request& req) { return watchAnswer(a, req); })));
    r.handle("POST /api/watch/device", guard(a, [&a](Request& req) { return markAnswer(a, req); }));
    r.handle("POST /api/watch/mute", guard(a, plain([&a](Request& req) { return muteAnswer(a, req); })));
    r.handle("GET /api/watch/history", guard(a, plain([&a](Request& req) { return historyAnswer(a, req); })));
    r.handle("GET /api/events", guard(a, plain([&a](Request& req) { return eventListAnswer(a, req); })));
    r.handle("GET /api/events/stream", linkGuard(a, plain([&a](Request& req) { return eventStreamAnswer(a, req); })));
    r.handle("GET /api/events.csv", linkGuard(a, plain([&a](Request&) { return eventsCsvAnswer(a); })));
    return r;
}

} // namespace qm
