#include "app/app.hpp"

#include "support/app_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using test::FakeScans;

TEST(ScanCycle, OneAtATimeAndStopsStay) {
    asio::io_context io;
    Store store;
    FakeScans fakes;
    test::TempDir folder;
    Library lib(folder.path());
    app a(io, "t", store, lib, "", fakes.methods());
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
    EXPECT_EQ(fakes.calls,
              (std::vector<std::string>{"mdns", "wsd", "ssdp", "artnet", "sacn", "reach", "arp", "names"}));
    // Both lighting listeners end with the listening.
    EXPECT_EQ(fakes.lightingListening, (std::vector<std::string>{"reach:", "arp:"}));
    ASSERT_EQ(fakes.namingTimes.size(), 1u);
    EXPECT_LE(fakes.namingTimes[0], namingAllowance);
    EXPECT_GT(fakes.namingTimes[0], namingAllowance - std::chrono::milliseconds(100));
    EXPECT_FALSE(a.scan.running);
    EXPECT_EQ(a.scan.phase, "");
    EXPECT_NE(a.scan.finished, std::chrono::system_clock::time_point{});
    ASSERT_TRUE(a.scan.cancel);
    EXPECT_TRUE(a.scan.cancel->cancelled());
    EXPECT_EQ(a.scan.done, 0);
    EXPECT_EQ(a.scan.total, 0);
}

// Runs the loop until the scan record says it listens (for at most 5 s).
void runUntilListening(asio::io_context& io, app& a) {
    const auto listening = [&a] {
        std::lock_guard lk(a.scan.mu);
        return a.scan.phase == "Listening for devices";
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!listening() && io.run_one_until(deadline)) {
    }
}

TEST(ScanCycle, DeepScanSweepsUnlessStoppedWhileListening) {
    const struct {
        bool stopWhileListening;
        std::vector<std::string> calls;
        std::vector<std::string> lightingListening;
        int done, total;
    } cases[] = {
        // Naming runs beside the sweep and after it; sACN listens until the
        // sweep ends, Art-Net only while listening.
        {false,
         {"mdns", "wsd", "ssdp", "artnet", "sacn", "reach", "sweep", "names", "names"},
         {"reach: sacn", "sweep: sacn"},
         60,
         60},
        {true, {"mdns", "wsd", "ssdp", "artnet", "sacn", "reach", "arp", "names"}, {"reach:", "arp:"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopWhileListening ? "stopped" : "whole");
        asio::io_context io;
        Store store;
        FakeScans fakes;
        fakes.listen = std::chrono::milliseconds(c.stopWhileListening ? 10'000 : 1);
        test::TempDir folder;
        Library lib(folder.path());
        app a(io, "t", store, lib, "", fakes.methods());
        asio::co_spawn(io, startScan(a, true), asio::detached);
        if (c.stopWhileListening) {
            runUntilListening(io, a);
            std::lock_guard lk(a.scan.mu);
            EXPECT_EQ(a.scan.phase, "Listening for devices");
            a.scan.cancel->cancel();
        }
        const auto began = std::chrono::steady_clock::now();
        io.run();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_EQ(fakes.calls, c.calls);
        EXPECT_EQ(fakes.lightingListening, c.lightingListening);
        const auto allowance = c.stopWhileListening ? namingAllowance : deepNamingAllowance;
        for (auto given : fakes.namingTimes) {
            EXPECT_LE(given, allowance);
            EXPECT_GT(given, allowance - std::chrono::milliseconds(100));
        }
        EXPECT_FALSE(a.scan.running);
        EXPECT_EQ(a.scan.done, c.done);
        EXPECT_EQ(a.scan.total, c.total);
    }
}

// The media listeners run beside the searches and end when they end, also
// when Stop cuts them short; the record keeps what they heard.
TEST(ScanCycle, MediaListenersEndWithTheSearches) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "whole");
        asio::io_context io;
        Store store;
        FakeScans fakes;
        fakes.listen = stop ? std::chrono::milliseconds(10'000) : std::chrono::milliseconds(50);
        fakes.clocks = {PtpListenFailure::permission, {}};
        fakes.streams = {{asio::ip::make_address_v4("10.0.0.24"), "Stage box", "239.69.83.171", 5004, "L24/48000/2", 2,
                          48000, "", "", ""}};
        test::TempDir folder;
        Library lib(folder.path());
        app a(io, "t", store, lib, "", fakes.methods());
        EXPECT_FALSE(a.scan.media.clocks) << "none before the first scan";
        const auto began = std::chrono::steady_clock::now();
        asio::co_spawn(io, startScan(a, false), asio::detached);
        if (stop) {
            runUntilListening(io, a);
            stopScan(a);
        }
        io.run();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        ASSERT_EQ(fakes.listenedUntil.size(), 2u);
        if (!stop) {
            for (const auto until : fakes.listenedUntil)
                EXPECT_GE(until - began, fakes.listen) << "not before the searches end";
        }
        EXPECT_EQ(fakes.calls, (std::vector<std::string>{"mdns", "wsd", "ssdp", "artnet", "sacn", "reach", "arp", "names"}));
        EXPECT_EQ(a.scan.media.clocks, fakes.clocks);
        EXPECT_EQ(a.scan.media.streams, fakes.streams);
    }
}

} // namespace
} // namespace qm
