#include "http/http_client.hpp"

#include "http/client_fixtures.hpp"
#include "support/loopback_server.hpp"

#include <boost/asio/read.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <map>

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::get;
using test::LoopbackServer;
using test::pause;
using test::readRequest;
using test::tcp;
using test::TlsServer;
using test::writeText;
using Clock = std::chrono::steady_clock;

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

// By address, and by a name looked up (on a thread of its own) before the
// connection; the Host field holds the host as the URL writes it.
TEST(HttpClient, SendsAPlainGet) {
    std::string seen;
    LoopbackServer srv([&](tcp::socket s) -> asio::awaitable<void> {
        if (auto req = co_await readRequest(s)) {
            seen = *req;
            co_await writeText(s, "HTTP/1.1 200 OK\r\nServer: stand-in\r\nContent-Length: 0\r\n\r\n");
        }
    });
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const auto at = host + ":" + std::to_string(srv.port());
        auto r = get("http://" + at + "/desc.xml?a=b", {});
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->header("server"), "stand-in");
        EXPECT_EQ(seen, "GET /desc.xml?a=b HTTP/1.1\r\nHost: " + at + "\r\nConnection: close\r\n\r\n");
    }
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

TEST(HttpClient, RefusesWhatIsNotHttp) {
    for (const char* url : {"ftp://127.0.0.1/", "127.0.0.1/", "http:///x", "http://[::1"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(get(url, {}).error(), HttpError::badUrl);
    }
}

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

} // namespace
} // namespace qm
