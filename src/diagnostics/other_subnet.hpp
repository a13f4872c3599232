// Devices whose address lies in none of this computer's subnets: heard
// through multicast on the same cable, but out of reach until this computer
// has an address in their subnet. The rules first (pure), then the scan's
// step that asks the link who holds their addresses.
#pragma once

#include "async/cancel.hpp"
#include "base/json.hpp"
#include "devices/devices.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace qm {

// What it takes to reach such a device for the time of a job: an address of
// its /24 on the interface that heard it.
struct OtherSubnet {
    std::string iface; // the interface's name; empty when it is not known
    std::string free;  // an address of the device's /24 that the scan saw no device at; empty when none is left
};

// {"iface","free"}, each left out when empty.
void writeJson(JsonOut& out, const OtherSubnet& o);

// An address of `block`'s /24 that is not in `used` (addresses as numbers):
// the first free of .200 to .253, then of .199 down to .1, then .254. Low
// addresses are where makers put their factory defaults and .254 is often a
// router's, so those come last.
std::optional<boost::asio::ip::address_v4> freeAddressIn(boost::asio::ip::address_v4 block,
                                                         const std::unordered_set<std::uint32_t>& used);

// For a listed device whose address lies in none of `nets`: the interface
// that heard it (the only interface, when one serves every network and the
// device did not say; empty when it is not known). Nothing when its address
// lies in one of `nets`, or when there are no networks to compare with.
std::optional<std::string> otherSubnetIface(const Device& d, const std::vector<localNet>& nets);

// For each listed device, in order: nothing when otherSubnetIface gives
// nothing; else that interface and a free address of its /24 that no listed
// device holds.
std::vector<std::optional<OtherSubnet>> otherSubnets(const std::vector<Device>& listed,
                                                     const std::vector<localNet>& nets);

// ---- asking the link ---------------------------------------------------------

// A device on none of this computer's subnets, and the interface whose link
// heard it.
struct OnLinkTarget {
    boost::asio::ip::address_v4 addr;
    unsigned iface = 0; // the interface's index
};

// The most devices asked for on their link in one scan: a handful is usual,
// and answers that name addresses without end cannot turn into as many ARP
// requests.
inline constexpr std::size_t onLinkLimit = 64;

// The devices of `listed` whose MAC the neighbour table learns only when
// something is sent to them on the link that heard them (it lists on-link
// neighbours alone, and the routing table sends anything for another subnet
// to the gateway): unicast addresses on none of `nets`' subnets, without a
// MAC yet, heard on an interface of `nets` (HeardOn). In order, at most
// onLinkLimit.
std::vector<OnLinkTarget> onLinkTargets(const std::vector<Device>& listed, const std::vector<localNet>& nets);

// How long the neighbour table is given to take in the answers.
inline constexpr auto onLinkSettle = std::chrono::milliseconds(250);

// Sends one empty datagram to the discard port (9) of each target, out of its
// interface and past the routing table (sendOutOfInterface): the system asks
// by ARP who holds the address, so the neighbour table read next in the scan
// knows the device's MAC, and with it the site memory knows the device that
// moved there from one of this computer's subnets. Then waits onLinkSettle,
// or until the signal is set. Without targets it sends nothing and returns
// at once.
asio::awaitable<void> reachOtherSubnets(const CancelSignal& sig, Store& store);

} // namespace qm
