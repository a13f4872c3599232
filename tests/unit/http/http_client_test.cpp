#include "http/http_client.hpp"

#include "support/loopback_server.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <map>

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::pause;
using test::readRequest;
using test::tcp;
using test::writeText;
using Clock = std::chrono::steady_clock;

HttpResult get(const std::string& url, const HttpOptions& opts, const CancelSignal* sig = nullptr) {
    asio::io_context ctx;
    return test::runAwait(ctx, httpGet(url, opts, sig));
}

// A server that answers every request with the same bytes.
LoopbackServer::Handler answer(std::string bytes) {
    return [bytes](tcp::socket s) -> asio::awaitable<void> {
        if (co_await readRequest(s)) co_await writeText(s, bytes);
    };
}

TEST(HttpClient, ReadsWholeBodies) {
    const std::string big(60000, 'x');
    struct Case {
        const char* name;
        std::string wire;
        std::string body;
    } cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nServer: s1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"chunked", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
         "hello"},
        {"until close", "HTTP/1.1 200 OK\r\n\r\n" + big, big},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer srv(answer(c.wire));
        auto r = get(srv.url("/x?y=1"), {});
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->body.size(), c.body.size());
        EXPECT_TRUE(r->body == c.body);
        EXPECT_TRUE(r->bodyComplete);
        EXPECT_FALSE(r->bodyError);
        EXPECT_EQ(r->url, srv.url("/x?y=1"));
    }
}

TEST(HttpClient, SendsAPlainGet) {
    std::string seen;
    LoopbackServer srv([&](tcp::socket s) -> asio::awaitable<void> {
        if (auto req = co_await readRequest(s)) {
            seen = *req;
            co_await writeText(s, "HTTP/1.1 200 OK\r\nServer: stand-in\r\nContent-Length: 0\r\n\r\n");
        }
    });
    auto r = get(srv.url("/desc.xml?a=b"), {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header("server"), "stand-in");
    EXPECT_EQ(seen, "GET /desc.xml?a=b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                        "\r\nConnection: close\r\n\r\n");
}

// Reads one request, header and body (by its Content-Length), as sent.
asio::awaitable<std::string> readWholeRequest(tcp::socket& s) {
    std::string data;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(data, 65536), "\r\n\r\n", test::tok);
    if (ec) co_return data;
    const auto at = data.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
    if (data.size() < n + length)
        co_await asio::async_read(s, asio::dynamic_buffer(data), asio::transfer_exactly(n + length - data.size()),
                                  test::tok);
    co_return data;
}

TEST(HttpClient, SendsAPostWithItsBodyAndReturnsRedirectsUnfollowed) {
    std::string seen;
    LoopbackServer srv([&](tcp::socket s) -> asio::awaitable<void> {
        seen = co_await readWholeRequest(s);
        co_await writeText(s, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nno");
    });
    HttpOptions o;
    o.followRedirect = [](const RedirectStep&) { return true; };
    asio::io_context ctx;
    const std::string body = "<e:Envelope/>";
    HttpPayload payload{"application/soap+xml; charset=utf-8", body};
    auto r = test::runAwait(ctx, httpPost(srv.url("/onvif/device_service"), std::move(payload), o, nullptr));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 307u);
    EXPECT_EQ(r->body, "no");
    EXPECT_EQ(seen, "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                        "\r\nConnection: close\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                        "Content-Length: 13\r\n\r\n" + body);
}

TEST(HttpClient, KeepsOnlyTheFirstBytesOfALongBody) {
    const std::string big(1 << 20, 'y');
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 64; ++i) chunked += "4000\r\n" + std::string(0x4000, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string wire;
    } cases[] = {
        {"declared length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + big},
        {"absurd declared length", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999\r\n\r\n" + big},
        {"chunked", chunked},
        {"until close", "HTTP/1.1 200 OK\r\n\r\n" + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer srv(answer(c.wire));
        HttpOptions o;
        o.bodyLimit = 262144;
        auto r = get(srv.url(), o);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->body.size(), 262144u);
        EXPECT_FALSE(r->bodyComplete);
        EXPECT_FALSE(r->bodyError);
    }
}

TEST(HttpClient, RefusesOversizedOrBrokenHeaders) {
    struct Case {
        const char* name;
        std::string wire;
    } cases[] = {
        {"header over 16 KiB", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n"},
        {"many fields", [] {
             std::string s = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
             return s + "\r\n";
         }()},
        {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
        {"truncated header", "HTTP/1.1 200 OK\r\nServer: x"},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer srv(answer(c.wire));
        auto r = get(srv.url(), {});
        EXPECT_TRUE(r.has_error());
    }
}

TEST(HttpClient, ChunkFloodsEndTheBodyWithinTheBuffer) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n";
    struct Case {
        const char* name;
        std::string rest;
    } cases[] = {
        {"extension flood", "1;" + std::string(200000, 'e') + "\r\nx\r\n0\r\n\r\n"},
        {"trailer flood", "0\r\n" + [] {
             std::string t;
             for (int i = 0; i < 20000; ++i) t += "T" + std::to_string(i) + ": v\r\n";
             return t;
         }() + "\r\n"},
        {"bad chunk size", "zz\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer srv(answer(head + c.rest));
        auto r = get(srv.url(), {});
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->body, "ok");
        EXPECT_FALSE(r->bodyComplete);
        EXPECT_TRUE(r->bodyError);
    }
}

// One byte a second: the limit covers the whole exchange, not each read.
TEST(HttpClient, DeadlineCoversASlowServer) {
    auto dribble = [](std::string bytes) {
        return [bytes](tcp::socket s) -> asio::awaitable<void> {
            if (!co_await readRequest(s)) co_return;
            for (char ch : bytes) {
                if (!co_await writeText(s, std::string(1, ch))) co_return;
                co_await pause(1s);
            }
        };
    };
    HttpOptions o;
    o.timeout = 1500ms;
    {
        SCOPED_TRACE("slow header");
        LoopbackServer srv(dribble("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
        auto t0 = Clock::now();
        auto r = get(srv.url(), o);
        auto took = Clock::now() - t0;
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error(), asio::error::timed_out);
        EXPECT_GE(took, 1400ms);
        EXPECT_LT(took, 2500ms);
    }
    {
        SCOPED_TRACE("slow body");
        LoopbackServer srv([](tcp::socket s) -> asio::awaitable<void> {
            if (!co_await readRequest(s)) co_return;
            co_await writeText(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
            for (int i = 0; i < 100; ++i) {
                if (!co_await writeText(s, "b")) co_return;
                co_await pause(400ms);
            }
        });
        auto t0 = Clock::now();
        auto r = get(srv.url(), o);
        auto took = Clock::now() - t0;
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->bodyError, asio::error::timed_out);
        EXPECT_FALSE(r->bodyComplete);
        EXPECT_GE(r->body.size(), 2u);
        EXPECT_LE(r->body.size(), 5u);
        EXPECT_LT(took, 2500ms);
    }
}

TEST(HttpClient, SignalEndsTheExchangeAtOnce) {
    LoopbackServer srv([](tcp::socket s) -> asio::awaitable<void> {
        co_await readRequest(s);
        co_await pause(10s); // holds the connection, answers nothing
    });
    HttpOptions o;
    o.timeout = 10s;
    {
        SCOPED_TRACE("cancelled while waiting for the answer");
        asio::io_context ctx;
        CancelSignal sig;
        asio::steady_timer t(ctx, 100ms);
        t.async_wait([&](error_code) { sig.cancel(); });
        auto t0 = Clock::now();
        auto r = test::runAwait(ctx, httpGet(srv.url(), o, &sig));
        EXPECT_EQ(r.error(), asio::error::operation_aborted);
        EXPECT_LT(Clock::now() - t0, 500ms);
    }
    {
        SCOPED_TRACE("cancelled before the start");
        CancelSignal sig;
        sig.cancel();
        auto t0 = Clock::now();
        auto r = get(srv.url(), o, &sig);
        EXPECT_EQ(r.error(), asio::error::operation_aborted);
        EXPECT_LT(Clock::now() - t0, 100ms);
    }
}

TEST(HttpClient, FollowsRedirectsOnlyByItsRule) {
    unsigned short port = 0;
    LoopbackServer srv([&](tcp::socket s) -> asio::awaitable<void> {
        auto req = co_await readRequest(s);
        if (!req) co_return;
        static const std::map<std::string, std::string> hops = {
            {"/ ", "/a"}, {"/a ", "/b"}, {"/b ", "http://127.0.0.2:1/c"}};
        for (const auto& [path, to] : hops) {
            if (req->find("GET " + path) == 0) {
                std::string body = "moved to " + to;
                co_await writeText(s, "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
                co_return;
            }
        }
        co_await writeText(s, "HTTP/1.1 500 x\r\nContent-Length: 0\r\n\r\n");
    });
    port = srv.port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The web page probe's rule: at most three requests, same address.
    auto sameHost = [](const RedirectStep& st) { return st.requests <= 3 && st.next.host() == "127.0.0.1"; };
    struct Case {
        const char* name;
        std::function<bool(const RedirectStep&)> rule;
        std::string url;
        std::string body;
    } cases[] = {
        {"no rule", nullptr, base + "/", "moved to /a"},
        {"first hop only", [](const RedirectStep& st) { return st.requests < 2; }, base + "/a", "moved to /b"},
        {"stops at another address", sameHost, base + "/b", "moved to http://127.0.0.2:1/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpOptions o;
        o.followRedirect = c.rule;
        auto r = get(base + "/", o);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->status, 302u);
        EXPECT_EQ(r->url, c.url);
        EXPECT_EQ(r->body, c.body);
    }
}

TEST(HttpClient, ResolvesRedirectTargets) {
    struct Case {
        const char* at;
        const char* location;
        const char* want; // "" for none
    } cases[] = {
        {"http://10.0.0.1:8080/a/b", "/login", "http://10.0.0.1:8080/login"},
        {"http://10.0.0.1/a/b", "c?x=1", "http://10.0.0.1/a/c?x=1"},
        {"http://10.0.0.1/", "https://10.0.0.1/", "https://10.0.0.1/"},
        {"http://10.0.0.1/", "//10.0.0.2:81/x", "http://10.0.0.2:81/x"},
        {"http://10.0.0.1/", "ftp://10.0.0.1/", ""},
        {"http://10.0.0.1/", "", ""},
        {"http://10.0.0.1/", "http://[bad", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto got = redirectTarget(boost::urls::url_view(c.at), c.location);
        EXPECT_EQ(got ? std::string(got->buffer()) : "", c.want);
    }
}

// A proxy choice as one line: "" for direct, the proxy's address and its
// credentials, or what cannot be used.
std::string describe(const ProxyChoice& c) {
    if (!c) return "unusable " + c.error().setting + " " + c.error().address + " " + c.error().scheme;
    if (!*c) return "";
    std::string out((*c)->address.buffer());
    if (!(*c)->authorization.empty()) out += " " + (*c)->authorization;
    return out;
}

TEST(HttpClient, TakesTheProxyFromTheEnvironment) {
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

TEST(HttpClient, RefusesWhatIsNotHttp) {
    for (const char* url : {"ftp://127.0.0.1/", "127.0.0.1/", "http:///x", "http://[::1"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(get(url, {}).error(), HttpError::badUrl);
    }
}

// A self-signed certificate for 127.0.0.1, made here so that no key is kept
// in the tree.
struct SelfSigned {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    SelfSigned() {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A TLS server context with a fresh self-signed certificate.
struct TlsServer {
    SelfSigned id;
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    TlsServer() {
        SSL_CTX_use_certificate(ctx.native_handle(), id.cert);
        SSL_CTX_use_PrivateKey(ctx.native_handle(), id.key);
    }
    // Serves one request over TLS on an accepted (or tunnelled) connection;
    // the request's header goes to `seen` when given.
    asio::awaitable<void> serve(tcp::socket s, std::string answer, std::string* seen = nullptr) {
        asio::ssl::stream<tcp::socket> tls(std::move(s), ctx);
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, test::tok);
        if (ec) co_return;
        if (auto req = co_await readRequest(tls)) {
            if (seen) *seen = *req;
            co_await writeText(tls, answer);
        }
        co_await tls.async_shutdown(test::tok);
    }
};

TEST(HttpClient, TlsVerificationIsOnUnlessTurnedOff) {
    TlsServer tls;
    LoopbackServer srv([&](tcp::socket s) {
        return tls.serve(std::move(s), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
    });
    const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
    HttpOptions open;
    open.verifyTls = false;
    auto r = get(url, open);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "secret");

    auto refused = get(url, HttpOptions{});
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error().category(), asio::error::get_ssl_category());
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
TEST(HttpClient, GoesThroughTheProxyWhenAsked) {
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

TEST(HttpClient, NeverGoesDirectPastAProxyItCannotSpeakTo) {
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
