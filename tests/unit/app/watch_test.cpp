#include "app/watch.hpp"

#include "app/app.hpp"
#include "discovery/heard.hpp"
#include "support/app_fixtures.hpp"
#include "support/device_fixtures.hpp"
#include "support/local_net.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using test::FakeScans;
using test::net;
using std::chrono::seconds;

TEST(WatchNetworks, TheSitesNetworksMustAllStayUp) {
    const auto wired = net("eth0", "10.0.0.2", 24), wifi = net("wlan0", "192.168.1.5", 24);
    EXPECT_EQ(siteNetworks({wired, wifi}, {"10.0.0.20", "10.0.0.21"}), std::vector<std::string>{"eth0 10.0.0.0/24"})
        << "the networks that hold the devices";
    EXPECT_EQ(siteNetworks({wired, wifi}, {"172.16.0.9"}),
              (std::vector<std::string>{"eth0 10.0.0.0/24", "wlan0 192.168.1.0/24"}))
        << "all of them when none does";
    const struct {
        const char* why;
        std::vector<localNet> running;
        std::vector<std::string> site;
        bool up;
    } cases[] = {
        {"as they were", {wired, wifi}, {"eth0 10.0.0.0/24"}, true},
        {"another network went", {wired}, {"eth0 10.0.0.0/24"}, true},
        {"the site's cable pulled", {wifi}, {"eth0 10.0.0.0/24"}, false},
        {"an address on another network now", {net("eth0", "10.0.5.2", 24)}, {"eth0 10.0.0.0/24"}, false},
        {"no network at all", {}, {}, false},
        {"nothing learnt yet", {wifi}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(networksUp(c.running, c.site), c.up);
    }
}

// The application with stand-in scans and a site memory of its own.
class Watching : public ::testing::Test {
protected:
    Watching() : lib(folder.path()), a(io, "t", store, lib, "", fakes.methods()) {}

    // Runs one scan to its end; the watch's loop, while on, keeps running.
    // The io_context may have run out of work since the last run.
    void scanOnce() {
        bool done = false;
        io.restart();
        asio::co_spawn(io, startScan(a, false), [&](std::exception_ptr) { done = true; });
        while (!done && io.run_one() > 0) {
        }
        ASSERT_TRUE(done);
    }
    void heard(const char* address, const char* mac) {
        store.Update(ip::make_address_v4(address), [mac](Device& d) { d.SetMAC(mac); });
    }
    std::vector<WatchEvent> events() { return a.sites.EventsAfter(0); }

    asio::io_context io;
    Store store;
    FakeScans fakes;
    test::TempDir folder;
    Library lib;
    app a;
};

// Turning it on makes the Watch and counts the discovery sockets' datagrams;
// the loop takes the store's devices in at once; turning it off ends the
// loop and its checks (the io_context runs out of work) and pings, so the
// idle end counts from then.
TEST_F(Watching, OnAndOff) {
    heard("10.0.0.20", "00:00:00:00:00:20");
    const auto before = watchChanges(a.watch);
    startWatch(a);
    EXPECT_TRUE(watching(a));
    EXPECT_TRUE(HeardBook::of(io).listening());
    EXPECT_GT(watchChanges(a.watch), before);
    startWatch(a); // on already: nothing
    io.poll();
    const auto w = watchCopy(a);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->find("00:00:00:00:00:20"));
    EXPECT_EQ(w->find("00:00:00:00:00:20")->State, PresenceState::online);

    while (a.sinceLastPing() < std::chrono::milliseconds(1)) {
    } // a moment passes, so that the ping shows
    const auto idle = a.sinceLastPing();
    stopWatch(a);
    EXPECT_LT(a.sinceLastPing(), idle);
    EXPECT_FALSE(watching(a));
    EXPECT_FALSE(watchCopy(a));
    EXPECT_FALSE(HeardBook::of(io).listening());
    const auto began = std::chrono::steady_clock::now();
    io.restart();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(2)) << "nothing of the watch is left waiting";
    stopWatch(a); // off already: nothing
}

// A scan that ends while the watch is on tells of each device that the site
// memory calls new or moved, once per change; what was new or moved already
// when the watch was turned on is no news.
TEST_F(Watching, TheScansTellWhatIsNewAndWhatMoved) {
    fakes.place = SitePlace{"networks 10.0.0.0/24", "10.0.0.0/24", std::nullopt};
    heard("10.0.0.20", "00:00:00:00:00:20");
    heard("10.0.0.21", "00:00:00:00:00:21");
    {
        Sites earlier(folder.path() / "sites");
        earlier.Record(*fakes.place, store.List(), std::chrono::system_clock::now() - seconds(1),
                       std::chrono::system_clock::now(), false);
    }
    heard("10.0.0.22", "00:00:00:00:00:22"); // new before the watch
    scanOnce();
    startWatch(a);
    heard("10.0.0.23", "00:00:00:00:00:23");
    store.Update(ip::make_address_v4("10.0.0.31"), [](Device& d) { d.SetMAC("00:00:00:00:00:21"); });
    scanOnce();
    auto told = events();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].Kind, EventKind::added);
    EXPECT_EQ(told[0].Key, "00:00:00:00:00:23");
    EXPECT_EQ(told[1].Kind, EventKind::moved);
    EXPECT_EQ(told[1].IP, "10.0.0.31");
    scanOnce();
    EXPECT_EQ(events().size(), 2u) << "each change once";
    stopWatch(a);
    io.restart();
    io.run();
}

// While the watch is paused, this computer has lost its network as far as
// anyone can tell: a scan's end folds nothing into the site memory.
TEST_F(Watching, APausedWatchRemembersNothing) {
    fakes.place = SitePlace{"networks 10.0.0.0/24", "10.0.0.0/24", std::nullopt};
    heard("10.0.0.20", "00:00:00:00:00:20");
    startWatch(a);
    {
        std::lock_guard lk(a.watch.mu);
        a.watch.watch->tick({std::chrono::steady_clock::now(), std::chrono::system_clock::now()}, false);
    }
    ASSERT_TRUE(watchPaused(a));
    stopWatch(a);
    startWatch(a);
    {
        std::lock_guard lk(a.watch.mu);
        a.watch.watch->tick({std::chrono::steady_clock::now(), std::chrono::system_clock::now()}, false);
    }
    scanOnce();
    EXPECT_FALSE(a.sites.View({}).site) << "no scan's end remembered";
    stopWatch(a);
    scanOnce();
    EXPECT_TRUE(a.sites.View({}).site);
}

} // namespace
} // namespace qm
