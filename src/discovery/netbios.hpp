// NetBIOS node status (RFC 1002, 4.2.17 and 4.2.18): the request that asks
// one host, by unicast to UDP port 137, for the names it has registered, the
// decoder of its answer, and the asking of every unnamed device of a scan
// that sits on a local subnet. Windows PCs and Samba servers answer it.
#pragma once

#include "async/cancel.hpp"
#include "devices/devices.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm {

inline constexpr unsigned short netbiosPort = 137;

// ---- codec (pure) ----------------------------------------------------------

// The node status request for the wildcard name "*", with transaction `id`.
std::vector<std::byte> nodeStatusRequest(std::uint16_t id);

struct NetbiosName {
    std::string name; // padding taken off, control bytes dropped; never empty
    std::uint8_t suffix = 0;
    bool group = false;

    bool operator==(const NetbiosName&) const = default;
};

struct NodeStatus {
    std::uint16_t id = 0;
    std::vector<NetbiosName> names; // in the order the answer lists them
    std::string mac; // "00:1b:2c:3d:4e:5f"; empty when absent, all zero or not a unit's address

    bool operator==(const NodeStatus&) const = default;
};

// Decodes a node status answer, untrusted: nothing unless it is a response
// without error whose first answer record is of the node status type and
// whose name count fits its data. Names whose bytes are all padding or
// control bytes are left out.
std::optional<NodeStatus> parseNodeStatus(std::span<const std::byte> msg);

// The first unique name with the workstation suffix (0x00), or "".
std::string workstationName(const NodeStatus& s);

// The first group name with the workstation suffix (0x00): the workgroup,
// or for a member of a domain the domain's NetBIOS name, which node status
// does not tell apart. "" when there is none.
std::string workgroupName(const NodeStatus& s);

// The device step: the workstation name at the NetBIOS rank, with it the
// kind "Computer" for a device of no kind yet; the workgroup; and the MAC
// while the device has none.
void recordNodeStatus(Device& d, const NodeStatus& s);

// Which requests are open and which answers close them: each address is
// asked once, under a transaction ID of its own, and only an answer from that
// address with that ID counts. Not thread safe.
class NodeStatusAsks {
public:
    explicit NodeStatusAsks(std::uint16_t firstId) : nextId_(firstId) {}

    // The request for `addr`, opening it.
    std::vector<std::byte> ask(const boost::asio::ip::address_v4& addr);
    // The status that `msg` from `from` brings, closing its request; nothing
    // when it answers no open request.
    std::optional<NodeStatus> take(std::span<const std::byte> msg, const boost::asio::ip::address_v4& from);

private:
    std::uint16_t nextId_;
    std::map<std::uint32_t, std::uint16_t> open_; // address to its request's ID
};

// ---- asking ----------------------------------------------------------------

// At most this many requests wait for an answer at once, each at most
// netbiosAnswerWait: a round over every address of a subnet is bounded as
// the sweep's knocks are.
inline constexpr std::size_t netbiosAtOnce = 200;
inline constexpr auto netbiosAnswerWait = std::chrono::milliseconds(700);

// Contract of askNodeStatus.
// Executor: the caller's, which must be a strand or a single thread: the
//   reader (DatagramReaders) and the asking share the open requests without
//   a lock.
// Lifetime: `sig` and `store` must outlive the call; nothing of it runs after
//   it returns.
// Cancellation: the signal ends the wait for the batch under way, no further
//   batch is asked, and the call returns.
// Failures: never fails. Without a socket nothing is asked; a request that
//   cannot be sent counts as answered; answers to no open request (another
//   address or ID, or late) and answers that do not decode are dropped.

// Asks each address once, by unicast from one socket, and records every
// answer into the store. Returns when every request has been answered or has
// waited its time. The addresses must be unicast addresses on local subnets
// (see onSubnet).
asio::awaitable<void> askNodeStatus(const CancelSignal& sig, Store& store,
                                    std::vector<boost::asio::ip::address_v4> addrs);

} // namespace qm
