// The web face of the program: the route table, the access guard and the JSON
// answers. The table in routes.cpp names every route's handler; each handler
// lives in the file that the table's comment names.
#pragma once

#include "app/app.hpp"
#include "base/json.hpp"
#include "http/http_server.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

Router routes(app& a);

// Whether a Host header is "127.0.0.1" or "localhost" with a port.
bool hostOK(std::string_view host);

// Runs h only for requests with an acceptable host and the right X-Token.
Handler guard(const app& a, Handler h);

// The same for a page opened from a link in a tab of its own, which cannot
// send a header: the token comes in the query, as "t".
Handler linkGuard(const app& a, Handler h);

// Compares a secret in constant time.
bool sameSecret(std::string_view a, std::string_view b);

// A JSON answer: the text written by out, then a line feed.
Response writeJSON(JsonOut&& out);
Response okJSON();

// Handlers of routes_scan.cpp: the state answer, scans and the connection check.

// The state answer: the same bytes for every poll until the scan record, the
// store or the computer report changes.
Response stateAnswer(app& a);
Response scanAnswer(app& a, const Request& req);
Response stopAnswer(app& a);
asio::awaitable<Response> checkAnswer(app& a, Request& req);

// Handlers of routes_library.cpp: the manuals library.

// A form's whole body may hold a 200 MiB file and its fields: 201 MiB.
inline constexpr std::uint64_t uploadBodyLimit = 201ull * 1024 * 1024;

asio::awaitable<Response> libraryAnswer(app& a);
asio::awaitable<Response> addManualAnswer(app& a, Request& req);
asio::awaitable<Response> deleteManualAnswer(app& a, Request& req);
asio::awaitable<Response> noteAnswer(app& a, Request& req);
Response openFolderAnswer(app& a);
asio::awaitable<Response> manualAnswer(app& a, Request& req);

// The note route's body: its first JSON value (what follows is ignored), an
// object whose "key", "text" and "from" members (any letter case) are texts
// or null; null itself is an empty note. Nothing when it is anything else.
// "from" names an older key of the same device whose note this one takes
// over (the address, once the MAC is known); it may be left out.
struct NoteRequest {
    std::string Key;
    std::string Text;
    std::string From;
};
std::optional<NoteRequest> parseNoteBody(std::string_view body);

// `s` without control characters (CR, LF and the rest) and without the
// characters in `drop`, so that it cannot break out of a header's value.
std::string headerSafe(std::string_view s, std::string_view drop = {});

// Handlers of routes_site.cpp: the site memory and the handover report.

// POST /api/site/forget: "all=1" forgets the current site, else "key" (a
// MAC, or an address) one device of it. 400 "missing device" without
// either, 404 "not found" for a key the site does not know, 500 with the
// system's text when the memory's file cannot be written.
asio::awaitable<Response> forgetAnswer(app& a, Request& req);
// POST /api/site/name: "name" (at most maxGivenNameLength characters) names
// the current site; an empty or blank one takes the name away. 400 "name too
// long", 404 "no site yet" before a scan has ended, 500 with the system's
// text when the memory's file cannot be written (the name is kept all the
// same).
asio::awaitable<Response> nameSiteAnswer(app& a, Request& req);
// GET /report (behind linkGuard): the handover report, with a policy that
// lets it load and run nothing.
asio::awaitable<Response> reportAnswer(app& a);

// Handlers of routes_watch.cpp: the watch.

// POST /api/watch: "on=1" turns the watch on, "on=0" off; 400 "bad request"
// for another value.
Response watchAnswer(app& a, const Request& req);
// POST /api/watch/device: "key" (a MAC, or an address) and "watched" and/or
// "sleeps" (1 or 0) mark a device of the current site. 400 "missing device"
// without a key, "bad request" without a flag or with another value, 404
// "not found" for a device that is neither listed nor remembered, 500 with
// the system's text when the memory's file cannot be written (the marks are
// kept all the same).
asio::awaitable<Response> markAnswer(app& a, Request& req);
// POST /api/watch/mute: "minutes" 15, 60 or 240 mutes the device "key", or
// without a key the whole site; 0 ends the mute. 400 "bad minutes", 400
// "missing device" for an empty key, 404 "not found" for a key the watch does
// not know, and while the watch is off (there is nothing to mute).
Response muteAnswer(app& a, const Request& req);
// GET /api/events: the current site's events after "after" (0 when left
// out), {"events":[...]} in ascending id, at most eventsPerAnswer; 400 "bad
// request" for an "after" that is not a number.
Response eventListAnswer(app& a, const Request& req);
// GET /api/events/stream (behind linkGuard): the same events as Server-Sent
// Events, "id: N", "data: {json}" and a blank line each, from "after" or the
// Last-Event-ID header, else from the newest on; a comment line when it
// opens and after each streamKeepAlive without news. One coroutine per
// client, on its connection's strand; it ends when the client goes.
Response eventStreamAnswer(app& a, const Request& req);
inline constexpr std::chrono::seconds streamKeepAlive{15};
// GET /api/events.csv (behind linkGuard): the current site's events as a
// CSV file to save, named by the site and the date.
Response eventsCsvAnswer(app& a);
// GET /api/watch/history: the timed answers of the device "key",
// {"answers":[{"time","rtt"}]}, oldest first; 400 "missing device", 404 "not
// found" for a device neither listed nor with answers.
Response historyAnswer(app& a, const Request& req);

// Handler of routes_update.cpp: the update check against the maker's feed.
asio::awaitable<Response> updateAnswer(Request& req);

} // namespace qm
