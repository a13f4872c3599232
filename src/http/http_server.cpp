#include "http/http_server.hpp"

#include "async/tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <set>

namespace qm {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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
std::optional<Response> hostProblem(const http::request_header<>& msg) {
    const auto n = std::count_if(msg.begin(), msg.end(), [](const auto& f) { return f.name() == http::field::host; });
    if (n > 1) return textError(http::status::bad_request, "too many host headers");
    if (n == 0 && msg.version() >= 11) return textError(http::status::bad_request, "missing host header");
    return std::nullopt;
}

asio::awaitable<Response> answer(const Router& router, http::request<http::string_body>&& msg, CancelSignal ended,
                                 BodySource* body) {
    if (auto bad = hostProblem(msg)) co_return std::move(*bad);
    auto target = boost::urls::parse_origin_form(msg.target());
    if (!target) co_return textError(http::status::bad_request, "bad request");
    Request req{std::move(msg), *target, {}, std::move(ended), body};
    try {
        co_return co_await router.dispatch(req);
    } catch (...) {
        // Nothing may escape: the client watch beside the answer ends only
        // once the answer is ready.
        co_return textError(http::status::internal_server_error, "internal error");
    }
}

// While a handler runs, waiting on the idle connection tells when the client
// goes away (end of stream or an error) and sets `ended`. It only peeks:
// bytes that arrive (a pipelined request) stay for the next read. Reading the
// end of stream here instead would leave the event loop believing the socket
// drained, and the session's next read would then wait for a wake-up that
// never comes (with no deadline at all while reading a body).
// Never completes by itself: the finished answer cancels it.
asio::awaitable<void> watchClient(tcp::socket& sock, CancelSignal ended) {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, token);
    if (!ec) {
        char probe;
        sock.non_blocking(true, ec); // sync calls only; a spurious wake-up must not block
        if (!ec) sock.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    }
    if (ec && ec != asio::error::would_block) ended.cancel();
    co_await CancelSignal().wait();
}

asio::awaitable<Response> answerWatching(beast::tcp_stream& stream, const Router& router,
                                         http::request<http::string_body>&& msg) {
    using namespace asio::experimental::awaitable_operators;
    CancelSignal ended;
    auto r = co_await (answer(router, std::move(msg), ended, nullptr) || watchClient(stream.socket(), ended));
    ended.cancel(); // releases whatever still waits on the request
    co_return std::move(std::get<0>(r));
}

bool expectsContinue(const http::request_header<>& h) {
    return h.version() >= 11 && beast::iequals(h[http::field::expect], "100-continue");
}

asio::awaitable<error_code> sendContinue(beast::tcp_stream& stream) {
    http::response<http::empty_body> res{http::status::continue_, 11};
    auto [ec, n] = co_await http::async_write(stream, res, token);
    co_return ec;
}

// A streaming route's body, read through the connection's parser straight
// into the handler's buffer. A body that declares more than the limit is
// read up to the limit all the same, so that the handler answers from what
// it has read (an upload's form can tell that its file is too large) instead
// of the request being refused unread.
class ParserBody : public BodySource {
public:
    ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
               std::uint64_t limit)
        : stream_(stream), buffer_(buffer), parser_(parser), limit_(limit) {}

    asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::span<char> into) override {
        if (!started_) {
            started_ = true;
            if (expectsContinue(parser_.get()))
                if (auto ec = co_await sendContinue(stream_)) co_return std::pair{ec, 0};
            // Beast reads no more than the buffer's free room at a time: make
            // that its largest read, or a big body comes in small pieces.
            buffer_.reserve(64 * 1024);
        }
        while (!parser_.is_done()) {
            // Beast checks a declared length against its limit only while it
            // reads the header, before the route (and so the limit) is known:
            // the bytes handed out are counted here.
            if (read_ == limit_) co_return std::pair{error_code(http::error::body_limit), 0};
            const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), limit_ - read_));
            auto& body = parser_.get().body();
            body.data = into.data();
            body.size = room;
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, token);
            const std::size_t got = room - body.size;
            read_ += got;
            if (ec && ec != http::error::need_buffer) co_return std::pair{ec, 0};
            if (got > 0) co_return std::pair{error_code(), got};
        }
        co_return std::pair{error_code(), 0};
    }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::buffer_body>& parser_;
    const std::uint64_t limit_;
    std::uint64_t read_ = 0; // body bytes handed out
    bool started_ = false;
};

// How one exchange ended, for writing the answer and keeping the connection.
struct Exchange {
    Response res;
    bool keepAlive = false;
    bool head = false;
    bool bodyLeft = false; // the client may still be sending a body nobody read
};

asio::awaitable<Exchange> exchangeStreaming(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            const Router& router, http::request_parser<http::empty_body>&& header,
                                            std::uint64_t limit) {
    http::request_parser<http::buffer_body> parser(std::move(header));
    parser.body_limit(limit); // chunked bodies; a declared length is checked by ParserBody
    ParserBody body(stream, buffer, parser, limit);
    http::request<http::string_body> msg(parser.get().base());
    const bool keepAlive = msg.keep_alive();
    CancelSignal ended;
    auto res = co_await answer(router, std::move(msg), ended, &body);
    ended.cancel();
    const bool done = parser.is_done();
    co_return Exchange{std::move(res), keepAlive && done, false, !done};
}

// Reads the whole body within the server's limit, then answers while
// watching the client. Nothing when the body could not be read.
asio::awaitable<std::optional<Exchange>> exchangeWhole(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       const Router& router, ServerLimits limits,
                                                       http::request_parser<http::empty_body>&& header) {
    http::request_parser<http::string_body> parser(std::move(header));
    parser.body_limit(limits.bodyLimit);
    if (parser.content_length().value_or(0) > limits.bodyLimit)
        co_return Exchange{textError(http::status::payload_too_large, "request body too large"), false, false, true};
    if (!parser.is_done()) {
        if (expectsContinue(parser.get()))
            if (co_await sendContinue(stream)) co_return std::nullopt;
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, token);
        if (ec == http::error::body_limit)
            co_return Exchange{textError(http::status::payload_too_large, "request body too large"), false, false, true};
        if (ec) co_return std::nullopt;
    }
    auto msg = parser.release();
    const bool keepAlive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;
    auto res = co_await answerWatching(stream, router, std::move(msg));
    co_return Exchange{std::move(res), keepAlive, head, false};
}

// Sends a file body piece by piece; the reads run off the event loop.
asio::awaitable<error_code> writeFileBody(beast::tcp_stream& stream, const FileBody& body) {
    constexpr std::uint64_t pieceSize = 256 * 1024;
    std::vector<char> chunk;
    for (const auto& p : body.pieces) {
        if (!p.text.empty()) {
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(p.text), token);
            if (ec) co_return ec;
        }
        for (std::uint64_t at = p.offset, end = p.offset + p.length; at < end;) {
            const auto want = static_cast<std::size_t>(std::min(pieceSize, end - at));
            chunk.resize(want);
            const bool read = co_await offload([&] {
                body.file->clear();
                body.file->seekg(static_cast<std::streamoff>(at));
                body.file->read(chunk.data(), static_cast<std::streamsize>(want));
                return body.file->gcount() == static_cast<std::streamsize>(want);
            });
            if (!read) co_return make_error_code(asio::error::eof); // the file shrank under us
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), token);
            if (ec) co_return ec;
            at += want;
        }
    }
    co_return error_code();
}

// Sends the header and the shared bytes in one write, without a copy.
asio::awaitable<error_code> writeShared(beast::tcp_stream& stream, Exchange& ex) {
    const auto bytes = ex.res.shared; // held until the write is done
    http::response<http::span_body<const char>> out(std::move(ex.res.base()), std::span(*bytes));
    out.prepare_payload();
    if (ex.head) {
        http::response_serializer<http::span_body<const char>> sr(out);
        auto [ec, n] = co_await http::async_write_header(stream, sr, token);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, out, token);
    co_return ec;
}

// The sink of a streamed body: each write has streamWriteLimit to go out.
class SocketSink : public StreamSink {
public:
    explicit SocketSink(beast::tcp_stream& stream) : stream_(stream) {}

    asio::awaitable<error_code> write(std::string_view bytes) override {
        if (gone_.cancelled()) co_return make_error_code(asio::error::connection_aborted);
        stream_.expires_after(streamWriteLimit);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), token);
        stream_.expires_never();
        if (ec) gone_.cancel();
        co_return ec;
    }
    const CancelSignal& gone() const override { return gone_; }

private:
    beast::tcp_stream& stream_;
    CancelSignal gone_;
};

// The header, then the writer, while watching for the client to go (it
// sends nothing more: what it does send is left unread).
asio::awaitable<error_code> writeStream(beast::tcp_stream& stream, Exchange& ex) {
    using namespace asio::experimental::awaitable_operators;
    ex.keepAlive = false;
    auto& res = ex.res;
    res.keep_alive(false);
    http::response_serializer<http::string_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, token);
    if (ec || ex.head) co_return ec;
    SocketSink sink(stream);
    co_await (res.stream(sink) || watchClient(stream.socket(), sink.gone()));
    co_return error_code();
}

asio::awaitable<error_code> writeAnswer(beast::tcp_stream& stream, Exchange& ex) {
    auto& res = ex.res;
    res.keep_alive(ex.keepAlive);
    if (res.stream) co_return co_await writeStream(stream, ex);
    if (res.shared) co_return co_await writeShared(stream, ex);
    if (res.file) res.content_length(res.file->size());
    else if (res.result() != http::status::not_modified) res.prepare_payload(); // a 304 has no length of its own
    if (ex.head || res.file) {
        http::response_serializer<http::string_body> sr(res);
        auto [ec, n] = co_await http::async_write_header(stream, sr, token);
        if (ec || ex.head) co_return ec;
        co_return co_await writeFileBody(stream, *res.file);
    }
    auto [ec, n] = co_await http::async_write(stream, static_cast<ResponseMessage&>(res), token);
    co_return ec;
}

// After an answer sent before its request's body was read, reads and drops
// what the client still sends for a moment: closing a socket with unread
// data resets the connection, and the client might lose the answer.
asio::awaitable<void> lingerBriefly(beast::tcp_stream& stream) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(2));
    std::vector<char> sink(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), token);
        if (ec) break;
    }
}

bool clientLeft(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

asio::awaitable<void> session(beast::tcp_stream stream, const Router& router, ServerLimits limits) {
    beast::flat_buffer buffer;
    for (;;) {
        // The deadline covers waiting for and reading the header only: slow
        // or idle clients are dropped, slow handlers and bodies are not.
        stream.expires_after(limits.readHeaderTimeout);
        http::request_parser<http::empty_body> header;
        header.header_limit(limits.headerLimit);
        header.body_limit(boost::none); // the route's limit applies once the route is known
        auto [ec, n] = co_await http::async_read_header(stream, buffer, header, token);
        if (clientLeft(ec)) break;
        stream.expires_never();
        std::optional<Exchange> ex;
        if (ec) {
            ex = Exchange{textError(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                                     : http::status::bad_request,
                                    "bad request")};
        } else if (auto limit = router.streamingLimit(header.get().method(), header.get().target())) {
            ex = co_await exchangeStreaming(stream, buffer, router, std::move(header), *limit);
        } else {
            ex = co_await exchangeWhole(stream, buffer, router, limits, std::move(header));
        }
        if (!ex) break;
        ec = co_await writeAnswer(stream, *ex);
        if (!ec && ex->bodyLeft) co_await lingerBriefly(stream);
        if (ec || !ex->keepAlive) break;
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

std::uint64_t FileBody::size() const {
    std::uint64_t n = 0;
    for (const auto& p : pieces) n += p.text.size() + p.length;
    return n;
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

void Router::handleStreaming(std::string_view pattern, Handler h, std::uint64_t bodyLimit) {
    handle(pattern, std::move(h));
    routes_.back().streamLimit = bodyLimit;
}

std::optional<std::uint64_t> Router::streamingLimit(http::verb method, std::string_view target) const {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return std::nullopt;
    const auto path = splitPath(url->encoded_path());
    const std::string_view name = method == http::verb::head ? "GET" : std::string_view(http::to_string(method));
    for (const auto& r : routes_)
        if (r.method == name && matches(r, path, nullptr)) return r.streamLimit; // the route dispatch picks
    return std::nullopt;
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
        asio::co_spawn(strand, serveConnection(std::move(socket), router, limits), asio::detached);
    }
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router, ServerLimits limits) {
    return session(beast::tcp_stream(std::move(socket)), router, limits);
}

} // namespace qm
