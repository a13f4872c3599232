// The HTTP client's proxy: the setting for a target from the environment
// (HTTP_PROXY, HTTPS_PROXY and NO_PROXY), and the tunnel that an https
// exchange asks a proxy for (CONNECT, with the setting's Basic credentials).
#pragma once

#include "platform/asio_alias.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qm {

// A plain-http proxy as the client speaks to it.
struct Proxy {
    boost::urls::url address;  // "http://host:port", without credentials
    std::string authorization; // the Proxy-Authorization value for its credentials; empty without
};

// A proxy setting that the client cannot speak to. Names no credentials.
struct UnusableProxy {
    std::string setting; // the variable that names it, such as "HTTPS_PROXY"
    std::string address; // its scheme, host and port; empty when the setting cannot be read
    std::string scheme;  // in lower case; empty when the setting cannot be read
};

// Direct (nothing) or through a proxy; or the setting that forbids both.
using ProxyChoice = boost::system::result<std::optional<Proxy>, UnusableProxy>;

// The proxy for a target from the environment as `getenv` gives it.
// HTTPS_PROXY serves https targets, HTTP_PROXY http ones; a setting without
// a scheme is an http proxy, and credentials in it ("user:password@", each
// percent-decoded) become Basic credentials. Loopback targets and targets
// matched by NO_PROXY go direct. NO_PROXY entries: "*", a host name (also
// matching its subdomains, with or without a leading dot), an IP address, a
// CIDR range, each optionally with ":port". Pure.
ProxyChoice proxyFor(boost::urls::url_view target,
                     const std::function<std::optional<std::string>(const char*)>& getenv);

// A variable of this process's environment.
std::optional<std::string> environmentVariable(const char* name);

// Contract of openTunnel.
// Executor: the socket's; the caller's exchange owns the socket and `buf`.
// Lifetime: the socket, `buf` and `proxy` must outlive the call.
// Cancellation: none of its own: the exchange closes the socket when its
//   deadline passes or its signal is set, which ends the call.
// Failures: the socket's error, Beast's parse errors (a header longer than
//   `headerLimit` among them), or HttpError::proxyRefused for an answer that
//   is not a success.

// Asks the proxy, over the socket connected to it, for a tunnel to the
// target's host and port, with the proxy's credentials. The answer's header
// is read into `buf`, where whatever came after it stays for the tunnel.
asio::awaitable<boost::system::error_code> openTunnel(boost::asio::ip::tcp::socket& sock,
                                                      boost::beast::flat_buffer& buf, boost::urls::url_view target,
                                                      const Proxy& proxy, std::size_t headerLimit);

} // namespace qm
