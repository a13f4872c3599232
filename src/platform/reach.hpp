// What the operating system tells of whether a neighbour answers: its entry
// in the neighbour table, and an ICMP echo where no privilege is needed. The
// watch's presence checks ask these (diagnostics/presence_check.hpp). One
// unit per system implements this: reach_linux.cpp and reach_windows.cpp.
#pragma once

#include "platform/asio_alias.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qm {

// The states a neighbour entry goes through (RFC 4861's, which both systems
// keep for IPv4 too): resolving, confirmed reachable, no longer confirmed
// (stale, and the delay and probe that follow the next use), failed;
// permanent for one set by hand, which proves nothing.
enum class NeighbourState { incomplete, reachable, stale, delay, probe, failed, permanent, other };

struct NeighbourEntry {
    NeighbourState state = NeighbourState::other;
    // How long ago the link last proved the neighbour reachable (an answer to
    // the system's own ARP request, or a TCP peer's progress); nothing where
    // the system does not say.
    std::optional<std::chrono::milliseconds> confirmedAgo;
    // How long ago the entry last changed its state.
    std::optional<std::chrono::milliseconds> updatedAgo;
};

// The entry of `ip` on the interface with index `ifIndex`: on Linux asked by
// rtnetlink (RTM_GETNEIGH), as /proc/net/arp has no state; on Windows
// GetIpNetEntry2. Nothing when there is none or it cannot be read. Sends
// nothing on the network: the system answers from its table at once, as it
// does for the interface list (localNets), so it may run on the event loop.
std::optional<NeighbourEntry> neighbourEntry(const boost::asio::ip::address_v4& ip, unsigned ifIndex);

enum class EchoOutcome {
    answered,   // an echo reply came back within the wait
    silent,     // none did
    unavailable // the system allows no echo without privilege here
};

struct EchoResult {
    EchoOutcome outcome = EchoOutcome::unavailable;
    std::chrono::microseconds rtt{}; // with answered
};

// One ICMP echo request to `ip`, and its reply within `wait`, without
// privilege and never by a raw socket: on Linux a ping socket (SOCK_DGRAM,
// IPPROTO_ICMP), which the system opens only for a group that
// net.ipv4.ping_group_range covers; on Windows IcmpSendEcho2. `sequence`
// tells this echo's reply from earlier ones.
asio::awaitable<EchoResult> echoOnce(asio::any_io_executor ex, boost::asio::ip::address_v4 ip,
                                     std::chrono::milliseconds wait, std::uint16_t sequence);

} // namespace qm
