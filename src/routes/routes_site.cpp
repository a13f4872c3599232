// The site memory's routes: forgetting a device of the current site or the
// whole site, naming the site, and the handover report.
#include "routes/routes.hpp"

#include "async/tasks.hpp"
#include "base/version.hpp"
#include "platform/local_nets.hpp"
#include "site/report.hpp"

namespace qm {

namespace {

ReportInput reportInput(app& a) {
    ReportInput in;
    in.made = std::chrono::system_clock::now();
    in.version = programVersion;
    in.nets = localNets();
    in.devices = a.store.List();
    auto view = a.sites.View(in.devices);
    in.site = std::move(view.site);
    in.facts = std::move(view.devices);
    in.lib = a.lib.Snapshot();
    in.events = a.sites.EventsOfVisit(reportEvents);
    {
        std::lock_guard lk(a.scan.mu);
        in.streams = a.scan.media.streams;
    }
    return in;
}

} // namespace

asio::awaitable<Response> forgetAnswer(app& a, Request& req) {
    if (req.query("all") == "1") {
        auto forget = [&a] { return a.sites.ForgetSite(); };
        if (const auto failed = co_await offload(std::move(forget)))
            co_return textError(http::status::internal_server_error, *failed);
        co_return okJSON();
    }
    const auto key = req.query("key");
    if (key.empty()) co_return textError(http::status::bad_request, "missing device");
    auto forget = [&a, &key] { return a.sites.ForgetDevice(key); };
    const auto forgot = co_await offload(std::move(forget));
    if (!forgot) co_return textError(http::status::internal_server_error, forgot.error());
    if (!*forgot) co_return textError(http::status::not_found, "not found");
    co_return okJSON();
}

asio::awaitable<Response> nameSiteAnswer(app& a, Request& req) {
    auto name = givenSiteName(req.query("name"));
    if (!name) co_return textError(http::status::bad_request, "name too long");
    auto give = [&a, &name] { return a.sites.NameSite(std::move(*name)); };
    const auto named = co_await offload(std::move(give));
    if (!named) co_return textError(http::status::internal_server_error, named.error());
    if (!*named) co_return textError(http::status::not_found, "no site yet");
    co_return okJSON();
}

asio::awaitable<Response> reportAnswer(app& a) {
    auto build = [&a] { return handoverReport(reportInput(a)); };
    Response res{http::status::ok, 11};
    res.body() = co_await offload(std::move(build));
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    co_return res;
}

} // namespace qm
