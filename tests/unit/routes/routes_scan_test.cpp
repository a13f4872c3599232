// The scan's end as the routes show it: a scan started with POST /api/scan
// (routes_scan.cpp) keeps the site's memory, and the state answer tells of
// it.
#include "routes/routes.hpp"

#include "route_fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace qm {
namespace {

using test::Routes;

// The scan-end step: the site's memory is kept before the scan shows as
// finished, and the state answer tells of it.
TEST_F(Routes, ScanEndRemembersTheSite) {
    fakes.place = SitePlace{"networks 10.1.2.0/24", "10.1.2.0/24", std::nullopt};
    fakes.neighbours = {{"10.1.2.3", "00:1b:2c:3d:4e:5f"}};
    fakes.answering = {{"10.1.2.3", ""}};
    store.Update(asio::ip::make_address_v4("10.1.2.3"), [](Device& d) { d.SetFirmware("2.1"); });
    call(http::verb::post, "/api/scan");
    EXPECT_TRUE(std::filesystem::exists(a.sites.fileOf("networks 10.1.2.0/24")));
    const auto r = call(http::verb::get, "/api/state");
    const auto b = std::string(r.content());
    EXPECT_NE(b.find(R"(","firstSeen":")"), std::string::npos) << b;
    EXPECT_LT(b.find(R"("seen":)"), b.find(R"("firstSeen":)"));
    EXPECT_LT(b.find(R"("firstSeen":)"), b.find(R"("firmware":"2.1")"));
    EXPECT_NE(b.find(R"(,"version":"1.0.0","site":{"name":"10.1.2.0/24","lastVisit":null,"missing":[],)"
                     R"("unchecked":[]},"watch":null,"clocks":{"listening":true,"domains":[]},"streams":[]})"),
              std::string::npos) << b;
    EXPECT_EQ(b.find(R"("change")"), std::string::npos) << "a first visit";
    // Forgetting the site changes the answer.
    EXPECT_EQ(call(http::verb::get, "/api/state").shared, r.shared);
    EXPECT_EQ(call(http::verb::post, "/api/site/forget?key=00:1b:2c:3d:4e:5f").result_int(), 200);
    const auto after = call(http::verb::get, "/api/state");
    EXPECT_NE(after.shared, r.shared);
    EXPECT_EQ(after.content().find(R"("firstSeen")"), std::string::npos);
}

// The scan-end step on a later visit: a device that answers a knock where
// the memory knows it, but no longer announces itself, is shown by the
// identity that the memory kept; one that only the neighbour table lists is
// no proof of anything.
TEST_F(Routes, ScanEndGivesRememberedIdentities) {
    const SitePlace place{"networks 10.1.2.0/24", "10.1.2.0/24", std::nullopt};
    fakes.place = place;
    const auto before = std::chrono::system_clock::now() - std::chrono::hours(24);
    Device box;
    box.IP = "10.1.2.13";
    box.MAC = "00:1d:c1:0a:44:12";
    box.Name = "Stage box";
    box.Kinds = {"Dante"};
    box.Via = {"Bonjour"};
    box.Seen = box.Heard = before;
    Sites(lib.dir.parent_path() / "sites").Record(place, {box}, before, before, false);

    fakes.answering = {{"10.1.2.13", std::string(portScanVia)}};
    fakes.neighbours = {{"10.1.2.13", "00:1d:c1:0a:44:12"}, {"10.1.2.99", "00:00:00:00:00:99"}};
    call(http::verb::post, "/api/scan");
    const auto b = std::string(call(http::verb::get, "/api/state").content());
    const auto at = b.find(R"("ip":"10.1.2.13","name":"Stage box","nameFrom":"site memory","kinds":["Dante"])");
    ASSERT_NE(at, std::string::npos) << b;
    EXPECT_EQ(b.find(R"("change")"), std::string::npos) << "where it was, and a lingering entry is no news";
    const auto remembered = b.find(R"(,"remembered":{"announced":")", at);
    ASSERT_NE(remembered, std::string::npos) << b;
    EXPECT_LT(remembered, b.find(R"("ip":"10.1.2.99")")) << "the device's own member";
    EXPECT_NE(b.find(R"(","by":["Bonjour"]})", remembered), std::string::npos) << b;
    const auto lingering = b.find(R"("ip":"10.1.2.99")");
    EXPECT_EQ(b.find(R"("heard")", lingering), std::string::npos) << "the neighbour table heard nothing";
    EXPECT_NE(b.find(R"("missing":[],"unchecked":[]})"), std::string::npos) << b;
}

// Devices that only a deep scan ever found wait, unchecked, for a deep scan
// whose sweep ran to its end: one stopped while listening checks nothing.
TEST_F(Routes, OnlyAWholeDeepScanChecksWhatOnlyKnocksFound) {
    const SitePlace place{"networks 10.1.2.0/24", "10.1.2.0/24", std::nullopt};
    fakes.place = place;
    const auto before = std::chrono::system_clock::now() - std::chrono::hours(24);
    Device node;
    node.IP = "10.1.2.30";
    node.MAC = "dc:a6:32:88:01:30";
    node.Via = {std::string(portScanVia)};
    node.Seen = node.Heard = before;
    Sites(lib.dir.parent_path() / "sites").Record(place, {node}, before, before, true);
    const auto site = [this] { return *a.sites.View({}).site; };

    fakes.listen = std::chrono::milliseconds(10'000);
    asio::co_spawn(io, startScan(a, true), asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    stopScan(a);
    io.run();
    EXPECT_EQ(site().unchecked.size(), 1u) << "stopped before the sweep";
    EXPECT_TRUE(site().missing.empty());

    fakes.listen = std::chrono::milliseconds(0);
    call(http::verb::post, "/api/scan?deep=1");
    EXPECT_TRUE(site().unchecked.empty());
    ASSERT_EQ(site().missing.size(), 1u) << "the sweep knocked and nothing answered";
    EXPECT_EQ(site().missing[0].IP, "10.1.2.30");
}

// What the media listeners heard goes into the state answer after the watch.
TEST_F(Routes, TheMediaNetworkInTheState) {
    fakes.clocks = {PtpListenFailure::permission, {}};
    fakes.streams = {{asio::ip::make_address_v4("10.0.0.24"), "Stage box", "239.69.83.171", 5004, "L24/48000/2", 2,
                      48000, "0.25", "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0", ""}};
    call(http::verb::post, "/api/scan");
    const auto b = std::string(call(http::verb::get, "/api/state").content());
    EXPECT_NE(b.find(R"(,"watch":null,"clocks":{"listening":false,"reason":"needs permission to listen on ports 319 and 320",)"
                     R"("domains":[]},"streams":[{"name":"Stage box","sender":"10.0.0.24","group":"239.69.83.171",)"
                     R"("port":5004,"format":"L24/48000/2","channels":2,"rate":48000,"ptime":"0.25",)"
                     R"("clock":"ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0"}]}
)"),
              std::string::npos)
        << b;
}

} // namespace
} // namespace qm
