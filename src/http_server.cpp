#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <set>

namespace qm {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);

// "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}. Segments are
// percent-decoded, so routes match the unescaped path.
std::vector<std::string> splitPath(std::string_view encoded) {
    std::vector<std::string> out;
    if (!encoded.empty() && encoded.front() == '/') encoded.remove_prefix(1);
    for (;;) {
        const auto slash = encoded.find('/');
        const auto seg = encoded.substr(0, slash);
        auto decoded = boost::urls::make_pct_string_view(seg);
        out.push_back(decoded ? std::string(decoded->decode()) : std::string(seg));
        if (slash == std::string_view::npos) break;
        encoded.remove_prefix(slash + 1);
    }
    return out;
}

bool isTemporaryAcceptError(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

// A request that breaks HTTP's Host rules gets 400 (RFC 9112, 3.2).
std::optional<Response> hostProblem(const http::request<http::string_body>& msg) {
    const auto n = std::count_if(msg.begin(), msg.end(), [](const auto& f) { return f.name() == http::field::host; });
    if (n > 1) return textError(http::status::bad_request, "too many host headers");
    if (n == 0 && msg.version() >= 11) return textError(http::status::bad_request, "missing host header");
    return std::nullopt;
}

asio::awaitable<Response> answer(const Router& router, http::request<http::string_body>&& msg, CancelSignal ended) {
    if (auto bad = hostProblem(msg)) co_return std::move(*bad);
    auto target = boost::urls::parse_origin_form(msg.target());
    if (!target) co_return textError(http::status::bad_request, "bad request");
    Request req{std::move(msg), *target, {}, std::move(ended)};
    try {
        co_return co_await router.dispatch(req);
    } catch (...) {
        // Nothing may escape: the client watch beside the answer ends only
        // once the answer is ready.
        co_return textError(http::status::internal_server_error, "internal error");
    }
}

// While a handler runs, a read on the idle connection tells when the client
// goes away (end of stream or an error) and sets `ended`. Bytes that arrive
// instead (a pipelined request) are kept in the buffer for the next read.
// Never completes by itself: the finished answer cancels it.
asio::awaitable<void> watchClient(tcp::socket& sock, beast::flat_buffer& buffer, CancelSignal ended) {
    constexpr std::size_t readAhead = 1024;
    auto [ec, n] = co_await sock.async_read_some(buffer.prepare(readAhead), token);
    if (ec) ended.cancel();
    else buffer.commit(n);
    co_await CancelSignal().wait();
}

asio::awaitable<Response> answerWatching(beast::tcp_stream& stream, beast::flat_buffer& buffer, const Router& router,
                                         http::request<http::string_body>&& msg) {
    using namespace asio::experimental::awaitable_operators;
    CancelSignal ended;
    auto r = co_await (answer(router, std::move(msg), ended) || watchClient(stream.socket(), buffer, ended));
    ended.cancel(); // releases whatever still waits on the request
    co_return std::move(std::get<0>(r));
}

asio::awaitable<void> session(beast::tcp_stream stream, const Router& router, ServerLimits limits) {
    beast::flat_buffer buffer;
    for (;;) {
        // The deadline covers waiting for and reading the header only: slow
        // or idle clients are dropped, slow handlers and bodies are not.
        stream.expires_after(limits.readHeaderTimeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(limits.headerLimit);
        parser.body_limit(limits.bodyLimit);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, token);
        std::optional<Response> res;
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            break;
        if (ec) res = textError(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                                 : http::status::bad_request,
                                "bad request");
        stream.expires_never();
        if (!res && !parser.is_done()) {
            std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, token);
            if (ec == http::error::body_limit)
                res = textError(http::status::payload_too_large, "request body too large");
            else if (ec)
                break;
        }
        bool keepAlive = false;
        bool head = false;
        if (!res) {
            auto msg = parser.release();
            keepAlive = msg.keep_alive();
            head = msg.method() == http::verb::head;
            res = co_await answerWatching(stream, buffer, router, std::move(msg));
        }
        res->keep_alive(keepAlive);
        res->prepare_payload();
        if (head) {
            http::response_serializer<http::string_body> sr(*res);
            std::tie(ec, n) = co_await http::async_write_header(stream, sr, token);
        } else {
            std::tie(ec, n) = co_await http::async_write(stream, *res, token);
        }
        if (ec || !keepAlive) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

} // namespace

std::string Request::query(std::string_view name) const {
    auto params = target.params();
    auto it = params.find(name);
    if (it == params.end() || !(*it).has_value) return {};
    return std::string((*it).value);
}

std::string_view Request::header(std::string_view name) const {
    auto it = msg.find(name);
    return it == msg.end() ? std::string_view() : std::string_view(it->value());
}

Response textError(http::status status, std::string_view message) {
    Response res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(message) + "\n";
    return res;
}

void Router::handle(std::string_view pattern, Handler h) {
    const auto blank = pattern.find(' ');
    Route r;
    r.method = std::string(pattern.substr(0, blank));
    r.segments = splitPath(pattern.substr(blank + 1));
    if (!r.segments.empty() && r.segments.back() == "{$}") r.segments.back() = "";
    r.handler = std::move(h);
    routes_.push_back(std::move(r));
}

bool Router::matches(const Route& r, const std::vector<std::string>& path, Request* req) {
    if (r.segments.size() != path.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto& s = r.segments[i];
        const bool wildcard = s.size() > 2 && s.front() == '{' && s.back() == '}';
        if (wildcard) {
            if (path[i].empty()) return false;
            if (req) req->pathValues[s.substr(1, s.size() - 2)] = path[i];
        } else if (s != path[i]) {
            return false;
        }
    }
    return true;
}

asio::awaitable<Response> Router::dispatch(Request& req) const {
    const auto path = splitPath(req.target.encoded_path());
    auto method = std::string(req.msg.method_string());
    if (method == "HEAD") method = "GET";
    std::set<std::string> allowed;
    for (const auto& r : routes_) {
        if (!matches(r, path, nullptr)) continue;
        if (r.method == method) {
            matches(r, path, &req);
            co_return co_await r.handler(req);
        }
        allowed.insert(r.method);
        if (r.method == "GET") allowed.insert("HEAD");
    }
    if (allowed.empty()) co_return textError(http::status::not_found, "404 page not found");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    auto res = textError(http::status::method_not_allowed, "Method Not Allowed");
    res.set(http::field::allow, allow);
    co_return res;
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, const Router& router, ServerLimits limits) {
    for (;;) {
        auto strand = asio::make_strand(acceptor.get_executor());
        auto [ec, socket] = co_await acceptor.async_accept(strand, token);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            if (!isTemporaryAcceptError(ec)) co_return;
            // Out of descriptors or buffers: give the system a moment.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(token);
            continue;
        }
        asio::co_spawn(strand, session(beast::tcp_stream(std::move(socket)), router, limits), asio::detached);
    }
}

} // namespace qm
