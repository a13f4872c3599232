// The watch's routes: turning it on and off, the device marks and the mutes,
// its events (a list, a stream and a CSV file) and a device's timed answers.
#include "routes/routes.hpp"

#include "async/tasks.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstdio>

namespace qm {

namespace {

// "1" or "0" as a flag; nothing for another value.
std::optional<bool> flagOf(std::string_view v) {
    if (v == "1") return true;
    if (v == "0") return false;
    return std::nullopt;
}

bool hasQuery(const Request& req, std::string_view name) { return req.target.params().find(name) != req.target.params().end(); }

// The watch's key of the live device that `key` names by its MAC or its
// address.
std::optional<std::string> liveKey(app& a, std::string_view key) {
    for (const auto& d : a.store.List())
        if (d.MAC == key || d.IP == key) return watchKey(d);
    return std::nullopt;
}

std::optional<std::uint64_t> idOf(std::string_view text) {
    std::uint64_t id = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return id;
}

// The event as the stream sends it: its id, then its JSON, then a blank line.
std::string streamed(const WatchEvent& e) {
    JsonOut out;
    writeJson(out, e);
    return "id: " + std::to_string(e.Id) + "\ndata: " + out.take() + "\n\n";
}

// "2026-12-15" in local time.
std::string localDate(WallTime t) {
    const auto lt = localTime(std::chrono::system_clock::to_time_t(t));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday);
    return buf;
}

// Sends the current site's events after `id` as they come, until the client
// goes: a comment line when it opens and after every streamKeepAlive without
// news, so that the client and whatever lies between know it lives.
asio::awaitable<void> streamEvents(app& a, std::uint64_t id, StreamSink& sink) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer quiet(co_await asio::this_coro::executor);
    if (co_await sink.write(": watching\n\n")) co_return;
    for (;;) {
        const auto bell = a.watch.events.next(); // before looking: news in between rings it
        // Another site's log (the computer moved, or the site was forgotten)
        // starts lower: go on from its newest.
        if (const auto next = a.sites.NextEventId(); next <= id) id = next - 1;
        const auto batch = a.sites.EventsAfter(id);
        if (!batch.empty()) {
            std::string text;
            for (const auto& e : batch) text += streamed(e);
            if (co_await sink.write(text)) co_return;
            id = batch.back().Id;
            continue;
        }
        quiet.expires_after(streamKeepAlive);
        const auto woke = co_await (bell.wait() || sink.gone().wait() || quiet.async_wait(tok));
        if (woke.index() == 1) co_return;
        if (woke.index() == 2 && co_await sink.write(": waiting\n\n")) co_return;
    }
}

} // namespace

Response watchAnswer(app& a, const Request& req) {
    const auto on = flagOf(req.query("on"));
    if (!on) return textError(http::status::bad_request, "bad request");
    if (*on) startWatch(a);
    else stopWatch(a);
    return okJSON();
}

asio::awaitable<Response> markAnswer(app& a, Request& req) {
    const auto key = req.query("key");
    if (key.empty()) co_return textError(http::status::bad_request, "missing device");
    const auto watched = flagOf(req.query("watched")), sleeps = flagOf(req.query("sleeps"));
    const bool given = hasQuery(req, "watched") || hasQuery(req, "sleeps");
    if (!given || (hasQuery(req, "watched") && !watched) || (hasQuery(req, "sleeps") && !sleeps))
        co_return textError(http::status::bad_request, "bad request");
    // A listed device is marked by the key the watch knows it by, whichever
    // of its MAC and its address the request names.
    const auto live = liveKey(a, key);
    auto mark = [&] { return a.sites.MarkDevice(live.value_or(std::string(key)), watched, sleeps, live.has_value()); };
    const auto marked = co_await offload(std::move(mark));
    if (!marked) co_return textError(http::status::internal_server_error, marked.error());
    if (!*marked) co_return textError(http::status::not_found, "not found");
    refreshWatch(a);
    co_return okJSON();
}

Response muteAnswer(app& a, const Request& req) {
    const auto minutes = req.query("minutes");
    if (minutes != "0" && minutes != "15" && minutes != "60" && minutes != "240")
        return textError(http::status::bad_request, "bad minutes");
    const auto length = std::chrono::minutes(std::stoi(minutes));
    const auto now = std::chrono::system_clock::now();
    std::optional<std::string> key;
    if (hasQuery(req, "key")) {
        const auto named = req.query("key");
        if (named.empty()) return textError(http::status::bad_request, "missing device");
        key = liveKey(a, named);
        if (!key) return textError(http::status::not_found, "not found");
    }
    std::lock_guard lk(a.watch.mu);
    auto& w = a.watch.watch;
    if (!w) return textError(http::status::not_found, "not found"); // nothing to mute while the watch is off
    bool done = true;
    if (key) done = length.count() == 0 ? w->unmuteDevice(*key) : w->muteDevice(*key, length, now);
    else if (length.count() == 0) w->unmuteSite();
    else w->muteSite(length, now);
    if (!done) return textError(http::status::not_found, "not found");
    return okJSON();
}

Response eventListAnswer(app& a, const Request& req) {
    std::uint64_t after = 0;
    if (hasQuery(req, "after")) {
        const auto id = idOf(req.query("after"));
        if (!id) return textError(http::status::bad_request, "bad request");
        after = *id;
    }
    Response res = writeJSON(JsonOut());
    res.body() = eventsAnswer(a.sites.EventsAfter(after)) + "\n";
    return res;
}

Response eventStreamAnswer(app& a, const Request& req) {
    // From the id asked for, or the one a reconnecting EventSource sends,
    // else from now on.
    std::optional<std::uint64_t> after = idOf(req.query("after"));
    if (!after) after = idOf(req.header("Last-Event-ID"));
    const auto from = after.value_or(a.sites.NextEventId() - 1);
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "text/event-stream; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.stream = [&a, from](StreamSink& sink) { return streamEvents(a, from, sink); };
    return res;
}

Response eventsCsvAnswer(app& a) {
    auto [csv, site] = a.sites.EventsCsv();
    const auto name = "Quillmap events " + (site.empty() ? std::string() : site + " ") +
                      localDate(std::chrono::system_clock::now()) + ".csv";
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "text/csv; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::content_disposition, "attachment; filename=\"" + headerSafe(name, "\"\\/") + "\"");
    res.body() = std::move(csv);
    return res;
}

Response historyAnswer(app& a, const Request& req) {
    const auto named = req.query("key");
    if (named.empty()) return textError(http::status::bad_request, "missing device");
    const auto live = liveKey(a, named);
    const auto key = live.value_or(named);
    JsonOut out;
    out.beginObject().key("answers").beginArray();
    {
        std::lock_guard lk(a.watch.mu);
        const auto it = a.watch.history.find(key);
        if (it == a.watch.history.end() && !live) return textError(http::status::not_found, "not found");
        if (it != a.watch.history.end())
            for (const auto& h : it->second)
                out.beginObject()
                    .member("time", rfc3339Nano(h.time))
                    .member("rtt", static_cast<std::int64_t>(h.rtt.count()))
                    .endObject();
    }
    out.endArray().endObject();
    return writeJSON(std::move(out));
}

} // namespace qm
