#include "routes.hpp"
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

// Scans that send nothing: each method notes its name and, for the listening
// ones, waits until the scan is stopped or `listen` has passed.
struct FakeScans {
    std::vector<std::string> calls;
    std::chrono::milliseconds listen{0};

    ScanMethods methods() {
        auto listening = [this](const char* name) {
            return [this, name](const CancelSignal& sig, Store&) -> asio::awaitable<void> {
                calls.push_back(name);
                co_await sleepUnlessCancelled(sig, listen);
            };
        };
        return {listening("mdns"), listening("wsd"), listening("ssdp"),
                [this](const CancelSignal&, Store&, Progress p) -> asio::awaitable<void> {
                    calls.push_back("sweep");
                    p(50, 60);
                    p(60, 60);
                    co_return;
                },
                [this](Store&) -> asio::awaitable<void> {
                    calls.push_back("arp");
                    co_return;
                }};
    }
};

TEST(HostOK, OnlyLoopbackNamesWithAPort) {
    const struct {
        const char* host;
        bool ok;
    } cases[] = {
        {"127.0.0.1:47615", true},
        {"localhost:1", true},
        {"localhost:", true},
        {"127.0.0.1", false},
        {"localhost", false},
        {"", false},
        {"[::1]:1", false},
        {"LOCALHOST:1", false},
        {"LOCALHOST.:1", false},
        {"localhost.:1", false},
        {"localhost.attacker.example:1", false},
        {"user@localhost:1", false},
        {"127.0.0.1:1:2", false},
        {"[127.0.0.1]:1", true}, // brackets are taken off by the split
        {"[localhost]:1", true},
        {"127.0.0.2:1", false},
        {"localhost:1]", false},
        {"evil.example:80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(hostOK(c.host), c.ok);
    }
}

TEST(Options, ParseLikeTheUsageSays) {
    const struct {
        std::vector<const char*> args;
        int exit; // -1: parsed
        bool noBrowser;
        long long port;
    } cases[] = {
        {{}, -1, false, 47615},
        {{"-no-browser"}, -1, true, 47615},
        {{"--no-browser=false"}, -1, false, 47615},
        {{"-port", "8080"}, -1, false, 8080},
        {{"-port=0"}, -1, false, 0},
        {{"--port=70000", "-no-browser"}, -1, true, 70000},
        {{"-h"}, 0, false, 0},
        {{"-help"}, 0, false, 0},
        {{"-port"}, 2, false, 0},
        {{"-port", "abc"}, 2, false, 0},
        {{"-port=12x"}, 2, false, 0},
        {{"-no-browser=maybe"}, 2, false, 0},
        {{"-verbose"}, 2, false, 0},
        {{"extra"}, 2, false, 0},
        {{"---port=1"}, 2, false, 0},
        {{"-"}, 2, false, 0},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"quillmap"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (auto a : argv) trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        auto r = parseOptions(static_cast<int>(argv.size()), argv.data());
        if (c.exit < 0) {
            ASSERT_TRUE(std::holds_alternative<Options>(r));
            EXPECT_EQ(std::get<Options>(r).noBrowser, c.noBrowser);
            EXPECT_EQ(std::get<Options>(r).port, c.port);
        } else {
            ASSERT_TRUE(std::holds_alternative<OptionsExit>(r));
            const auto& e = std::get<OptionsExit>(r);
            EXPECT_EQ(e.status, c.exit);
            EXPECT_NE(e.text.find("do not open the browser"), std::string::npos);
            EXPECT_NE(e.text.find("preferred local port"), std::string::npos);
        }
    }
}

TEST(Token, ThirtyTwoLowerHexDigitsFreshEachTime) {
    const auto a = newToken(), b = newToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(InstanceFile, ExactText) {
    EXPECT_EQ(instanceText("http://127.0.0.1:47615/#0123"), R"({"URL":"http://127.0.0.1:47615/#0123"})");
}

TEST(WriteJSON, HeadersAndLineFeed) {
    auto res = okJSON();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(res.body(), "{\"ok\":true}\n");
}

// Drives the real route table without sockets.
class Routes : public ::testing::Test {
protected:
    Routes()
        : a(io, "0123456789abcdef0123456789abcdef", store, "/nonexistent/instance.json", fakes.methods()),
          router(routes(a)) {}

    Response call(http::verb method, std::string target, std::string host = "127.0.0.1:1",
                  std::optional<std::string> token = std::string("0123456789abcdef0123456789abcdef")) {
        Request req;
        req.msg = {method, target, 11};
        if (!host.empty()) req.msg.set(http::field::host, host);
        if (token) req.msg.set("X-Token", *token);
        req.target = *boost::urls::parse_origin_form(req.msg.target());
        Response res;
        asio::co_spawn(io, router.dispatch(req), [&](std::exception_ptr e, Response r) {
            if (e) std::rethrow_exception(e);
            res = std::move(r);
        });
        io.restart();
        io.run();
        return res;
    }

    asio::io_context io;
    Store store;
    FakeScans fakes;
    app a;
    Router router;
};

TEST_F(Routes, UnknownPathsAndMethods) {
    auto r = call(http::verb::get, "/index.html");
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "404 page not found\n");
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");

    r = call(http::verb::get, "/api/ping");
    EXPECT_EQ(r.result_int(), 405);
    EXPECT_EQ(r[http::field::allow], "POST");

    r = call(http::verb::post, "/api/state");
    EXPECT_EQ(r.result_int(), 405);
    EXPECT_EQ(r[http::field::allow], "GET, HEAD");

    EXPECT_EQ(call(http::verb::get, "/manual/").result_int(), 404);
    EXPECT_EQ(call(http::verb::get, "//").result_int(), 404);
}

TEST_F(Routes, GuardChecksHostAndToken) {
    const struct {
        std::string host;
        std::optional<std::string> token;
        int status;
    } cases[] = {
        {"127.0.0.1:1", "0123456789abcdef0123456789abcdef", 200},
        {"localhost:9", "0123456789abcdef0123456789abcdef", 200},
        {"127.0.0.1", "0123456789abcdef0123456789abcdef", 403},
        {"[::1]:1", "0123456789abcdef0123456789abcdef", 403},
        {"LOCALHOST:1", "0123456789abcdef0123456789abcdef", 403},
        {"evil.example:1", "0123456789abcdef0123456789abcdef", 403},
        {"127.0.0.1:1", std::nullopt, 403},
        {"127.0.0.1:1", "", 403},
        {"127.0.0.1:1", "0123456789ABCDEF0123456789ABCDEF", 403},
        {"127.0.0.1:1", "0123456789abcdef0123456789abcde", 403},
        {"127.0.0.1:1", "0123456789abcdef0123456789abcdef0", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " / " + c.token.value_or("(none)"));
        auto r = call(http::verb::post, "/api/ping", c.host, c.token);
        EXPECT_EQ(r.result_int(), c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body(), "forbidden\n");
        }
    }
}

TEST_F(Routes, OpenRouteTakesOnlyWebLinks) {
    for (auto u : {"mailto:a@b.example", "HTTP://example.com/", "javascript:alert(1)", "", "file:///etc/passwd"}) {
        SCOPED_TRACE(u);
        auto r = call(http::verb::post, "/api/open?u=" + std::string(u));
        EXPECT_EQ(r.result_int(), 400);
        EXPECT_EQ(r.body(), "bad link\n");
    }
}

TEST_F(Routes, PageCarriesVersionAndPolicy) {
    auto r = call(http::verb::get, "/", "anything", std::nullopt);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(r["Content-Security-Policy"],
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:; frame-ancestors 'none'");
    EXPECT_EQ(r.body().find("{{VERSION}}"), std::string::npos);
    EXPECT_NE(r.body().find("1.0.0"), std::string::npos);
    auto logo = call(http::verb::get, "/logo.png", "", std::nullopt);
    EXPECT_EQ(logo[http::field::content_type], "image/png");
    EXPECT_EQ(logo[http::field::cache_control], "max-age=86400");
    EXPECT_EQ(logo.body().substr(1, 3), "PNG");
}

TEST_F(Routes, StateBeforeAnyScan) {
    auto r = call(http::verb::get, "/api/state");
    EXPECT_EQ(r.result_int(), 200);
    const auto& b = r.body();
    EXPECT_EQ(b.back(), '\n');
    EXPECT_NE(b.find(R"("devices":[],"scan":{"done":0,"phase":"","running":false,"total":0},"version":"1.0.0"})"),
              std::string::npos)
        << b;
    EXPECT_EQ(b.rfind(R"({"computer":{"findings":[)", 0), 0u);
}

TEST(ScanCycle, OneAtATimeAndStopsStay) {
    asio::io_context io;
    Store store;
    FakeScans fakes;
    app a(io, "t", store, "", fakes.methods());
    // A scan while one runs is dropped: the record stays the first scan's.
    {
        std::lock_guard lk(a.scan.mu);
        a.scan.running = true;
        a.scan.phase = "Listening for devices";
    }
    asio::co_spawn(io, startScan(a, true), asio::detached);
    io.run();
    EXPECT_TRUE(a.scan.running);
    EXPECT_EQ(a.scan.finished, std::chrono::system_clock::time_point{});
    EXPECT_TRUE(fakes.calls.empty());

    a.scan.running = false;
    io.restart();
    asio::co_spawn(io, startScan(a, false), asio::detached);
    io.run();
    EXPECT_EQ(fakes.calls, (std::vector<std::string>{"mdns", "wsd", "ssdp", "arp"}));
    EXPECT_FALSE(a.scan.running);
    EXPECT_EQ(a.scan.phase, "");
    EXPECT_NE(a.scan.finished, std::chrono::system_clock::time_point{});
    ASSERT_TRUE(a.scan.cancel);
    EXPECT_TRUE(a.scan.cancel->cancelled());
    EXPECT_EQ(a.scan.done, 0);
    EXPECT_EQ(a.scan.total, 0);
}

TEST(ScanCycle, DeepScanSweepsUnlessStoppedWhileListening) {
    const struct {
        bool stopWhileListening;
        std::vector<std::string> calls;
        int done, total;
    } cases[] = {
        {false, {"mdns", "wsd", "ssdp", "sweep"}, 60, 60},
        {true, {"mdns", "wsd", "ssdp", "arp"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopWhileListening ? "stopped" : "whole");
        asio::io_context io;
        Store store;
        FakeScans fakes;
        fakes.listen = std::chrono::milliseconds(c.stopWhileListening ? 10'000 : 1);
        app a(io, "t", store, "", fakes.methods());
        asio::co_spawn(io, startScan(a, true), asio::detached);
        if (c.stopWhileListening) {
            io.run_for(std::chrono::milliseconds(50));
            std::lock_guard lk(a.scan.mu);
            EXPECT_EQ(a.scan.phase, "Listening for devices");
            a.scan.cancel->cancel();
        }
        const auto began = std::chrono::steady_clock::now();
        io.run();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_EQ(fakes.calls, c.calls);
        EXPECT_FALSE(a.scan.running);
        EXPECT_EQ(a.scan.done, c.done);
        EXPECT_EQ(a.scan.total, c.total);
    }
}

} // namespace
} // namespace qm
