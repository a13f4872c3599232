// The loopback web server: one coroutine per connection, a read-header
// deadline, explicit size limits, and a router by method and path pattern
// that answers 404 and 405 (with "Allow") itself.
#pragma once

#include "async/cancel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

namespace http = boost::beast::http;

// A body sent from an open file, read in pieces off the event loop: each
// piece is a text of its own followed by a slice of the file (one slice for
// a whole file or one range; several ranges put their part headers between).
struct FileBody {
    struct Piece {
        std::string text;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::shared_ptr<std::istream> file;
    std::vector<Piece> pieces;

    std::uint64_t size() const;
};

// Where a streamed body goes (Server-Sent Events): written piece by piece
// for as long as the writer likes, on the connection's strand.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // Writes the bytes; an error once the client has gone or stopped
    // reading for streamWriteLimit.
    virtual asio::awaitable<error_code> write(std::string_view bytes) = 0;
    // Set when the client goes away, or a write failed.
    virtual const CancelSignal& gone() const = 0;
};
using StreamWriter = std::function<boost::asio::awaitable<void>(StreamSink&)>;

inline constexpr std::chrono::seconds streamWriteLimit{30};

// An answer: the message with its string body, or, when `file` is set, the
// message's header followed by the file body, or, when `shared` is set, the
// header followed by those bytes, which other answers may be sending too,
// or, when `stream` is set, the header (without a length, closing the
// connection after it) followed by whatever the writer writes until it
// returns (in each of these cases the string body is not sent).
using ResponseMessage = http::response<http::string_body>;
struct Response : ResponseMessage {
    using ResponseMessage::ResponseMessage;
    std::optional<FileBody> file;
    std::shared_ptr<const std::string> shared;
    StreamWriter stream;

    // The bytes of the body, shared or not; not for a file body.
    std::string_view content() const { return shared ? std::string_view(*shared) : std::string_view(body()); }
};

// The body of a request to a streaming route, read as the handler asks for
// it. The first read answers "Expect: 100-continue", so a handler that
// answers without reading has the client send no body at all.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the next bytes of the body into `into` (not empty): at least one,
    // or none at the end of the body. Reading past the route's limit fails
    // with http::error::body_limit, also when the body declares a larger
    // size: the bytes up to the limit are read first.
    virtual asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::span<char> into) = 0;
};

struct Request {
    http::request<http::string_body> msg; // for streaming routes the header only
    boost::urls::url_view target;   // the parsed request target (origin form)
    std::map<std::string, std::string> pathValues; // "{name}" segments of the matched route
    // Set when the client goes away while the request is handled, and once
    // the answer is ready; work done for the request can be bound to it.
    // Streaming routes read from the client themselves, so for them it is set
    // only with the answer: a client that leaves shows as a failed read.
    CancelSignal ended;
    BodySource* body = nullptr; // set for streaming routes only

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
    // A route whose handler reads the body itself through req.body, as it
    // arrives, so its size is bounded by `bodyLimit` rather than by memory.
    void handleStreaming(std::string_view pattern, Handler h, std::uint64_t bodyLimit);
    boost::asio::awaitable<Response> dispatch(Request& req) const;

    // The body limit when the request goes to a streaming route; nothing
    // when its body is read whole before the handler runs.
    std::optional<std::uint64_t> streamingLimit(http::verb method, std::string_view target) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments; // literal, "{name}" or "{$}"
        Handler handler;
        std::optional<std::uint64_t> streamLimit;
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

// Serves one accepted connection until the client leaves, the connection
// fails or an answer closes it. `router` must outlive the returned task.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, const Router& router,
                                             ServerLimits limits = {});

} // namespace qm
