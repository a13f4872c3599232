// A small HTTP/1.1 client for GET and POST requests over http and https.
//
// Used for UPnP device descriptions, the hand-over check at start-up, the
// web page probe of the sweep, the update check, and the SOAP questions to
// devices that answered a WS-Discovery probe. Every exchange has one
// deadline over everything (resolving, connecting, proxy tunnel, TLS, every
// redirect, writing, reading the body) and may be bound to a cancellation
// signal that aborts it at once. Nothing is thrown: failures come back as
// error codes.
//
// Threading: httpGet may be awaited from any executor; the exchange itself runs
// on a strand of its own, so its sockets are never touched from two threads.
#pragma once

#include "async/cancel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm {

// Failures of the client's own; transport failures keep their own codes
// (connection refused, TLS errors, Beast's parse errors), the deadline gives
// asio::error::timed_out and the signal asio::error::operation_aborted.
enum class HttpError {
    badUrl = 1,        // not an absolute http or https URL
    proxyRefused,      // the proxy did not open a tunnel
    proxyUnusable,     // the proxy setting names a proxy this client cannot speak to
};
const boost::system::error_category& httpErrorCategory();
boost::system::error_code make_error_code(HttpError e);

// What a redirect rule is asked: where the answer points (resolved against
// the address just asked) and how many requests were made so far.
struct RedirectStep {
    boost::urls::url next;
    int requests = 0;
};

struct HttpOptions {
    // For the whole exchange, redirects and body included.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(3);
    // Bytes of body kept; reading stops there without an error.
    std::size_t bodyLimit = 65536;
    // Bytes of status line and header fields together.
    std::size_t headerLimit = 16384;
    // Check the server's certificate against the system's trusted roots and
    // the host name (or IP address) of the URL.
    bool verifyTls = true;
    // Take a proxy from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper or lower
    // case); https goes through a CONNECT tunnel. A setting that names a
    // proxy this client cannot use fails the exchange (proxyUnusable): it
    // never goes direct instead.
    bool useProxy = false;
    // Whether to follow a redirect (301, 302, 303, 307, 308 with a Location).
    // Empty: never; the redirect answer itself is returned.
    std::function<bool(const RedirectStep&)> followRedirect;
};

struct HttpResponse {
    unsigned status = 0;
    boost::beast::http::fields headers; // names compare without case
    std::string body;
    // False when the body was cut at the limit or a read failed after the
    // header; what was read is kept either way.
    bool bodyComplete = false;
    // Why reading the body stopped early (the deadline and the signal
    // included); empty when it ended or was cut at the limit.
    boost::system::error_code bodyError;
    std::string url; // the address that gave this answer (after redirects)

    std::string header(std::string_view name) const;
};

using HttpResult = boost::system::result<HttpResponse>;

// One GET. `sig` may be null; when set (or already set) the exchange ends at
// once with operation_aborted. The signal must outlive the call.
asio::awaitable<HttpResult> httpGet(std::string url, const HttpOptions& opts, const CancelSignal* sig);

// What a POST sends.
struct HttpPayload {
    std::string contentType;
    std::string body;
};

// One POST, otherwise like httpGet; a redirect answer is returned, never
// followed.
asio::awaitable<HttpResult> httpPost(std::string url, HttpPayload payload, HttpOptions opts, const CancelSignal* sig);

// Pure parts, exposed for tests.

// The target of a redirect: Location resolved against the address asked.
std::optional<boost::urls::url> redirectTarget(boost::urls::url_view current, std::string_view location);

bool isRedirectStatus(unsigned status);

} // namespace qm

template <>
struct boost::system::is_error_code_enum<qm::HttpError> : std::true_type {};
