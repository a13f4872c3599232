// The naming round of a scan: a name for every device that announced none.
// Each device still without a name (no Name, no Host) is looked up by reverse
// DNS, and where it sits on a local subnet also by the mDNS reverse lookup
// and a NetBIOS node status request, all three at once. Each source names a
// device at a rank of its own below every announced name, so a later, better
// name still wins.
#pragma once

#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "discovery/rdns.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace qm {

// How long naming may hold up the end of a scan: a normal scan names after
// reading the neighbour table, a deep one beside the sweep and, for what the
// sweep found, after it. They keep a normal scan within a second, and a deep
// one within two, of its end without naming, with room to spare.
inline constexpr auto namingAllowance = std::chrono::milliseconds(800);
inline constexpr auto deepNamingAllowance = std::chrono::milliseconds(1600);

// The addresses (as numbers) already asked in this scan: no device is asked
// twice by one source in one scan.
using AskedForNames = std::unordered_set<std::uint32_t>;

// Whether addr is a unicast address on net's subnet other than this
// computer's own: not its network or broadcast address, not multicast. Only
// such addresses are asked directly.
bool onSubnet(const localNet& net, const boost::asio::ip::address_v4& addr);

// The addresses of the devices (as the store lists them) that have no name
// and were not asked yet in this scan; adds them to `asked`.
std::vector<boost::asio::ip::address_v4> unnamedDevices(const std::vector<Device>& devices, AskedForNames& asked);

// The addresses under the first network whose subnet holds them (onSubnet);
// the others are left out. Networks without addresses are left out too.
std::vector<NetAddresses> bySubnet(const std::vector<localNet>& nets,
                                   const std::vector<boost::asio::ip::address_v4>& addrs);

// Contract of nameUnnamed.
// Executor: the caller's, which must be a strand or a single thread, as its
//   three sources need (lookUpReverseNames, askMdnsReverse, askNodeStatus).
// Lifetime: `sig`, `store` and `asked` must outlive the call; lookups left
//   behind hold none of them.
// Cancellation: the signal, or `deadline`, ends every source at once, and
//   the call returns; answers that come later are dropped.
// Failures: never fails; each source drops what its own contract says.

// One round over the devices of the store that are still unnamed and were not
// asked in this scan. Returns when every source is done.
asio::awaitable<void> nameUnnamed(const CancelSignal& sig, Store& store, AskedForNames& asked,
                                  std::chrono::steady_clock::time_point deadline);

} // namespace qm
