// A URL's host and port: reading the host as an IPv4 address or as a name to
// connect to, the port to connect to, writing the port part of a link.
#pragma once

#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The host as an IPv4 address, also when it is written as an IPv4-mapped IPv6
// address ([::ffff:a.b.c.d]); nothing for names and other IPv6 addresses.
inline std::optional<boost::asio::ip::address_v4> urlHostV4(const boost::urls::url_view& u) {
    namespace ip = boost::asio::ip;
    if (u.host_type() == boost::urls::host_type::ipv4) return ip::address_v4(u.host_ipv4_address().to_bytes());
    if (u.host_type() == boost::urls::host_type::ipv6) return ipv4Of(ip::address_v6(u.host_ipv6_address().to_bytes()));
    return std::nullopt;
}

// The host as a connection, a name lookup or TLS's server name wants it: an
// IPv6 address without its brackets.
inline std::string urlHostName(const boost::urls::url_view& u) {
    if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
    return u.host_address();
}

// The port the URL names, else its scheme's default: "443" for https, "80"
// for any other.
inline std::string urlPortOrDefault(const boost::urls::url_view& u) {
    if (u.has_port() && !u.port().empty()) return std::string(u.port());
    return u.scheme() == "https" ? "443" : "80";
}

// ":" and the port, or nothing when the port is the scheme's default or 0.
inline std::string portSuffix(std::string_view scheme, int port) {
    if (port == 0 || (scheme == "http" && port == 80) || (scheme == "https" && port == 443)) return "";
    return ":" + std::to_string(port);
}

} // namespace qm
