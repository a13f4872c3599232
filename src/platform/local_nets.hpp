// This computer's IPv4 networks: each address of each active interface,
// read afresh from the operating system on every call.
#pragma once

#include "platform/platform.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qm {

struct Interface {
    std::string name;
    unsigned index = 0;
};

// One IPv4 address of one active interface.
struct localNet {
    std::shared_ptr<const Interface> Iface;
    boost::asio::ip::address_v4 IP;
    boost::asio::ip::address_v4 Mask;
    int Prefix = 0; // -1 when the mask is not contiguous

    std::string netText() const; // "192.168.1.23/24"
    bool contains(const boost::asio::ip::address_v4& a) const;
    // Whether `a` is this subnet's network or broadcast address, which no
    // device holds; a /31 or /32 has neither (RFC 3021).
    bool isNetworkOrBroadcast(const boost::asio::ip::address_v4& a) const;
};

// A self-assigned address (169.254.0.0/16).
bool isLinkLocal(const boost::asio::ip::address_v4& a);

// Pure part of localNets: keeps up, non-loopback interfaces and their IPv4
// addresses that come with a mask, in the given order.
std::vector<localNet> netsOf(const std::vector<OsInterface>& ifaces);

// This computer's IPv4 networks right now. Never fails; may be empty.
std::vector<localNet> localNets();

// Of those, the networks whose interfaces have a working link (running): a
// pulled cable takes its networks out at once, while its addresses stay.
std::vector<localNet> runningNetsOf(const std::vector<OsInterface>& ifaces);
std::vector<localNet> runningNets();

} // namespace qm
