// Devices whose address lies in none of this computer's subnets: heard
// through multicast on the same cable, but out of reach until this computer
// has an address in their subnet. Pure.
#pragma once

#include "devices.hpp"
#include "json.hpp"

#include <boost/asio/ip/address_v4.hpp>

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

} // namespace qm
