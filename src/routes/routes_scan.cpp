// The state answer, starting and stopping scans, and the connection check.
#include "routes/routes.hpp"

#include "base/version.hpp"
#include "diagnostics/other_subnet.hpp"
#include "diagnostics/troubleshoot.hpp"
#include "platform/local_nets.hpp"
#include "platform/platform.hpp"

namespace qm {

namespace {

struct scanCopy {
    bool running = false;
    bool stopped = false;
    std::string phase;
    int done = 0, total = 0;
    std::chrono::system_clock::time_point finished{};
    std::uint64_t changes = 0;
    MediaHeard media;
};

scanCopy copyScan(scanState& s) {
    std::lock_guard lk(s.mu);
    return {s.running, s.stopped, s.phase, s.done, s.total, s.finished, s.changes, s.media};
}

// What the computer report says of the clock listeners of the last scan.
ClockListening clockListening(const MediaHeard& media) {
    if (!media.clocks || media.clocks->failure == PtpListenFailure::none) return {};
    const auto f = media.clocks->failure;
    return {f, f == PtpListenFailure::permission ? portPermissionCommand() : std::string()};
}

// "clocks" (null before the first scan's listening phase has ended) and
// "streams".
void writeMedia(JsonOut& out, const MediaHeard& media) {
    out.key("clocks");
    if (media.clocks) writeJson(out, *media.clocks);
    else out.null();
    out.key("streams");
    writeJson(out, media.streams);
}

std::string computerJSON(const ComputerReport& r) {
    JsonOut out;
    writeJson(out, r);
    return out.take();
}

// What the state answer adds to each device, right after its "seen": what
// the site's memory says of it, then how to reach it when it is on another
// subnet.
void writeDeviceExtras(JsonOut& out, const SiteFacts& site, const std::optional<OtherSubnet>& reach) {
    writeSiteMembers(out, site);
    if (!reach) return;
    out.key("otherSubnet");
    writeJson(out, *reach);
}

// What the watch adds to each device, after every other member: its presence.
void writePresence(JsonOut& out, const std::optional<Watch>& watch, const Device& d) {
    if (!watch) return;
    if (const auto* r = watch->find(watchKey(d))) {
        out.key("presence");
        writeJson(out, *r);
    }
}

std::string stateText(const scanCopy& scan, const ComputerReport& computer, const std::vector<localNet>& nets,
                      const Store& store, const Sites& sites, const std::optional<Watch>& watch) {
    const auto listed = store.List();
    const auto site = sites.View(listed);
    const auto reach = otherSubnets(listed, nets);
    JsonOut out;
    out.reserve(64 * 1024);
    out.beginObject();
    out.key("computer");
    writeJson(out, computer);
    out.key("devices").beginArray();
    for (std::size_t i = 0; i < listed.size(); ++i)
        writeJson(
            out, listed[i], [&](JsonOut& o) { writeDeviceExtras(o, site.devices[i], reach[i]); },
            [&](JsonOut& o) { writePresence(o, watch, listed[i]); });
    out.endArray();
    out.key("scan").beginObject();
    out.member("done", scan.done);
    if (scan.finished != std::chrono::system_clock::time_point{}) out.member("finished", rfc3339Seconds(scan.finished));
    out.member("phase", scan.phase).member("running", scan.running);
    // Only after Stop, so that the answers of every other scan keep their bytes.
    if (scan.stopped) out.member("stopped", true);
    out.member("total", scan.total);
    out.endObject();
    out.member("version", programVersion);
    out.key("site");
    writeJson(out, site.site);
    out.key("watch");
    if (watch) writeJson(out, *watch);
    else out.null();
    writeMedia(out, scan.media);
    out.endObject();
    return out.take();
}

// The change counts that an answer was built from.
struct stateCounts {
    std::uint64_t store = 0;
    std::uint64_t sites = 0;
    std::uint64_t watch = 0;
};

// The last answer, when the scan record, the computer report, the store and
// the site memory are as they were when it was built.
std::shared_ptr<const std::string> unchangedAnswer(stateCache& c, const scanCopy& scan, const std::string& computer,
                                                   stateCounts counts) {
    std::lock_guard lk(c.mu);
    if (c.answer && c.scanChanges == scan.changes && c.storeChanges == counts.store && c.siteChanges == counts.sites &&
        c.watchChanges == counts.watch && c.computer == computer)
        return c.answer;
    return nullptr;
}

void keepAnswer(stateCache& c, const scanCopy& scan, std::string computer, stateCounts counts,
                std::shared_ptr<const std::string> answer) {
    std::lock_guard lk(c.mu);
    c.scanChanges = scan.changes;
    c.storeChanges = counts.store;
    c.siteChanges = counts.sites;
    c.watchChanges = counts.watch;
    c.computer = std::move(computer);
    c.answer = std::move(answer);
}

} // namespace

Response stateAnswer(app& a) {
    a.ping();
    // The record is read before the list, so an answer that shows a scan as
    // ended also carries what its closing ARP read found, and what its
    // scan-end step put in the site memory. The counts of the store and the
    // memory are read before them too: a change in between shows in this
    // answer and makes the next one build afresh, never the reverse.
    const auto scan = copyScan(a.scan);
    const auto nets = localNets();
    const auto computer = computerReport(nets, clockListening(scan.media));
    auto computerText = computerJSON(computer);
    const stateCounts counts{a.store.Changes(), a.sites.Changes(), watchChanges(a.watch)};
    Response res = writeJSON(JsonOut()); // its headers; the body is the shared text
    res.body().clear();
    res.shared = unchangedAnswer(a.state, scan, computerText, counts);
    if (!res.shared) {
        auto text = stateText(scan, computer, nets, a.store, a.sites, watchCopy(a));
        text += '\n';
        res.shared = std::make_shared<const std::string>(std::move(text));
        keepAnswer(a.state, scan, std::move(computerText), counts, res.shared);
    }
    return res;
}

Response scanAnswer(app& a, const Request& req) {
    spawnScan(a, req.query("deep") == "1");
    return okJSON();
}

Response stopAnswer(app& a) {
    stopScan(a);
    return okJSON();
}

// The connection check of one address, limited to 10 seconds and ended early
// when the browser drops the request. Reads the store; changes nothing.
asio::awaitable<Response> checkAnswer(app& a, Request& req) {
    const auto addr = parseCheckAddress(req.query("ip"));
    if (!addr) co_return textError(http::status::bad_request, "bad address");
    std::optional<Device> known;
    for (auto& d : a.store.List())
        if (d.IP == addr->to_string()) known = std::move(d);
    const auto sig = CancelSignal::withDeadline(co_await asio::this_coro::executor, checkDeadline, &req.ended);
    const auto result = co_await checkDevice(sig, *addr, std::move(known));
    sig.cancel(); // releases the deadline's timer
    JsonOut out;
    writeJson(out, result);
    co_return writeJSON(std::move(out));
}

} // namespace qm
