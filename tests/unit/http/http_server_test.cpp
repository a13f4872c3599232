#include "http/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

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

// Waits (up to 6 s) until `flag` is set by the server's thread.
void waitUntil(const std::atomic<bool>& flag) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!flag && std::chrono::steady_clock::now() - t0 < 6s) std::this_thread::sleep_for(1ms);
}

TEST(RequestEnded, SetWhenTheClientGoesAway) {
    std::atomic<int> outcome{0}; // 1: the handler saw the client go, 2: it waited in vain
    std::atomic<bool> handling = false;
    Router r;
    r.handle("POST /slow", [&](Request& req) -> asio::awaitable<Response> {
        handling = true;
        outcome = co_await sleepUnlessCancelled(req.ended, 5s) ? 2 : 1;
        co_return textError(http::status::ok, "done");
    });
    TestServer srv(std::move(r));
    auto s = srv.connect();
    asio::write(s, asio::buffer(std::string("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
    waitUntil(handling);
    ASSERT_TRUE(handling);
    const auto t0 = std::chrono::steady_clock::now();
    s.close();
    while (outcome == 0 && std::chrono::steady_clock::now() - t0 < 6s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(outcome, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(RequestEnded, AnswersAndPipelinedRequestsAreKept) {
    std::atomic<bool> handlingA = false;
    Router r;
    r.handle("GET /a", [&](Request& req) -> asio::awaitable<Response> {
        handlingA = true;
        co_await sleepFor(100ms); // the next request arrives while this one is handled
        co_return textError(http::status::ok, req.ended.cancelled() ? "ended early" : "a");
    });
    r.handle("GET /b", [](Request&) -> asio::awaitable<Response> { co_return textError(http::status::ok, "b"); });
    TestServer srv(std::move(r));
    auto s = srv.connect();
    asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
    waitUntil(handlingA);
    asio::write(s, asio::buffer(std::string("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    const auto answers = readAll(s);
    const auto a = answers.find("\r\n\r\na\n");
    const auto b = answers.find("\r\n\r\nb\n");
    EXPECT_NE(a, std::string::npos) << answers;
    EXPECT_NE(b, std::string::npos) << answers;
    EXPECT_LT(a, b);
}

// Reads what the server sends until `marker` shows up (or the peer closes).
std::string readUntil(tcp::socket& s, std::string_view marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
        error_code ec;
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        out.append(buf, n);
    }
    return out;
}

Router streamingRouter() {
    Router r;
    // Reads the whole body in small pieces and answers with its size, or
    // with what went wrong after how many bytes.
    r.handleStreaming("POST /count", [](Request& req) -> asio::awaitable<Response> {
        std::size_t total = 0;
        std::vector<char> piece(1000);
        for (;;) {
            auto [ec, n] = co_await req.body->readSome(piece);
            if (ec) co_return textError(http::status::bad_request, ec.message() + " after " + std::to_string(total));
            if (n == 0) break;
            total += n;
        }
        co_return textError(http::status::ok, "read " + std::to_string(total));
    }, 100000);
    // Answers before reading anything.
    r.handleStreaming("POST /early", [](Request&) -> asio::awaitable<Response> {
        co_return textError(http::status::bad_request, "refused early");
    }, 100000);
    r.handle("POST /whole", [](Request& req) -> asio::awaitable<Response> {
        co_return textError(http::status::ok, "got " + std::to_string(req.msg.body().size()));
    });
    return r;
}

TEST(StreamingRoutes, BodiesAsTheyArrive) {
    TestServer srv(streamingRouter());
    const struct {
        const char* why;
        std::string request;
        std::string body;
        std::string answer;
    } cases[] = {
        {"declared length", "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", std::string(5000, 'a'), "read 5000"},
        {"chunked", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "7d0\r\n" + std::string(2000, 'a') + "\r\n3\r\nabc\r\n0\r\n\r\n", "read 2003"},
        {"declared over the limit: read up to it", "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100001\r\n\r\n",
         std::string(100001, 'a'), "body limit exceeded after 100000"},
        {"declared far over the limit", "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\n",
         std::string(100001, 'a'), "body limit exceeded after 100000"},
        {"chunked over the limit", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "186a1\r\n" + std::string(100001, 'a'), "body limit exceeded after 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto s = srv.connect();
        asio::write(s, asio::buffer(c.request + c.body));
        const auto got = readUntil(s, "\r\n\r\n" + c.answer);
        EXPECT_NE(got.find("\r\n\r\n" + c.answer + "\n"), std::string::npos) << got;
    }
    // After a body read to its end the connection serves the next request.
    auto s = srv.connect();
    const std::string req = "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    asio::write(s, asio::buffer(req + req));
    EXPECT_NE(readUntil(s, "read 3\n" "HTTP").find("read 3\nHTTP/1.1 200"), std::string::npos);
}

TEST(StreamingRoutes, ContinueOnlyWhenTheHandlerReads) {
    TestServer srv(streamingRouter());
    auto s = srv.connect();
    asio::write(s, asio::buffer(std::string(
                       "POST /count HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")));
    EXPECT_EQ(readUntil(s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(s, asio::buffer(std::string("abcd")));
    EXPECT_NE(readUntil(s, "read 4").find("200 OK"), std::string::npos);

    // No 100 Continue: the client sends no body, and the answer closes the connection.
    auto t = srv.connect();
    asio::write(t, asio::buffer(std::string(
                       "POST /early HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")));
    const auto answer = readAll(t);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

TEST(StreamingRoutes, AnEarlyAnswerReachesAClientStillSending) {
    TestServer srv(streamingRouter());
    for (auto path : {"/early", "/whole"}) {
        SCOPED_TRACE(path);
        auto s = srv.connect();
        // 8 MiB declared, the first 4 MiB sent: more than the socket buffers
        // hold, so the server has unread data when it answers.
        asio::write(s, asio::buffer("POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n"));
        std::thread sender([&s] {
            const std::string chunk(64 * 1024, 'x');
            error_code ec;
            for (int i = 0; i < 64 && !ec; ++i) asio::write(s, asio::buffer(chunk), ec);
            s.shutdown(tcp::socket::shutdown_send, ec);
        });
        const auto answer = readAll(s);
        sender.join();
        EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + (path == std::string("/early") ? "400" : "413")))
            << answer.substr(0, 200);
    }
}

// A client that sends its requests at once and then ends its side of the
// connection gets every answer and the end of the connection straight away,
// even when its last request stops in the middle of a body (no deadline
// covers a body). Found by the HTTP fuzz target.
TEST(StreamingRoutes, ClientThatStopsSendingIsLetGoAtOnce) {
    TestServer srv(streamingRouter());
    const std::string whole = "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    const std::string cutBody = "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\nonly this";
    const struct {
        const char* why;
        std::string sent;
        int answers;
    } rows[] = {
        {"pipelined requests", whole + whole + whole, 3},
        {"a body cut short after an answered request", whole + cutBody, 2},
        {"the same, waiting for 100 Continue",
         whole + "POST /count HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 600\r\n\r\nonly", 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        auto s = srv.connect();
        const auto t0 = std::chrono::steady_clock::now();
        asio::write(s, asio::buffer(r.sent));
        s.shutdown(tcp::socket::shutdown_send);
        const auto answers = readAll(s);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        int n = 0;
        for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1))
            n += answers.compare(at, 12, "HTTP/1.1 100") != 0;
        EXPECT_EQ(n, r.answers) << answers;
    }
}

TEST(Bodies, FileAndSharedBodiesWholeAndHeadersOnlyForHead) {
    const auto path = std::filesystem::temp_directory_path() / ("qm-filebody-" + std::to_string(::getpid()));
    std::string content;
    for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << content;
    const auto shared = std::make_shared<const std::string>(content);
    Router r;
    r.handle("GET /f", [&](Request&) -> asio::awaitable<Response> {
        Response res{http::status::ok, 11};
        res.set(http::field::content_type, "text/plain");
        res.file = FileBody{std::make_shared<std::ifstream>(path, std::ios::binary), {{"<", 99990, 10}, {">", 0, 10}}};
        co_return res;
    });
    r.handle("GET /s", [&](Request&) -> asio::awaitable<Response> {
        Response res{http::status::ok, 11};
        res.set(http::field::content_type, "text/plain");
        res.body() = "not sent";
        res.shared = shared;
        co_return res;
    });
    TestServer srv(std::move(r));
    const struct {
        const char* path;
        std::string body;
    } routes[] = {
        {"/f", "<" + content.substr(99990) + ">" + content.substr(0, 10)},
        {"/s", content},
    };
    for (const auto& route : routes) {
        for (auto method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + route.path);
            auto s = srv.connect();
            asio::write(s, asio::buffer(std::string(method) + " " + route.path +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
            const auto answer = readAll(s);
            EXPECT_NE(answer.find("Content-Length: " + std::to_string(route.body.size()) + "\r\n"), std::string::npos)
                << answer.substr(0, 200);
            const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
            EXPECT_TRUE(body == (method == std::string("GET") ? route.body : "")) << body.substr(0, 200);
        }
    }
    std::filesystem::remove(path);
}

} // namespace
} // namespace qm
