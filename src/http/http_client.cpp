#include "http/http_client.hpp"

#include "async/tasks.hpp"
#include "base/url_host.hpp"
#include "http/proxy.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace qm {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// The read buffer must hold a whole header, a whole chunk-size line with its
// extensions and the whole trailer: Beast parses each of these only once it
// is complete. Anything longer fails the read instead of growing memory.
constexpr std::size_t readBufferLimit = 65536;
constexpr std::size_t bodyPiece = 8192;

struct HttpErrorCategory : boost::system::error_category {
    const char* name() const noexcept override { return "qm.http"; }
    std::string message(int ev) const override {
        switch (static_cast<HttpError>(ev)) {
        case HttpError::badUrl: return "not an http or https address";
        case HttpError::proxyRefused: return "the proxy refused the tunnel";
        case HttpError::proxyUnusable: return "the proxy setting names a proxy this client cannot use";
        }
        return "http client error";
    }
};

std::optional<urls::url> parseHttpUrl(std::string_view text) {
    auto u = urls::parse_absolute_uri(text);
    if (!u) return std::nullopt;
    urls::url out(*u);
    out.normalize_scheme();
    if ((out.scheme() != "http" && out.scheme() != "https") || out.host_address().empty()) return std::nullopt;
    return out;
}

// The Host field: host and port as the URL writes them, as browsers send it
// (device web servers compare it literally, so no default port is added).
std::string hostField(const urls::url_view& u) {
    std::string host(u.encoded_host());
    if (u.has_port() && !u.port().empty()) host += ":" + std::string(u.port());
    return host;
}

std::string originTarget(const urls::url_view& u) {
    std::string t = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t += "?" + std::string(u.encoded_query());
    return t;
}

ssl::context makeTlsContext(bool verify) {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    if (verify) {
        loadTrustedRoots(ctx.native_handle());
        ctx.set_verify_mode(ssl::verify_peer);
    } else {
        ctx.set_verify_mode(ssl::verify_none);
    }
    return ctx;
}

// Contexts are shared by every exchange (OpenSSL makes sessions from one
// context on many threads); loading the trusted roots once is the costly part.
ssl::context& tlsContext(bool verify) {
    static ssl::context verifying = makeTlsContext(true);
    static ssl::context open = makeTlsContext(false);
    return verify ? verifying : open;
}

// Name lookups run on threads of their own: getaddrinfo cannot be
// interrupted, and a name server that never answers holds it for the system
// resolver's own time-outs (10 s with glibc's defaults). An exchange that
// gives up leaves its lookup behind, its answer dropped (runLeavable); at
// most this many run at once in the whole process, those left behind
// included.
constexpr int lookupsAtOnce = 16;

using Resolved = std::pair<error_code, tcp::resolver::results_type>;

Resolved systemLookup(const std::string& host, const std::string& port) {
    asio::io_context unused; // a blocking resolve runs no handlers, but a resolver needs a context
    tcp::resolver resolver(unused);
    error_code ec;
    auto results = resolver.resolve(host, port, ec);
    return {ec, std::move(results)};
}

// One connection and what the deadline and the signal need to abort it. Lives
// on the exchange's strand only.
struct Session {
    Session(const asio::any_io_executor& ex, std::chrono::steady_clock::duration timeout)
        : sock(ex), timeout(timeout) {}

    tcp::socket sock;
    const std::chrono::steady_clock::duration timeout; // the whole exchange's
    CancelSignal abandoned; // set when the exchange is aborted: a lookup under way is left behind
    const HttpPayload* payload = nullptr; // what a POST sends; null for a GET
    std::optional<ssl::stream<tcp::socket&>> tls;
    beast::flat_buffer buf{readBufferLimit};
    bool aborted = false;
    bool done = false;
    error_code err;                    // why no response came, when none did
    std::optional<HttpResponse> resp;  // set once a header has arrived

    void abort() {
        aborted = true;
        abandoned.cancel();
        error_code ignored;
        sock.close(ignored);
    }
    void reset() {
        tls.reset();
        error_code ignored;
        sock.close(ignored);
        buf.clear();
        resp.reset();
    }
};

asio::awaitable<error_code> connectTo(Session& s, const std::string& host, const std::string& port) {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
        auto portNum = std::strtoul(port.c_str(), nullptr, 10);
        if (portNum == 0 || portNum > 65535) co_return make_error_code(HttpError::badUrl);
        auto [cec] = co_await s.sock.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(portNum)), tok);
        co_return cec;
    }
    static const ThreadCap lookupThreads(lookupsAtOnce);
    // Named, not a temporary in the co_await: GCC 12 destroys a temporary
    // that owns strings there twice.
    auto lookup = [host, port] { return systemLookup(host, port); };
    auto resolved = co_await runLeavable(lookupThreads, s.abandoned, s.timeout, std::move(lookup));
    if (!resolved) co_return asio::error::operation_aborted;
    auto [rec, results] = std::move(*resolved);
    if (rec) co_return rec;
    if (s.aborted) co_return asio::error::operation_aborted;
    auto [cec, ep] = co_await asio::async_connect(s.sock, results, tok);
    co_return cec;
}

asio::awaitable<error_code> startTls(Session& s, const std::string& host, bool verify) {
    s.tls.emplace(s.sock, tlsContext(verify));
    error_code ec;
    asio::ip::make_address(host, ec);
    // Server name indication carries host names only, never addresses.
    if (ec && !SSL_set_tlsext_host_name(s.tls->native_handle(), host.c_str()))
        co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    if (verify) {
        s.tls->set_verify_mode(ssl::verify_peer);
        s.tls->set_verify_callback(ssl::host_name_verification(host));
    }
    auto [hec] = co_await s.tls->async_handshake(ssl::stream_base::client, tok);
    co_return hec;
}

template <typename Body>
http::request<Body> requestTo(http::verb verb, const std::string& target, const std::string& host,
                              const std::string& proxyAuthorization) {
    http::request<Body> req{verb, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::connection, "close");
    if (!proxyAuthorization.empty()) req.set(http::field::proxy_authorization, proxyAuthorization);
    return req;
}

// A GET, or a POST of the payload when there is one. `proxyAuthorization`
// only for a plain request to a proxy: never into a tunnel.
template <typename Stream>
asio::awaitable<error_code> writeRequest(Stream& stream, const std::string& target, const std::string& host,
                                         const std::string& proxyAuthorization, const HttpPayload* payload) {
    if (!payload) {
        auto req = requestTo<http::empty_body>(http::verb::get, target, host, proxyAuthorization);
        auto [ec, n] = co_await http::async_write(stream, req, tok);
        co_return ec;
    }
    auto req = requestTo<http::string_body>(http::verb::post, target, host, proxyAuthorization);
    req.set(http::field::content_type, payload->contentType);
    req.body() = payload->body;
    req.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, req, tok);
    co_return ec;
}

// Reads the body into s.resp up to the limit. Body bytes are counted by us,
// not by Beast's body limit, because that one fails the whole read when a
// declared Content-Length is over it, where we want to keep the first part.
template <typename Stream>
asio::awaitable<void> readBody(Stream& stream, Session& s, http::response_parser<http::buffer_body>& p,
                               std::size_t limit) {
    HttpResponse& r = *s.resp;
    std::array<char, bodyPiece> piece;
    while (!p.is_done() && r.body.size() < limit) {
        const std::size_t want = std::min(piece.size(), limit - r.body.size());
        p.get().body().data = piece.data();
        p.get().body().size = want;
        auto [ec, n] = co_await http::async_read(stream, s.buf, p, tok);
        r.body.append(piece.data(), want - p.get().body().size);
        if (ec && ec != http::error::need_buffer) {
            r.bodyError = ec;
            break;
        }
    }
    r.bodyComplete = p.is_done();
}

template <typename Stream>
asio::awaitable<error_code> readHeader(Stream& stream, Session& s, http::response_parser<http::buffer_body>& p,
                                       const urls::url& at, const HttpOptions& opts) {
    p.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
    p.body_limit(boost::none); // readBody enforces the limit by keeping only the first bytes
    auto [ec, n] = co_await http::async_read_header(stream, s.buf, p, tok);
    if (ec) co_return ec;
    HttpResponse r;
    r.status = p.get().result_int();
    r.headers = p.get().base();
    r.url = at.buffer();
    s.resp = std::move(r);
    co_return error_code{};
}

// One request on an open (and, for https, secured) stream. Returns the next
// address when the answer is a redirect to follow.
template <typename Stream>
asio::awaitable<std::optional<urls::url>> requestOn(Stream& stream, Session& s, const urls::url& at,
                                                    const std::string& target, const std::string& proxyAuthorization,
                                                    const HttpOptions& opts, int requests) {
    if ((s.err = co_await writeRequest(stream, target, hostField(at), proxyAuthorization, s.payload)))
        co_return std::nullopt;
    http::response_parser<http::buffer_body> p;
    if ((s.err = co_await readHeader(stream, s, p, at, opts))) co_return std::nullopt;
    if (opts.followRedirect && isRedirectStatus(s.resp->status)) {
        if (auto next = redirectTarget(at, s.resp->header("Location"))) {
            if (opts.followRedirect(RedirectStep{*next, requests})) co_return next;
        }
    }
    co_await readBody(stream, s, p, opts.bodyLimit);
    co_return std::nullopt;
}

asio::awaitable<std::optional<urls::url>> requestOnce(Session& s, const urls::url& at, const HttpOptions& opts,
                                                      int requests) {
    std::optional<Proxy> proxy;
    if (opts.useProxy) {
        auto choice = proxyFor(at, environmentVariable);
        if (!choice) {
            s.err = make_error_code(HttpError::proxyUnusable);
            co_return std::nullopt;
        }
        proxy = std::move(*choice);
    }
    const bool https = at.scheme() == "https";
    const urls::url& hop = proxy ? proxy->address : at;
    if ((s.err = co_await connectTo(s, urlHostName(hop), urlPortOrDefault(hop)))) co_return std::nullopt;
    if (s.aborted) co_return std::nullopt;
    if (proxy && https && (s.err = co_await openTunnel(s.sock, s.buf, at, *proxy, opts.headerLimit)))
        co_return std::nullopt;
    if (!https) {
        // Through a proxy plain http asks for the absolute address.
        if (!proxy) co_return co_await requestOn(s.sock, s, at, originTarget(at), "", opts, requests);
        co_return co_await requestOn(s.sock, s, at, std::string(at.buffer()), proxy->authorization, opts,
                                     requests);
    }
    if ((s.err = co_await startTls(s, urlHostName(at), opts.verifyTls))) co_return std::nullopt;
    co_return co_await requestOn(*s.tls, s, at, originTarget(at), "", opts, requests);
}

asio::awaitable<void> runExchange(Session& s, urls::url at, const HttpOptions& opts) {
    for (int requests = 1;; ++requests) {
        auto next = co_await requestOnce(s, at, opts, requests);
        if (!next || s.aborted) break;
        s.reset();
        at = std::move(*next);
    }
    s.done = true;
}

// Ends when the deadline passes or the signal fires, and then aborts the
// exchange; when the exchange ends first this wait is cancelled instead.
asio::awaitable<void> watchExchange(Session& s, asio::steady_timer& deadline, const CancelSignal* sig) {
    using namespace asio::experimental::awaitable_operators;
    if (sig) {
        co_await (deadline.async_wait(tok) || sig->wait());
    } else {
        co_await deadline.async_wait(tok);
    }
    if (!s.done) s.abort();
}

asio::awaitable<HttpResult> exchange(std::string url, HttpOptions opts, const CancelSignal* sig,
                                     std::optional<HttpPayload> payload) {
    using namespace asio::experimental::awaitable_operators;
    auto at = parseHttpUrl(url);
    if (!at) co_return make_error_code(HttpError::badUrl);
    if (sig && sig->cancelled()) co_return make_error_code(asio::error::operation_aborted);

    auto ex = co_await asio::this_coro::executor;
    Session s(ex, opts.timeout);
    if (payload) s.payload = &*payload;
    asio::steady_timer deadline(ex, opts.timeout);
    co_await (runExchange(s, std::move(*at), opts) || watchExchange(s, deadline, sig));

    const error_code abortedBy = (sig && sig->cancelled()) ? error_code(asio::error::operation_aborted)
                                                           : error_code(asio::error::timed_out);
    if (!s.resp) co_return s.aborted ? abortedBy : s.err;
    if (s.aborted && !s.resp->bodyComplete) s.resp->bodyError = abortedBy;
    co_return std::move(*s.resp);
}

} // namespace

const boost::system::error_category& httpErrorCategory() {
    static const HttpErrorCategory cat;
    return cat;
}

error_code make_error_code(HttpError e) { return {static_cast<int>(e), httpErrorCategory()}; }

std::string HttpResponse::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

bool isRedirectStatus(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<urls::url> redirectTarget(urls::url_view current, std::string_view location) {
    if (location.empty()) return std::nullopt;
    auto ref = urls::parse_uri_reference(location);
    if (!ref) return std::nullopt;
    urls::url out;
    if (!urls::resolve(current, *ref, out)) return std::nullopt;
    return parseHttpUrl(out.buffer());
}

asio::awaitable<HttpResult> httpGet(std::string url, const HttpOptions& opts, const CancelSignal* sig) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, exchange(std::move(url), opts, sig, std::nullopt), asio::use_awaitable);
}

asio::awaitable<HttpResult> httpPost(std::string url, HttpPayload payload, HttpOptions opts, const CancelSignal* sig) {
    opts.followRedirect = nullptr; // a redirect would need the body sent again, or a GET instead
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, exchange(std::move(url), std::move(opts), sig, std::move(payload)),
                                      asio::use_awaitable);
}

} // namespace qm
