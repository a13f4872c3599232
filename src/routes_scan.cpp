// The state answer, starting and stopping scans, and the connection check.
#include "routes.hpp"

#include "troubleshoot.hpp"

namespace qm {

namespace {

struct scanCopy {
    bool running = false;
    std::string phase;
    int done = 0, total = 0;
    std::chrono::system_clock::time_point finished{};
};

scanCopy copyScan(scanState& s) {
    std::lock_guard lk(s.mu);
    return {s.running, s.phase, s.done, s.total, s.finished};
}

} // namespace

std::string stateJSON(app& a) {
    // The record is read before the list, so an answer that shows a scan as
    // ended also carries what its closing ARP read found.
    const auto scan = copyScan(a.scan);
    JsonOut out;
    out.reserve(64 * 1024);
    out.beginObject();
    out.key("computer");
    writeJson(out, computerInfo());
    out.key("devices").beginArray();
    for (const auto& d : a.store.List()) writeJson(out, d);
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

Response stateAnswer(app& a) {
    a.ping();
    Response res = writeJSON(JsonOut());
    res.body() = stateJSON(a) + "\n";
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
