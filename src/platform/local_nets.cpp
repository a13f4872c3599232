#include "platform/local_nets.hpp"

#include <algorithm>
#include <cstdio>

namespace qm {

namespace ip = boost::asio::ip;

std::optional<ip::address_v4> ipv4Of(const ip::address& a) {
    if (a.is_v4()) return a.to_v4();
    if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return std::nullopt;
}

std::string netText(const ip::address_v4& addr, const ip::address_v4& mask, int prefix) {
    if (prefix >= 0) return addr.to_string() + "/" + std::to_string(prefix);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(mask.to_uint()));
    return addr.to_string() + "/" + buf;
}

std::string localNet::netText() const { return qm::netText(IP, Mask, Prefix); }

ip::address_v4 localNet::network() const { return ip::address_v4(IP.to_uint() & Mask.to_uint()); }

bool localNet::contains(const ip::address_v4& a) const { return ip::address_v4(a.to_uint() & Mask.to_uint()) == network(); }

std::optional<localNet> localNetOf(const std::vector<localNet>& nets, const ip::address_v4& a) {
    const auto it = std::find_if(nets.begin(), nets.end(), [&](const localNet& n) { return n.contains(a); });
    if (it == nets.end()) return std::nullopt;
    return *it;
}

bool localNet::isNetworkOrBroadcast(const ip::address_v4& a) const {
    const auto hostBits = ~Mask.to_uint();
    if (!contains(a) || hostBits <= 1) return false;
    const auto host = a.to_uint() & hostBits;
    return host == 0 || host == hostBits;
}

bool isLinkLocal(const ip::address_v4& a) {
    const auto b = a.to_bytes();
    return b[0] == 169 && b[1] == 254;
}

std::vector<localNet> netsOf(const std::vector<OsInterface>& ifaces) {
    std::vector<localNet> out;
    for (const auto& oi : ifaces) {
        if (!oi.up || oi.loopback) continue;
        auto iface = std::make_shared<const Interface>(Interface{oi.name, oi.index});
        for (const auto& a : oi.addrs) {
            if (!a.hasMask) continue;
            if (const auto v4 = ipv4Of(a.addr)) out.push_back({iface, *v4, a.mask, a.prefix});
        }
    }
    return out;
}

std::vector<localNet> localNets() { return netsOf(osInterfaces()); }

std::vector<localNet> runningNetsOf(const std::vector<OsInterface>& ifaces) {
    auto running = ifaces;
    std::erase_if(running, [](const OsInterface& i) { return !i.running; });
    return netsOf(running);
}

std::vector<localNet> runningNets() { return runningNetsOf(osInterfaces()); }

} // namespace qm
