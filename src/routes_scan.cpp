// The state answer, starting and stopping scans, and the connection check.
#include "routes.hpp"

#include "troubleshoot.hpp"
#include "version.hpp"

namespace qm {

namespace {

struct scanCopy {
    bool running = false;
    std::string phase;
    int done = 0, total = 0;
    std::chrono::system_clock::time_point finished{};
    std::uint64_t changes = 0;
};

scanCopy copyScan(scanState& s) {
    std::lock_guard lk(s.mu);
    return {s.running, s.phase, s.done, s.total, s.finished, s.changes};
}

std::string computerJSON(const ComputerReport& r) {
    JsonOut out;
    writeJson(out, r);
    return out.take();
}

std::string stateText(const scanCopy& scan, const ComputerReport& computer, const Store& store) {
    JsonOut out;
    out.reserve(64 * 1024);
    out.beginObject();
    out.key("computer");
    writeJson(out, computer);
    out.key("devices").beginArray();
    for (const auto& d : store.List()) writeJson(out, d);
    out.endArray();
    out.key("scan").beginObject();
    out.member("done", scan.done);
    if (scan.finished != std::chrono::system_clock::time_point{}) out.member("finished", rfc3339Seconds(scan.finished));
    out.member("phase", scan.phase).member("running", scan.running).member("total", scan.total);
    out.endObject();
    out.member("version", programVersion);
    out.endObject();
    return out.take();
}

// The last answer, when the scan record, the computer report and the store
// are as they were when it was built.
std::shared_ptr<const std::string> unchangedAnswer(stateCache& c, const scanCopy& scan, const std::string& computer,
                                                   std::uint64_t storeChanges) {
    std::lock_guard lk(c.mu);
    if (c.answer && c.scanChanges == scan.changes && c.storeChanges == storeChanges && c.computer == computer)
        return c.answer;
    return nullptr;
}

void keepAnswer(stateCache& c, const scanCopy& scan, std::string computer, std::uint64_t storeChanges,
                std::shared_ptr<const std::string> answer) {
    std::lock_guard lk(c.mu);
    c.scanChanges = scan.changes;
    c.storeChanges = storeChanges;
    c.computer = std::move(computer);
    c.answer = std::move(answer);
}

} // namespace

Response stateAnswer(app& a) {
    a.ping();
    // The record is read before the list, so an answer that shows a scan as
    // ended also carries what its closing ARP read found. The store's count
    // is read before its list too: a change in between shows in this answer
    // and makes the next one build afresh, never the reverse.
    const auto scan = copyScan(a.scan);
    const auto computer = computerInfo();
    auto computerText = computerJSON(computer);
    const auto storeChanges = a.store.Changes();
    Response res = writeJSON(JsonOut()); // its headers; the body is the shared text
    res.body().clear();
    res.shared = unchangedAnswer(a.state, scan, computerText, storeChanges);
    if (!res.shared) {
        auto text = stateText(scan, computer, a.store);
        text += '\n';
        res.shared = std::make_shared<const std::string>(std::move(text));
        keepAnswer(a.state, scan, std::move(computerText), storeChanges, res.shared);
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
