#include "http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using tcp = ip::tcp;

// The real server on 127.0.0.1 with the given routes, on a thread of its own.
class TestServer {
public:
    explicit TestServer(Router r) : router_(std::move(r)), acceptor_(io_, {ip::make_address_v4("127.0.0.1"), 0}) {
        asio::co_spawn(io_, serve(acceptor_, router_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        io_.stop();
        thread_.join();
    }
    tcp::socket connect() {
        tcp::socket s(client_);
        s.connect(acceptor_.local_endpoint());
        return s;
    }

private:
    Router router_;
    asio::io_context io_;
    asio::io_context client_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

std::string readAll(tcp::socket& s) {
    std::string out;
    error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

TEST(RequestEnded, SetWhenTheClientGoesAway) {
    std::atomic<int> outcome{0}; // 1: the handler saw the client go, 2: it waited in vain
    Router r;
    r.handle("POST /slow", [&](Request& req) -> asio::awaitable<Response> {
        outcome = co_await sleepUnlessCancelled(req.ended, 5s) ? 2 : 1;
        co_return textError(http::status::ok, "done");
    });
    TestServer srv(std::move(r));
    auto s = srv.connect();
    asio::write(s, asio::buffer(std::string("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    s.close();
    while (outcome == 0 && std::chrono::steady_clock::now() - t0 < 6s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(outcome, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(RequestEnded, AnswersAndPipelinedRequestsAreKept) {
    Router r;
    r.handle("GET /a", [](Request& req) -> asio::awaitable<Response> {
        co_await sleepFor(100ms); // the next request arrives while this one is handled
        co_return textError(http::status::ok, req.ended.cancelled() ? "ended early" : "a");
    });
    r.handle("GET /b", [](Request&) -> asio::awaitable<Response> { co_return textError(http::status::ok, "b"); });
    TestServer srv(std::move(r));
    auto s = srv.connect();
    asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::this_thread::sleep_for(30ms);
    asio::write(s, asio::buffer(std::string("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    const auto answers = readAll(s);
    const auto a = answers.find("\r\n\r\na\n");
    const auto b = answers.find("\r\n\r\nb\n");
    EXPECT_NE(a, std::string::npos) << answers;
    EXPECT_NE(b, std::string::npos) << answers;
    EXPECT_LT(a, b);
}

TEST(CancelSignal, DeadlineWithParent) {
    asio::io_context io;
    const struct {
        const char* why;
        bool parentFirst;
        bool parentAlreadySet;
    } rows[] = {{"parent set before", false, true}, {"parent set during", true, false}, {"deadline", false, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        CancelSignal parent;
        if (r.parentAlreadySet) parent.cancel();
        const auto child = CancelSignal::withDeadline(io.get_executor(), 200ms, &parent);
        if (r.parentFirst) parent.cancel();
        const auto t0 = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration waited{};
        asio::co_spawn(io, child.wait(), [&](std::exception_ptr) { waited = std::chrono::steady_clock::now() - t0; });
        io.run();
        io.restart();
        EXPECT_TRUE(child.cancelled());
        if (r.parentFirst || r.parentAlreadySet)
            EXPECT_LT(waited, 100ms);
        else
            EXPECT_GE(waited, 190ms);
    }
}

} // namespace
} // namespace qm
