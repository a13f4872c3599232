// The loopback web server: one coroutine per connection, a read-header
// deadline, explicit size limits, and a router by method and path pattern
// that answers 404 and 405 (with "Allow") itself.
#pragma once

#include "cancel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

struct Request {
    http::request<http::string_body> msg;
    boost::urls::url_view target;   // the parsed request target (origin form)
    std::map<std::string, std::string> pathValues; // "{name}" segments of the matched route
    // Set when the client goes away while the request is handled, and once
    // the answer is ready; work done for the request can be bound to it.
    CancelSignal ended;

    // First value of a query parameter; empty when absent.
    std::string query(std::string_view name) const;
    // A header's value (case-blind name); empty when absent.
    std::string_view header(std::string_view name) const;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// A plain-text answer: the message and a line end, with "nosniff".
Response textError(http::status status, std::string_view message);

// Routes by "METHOD /path" patterns: "{name}" matches one non-empty segment,
// a final "{$}" anchors the pattern to a path ending in "/". GET routes also
// answer HEAD.
class Router {
public:
    void handle(std::string_view pattern, Handler h);
    boost::asio::awaitable<Response> dispatch(Request& req) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments; // literal, "{name}" or "{$}"
        Handler handler;
    };
    static bool matches(const Route& r, const std::vector<std::string>& path, Request* req);
    std::vector<Route> routes_;
};

struct ServerLimits {
    std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(10);
    std::uint32_t headerLimit = 64 * 1024;
    std::uint64_t bodyLimit = 1024 * 1024;
};

// Accepts and serves connections until the acceptor fails or is closed.
// Each connection runs on a strand of its own.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, const Router& router,
                                   ServerLimits limits = {});

} // namespace qm
