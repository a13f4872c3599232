// Stand-in servers for client tests: a TCP listener on 127.0.0.1 with its own
// thread, handing every connection to a coroutine, plus helpers to run an
// awaitable to its end on a fresh io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qm::test {

namespace asio = boost::asio;
using asio::ip::tcp;
inline constexpr auto tok = asio::as_tuple(asio::use_awaitable);

class LoopbackServer {
public:
    using Handler = std::function<asio::awaitable<void>(tcp::socket)>;

    explicit LoopbackServer(Handler h) : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        asio::co_spawn(ctx_, acceptLoop(std::move(h)), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~LoopbackServer() {
        ctx_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    asio::io_context& context() { return ctx_; }

private:
    asio::awaitable<void> acceptLoop(Handler h) {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(tok);
            if (ec) co_return;
            asio::co_spawn(ctx_, h(std::move(sock)), asio::detached);
        }
    }
    asio::io_context ctx_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Reads one request header; returns it, or nothing when the peer went away.
template <typename Stream>
asio::awaitable<std::optional<std::string>> readRequest(Stream& s) {
    std::string data;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(data, 65536), "\r\n\r\n", tok);
    if (ec) co_return std::nullopt;
    co_return data.substr(0, n);
}

template <typename Stream>
asio::awaitable<bool> writeText(Stream& s, const std::string& text) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), tok);
    co_return !ec;
}

inline asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(tok);
}

// Runs `op` on a fresh io_context until it is done and returns its value.
template <typename T>
T runAwait(asio::io_context& ctx, asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    ctx.run();
    ctx.restart();
    return std::move(*out);
}

} // namespace qm::test
