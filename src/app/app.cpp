#include "app/app.hpp"

#include "async/tasks.hpp"
#include "diagnostics/other_subnet.hpp"
#include "discovery/artnet.hpp"
#include "discovery/mdns.hpp"
#include "discovery/sacn.hpp"
#include "discovery/ssdp.hpp"
#include "discovery/wsd.hpp"
#include "platform/local_nets.hpp"
#include "platform/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>

namespace qm {

app::app(asio::io_context& io, std::string token, Store& store, Library& lib, std::filesystem::path instancePath,
         ScanMethods scans)
    : io(io), token(std::move(token)), store(store), lib(lib), sites(lib.dir.parent_path() / "sites"),
      instancePath(std::move(instancePath)), scans(std::move(scans)), lastPing(std::chrono::steady_clock::now()) {}

void app::ping() {
    std::lock_guard lk(pingMu);
    lastPing = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::duration app::sinceLastPing() {
    std::lock_guard lk(pingMu);
    return std::chrono::steady_clock::now() - lastPing;
}

void endProcess(const std::filesystem::path& instancePath) {
    std::error_code ec;
    std::filesystem::remove(instancePath, ec);
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- scan cycle ------------------------------------------------------------

namespace {

// Marks the scan running with a fresh signal; nothing when one already runs.
std::optional<CancelSignal> beginScan(scanState& s) {
    std::lock_guard lk(s.mu);
    if (s.running) return std::nullopt;
    CancelSignal sig;
    s.running = true;
    s.stopped = false;
    s.cancel = sig;
    s.started = std::chrono::system_clock::now();
    s.phase = "Listening for devices";
    s.done = 0;
    s.total = 0;
    ++s.changes;
    return sig;
}

void endScan(scanState& s) {
    std::lock_guard lk(s.mu);
    s.running = false;
    s.phase.clear();
    s.finished = std::chrono::system_clock::now();
    ++s.changes;
    if (s.cancel) s.cancel->cancel(); // releases the signal; harmless when already set
}

void setPhase(scanState& s, std::string_view phase) {
    std::lock_guard lk(s.mu);
    s.phase = phase;
    ++s.changes;
}

// The sweep, with the progress it reports; returns when it ended, and sets
// `over` then. The sweep holds its count lock while it reports; the record's
// lock comes second.
asio::awaitable<std::chrono::steady_clock::time_point> runSweep(app& a, const CancelSignal& sig,
                                                                const CancelSignal& over) {
    co_await a.scans.sweep(sig, a.store, [&s = a.scan](int done, int total) {
        std::lock_guard lk(s.mu);
        s.done = done;
        s.total = total;
        ++s.changes;
    });
    over.cancel();
    co_return std::chrono::steady_clock::now();
}

void setMedia(scanState& s, MediaHeard media) {
    std::lock_guard lk(s.mu);
    s.media = std::move(media);
    ++s.changes;
}

// The searches, and beside them the media listeners, which end with them;
// sets `over` when the searches have ended, which ends every listener that
// lasts as long as they do.
asio::awaitable<void> listen(app& a, const CancelSignal& sig, const CancelSignal& over) {
    using namespace asio::experimental::awaitable_operators;
    const auto& m = a.scans;
    auto searches = [&]() -> asio::awaitable<void> {
        co_await (m.mdns(sig, a.store) && m.wsd(sig, a.store) && m.ssdp(sig, a.store));
        over.cancel();
    };
    auto [clocks, streams] = co_await (searches() && m.clocks(over, a.store) && m.streams(over, a.store));
    setMedia(a.scan, {std::move(clocks), std::move(streams)});
}

// The scan's phases: listening, then the sweep in a deep scan, then naming.
// `sacnOver` is set when sACN has listened long enough. Returns whether a
// deep scan's sweep ran to its end.
asio::awaitable<bool> scanPhases(app& a, const CancelSignal& sig, bool deep, const CancelSignal& sacnOver) {
    using namespace asio::experimental::awaitable_operators;
    using std::chrono::steady_clock;
    const auto& m = a.scans;
    AskedForNames asked;
    const auto listening = CancelSignal::childOf(co_await asio::this_coro::executor, sig);
    co_await (listen(a, sig, listening) && m.artnet(listening, a.store));
    if (!deep) sacnOver.cancel();
    co_await m.reach(sig, a.store);
    if (deep && !sig.cancelled()) {
        setPhase(a.scan, "Checking every address");
        // Naming what listening found runs beside the sweep; what the sweep
        // found is named after it.
        const auto listened = steady_clock::now();
        const auto swept =
            co_await (runSweep(a, sig, sacnOver) && m.names(sig, a.store, asked, listened + deepNamingAllowance));
        const bool whole = !sig.cancelled();
        co_await m.names(sig, a.store, asked, swept + deepNamingAllowance);
        co_return whole;
    }
    co_await m.arp(a.store);
    co_await m.names(sig, a.store, asked, steady_clock::now() + namingAllowance);
    co_return false;
}

// The phases with sACN listening beside them.
asio::awaitable<bool> runScan(app& a, const CancelSignal& sig, bool deep) {
    using namespace asio::experimental::awaitable_operators;
    const auto sacnOver = CancelSignal::childOf(co_await asio::this_coro::executor, sig);
    co_return co_await (scanPhases(a, sig, deep, sacnOver) && a.scans.sacn(sacnOver, a.store));
}

// The scan-end step: devices that answer where the site memory knows them,
// but stopped announcing, take on their remembered identities; then what
// this scan heard goes into the memory of the site it ran on, before the
// scan shows as finished. `swept`: a deep scan knocked on every address.
// While the watch is paused this computer has lost its network (or looks
// so), and what a scan heard then is folded into nothing.
asio::awaitable<void> rememberSite(app& a, std::chrono::system_clock::time_point scanStart, bool swept) {
    if (!a.scans.where || watchPaused(a)) co_return;
    const auto place = co_await a.scans.where();
    if (!place) co_return;
    auto record = [&] {
        for (const auto& r : a.sites.Recall(*place, a.store.List(), scanStart))
            a.store.Annotate(asio::ip::make_address_v4(r.IP), [&r](Device& d) { rememberIdentity(d, r); });
        const auto listed = a.store.List();
        a.sites.Record(*place, listed, scanStart, std::chrono::system_clock::now(), swept);
        tellScanChanges(a, listed);
    };
    co_await offload(std::move(record));
}

std::chrono::system_clock::time_point startOf(scanState& s) {
    std::lock_guard lk(s.mu);
    return s.started;
}

// The site this computer is on now: its networks, its default gateway and
// the gateway's MAC from the neighbour table.
asio::awaitable<std::optional<SitePlace>> currentSite() {
    const auto neighbours = co_await arpTable();
    auto find = [&neighbours] { return siteOf(localNets(), defaultGateway(), neighbours); };
    co_return co_await offload(std::move(find));
}

} // namespace

ScanMethods discoveryMethods() {
    // Overloads make the plain names ambiguous; these pick the ones a scan runs.
    return {
        [](const CancelSignal& sig, Store& s) { return mdnsScan(sig, s); },
        [](const CancelSignal& sig, Store& s) { return wsdScan(sig, s); },
        [](const CancelSignal& sig, Store& s) { return ssdpScan(sig, s); },
        [](const CancelSignal& sig, Store& s, Progress p) { return sweepScan(sig, s, std::move(p)); },
        reachOtherSubnets,
        [](Store& s) { return readARP(s); },
        nameUnnamed,
        [] { return currentSite(); },
        [](const CancelSignal& until, Store& s) { return artNetScan(until, s); },
        [](const CancelSignal& until, Store& s) { return sacnScan(until, s); },
        ptpListen,
        sapListen,
        checkPresence,
        [] { return runningNets(); },
    };
}

asio::awaitable<void> startScan(app& a, bool deep) {
    auto sig = beginScan(a.scan);
    if (!sig) co_return;
    const auto started = startOf(a.scan);
    try {
        const bool swept = co_await runScan(a, *sig, deep);
        co_await rememberSite(a, started, swept);
    } catch (const std::exception&) {
        // A scan never reports failures; the record must still end idle.
    }
    endScan(a.scan);
    // A scan's answers and copies came and went; what they left free goes
    // back to the system, so memory stays flat from scan to scan.
    co_await offload([] { releaseFreeMemory(); });
}

void spawnScan(app& a, bool deep) { asio::co_spawn(asio::make_strand(a.io), startScan(a, deep), asio::detached); }

void stopScan(app& a) {
    auto& s = a.scan;
    std::lock_guard lk(s.mu);
    if (!s.running || s.stopped) return;
    s.stopped = true;
    ++s.changes;
    s.cancel->cancel(); // a running scan always has its signal (beginScan)
}

} // namespace qm
