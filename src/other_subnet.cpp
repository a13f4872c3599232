#include "other_subnet.hpp"

#include <algorithm>

namespace qm {

namespace ip = boost::asio::ip;

void writeJson(JsonOut& out, const OtherSubnet& o) {
    out.beginObject();
    if (!o.iface.empty()) out.member("iface", o.iface);
    if (!o.free.empty()) out.member("free", o.free);
    out.endObject();
}

std::optional<ip::address_v4> freeAddressIn(ip::address_v4 block, const std::unordered_set<std::uint32_t>& used) {
    const auto base = block.to_uint() & 0xFFFFFF00u;
    const auto take = [&](std::uint32_t host) -> std::optional<ip::address_v4> {
        if (used.contains(base | host)) return std::nullopt;
        return ip::address_v4(base | host);
    };
    for (std::uint32_t h = 200; h <= 253; ++h)
        if (auto a = take(h)) return a;
    for (std::uint32_t h = 199; h >= 1; --h)
        if (auto a = take(h)) return a;
    return take(254);
}

namespace {

// The name of the one interface that serves every network; empty when there
// are several.
std::string onlyInterface(const std::vector<localNet>& nets) {
    std::string name;
    for (const auto& n : nets) {
        const auto& here = n.Iface ? n.Iface->name : std::string();
        if (name.empty()) name = here;
        else if (here != name) return {};
    }
    return name;
}

std::optional<ip::address_v4> addressOf(const std::string& text) {
    boost::system::error_code ec;
    const auto a = ip::make_address_v4(text, ec);
    return ec ? std::nullopt : std::optional(a);
}

} // namespace

std::optional<std::string> otherSubnetIface(const Device& d, const std::vector<localNet>& nets) {
    const auto a = addressOf(d.IP);
    if (!a || nets.empty() || std::any_of(nets.begin(), nets.end(), [&](const localNet& n) { return n.contains(*a); }))
        return std::nullopt;
    return d.HeardOn.empty() ? onlyInterface(nets) : d.HeardOn;
}

std::vector<std::optional<OtherSubnet>> otherSubnets(const std::vector<Device>& listed,
                                                     const std::vector<localNet>& nets) {
    std::vector<std::optional<OtherSubnet>> out(listed.size());
    if (nets.empty()) return out;
    std::unordered_set<std::uint32_t> used;
    for (const auto& d : listed)
        if (const auto a = addressOf(d.IP)) used.insert(a->to_uint());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        auto iface = otherSubnetIface(listed[i], nets);
        if (!iface) continue;
        auto& o = out[i].emplace();
        o.iface = std::move(*iface);
        if (const auto free = freeAddressIn(*addressOf(listed[i].IP), used)) o.free = free->to_string();
    }
    return out;
}

} // namespace qm
