#include "http/proxy.hpp"

#include "base/text.hpp"
#include "base/url_host.hpp"
#include "http/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace qm {

namespace http = boost::beast::http;
namespace urls = boost::urls;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

bool isLoopbackHost(std::string_view host) {
    if (asciiLower(host) == "localhost") return true;
    error_code ec;
    auto a = asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

struct Setting {
    const char* name;
    std::string value;
};

std::optional<Setting> envAny(const std::function<std::optional<std::string>(const char*)>& getenv, const char* upper,
                              const char* lower) {
    for (const char* name : {upper, lower}) {
        if (auto v = getenv(name); v && !v->empty()) return Setting{name, std::move(*v)};
    }
    return std::nullopt;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0'); // EVP_EncodeBlock ends it with a NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Where a proxy setting's authority may end: a path must follow it with a
// slash (Boost.URL reads "http://u:p@ss@host" as the host "ss" and the path
// "@host").
bool plainAuthority(const urls::url_view& u) {
    return !u.encoded_host().empty() && (u.encoded_path().empty() || u.encoded_path().starts_with('/'));
}

// The proxy that a setting names. Without a scheme it is an http proxy, as
// curl and most tools read it.
ProxyChoice proxyFromSetting(const Setting& setting) {
    std::string text = trimSpace(setting.value);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    const auto parsed = urls::parse_absolute_uri(text);
    if (!parsed || !plainAuthority(*parsed)) return UnusableProxy{setting.name, "", ""};
    urls::url u(*parsed);
    u.normalize_scheme();
    const std::string scheme(u.scheme()), hostAndPort(u.encoded_host_and_port());
    if (scheme != "http") return UnusableProxy{setting.name, scheme + "://" + hostAndPort, scheme};
    Proxy proxy{urls::url("http://" + hostAndPort), {}};
    if (u.has_userinfo() && !u.encoded_userinfo().empty())
        proxy.authorization = "Basic " + base64(u.user() + ":" + u.password());
    return proxy;
}

bool inCidr(const asio::ip::address& a, const std::string& cidr) {
    error_code ec;
    if (a.is_v4()) {
        auto net = asio::ip::make_network_v4(cidr, ec);
        return !ec && asio::ip::network_v4(a.to_v4(), net.prefix_length()).canonical() == net.canonical();
    }
    auto net = asio::ip::make_network_v6(cidr, ec);
    return !ec && asio::ip::network_v6(a.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

// One NO_PROXY entry against the target's host (lower case) and port.
bool noProxyMatches(std::string entry, std::string_view host, std::string_view port) {
    entry = asciiLower(trimSpace(entry));
    if (entry.empty()) return false;
    if (entry == "*") return true;
    error_code ec;
    auto hostAddr = asio::ip::make_address(host, ec);
    const bool hostIsIp = !ec;
    if (entry.find('/') != std::string::npos) return hostIsIp && inCidr(hostAddr, entry);
    // An optional ":port" (IPv6 entries come bracketed when they carry one).
    std::string_view name = entry;
    std::string_view entryPort;
    if (name.starts_with('[')) {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        if (close + 1 < name.size() && name[close + 1] == ':') entryPort = name.substr(close + 2);
        name = name.substr(1, close - 1);
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
        entryPort = name.substr(name.find(':') + 1);
        name = name.substr(0, name.find(':'));
    }
    if (!entryPort.empty() && entryPort != port) return false;
    auto entryAddr = asio::ip::make_address(name, ec);
    if (!ec) return hostIsIp && entryAddr == hostAddr;
    if (name.starts_with("*.")) name.remove_prefix(1);
    if (name.starts_with('.')) return endsWith(host, name);
    return host == name || endsWith(host, "." + std::string(name));
}

// "host:port" as a CONNECT target wants it.
std::string authorityOf(const urls::url_view& u) {
    std::string host(u.encoded_host_and_port());
    if (!u.has_port()) host += ":" + urlPortOrDefault(u);
    return host;
}

} // namespace

ProxyChoice proxyFor(urls::url_view target, const std::function<std::optional<std::string>(const char*)>& getenv) {
    const bool https = target.scheme() == "https";
    auto setting = https ? envAny(getenv, "HTTPS_PROXY", "https_proxy") : envAny(getenv, "HTTP_PROXY", "http_proxy");
    if (!setting) return std::nullopt;
    const std::string host = asciiLower(urlHostName(target));
    if (isLoopbackHost(host)) return std::nullopt;
    if (auto noProxy = envAny(getenv, "NO_PROXY", "no_proxy")) {
        const std::string port = urlPortOrDefault(target);
        std::string_view rest = noProxy->value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (noProxyMatches(std::string(rest.substr(0, comma)), host, port)) return std::nullopt;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    // Only plain-http proxies are spoken to. Going direct past any other
    // would go around the site's proxy policy.
    return proxyFromSetting(*setting);
}

std::optional<std::string> environmentVariable(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

asio::awaitable<error_code> openTunnel(asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf,
                                       urls::url_view target, const Proxy& proxy, std::size_t headerLimit) {
    const auto authority = authorityOf(target);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
    auto [wec, wn] = co_await http::async_write(sock, req, tok);
    if (wec) co_return wec;
    http::response_parser<http::empty_body> p;
    p.header_limit(static_cast<std::uint32_t>(headerLimit));
    p.skip(true); // a successful CONNECT answer has no body, whatever it says
    auto [rec, rn] = co_await http::async_read_header(sock, buf, p, tok);
    if (rec) co_return rec;
    if (p.get().result_int() / 100 != 2) co_return make_error_code(HttpError::proxyRefused);
    co_return error_code{};
}

} // namespace qm
