// The watch's routes over the real route table, without sockets.
#include "routes/routes.hpp"

#include "app/watch.hpp"
#include "route_fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using test::testToken;

struct Answer {
    int status;
    std::string body;
    bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << a.status << " " << a.body; }

const Answer ok{200, "{\"ok\":true}\n"};

// While the watch is on its loop keeps the io_context busy: a request runs
// until it is answered, not until the context runs out of work.
class WatchRoutes : public test::Routes {
protected:
    WatchRoutes() {
        fakes.place = SitePlace{"networks 10.0.0.0/24", "10.0.0.0/24", std::nullopt};
        heard("10.0.0.20", "00:00:00:00:00:20");
        heard("10.0.0.21", "");
    }
    ~WatchRoutes() override {
        stopWatch(a);
        io.restart();
        io.run();
    }

    void heard(const char* address, const char* mac) {
        store.Update(asio::ip::make_address_v4(address), [mac](Device& d) {
            if (*mac) d.SetMAC(mac);
        });
    }
    Response respond(http::verb method, std::string target, std::optional<std::string> token) {
        Request req;
        req.msg = {method, target, 11};
        req.msg.set(http::field::host, "127.0.0.1:1");
        if (token) req.msg.set("X-Token", *token);
        req.target = *boost::urls::parse_origin_form(req.msg.target());
        std::optional<Response> res;
        asio::co_spawn(io, router.dispatch(req), [&](std::exception_ptr e, Response r) {
            if (e) std::rethrow_exception(e);
            res = std::move(r);
        });
        io.restart();
        while (!res && io.run_one() > 0) {
        }
        EXPECT_TRUE(res) << target;
        return res ? std::move(*res) : Response{};
    }
    Answer ask(http::verb method, std::string target, std::optional<std::string> token = std::string(testToken)) {
        const auto r = respond(method, std::move(target), std::move(token));
        return {static_cast<int>(r.result_int()), std::string(r.content())};
    }
    Answer post(std::string target) { return ask(http::verb::post, std::move(target)); }
    Answer get(std::string target) { return ask(http::verb::get, std::move(target)); }
    std::string state() { return get("/api/state").body; }
};

TEST_F(WatchRoutes, OnAndOffAndTheStateAnswer) {
    const struct {
        const char* target;
        Answer answer;
        bool watching;
    } cases[] = {
        {"/api/watch?on=2", {400, "bad request\n"}, false},
        {"/api/watch", {400, "bad request\n"}, false},
        {"/api/watch?on=1", ok, true},
        {"/api/watch?on=1", ok, true},
        {"/api/watch?on=0", ok, false},
        {"/api/watch?on=0", ok, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(post(c.target), c.answer);
        EXPECT_EQ(watching(a), c.watching);
    }
    EXPECT_EQ(ask(http::verb::post, "/api/watch?on=1", std::nullopt), (Answer{403, "forbidden\n"}));
    EXPECT_FALSE(watching(a));

    EXPECT_NE(state().find(R"("watch":null,"clocks":)"), std::string::npos);
    ASSERT_EQ(post("/api/watch?on=1"), ok);
    const auto s = state();
    EXPECT_NE(s.find(R"(,"watch":{"on":true,"paused":false,"since":")"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("online":2,"late":0,"offline":0,"asleep":0,"mutedUntil":null},"clocks":)"), std::string::npos) << s;
    // "presence" is each device's last member.
    EXPECT_NE(s.find(R"(,"presence":{"state":"online","since":")"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("watched":false,"sleeps":false}})"), std::string::npos) << s;
}

// A device is marked by its MAC or its address; the marks show in the next
// state answer, whichever of the two named it.
TEST_F(WatchRoutes, MarksByMacOrAddress) {
    ASSERT_EQ(post("/api/watch?on=1"), ok);
    const struct {
        const char* target;
        Answer answer;
    } cases[] = {
        {"/api/watch/device?watched=1", {400, "missing device\n"}},
        {"/api/watch/device?key=&watched=1", {400, "missing device\n"}},
        {"/api/watch/device?key=10.0.0.20", {400, "bad request\n"}},
        {"/api/watch/device?key=10.0.0.20&watched=2", {400, "bad request\n"}},
        {"/api/watch/device?key=10.0.0.20&watched=1&sleeps=yes", {400, "bad request\n"}},
        {"/api/watch/device?key=10.0.0.99&watched=1", {404, "not found\n"}},
        {"/api/watch/device?key=00:00:00:00:00:20&watched=1", ok},
        {"/api/watch/device?key=10.0.0.20&sleeps=1", ok},
        {"/api/watch/device?key=10.0.0.21&watched=1", ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(post(c.target), c.answer);
    }
    const auto w = watchCopy(a);
    ASSERT_TRUE(w);
    const auto* mac = w->find("00:00:00:00:00:20");
    const auto* bare = w->find("10.0.0.21");
    ASSERT_TRUE(mac && bare);
    EXPECT_TRUE(mac->Watched && mac->Sleeps) << "both marks, the second given by the address";
    EXPECT_TRUE(bare->Watched && !bare->Sleeps);
    EXPECT_NE(state().find(R"("watched":true,"sleeps":true)"), std::string::npos);
}

TEST_F(WatchRoutes, Mutes) {
    EXPECT_EQ(post("/api/watch/mute?minutes=15"), (Answer{404, "not found\n"})) << "nothing to mute while off";
    ASSERT_EQ(post("/api/watch?on=1"), ok);
    const struct {
        const char* target;
        Answer answer;
    } cases[] = {
        {"/api/watch/mute", {400, "bad minutes\n"}},
        {"/api/watch/mute?minutes=30", {400, "bad minutes\n"}},
        {"/api/watch/mute?minutes=15&key=", {400, "missing device\n"}},
        {"/api/watch/mute?minutes=15&key=10.0.0.99", {404, "not found\n"}},
        {"/api/watch/mute?minutes=60&key=10.0.0.20", ok},
        {"/api/watch/mute?minutes=240", ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(post(c.target), c.answer);
    }
    auto w = watchCopy(a);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->siteMutedUntil());
    EXPECT_TRUE(w->find("00:00:00:00:00:20")->MutedUntil);
    EXPECT_EQ(post("/api/watch/mute?minutes=0&key=00:00:00:00:00:20"), ok);
    EXPECT_EQ(post("/api/watch/mute?minutes=0"), ok);
    w = watchCopy(a);
    EXPECT_FALSE(w->siteMutedUntil());
    EXPECT_FALSE(w->find("00:00:00:00:00:20")->MutedUntil);
}

TEST_F(WatchRoutes, EventsAsAListAndAsCsv) {
    const auto now = std::chrono::system_clock::now();
    a.sites.AddEvents({{0, now, EventKind::paused, "", "", "", false},
                       {0, now, EventKind::offline, "10.0.0.20", "00:00:00:00:00:20", "Amp, left", true}},
                      now);
    const struct {
        const char* target;
        int status;
        const char* has;
    } cases[] = {
        {"/api/events", 200, R"({"events":[{"id":1,"time":")"},
        {"/api/events?after=1", 200, R"({"events":[{"id":2,"time":")"},
        {"/api/events?after=2", 200, R"({"events":[]})"},
        {"/api/events?after=x", 400, "bad request"},
        {"/api/events?after=-1", 400, "bad request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.has), std::string::npos) << r.body;
    }
    EXPECT_NE(get("/api/events?after=1").body.find(R"("kind":"offline","ip":"10.0.0.20","key":"00:00:00:00:00:20",)"
                                                   R"("name":"Amp, left","muted":true})"),
              std::string::npos);

    EXPECT_EQ(get("/api/events.csv").status, 403) << "opened from a link: the token goes in the address";
    const auto csv = respond(http::verb::get, "/api/events.csv?t=" + std::string(testToken), std::nullopt);
    EXPECT_EQ(csv.result_int(), 200);
    EXPECT_EQ(csv[http::field::content_type], "text/csv; charset=utf-8");
    EXPECT_TRUE(csv[http::field::content_disposition].starts_with("attachment; filename=\"Quillmap events "));
    EXPECT_NE(csv.body().find("\"Amp, left\""), std::string::npos) << csv.body();
}

TEST_F(WatchRoutes, History) {
    {
        std::lock_guard lk(a.watch.mu);
        a.watch.history["00:00:00:00:00:20"].push_back(
            {std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1234), std::chrono::milliseconds(4)});
    }
    const struct {
        const char* target;
        Answer answer;
    } cases[] = {
        {"/api/watch/history", {400, "missing device\n"}},
        {"/api/watch/history?key=10.0.0.99", {404, "not found\n"}},
        {"/api/watch/history?key=10.0.0.21", {200, "{\"answers\":[]}\n"}},
        {"/api/watch/history?key=10.0.0.20", {200, "{\"answers\":[{\"time\":\"1970-01-01T00:00:01.234Z\",\"rtt\":4}]}\n"}},
        {"/api/watch/history?key=00:00:00:00:00:20",
         {200, "{\"answers\":[{\"time\":\"1970-01-01T00:00:01.234Z\",\"rtt\":4}]}\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(c.target), c.answer);
    }
}

} // namespace
} // namespace qm
