// The application object and the scan cycle.
//
// The app is made once at start-up (startup.cpp) and lives until the process
// ends; every request handler and every scan reaches shared state through it.
#pragma once

#include "app/watch.hpp"
#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "diagnostics/presence_check.hpp"
#include "discovery/naming.hpp"
#include "discovery/ptp.hpp"
#include "discovery/sap.hpp"
#include "discovery/sweep.hpp"
#include "manuals/manuals.hpp"
#include "site/sites.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// What the media network's listeners heard in a scan's listening phase.
struct MediaHeard {
    std::optional<PtpClocks> clocks; // none before the first scan's listening phase has ended
    std::vector<SapStream> streams;
};

// The scan record. Every field is guarded by mu; whoever changes a reported
// field counts the change in `changes`.
struct scanState {
    std::mutex mu;
    std::uint64_t changes = 0;
    bool running = false;
    bool stopped = false; // Stop cut the current or last scan short; a new scan clears it
    std::string phase;
    int done = 0;
    int total = 0;
    std::chrono::system_clock::time_point started{};
    std::chrono::system_clock::time_point finished{}; // zero until the first scan ends
    std::optional<CancelSignal> cancel;                // the current or last scan's signal
    MediaHeard media; // of the last listening phase that ended
};

// The discovery methods a scan runs. The program passes discoveryMethods();
// tests pass stand-ins, so no test sends on a real network by accident.
// `where` tells the site the computer is on at the end of a scan (nothing
// without a network); without it a scan remembers nothing.
struct ScanMethods {
    std::function<asio::awaitable<void>(const CancelSignal&, Store&)> mdns, wsd, ssdp;
    std::function<asio::awaitable<void>(const CancelSignal&, Store&, Progress)> sweep;
    // Asks the link who holds the addresses of devices heard on another
    // subnet, before the neighbour table is read (see other_subnet.hpp).
    std::function<asio::awaitable<void>(const CancelSignal&, Store&)> reach;
    std::function<asio::awaitable<void>(Store&)> arp;
    // Names the devices still unnamed, by the deadline (see naming.hpp).
    std::function<asio::awaitable<void>(const CancelSignal&, Store&, AskedForNames&,
                                        std::chrono::steady_clock::time_point)>
        names;
    std::function<asio::awaitable<std::optional<SitePlace>>()> where;
    // The lighting listeners (Art-Net, sACN): each listens until its signal,
    // which the scan sets when the listening ends, for sACN in a deep scan
    // when the sweep ends (its sources announce only every 10 s), and at
    // once when the scan stops.
    std::function<asio::awaitable<void>(const CancelSignal&, Store&)> artnet, sacn;
    // The media network's listeners, beside the searches: each ends when the
    // signal it is given is set, which the listening phase's end sets.
    std::function<asio::awaitable<PtpClocks>(const CancelSignal&, Store&)> clocks;
    std::function<asio::awaitable<std::vector<SapStream>>(const CancelSignal&, Store&)> streams;
    // The watch's presence check of one device (checkPresence), and this
    // computer's networks with a working link now (runningNets).
    std::function<asio::awaitable<PresenceSign>(const CancelSignal&, const HeardBook*, PresenceTarget)> presence;
    std::function<std::vector<localNet>()> nets;
};
ScanMethods discoveryMethods();

// The state answer as last built, with what it was built from, so that polls
// between two changes share its bytes. Guarded by mu, which is held for
// reads and writes of these fields only, never with another lock.
struct stateCache {
    std::mutex mu;
    std::uint64_t storeChanges = 0;
    std::uint64_t scanChanges = 0;
    std::uint64_t siteChanges = 0;
    std::uint64_t watchChanges = 0;
    std::string computer;                      // the computer report's JSON
    std::shared_ptr<const std::string> answer; // null until the first answer
};

// The application object. token, the references and scans never change after
// start-up; scan, sites and the time of the last ping have locks of their
// own. The site memory lives in the "sites" folder beside the library.
struct app {
    app(asio::io_context& io, std::string token, Store& store, Library& lib, std::filesystem::path instancePath,
        ScanMethods scans);

    void ping();
    std::chrono::steady_clock::duration sinceLastPing();

    asio::io_context& io;
    const std::string token;
    Store& store;
    Library& lib;
    scanState scan;
    stateCache state;
    Sites sites;
    watchState watch;
    const std::filesystem::path instancePath; // the instance file to remove on the way out
    const ScanMethods scans;

private:
    std::mutex pingMu;
    std::chrono::steady_clock::time_point lastPing;
};

// Runs one whole scan on the calling task; returns at once when one runs.
asio::awaitable<void> startScan(app& a, bool deep);

// Starts startScan as a task of its own, on a strand of its own.
void spawnScan(app& a, bool deep);

// Cancels the running scan and marks it stopped; nothing when none runs.
void stopScan(app& a);

// Removes the instance file and ends the process at once with status 0:
// scans and requests in flight simply stop.
[[noreturn]] void endProcess(const std::filesystem::path& instancePath);

} // namespace qm
