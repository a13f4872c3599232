// This computer's IPv4 networks: each address of each active interface,
// read afresh from the operating system on every call.
#pragma once

#include "platform/platform.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <memory>
#include <optional>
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

    std::string netText() const;                 // "192.168.1.23/24"
    boost::asio::ip::address_v4 network() const; // the subnet's own address: IP with the host bits cleared
    bool contains(const boost::asio::ip::address_v4& a) const;
    // Whether `a` is this subnet's network or broadcast address, which no
    // device holds; a /31 or /32 has neither (RFC 3021).
    bool isNetworkOrBroadcast(const boost::asio::ip::address_v4& a) const;
};

// The first of `nets` whose subnet holds `a`, if any.
std::optional<localNet> localNetOf(const std::vector<localNet>& nets, const boost::asio::ip::address_v4& a);

// The address as IPv4: itself, or the one an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) carries; nothing for any other.
std::optional<boost::asio::ip::address_v4> ipv4Of(const boost::asio::ip::address& a);

// An address and its mask as text: "192.168.1.23/24", or with the mask in
// eight hexadecimal digits ("10.0.0.1/ff00ff00") when it is not a run of
// ones (prefix -1).
std::string netText(const boost::asio::ip::address_v4& addr, const boost::asio::ip::address_v4& mask, int prefix);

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
