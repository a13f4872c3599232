#include "http/proxy.hpp"

#include "http/client_fixtures.hpp"
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>

namespace qm {
namespace {

using test::get;
using test::LoopbackServer;
using test::readRequest;
using test::tcp;
using test::TlsServer;
using test::writeText;

// A proxy choice as one line: "" for direct, the proxy's address and its
// credentials, or what cannot be used.
std::string describe(const ProxyChoice& c) {
    if (!c) return "unusable " + c.error().setting + " " + c.error().address + " " + c.error().scheme;
    if (!*c) return "";
    std::string out((*c)->address.buffer());
    if (!(*c)->authorization.empty()) out += " " + (*c)->authorization;
    return out;
}

TEST(HttpProxy, TakesTheProxyFromTheEnvironment) {
    struct Case {
        const char* target;
        std::map<std::string, std::string> env;
        const char* want; // see describe()
    } cases[] = {
        {"https://updates.example.com/f", {{"HTTPS_PROXY", "proxy.lan:3128"}}, "http://proxy.lan:3128"},
        {"https://updates.example.com/f", {{"https_proxy", "http://p:1"}}, "http://p:1"},
        {"http://updates.example.com/f", {{"HTTPS_PROXY", "p:1"}}, ""},
        {"http://a.example.com/", {{"HTTP_PROXY", "p:1"}}, "http://p:1"},
        {"http://127.0.0.1:47615/hello", {{"HTTP_PROXY", "p:1"}}, ""},
        {"http://localhost/", {{"HTTP_PROXY", "p:1"}}, ""},
        {"https://a.example.com/", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, ""},
        {"https://a.example.com/", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, ""},
        {"https://example.com/", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "http://p:1"},
        {"https://badexample.com/", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "http://p:1"},
        {"https://a.example.com/", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", " other , *"}}, ""},
        {"http://10.1.2.3/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
        {"http://11.1.2.3/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p:1"},
        {"http://10.1.2.3:8080/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3:80"}}, "http://p:1"},
        {"http://10.1.2.3/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3:80"}}, ""},
        {"https://a.example.com/", {{"HTTPS_PROXY", "https://p:1"}}, "unusable HTTPS_PROXY https://p:1 https"},
        {"https://a.example.com/", {{"HTTPS_PROXY", "proxy:3128"}}, "http://proxy:3128"},
        {"https://a.example.com/", {{"HTTPS_PROXY", "http://user:pass@proxy.lan:3128"}},
         "http://proxy.lan:3128 Basic dXNlcjpwYXNz"},
        {"https://a.example.com/", {{"HTTPS_PROXY", "user:pass@proxy.lan:3128"}},
         "http://proxy.lan:3128 Basic dXNlcjpwYXNz"},
        {"https://a.example.com/", {{"HTTPS_PROXY", "HTTP://us%40er:p%3Ass%20w@proxy.lan:3128/"}},
         "http://proxy.lan:3128 Basic dXNAZXI6cDpzcyB3"},
        {"https://a.example.com/", {{"HTTPS_PROXY", "http://:secret@proxy.lan:3128"}},
         "http://proxy.lan:3128 Basic OnNlY3JldA=="},
        {"https://a.example.com/", {{"HTTPS_PROXY", "http://@proxy.lan:3128"}}, "http://proxy.lan:3128"},
        {"https://a.example.com/", {{"HTTPS_PROXY", "socks5://user:secret@p:1080"}},
         "unusable HTTPS_PROXY socks5://p:1080 socks5"},
        {"https://a.example.com/", {{"https_proxy", "SOCKS5h://p:1080"}},
         "unusable https_proxy socks5h://p:1080 socks5h"},
        {"http://a.example.com/", {{"HTTP_PROXY", "socks4://p:1080"}}, "unusable HTTP_PROXY socks4://p:1080 socks4"},
        {"https://a.example.com/", {{"HTTPS_PROXY", "http://user:p@ss@proxy.lan:3128"}}, "unusable HTTPS_PROXY  "},
        {"https://a.example.com/", {{"HTTPS_PROXY", "http://:3128"}}, "unusable HTTPS_PROXY  "},
        {"https://a.example.com/", {{"HTTPS_PROXY", "socks5://p:1080"}, {"NO_PROXY", "example.com"}}, ""},
        {"https://127.0.0.1/", {{"HTTPS_PROXY", "socks5://p:1080"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.env.begin()->second);
        auto env = [&](const char* n) -> std::optional<std::string> {
            auto it = c.env.find(n);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(describe(proxyFor(boost::urls::url_view(c.target), env)), c.want);
    }
}

// Sets an environment variable for the life of the object.
struct ScopedEnv {
    std::string name;
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// A header's value in a request as received; empty when absent.
std::string headerOf(const std::string& request, const std::string& name) {
    const auto at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto from = at + name.size() + 4;
    return request.substr(from, request.find("\r\n", from) - from);
}

// The stand-in proxy answers plain requests itself and opens CONNECT tunnels
// into a TLS server of its own; the target address is never contacted.
TEST(HttpProxy, TheClientGoesThroughTheProxyWhenAsked) {
    TlsServer tls;
    std::string plainSeen, plainAuthorization, connectSeen, tunnelledSeen;
    LoopbackServer proxy([&](tcp::socket s) -> asio::awaitable<void> {
        auto req = co_await readRequest(s);
        if (!req) co_return;
        if (req->starts_with("CONNECT 192.0.2.1:443 ")) {
            connectSeen = *req;
            if (co_await writeText(s, "HTTP/1.1 200 Connection established\r\n\r\n"))
                co_await tls.serve(std::move(s), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntunnel",
                                   &tunnelledSeen);
        } else if (req->starts_with("CONNECT ")) {
            co_await writeText(s, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        } else {
            plainSeen = req->substr(0, req->find("\r\n", req->find("\r\n") + 2)); // request line and Host
            plainAuthorization = headerOf(*req, "Proxy-Authorization");
            co_await writeText(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
        }
    });
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    // Credentials as a proxy setting writes them: escaped where they hold
    // reserved characters.
    ScopedEnv http("HTTP_PROXY", "user:pass@" + at), https("HTTPS_PROXY", "http://us%40er:p%3Ass@" + at);
    HttpOptions o;
    o.useProxy = true;
    o.verifyTls = false;
    // Nothing may leave this machine: make sure the proxy is taken before
    // asking for an address outside it.
    auto env = [](const char* n) -> std::optional<std::string> {
        if (const char* v = std::getenv(n)) return std::string(v);
        return std::nullopt;
    };
    for (const char* target : {"http://192.0.2.1/", "https://192.0.2.1/", "https://192.0.2.2/"}) {
        const auto choice = proxyFor(boost::urls::url_view(target), env);
        ASSERT_TRUE(choice && *choice) << target;
    }

    // The Host field holds the address as the URL writes it.
    const std::pair<const char*, const char*> plainCases[] = {
        {"http://192.0.2.1/feed?t=1", "GET http://192.0.2.1/feed?t=1 HTTP/1.1\r\nHost: 192.0.2.1"},
        {"http://192.0.2.1:80/feed", "GET http://192.0.2.1:80/feed HTTP/1.1\r\nHost: 192.0.2.1:80"},
        {"http://192.0.2.1:/feed", "GET http://192.0.2.1:/feed HTTP/1.1\r\nHost: 192.0.2.1"},
    };
    for (const auto& [url, seen] : plainCases) {
        SCOPED_TRACE(url);
        auto plain = get(url, o);
        ASSERT_TRUE(plain.has_value()) << plain.error().message();
        EXPECT_EQ(plain->body, "proxy");
        EXPECT_EQ(plainSeen, seen);
        EXPECT_EQ(plainAuthorization, "Basic dXNlcjpwYXNz"); // user:pass
    }

    auto tunnelled = get("https://192.0.2.1/feed", o);
    ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().message();
    EXPECT_EQ(tunnelled->body, "tunnel");
    EXPECT_EQ(connectSeen, "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n"
                           "Proxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n\r\n"); // us@er:p:ss
    EXPECT_EQ(tunnelledSeen.find("Proxy-Authorization"), std::string::npos) << "the credentials are the proxy's only";

    EXPECT_EQ(get("https://192.0.2.2/", o).error(), HttpError::proxyRefused);
}

TEST(HttpProxy, TheClientNeverGoesDirectPastAProxyItCannotSpeakTo) {
    std::atomic<int> contacted = 0;
    LoopbackServer proxy([&](tcp::socket) -> asio::awaitable<void> {
        ++contacted;
        co_return;
    });
    ScopedEnv https("HTTPS_PROXY", "socks5://127.0.0.1:" + std::to_string(proxy.port()));
    // Nothing may leave this machine: make sure no direct way is taken.
    ASSERT_FALSE(proxyFor(boost::urls::url_view("https://192.0.2.1/"), environmentVariable));
    HttpOptions o;
    o.useProxy = true;
    EXPECT_EQ(get("https://192.0.2.1/feed", o).error(), HttpError::proxyUnusable);
    EXPECT_EQ(contacted, 0);
}

} // namespace
} // namespace qm
