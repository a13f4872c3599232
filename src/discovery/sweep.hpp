// The address sweep of a deep scan: a TCP knock on a fixed list of ports at
// every address of the local subnets, the front-page probe of every open web
// port, and the neighbour (ARP) table that closes the sweep.
#pragma once

#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "http/http_client.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// ---- one knock -------------------------------------------------------------

// Open: a connection was made. Answered: it was made or refused.
struct KnockResult {
    bool open = false;
    bool answered = false;
    std::chrono::steady_clock::duration elapsed{};
};

// "open", "closed" or "no answer".
std::string_view knockState(const KnockResult& k);

// Whether a failed connect means the device refused it.
bool isRefusal(const error_code& ec);

// Contract of knock.
// Executor: the caller's, any: a knock shares nothing.
// Lifetime: `sig` must outlive the call.
// Cancellation: the signal ends the knock at once, as no answer.
// Failures: never fails: anything but a connection or a refusal (time-out,
//   unreachable, cancelled, an IPv6 address, no descriptor left) is no
//   answer.

// One TCP connection try over IPv4, raced against `limit` and the signal; an
// open connection is closed at once and nothing is sent.
asio::awaitable<KnockResult> knock(const CancelSignal& sig, const asio::ip::address& addr, int port,
                                   std::chrono::steady_clock::duration limit);

// ---- the sweep's rules -----------------------------------------------------

struct PortInfo {
    int port;
    std::string_view service; // the "tcp/<port>" service's name
    std::string_view kind;    // device kind the port implies, or empty
};

// The ports a sweep tries at every address, in this order.
inline constexpr std::array<PortInfo, 8> sweepPorts{{
    {80, "Web (HTTP)", ""},
    {443, "Web (HTTPS)", ""},
    {554, "RTSP video", "Camera"},
    {8080, "Web (HTTP)", ""},
    {22, "SSH", ""},
    {23, "Telnet", ""},
    {5960, "NDI messaging", "NDI"},
    {9100, "Raw printing", "Printer"},
}};

inline constexpr auto sweepKnockLimit = std::chrono::milliseconds(700);
inline constexpr std::size_t sweepSlots = 200;
inline constexpr int progressEvery = 50;

// The sweep table's row for a port, if it has one.
std::optional<PortInfo> portKind(int port);

// Whether an open port gets the web page probe.
bool isWebPort(int port);

// What a knock that got an answer adds to the device: the method, and for an
// open port the port, its kind and its "tcp/<port>" service.
void recordKnock(Device& d, int port, bool open);

// The addresses to try on one network, ascending: the /22 (or smaller) block
// around the own address without the own, network and broadcast addresses.
// Empty for a mask that is not a run of ones.
std::vector<asio::ip::address_v4> hostsOf(const localNet& net);

// Every network's hosts in order, each address once; networks whose own
// address is self-assigned (169.254/16) are not swept.
std::vector<asio::ip::address_v4> sweepTargets(const std::vector<localNet>& nets);

// ---- the sweep -------------------------------------------------------------

using Progress = std::function<void(int done, int total)>;

// Contract of knockAll and sweepScan.
// Executor: the caller's, any: the knocks, spawned on it, share only the
//   count of finished knocks (under the sweep's count lock) and the slots.
// Lifetime: `sig`, `store` and what `progress` refers to must outlive the
//   call; it waits for every knock, even after a stop, so nothing of it runs
//   after it returns.
// Cancellation: the signal starts no further knock and ends the knocks and
//   web probes under way at once; sweepScan still reads the neighbour table.
// Failures: never fails. A knock without an answer, a probe that fails and
//   a neighbour table that cannot be read add nothing.

// Knocks on every port of every target, at most sweepSlots at once (fewer
// when the descriptor limit is low), and probes open web ports. Calls
// progress (under the sweep's count lock) after every 50th finished knock and
// after the last.
asio::awaitable<void> knockAll(const CancelSignal& sig, Store& store, std::vector<asio::ip::address_v4> targets,
                               Progress progress);

// The whole sweep of this computer's networks, ending with readARP.
asio::awaitable<void> sweepScan(const CancelSignal& sig, Store& store, Progress progress);

// ---- web page probe --------------------------------------------------------

// Replaces &amp; &lt; &gt; &quot; &#39; &nbsp; in one pass, left to right.
std::string htmlUnescape(std::string_view s);

// The first <title> element's text (case-blind, across lines), unescaped and
// with white space folded to single blanks; empty without one.
std::string pageTitle(std::string_view body);

// "http://<ip>/", "https://<ip>/" for 443, "http://<ip>:8080/".
std::string webPageURL(const asio::ip::address_v4& ip, int port);

// The probe follows a redirect only to the same address (any port or
// scheme), and only while at most three requests have been made.
bool followsRedirect(const RedirectStep& step, std::string_view ipText);

struct WebPage {
    std::string title;  // folded; may be empty
    std::string server; // the Server header; may be empty
};

// The device step of a probe: the "Web page" link, the title as a name at
// rankGeneric when under 80 bytes, and the Server header as the TXT of every
// service on the probed port.
void recordWebPage(Device& d, std::string_view url, const WebPage& page, int port);

// Contract of fetchWebPage and webInfo.
// Executor: the caller's, any: the exchange runs on a strand of its own
//   (httpGet).
// Lifetime: `sig` and `store` must outlive the call.
// Cancellation: the signal ends the exchange at once; nothing is recorded.
// Failures: none reported: a page that gives no answer records nothing.

// GET of a device's page: no proxy, no certificate checks, 3 s in all, the
// body read up to 64 KiB. Nothing when no answer arrived.
asio::awaitable<std::optional<WebPage>> fetchWebPage(const CancelSignal& sig, std::string url,
                                                     std::string ipText);

// Probes the front page on an open web port and records what it found.
asio::awaitable<void> webInfo(const CancelSignal& sig, Store& store, asio::ip::address_v4 ip, int port);

// ---- neighbour table -------------------------------------------------------

// Address text (as printed) to normalised MAC ("00:1b:2c:3d:4e:5f"). Pure.
std::map<std::string, std::string> parseArp(std::string_view text);

// Contract of arpTable and readARP.
// Executor: the caller's, any: the table is read on the blocking pool
//   (offload) and the caller resumes on its own executor.
// Lifetime: `store` must outlive the call.
// Cancellation: none: reading the table is short and cannot be interrupted.
// Failures: none reported: a table that cannot be read is an empty one.

// The neighbour table now; empty when it cannot be read.
asio::awaitable<std::map<std::string, std::string>> arpTable();

// Folds the neighbour table into the store: every neighbour becomes a device,
// and a device's MAC is set only while it has none. An entry proves nothing
// of its device's presence (it lingers for minutes after the device has
// gone), so the store is annotated, not told the device was heard.
asio::awaitable<void> readARP(Store& store);

} // namespace qm
