#include "app/watch.hpp"

#include "app/app.hpp"
#include "async/tasks.hpp"
#include "discovery/heard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace qm {

namespace ip = boost::asio::ip;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// ---- the networks rule ---------------------------------------------------------

namespace {

std::string networkText(const localNet& n) {
    return (n.Iface ? n.Iface->name : std::string()) + " " + netText(n.network(), n.Mask, n.Prefix);
}

} // namespace

std::vector<std::string> siteNetworks(const std::vector<localNet>& running, const std::vector<std::string>& listed) {
    std::set<std::string> holding, all;
    for (const auto& n : running) {
        all.insert(networkText(n));
        for (const auto& text : listed) {
            error_code ec;
            const auto a = ip::make_address_v4(text, ec);
            if (!ec && n.contains(a)) holding.insert(networkText(n));
        }
    }
    const auto& chosen = holding.empty() ? all : holding;
    return {chosen.begin(), chosen.end()};
}

bool networksUp(const std::vector<localNet>& running, const std::vector<std::string>& site) {
    if (running.empty()) return false;
    std::set<std::string> now;
    for (const auto& n : running) now.insert(networkText(n));
    return std::all_of(site.begin(), site.end(), [&](const std::string& s) { return now.contains(s); });
}

std::string watchKey(const Device& d) { return d.MAC.empty() ? d.IP : d.MAC; }

// ---- the record ------------------------------------------------------------------

std::uint64_t watchChanges(watchState& w) {
    std::lock_guard lk(w.mu);
    return w.turns + (w.watch ? w.watch->changes() : 0);
}

bool watching(app& a) {
    std::lock_guard lk(a.watch.mu);
    return a.watch.watch.has_value();
}

bool watchPaused(app& a) {
    std::lock_guard lk(a.watch.mu);
    return a.watch.watch && a.watch.watch->paused();
}

std::optional<Watch> watchCopy(app& a) {
    std::lock_guard lk(a.watch.mu);
    return a.watch.watch;
}

namespace {

Moment nowMoment() { return {steady_clock::now(), system_clock::now()}; }

// What the loop keeps of a listed device to check it.
struct Listed {
    std::string ip;
    int port = 80;
};

// The store's devices as the Watch takes them, with the site's marks.
struct Live {
    std::vector<WatchedDevice> devices;
    std::map<std::string, Listed, std::less<>> byKey;
    std::vector<std::string> addresses;
};

Live liveDevices(app& a) {
    const auto listed = a.store.List();
    const auto marks = a.sites.Marks();
    Live live;
    for (const auto& d : listed) {
        const auto key = watchKey(d);
        auto mark = marks.find(key);
        if (mark == marks.end()) mark = marks.find(d.IP);
        const auto m = mark == marks.end() ? DeviceMarks{} : mark->second;
        live.devices.push_back({key, d.IP, d.Name, m.watched, m.sleeps});
        live.byKey[key] = {d.IP, knockPort(d)};
        live.addresses.push_back(d.IP);
    }
    return live;
}

// One turn of the watch, from on to off. Its fields are used on its strand
// only; the Watch itself lives in the app's watchState, under its lock.
struct watchRun : std::enable_shared_from_this<watchRun> {
    watchRun(app& a, CancelSignal stop, Moment on)
        : a(a), stop(std::move(stop)), on(on), strand(asio::make_strand(a.io)), wake(strand),
          book(&HeardBook::of(a.io)) {}

    app& a;
    const CancelSignal stop;
    const Moment on;
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer wake;
    HeardBook* book;
    std::uint64_t storeSeen = 0, sitesSeen = 0;
    bool synced = false;
    std::map<std::string, Listed, std::less<>> listed;
    std::vector<std::string> addresses; // of the listed devices
    std::unordered_map<std::string, std::string> keyOfAddress;
    std::vector<std::string> siteNets;
    std::vector<localNet> nets;
    std::map<std::string, steady_clock::time_point, std::less<>> ended; // per device: its last check's end
    // Devices whose neighbour entry the link lost since they last showed life:
    // an entry that knows their MAC again then means they sent something.
    std::set<std::string, std::less<>> lost;
    steady_clock::time_point lastLook, lastFullLook; // of backByLink
    steady_clock::time_point nextScan;
    std::deque<std::vector<WatchEvent>> unsaved;
    bool saving = false;
    std::uint16_t echoSequence = 0;
};

using RunPtr = std::shared_ptr<watchRun>;

void rearm(const RunPtr& r, steady_clock::time_point at) {
    if (at < r->wake.expiry()) r->wake.expires_at(at); // ends the loop's wait: it looks again
}

// Saves batches of events in the order they were made, then rings.
asio::awaitable<void> saveEvents(RunPtr r) {
    r->saving = true;
    while (!r->unsaved.empty()) {
        auto batch = std::move(r->unsaved.front());
        r->unsaved.pop_front();
        co_await offload([&a = r->a, &batch] { a.sites.AddEvents(std::move(batch), system_clock::now()); });
        r->a.watch.events.ring();
    }
    r->saving = false;
}

void keep(const RunPtr& r, std::vector<WatchEvent> events) {
    if (events.empty()) return;
    r->unsaved.push_back(std::move(events));
    if (!r->saving) asio::co_spawn(r->strand, saveEvents(r), asio::detached);
}

void append(std::vector<WatchEvent>& to, std::vector<WatchEvent> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

void startChecks(const RunPtr& r, const std::vector<CheckOrder>& orders);

CheckOutcome outcomeOf(const PresenceSign& s) {
    return s.life ? CheckOutcome::answered(s.rtt) : CheckOutcome::missed();
}

void checkEnded(const RunPtr& r, const std::string& key, const PresenceSign& sign) {
    if (r->stop.cancelled()) return;
    const auto now = nowMoment();
    r->ended[key] = now.steady;
    if (sign.life) r->lost.erase(key);
    else if (sign.linkLost) r->lost.insert(key);
    std::vector<WatchEvent> events;
    std::vector<CheckOrder> orders;
    steady_clock::time_point next;
    {
        std::lock_guard lk(r->a.watch.mu);
        auto& w = r->a.watch;
        if (!w.watch) return;
        events = w.watch->checked(key, outcomeOf(sign), now);
        orders = w.watch->due(now);
        next = w.watch->nextWake(now);
        if (sign.life && sign.rtt) {
            auto& h = w.history[key];
            h.push_back({now.wall, *sign.rtt});
            if (h.size() > historyLength) h.pop_front();
        }
    }
    keep(r, std::move(events));
    startChecks(r, orders);
    rearm(r, next);
}

void startChecks(const RunPtr& r, const std::vector<CheckOrder>& orders) {
    for (const auto& o : orders) {
        error_code ec;
        const auto addr = ip::make_address_v4(o.ip, ec);
        if (ec) continue; // the store keeps IPv4 addresses only
        const auto device = r->listed.find(o.key);
        const auto ended = r->ended.find(o.key);
        PresenceTarget t{addr,
                         localNetOf(r->nets, addr),
                         device == r->listed.end() ? 80 : device->second.port,
                         o.since.value_or(r->on.steady),
                         ended == r->ended.end() ? r->on.steady : ended->second,
                         ++r->echoSequence};
        asio::co_spawn(r->strand, r->a.scans.presence(r->stop, r->book, t),
                       [r, key = o.key](std::exception_ptr e, PresenceSign s) {
                           checkEnded(r, key, e ? PresenceSign{} : s);
                       });
    }
}

// Syncs the Watch when the store or the site's marks changed.
void syncIfChanged(const RunPtr& r, const Moment& now) {
    const auto store = r->a.store.Changes(), sites = r->a.sites.Changes();
    if (r->synced && store == r->storeSeen && sites == r->sitesSeen) return;
    r->synced = true;
    r->storeSeen = store;
    r->sitesSeen = sites;
    auto live = liveDevices(r->a);
    r->listed = std::move(live.byKey);
    r->addresses = std::move(live.addresses);
    r->keyOfAddress.clear();
    for (const auto& [key, d] : r->listed) r->keyOfAddress[d.ip] = key;
    std::lock_guard lk(r->a.watch.mu);
    if (r->a.watch.watch) r->a.watch.watch->sync(live.devices, now);
}

// Every linkLookEvery, the neighbour entries of the watched devices that are
// not online, and once a round those of the others, read without asking
// anything: a device that came back and said so (most send a gratuitous ARP
// when their link comes up) is online at once, rather than at its next
// check, which the traffic cap may hold back for a while. `silentWatched`
// tells whether there were any to look at, so the loop wakes for the next look.
std::vector<std::string> backByLink(const RunPtr& r, const Moment& now, bool& silentWatched) {
    silentWatched = false;
    if (now.steady - r->lastLook < linkLookEvery) return {};
    r->lastLook = now.steady;
    // Half a round: the loop wakes at each round's start, a moment early or late.
    const bool everyone = now.steady - r->lastFullLook >= roundInterval / 2;
    if (everyone) r->lastFullLook = now.steady;
    std::vector<std::pair<std::string, ip::address_v4>> silent;
    {
        std::lock_guard lk(r->a.watch.mu);
        if (!r->a.watch.watch || r->a.watch.watch->paused()) return {};
        for (const auto& [key, rec] : r->a.watch.watch->devices()) {
            error_code ec;
            const auto addr = ip::make_address_v4(rec.IP, ec);
            if (ec || rec.State == PresenceState::online) continue;
            silentWatched = silentWatched || rec.Watched;
            if (everyone || rec.Watched) silent.emplace_back(key, addr);
        }
    }
    std::vector<std::string> back;
    for (const auto& [key, addr] : silent) {
        const auto net = localNetOf(r->nets, addr);
        if (!net || !net->Iface) continue;
        const auto entry = neighbourEntry(addr, net->Iface->index);
        const auto ended = r->ended.find(key);
        const auto after = ended == r->ended.end() ? r->on.steady : ended->second;
        if (linkSaysBack(entry, r->lost.contains(key), steady_clock::now(), after)) {
            back.push_back(key);
            r->lost.erase(key);
        } else if (linkLost(entry)) {
            r->lost.insert(key);
        }
    }
    return back;
}

bool scanRunning(app& a) {
    std::lock_guard lk(a.scan.mu);
    return a.scan.running;
}

// Everything due now; returns when to look again.
steady_clock::time_point step(const RunPtr& r) {
    const auto now = nowMoment();
    r->nets = r->a.scans.nets();
    syncIfChanged(r, now);
    // The site's networks are learnt while they are up, so a network that
    // goes keeps the watch paused until it is back.
    const bool up = networksUp(r->nets, r->siteNets);
    if (up) r->siteNets = siteNetworks(r->nets, r->addresses);
    const auto fresh = r->book->takeFresh();
    bool silentWatched = false;
    const auto back = backByLink(r, now, silentWatched);
    std::vector<WatchEvent> events;
    std::vector<CheckOrder> orders;
    steady_clock::time_point next;
    bool paused = false;
    {
        std::lock_guard lk(r->a.watch.mu);
        auto& w = r->a.watch.watch;
        if (!w) return now.steady + std::chrono::seconds(1); // being turned off
        for (const auto& heardFrom : fresh)
            if (const auto key = r->keyOfAddress.find(heardFrom.to_string()); key != r->keyOfAddress.end())
                append(events, w->heard(key->second, now));
        for (const auto& key : back) append(events, w->heard(key, now));
        append(events, w->tick(now, up));
        orders = w->due(now);
        next = w->nextWake(now);
        paused = w->paused();
    }
    keep(r, std::move(events));
    startChecks(r, orders);
    const bool scanning = scanRunning(r->a);
    if (!paused && up && !scanning && now.steady >= r->nextScan) {
        spawnScan(r->a, false);
        r->nextScan = now.steady + watchScanEvery;
    }
    // While a scan runs, what it hears is told to the Watch every second.
    if (scanning) next = std::min(next, now.steady + std::chrono::seconds(1));
    if (silentWatched) next = std::min(next, now.steady + linkLookEvery);
    return std::min(next, std::max(r->nextScan, now.steady + std::chrono::seconds(1)));
}

asio::awaitable<void> loop(RunPtr r) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    while (!r->stop.cancelled()) {
        r->wake.expires_at(step(r));
        co_await (r->wake.async_wait(tok) || r->stop.wait());
    }
}

} // namespace

void startWatch(app& a) {
    const auto on = nowMoment();
    CancelSignal stop;
    {
        std::lock_guard lk(a.watch.mu);
        if (a.watch.watch) return;
        a.watch.watch.emplace(on);
        a.watch.stop = stop;
        a.watch.told.clear();
        ++a.watch.turns;
    }
    HeardBook::of(a.io).listen(true);
    // What the memory calls new or moved already is no news of this turn.
    const auto listed = a.store.List();
    const auto view = a.sites.View(listed);
    {
        std::lock_guard lk(a.watch.mu);
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (!view.devices[i].change.change.empty())
                a.watch.told[watchKey(listed[i])] = {std::string(view.devices[i].change.change), listed[i].IP};
    }
    auto run = std::make_shared<watchRun>(a, stop, on);
    run->nextScan = on.steady + watchScanEvery;
    asio::co_spawn(run->strand, loop(run), asio::detached);
}

void stopWatch(app& a) {
    std::optional<CancelSignal> stop;
    {
        std::lock_guard lk(a.watch.mu);
        if (!a.watch.watch) return;
        a.watch.watch.reset();
        stop = std::exchange(a.watch.stop, std::nullopt);
        ++a.watch.turns;
    }
    if (stop) stop->cancel();
    HeardBook::of(a.io).listen(false);
    a.ping(); // the idle end counts from now
}

void refreshWatch(app& a) {
    auto live = liveDevices(a);
    std::lock_guard lk(a.watch.mu);
    if (a.watch.watch) a.watch.watch->sync(live.devices, nowMoment());
}

void tellScanChanges(app& a, const std::vector<Device>& listed) {
    const auto view = a.sites.View(listed);
    const auto now = system_clock::now();
    std::vector<WatchEvent> events;
    {
        std::lock_guard lk(a.watch.mu);
        const auto& w = a.watch.watch;
        if (!w || w->paused()) return;
        const bool siteMuted = w->siteMutedUntil() && now < *w->siteMutedUntil();
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const auto& change = view.devices[i].change.change;
            if (change.empty()) continue;
            const auto& d = listed[i];
            const auto key = watchKey(d);
            std::pair<std::string, std::string> told{std::string(change), d.IP};
            const auto it = a.watch.told.find(key);
            if (it != a.watch.told.end() && it->second == told) continue;
            a.watch.told[key] = told;
            const auto* r = w->find(key);
            const bool muted = siteMuted || (r && r->MutedUntil && now < *r->MutedUntil);
            events.push_back({0, now, change == "new" ? EventKind::added : EventKind::moved, d.IP, key, d.Name, muted});
        }
    }
    if (events.empty()) return;
    a.sites.AddEvents(std::move(events), now);
    a.watch.events.ring();
}

} // namespace qm
