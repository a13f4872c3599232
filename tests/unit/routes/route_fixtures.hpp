// The real route table driven without sockets, over the application with
// stand-in scans: shared by the tests of the routes.
#pragma once

#include "routes/routes.hpp"
#include "support/app_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qm::test {

// A request body handed out `piece` bytes at a time, as a slow client sends it.
class StringBody : public BodySource {
public:
    StringBody(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
    asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::span<char> into) override {
        const auto n = std::min({into.size(), piece_, text_.size() - at_});
        std::memcpy(into.data(), text_.data() + at_, n);
        at_ += n;
        co_return std::pair{error_code(), n};
    }

private:
    std::string text_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

inline constexpr std::string_view testToken = "0123456789abcdef0123456789abcdef";

// Drives the real route table without sockets.
class Routes : public ::testing::Test {
protected:
    Routes()
        : lib(folder.path()), a(io, std::string(testToken), store, lib, "/nonexistent/instance.json", fakes.methods()),
          router(routes(a)) {}

    Response call(http::verb method, std::string target, std::string host = "127.0.0.1:1",
                  std::optional<std::string> token = std::string(testToken), std::string contentType = "",
                  BodySource* body = nullptr) {
        Request req;
        req.msg = {method, target, 11};
        if (!host.empty()) req.msg.set(http::field::host, host);
        if (token) req.msg.set("X-Token", *token);
        if (!contentType.empty()) req.msg.set(http::field::content_type, contentType);
        req.target = *boost::urls::parse_origin_form(req.msg.target());
        req.body = body;
        Response res;
        asio::co_spawn(io, router.dispatch(req), [&](std::exception_ptr e, Response r) {
            if (e) std::rethrow_exception(e);
            res = std::move(r);
        });
        io.restart();
        io.run();
        return res;
    }

    // A streaming route's request, its body arriving in pieces of `piece` bytes.
    Response post(std::string target, std::string contentType, std::string body, std::size_t piece = 1000) {
        StringBody b(std::move(body), piece);
        return call(http::verb::post, std::move(target), "127.0.0.1:1", std::string(testToken), contentType, &b);
    }

    asio::io_context io;
    Store store;
    TempDir folder;
    Library lib;
    FakeScans fakes;
    app a;
    Router router;
};

} // namespace qm::test
