// Diagnostics: the connection check of one address, and the report on this
// computer's own networks.
#pragma once

#include "async/cancel.hpp"
#include "base/json.hpp"
#include "devices/devices.hpp"
#include "discovery/ptp.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// One diagnostic line. Fix is advice, left out of the JSON when empty.
struct Finding {
    std::string Level; // "ok", "warn" or "bad"
    std::string Text;
    std::string Fix;
};

struct IfaceInfo {
    std::string Name;
    std::string IP;
    std::string Subnet;
    bool LinkLocal = false;
    bool VPN = false;
};

struct ComputerReport {
    std::vector<IfaceInfo> Interfaces; // null in JSON when empty
    std::vector<Finding> Findings;     // never empty
};

void writeJson(JsonOut& out, const Finding& f);
void writeJson(JsonOut& out, const IfaceInfo& i);
// The report as the state answer's "computer" object.
void writeJson(JsonOut& out, const ComputerReport& r);

bool vpnLike(std::string_view name);

// ---- connection check --------------------------------------------------------

// One probed port. State is "open", "closed" or "no answer"; MS the probe's
// time in whole milliseconds, rounded down.
struct PortCheck {
    int Port = 0;
    std::string Label;
    std::string State;
    std::int64_t MS = 0;
};

struct DeviceCheck {
    std::string IP;
    bool Reachable = false; // a probe got an answer, or the neighbour table knows the address
    std::string SameNet;    // the interface whose network holds the address; left out when empty
    bool LinkLocal = false;
    std::string MAC;                // the neighbour table's MAC now; left out when empty
    std::vector<PortCheck> Ports;   // as checkPorts orders them
    std::vector<Finding> Findings;  // one to four
};

void writeJson(JsonOut& out, const PortCheck& p);
void writeJson(JsonOut& out, const DeviceCheck& c);

inline constexpr auto checkKnockLimit = std::chrono::milliseconds(1500);
inline constexpr auto checkDeadline = std::chrono::seconds(10);

// The ports to probe with their labels: 80, 443, 554 and 5960 always, the
// device's TCP services (their names win), then its other open ports.
std::map<int, std::string> checkLabels(const Device* dev);

inline constexpr std::size_t checkWebPortLimit = 4;

// The ports to probe, in the order of the answer: those of checkLabels in
// ascending order, then the ports that the device's web links reach on the
// device itself ("Web page"), each once, in the order of the links, at most
// checkWebPortLimit of them. A link to another host adds nothing.
std::vector<std::pair<int, std::string>> checkPorts(const Device* dev);

// Pure: the whole check from what was found. `ports` in checkPorts order;
// `mac` is what the neighbour table shows now (or empty). This computer's
// own address, and a subnet's network or broadcast address, get one finding
// that says so; a known device on another subnet that was heard on this
// computer's cable gets the way to it in place of the advice on power and
// cabling.
DeviceCheck checkResult(const boost::asio::ip::address_v4& ip, const Device* dev, const std::vector<localNet>& nets,
                        std::vector<PortCheck> ports, std::string mac);

// Probes every port of checkPorts at once (each for at most 1.5 s, bound to
// the signal), reads the neighbour table and builds the result; at a local
// subnet's network or broadcast address it probes nothing. `dev` is a copy
// of the stored record, if there is one. Never fails.
asio::awaitable<DeviceCheck> checkDevice(const CancelSignal& sig, boost::asio::ip::address_v4 ip,
                                         std::optional<Device> dev);

// The check route's address: dotted decimal without leading zeros, or the
// same in IPv4-mapped IPv6 form. Anything else (host names, IPv6, zones,
// empty text) is nothing.
std::optional<boost::asio::ip::address_v4> parseCheckAddress(std::string_view text);

// ---- computer report ---------------------------------------------------------

// Why the last scan's clock listeners could not listen, and the command that
// gives the program the permission it lacked ("" where there is none).
struct ClockListening {
    PtpListenFailure failure = PtpListenFailure::none;
    std::string permissionCommand;
};

// Pure: the report for the given networks; when the clock listeners could
// not listen, a finding that says why, after those of the networks, with the
// fix where a permission lifts it.
ComputerReport computerReport(const std::vector<localNet>& nets, const ClockListening& clocks = {});

// The report for this computer's networks now.
ComputerReport computerInfo();

} // namespace qm
