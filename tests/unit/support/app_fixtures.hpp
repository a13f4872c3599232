// The application with stand-in scans: shared by the tests of the scan
// cycle and of the routes.
#pragma once

#include "app/app.hpp"
#include "async/tasks.hpp"
#include "support/local_net.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// Scans that send nothing: each method notes its name and, for the listening
// ones, waits until the scan is stopped or `listen` has passed; naming notes
// how long it was given. The lighting listeners wait for their signals, and
// the reach, the sweep and the ARP read note which of them still listen
// ("reach: artnet sacn"). The mDNS stand-in hears `answering` (address, and
// the "via" it adds, if any) as the scan begins; the ARP read reports
// `neighbours` (address and MAC); the site is `place`, none unless a test
// sets one. The media listeners wait for the end of the listening phase,
// note when it came (`listenedUntil`), and then answer `clocks` and
// `streams`.
// The presence check finds life at the addresses of `alive`,
// after `checkTime`, and counts the checks in `checks`; the networks with a
// working link are `running`.
struct FakeScans {
    std::vector<std::string> calls;
    std::vector<std::string> lightingListening;
    std::vector<std::pair<std::string, CancelSignal>> lighting; // each lighting listener's signal
    std::vector<std::chrono::steady_clock::duration> namingTimes;
    std::chrono::milliseconds listen{0};
    std::vector<std::pair<std::string, std::string>> answering;
    std::vector<std::pair<std::string, std::string>> neighbours;
    std::optional<SitePlace> place;
    std::set<std::string> alive;
    std::chrono::milliseconds checkTime{0};
    std::map<std::string, int> checks;
    std::vector<localNet> running{test::net("eth0", "10.0.0.2", 24)};
    PtpClocks clocks;
    std::vector<SapStream> streams;
    std::vector<std::chrono::steady_clock::time_point> listenedUntil;

    void noteLighting(const char* call) {
        std::string line = std::string(call) + ":";
        for (const auto& [name, until] : lighting)
            if (!until.cancelled()) line += " " + name;
        lightingListening.push_back(line);
    }

    ScanMethods methods() {
        auto listening = [this](const char* name) {
            return [this, name](const CancelSignal& sig, Store& s) -> asio::awaitable<void> {
                calls.push_back(name);
                if (calls.size() == 1)
                    for (const auto& [ip, via] : answering)
                        s.Update(asio::ip::make_address_v4(ip), [&via = via](Device& d) { d.AddVia(via); });
                co_await sleepUnlessCancelled(sig, listen);
            };
        };
        return {listening("mdns"), listening("wsd"), listening("ssdp"),
                [this](const CancelSignal&, Store&, Progress p) -> asio::awaitable<void> {
                    calls.push_back("sweep");
                    noteLighting("sweep");
                    p(50, 60);
                    p(60, 60);
                    co_return;
                },
                [this](const CancelSignal&, Store&) -> asio::awaitable<void> {
                    calls.push_back("reach");
                    noteLighting("reach");
                    co_return;
                },
                [this](Store& s) -> asio::awaitable<void> {
                    calls.push_back("arp");
                    noteLighting("arp");
                    for (const auto& [ip, mac] : neighbours)
                        s.Annotate(asio::ip::make_address_v4(ip), [&mac = mac](Device& d) { d.SetMAC(mac); });
                    co_return;
                },
                [this](const CancelSignal&, Store&, AskedForNames&, std::chrono::steady_clock::time_point deadline)
                    -> asio::awaitable<void> {
                    calls.push_back("names");
                    namingTimes.push_back(deadline - std::chrono::steady_clock::now());
                    co_return;
                },
                [this]() -> asio::awaitable<std::optional<SitePlace>> { co_return place; },
                lightingListener("artnet"), lightingListener("sacn"),
                [this](const CancelSignal& listening, Store&) -> asio::awaitable<PtpClocks> {
                    co_await listening.wait();
                    listenedUntil.push_back(std::chrono::steady_clock::now());
                    co_return clocks;
                },
                [this](const CancelSignal& listening, Store&) -> asio::awaitable<std::vector<SapStream>> {
                    co_await listening.wait();
                    listenedUntil.push_back(std::chrono::steady_clock::now());
                    co_return streams;
                },
                [this](const CancelSignal& sig, const HeardBook*, PresenceTarget t) -> asio::awaitable<PresenceSign> {
                    ++checks[t.ip.to_string()];
                    co_await sleepUnlessCancelled(sig, checkTime);
                    const bool life = alive.contains(t.ip.to_string());
                    co_return PresenceSign{life, std::chrono::milliseconds(life ? 3 : 0), PresenceStep::knock, true};
                },
                [this] { return running; }};
    }

private:
    std::function<asio::awaitable<void>(const CancelSignal&, Store&)> lightingListener(const char* name) {
        return [this, name](const CancelSignal& until, Store&) -> asio::awaitable<void> {
            calls.push_back(name);
            lighting.emplace_back(name, until);
            co_await until.wait();
        };
    }
};

} // namespace qm::test
