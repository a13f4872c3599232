// The web face of the program: the route table, the access guard and the JSON
// answers. The table in routes.cpp names every route's handler; each handler
// lives in the file that the table's comment names.
#pragma once

#include "app.hpp"
#include "http_server.hpp"
#include "json.hpp"

#include <string>
#include <string_view>

namespace qm {

Router routes(app& a);

// Whether a Host header is "127.0.0.1" or "localhost" with a port.
bool hostOK(std::string_view host);

// Runs h only for requests with an acceptable host and the right X-Token.
Handler guard(const app& a, Handler h);

// A JSON answer: the text written by out, then a line feed.
Response writeJSON(JsonOut&& out);
Response okJSON();

// Handlers of routes_scan.cpp: the state answer, scans and the connection check.

// The state answer's JSON text (without the line feed).
std::string stateJSON(app& a);
Response stateAnswer(app& a);
Response scanAnswer(app& a, const Request& req);
Response stopAnswer(app& a);
asio::awaitable<Response> checkAnswer(app& a, Request& req);

// Handler of routes_update.cpp: the update check against the maker's feed.
asio::awaitable<Response> updateAnswer(Request& req);

} // namespace qm
