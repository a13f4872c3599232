#include "diagnostics/other_subnet.hpp"

#include "platform/platform.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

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

// ---- asking the link ---------------------------------------------------------

namespace {

bool isUnicast(const ip::address_v4& a) {
    return !a.is_multicast() && !a.is_loopback() && !a.is_unspecified() && a != ip::address_v4::broadcast();
}

} // namespace

std::vector<OnLinkTarget> onLinkTargets(const std::vector<Device>& listed, const std::vector<localNet>& nets) {
    std::vector<OnLinkTarget> out;
    for (const auto& d : listed) {
        if (out.size() == onLinkLimit) break;
        const auto a = addressOf(d.IP);
        if (!a || !d.MAC.empty() || d.HeardOn.empty() || !isUnicast(*a)) continue;
        if (std::any_of(nets.begin(), nets.end(), [&](const localNet& n) { return n.contains(*a); })) continue;
        const auto heard = std::find_if(nets.begin(), nets.end(),
                                        [&](const localNet& n) { return n.Iface && n.Iface->name == d.HeardOn; });
        if (heard != nets.end()) out.push_back({*a, heard->Iface->index});
    }
    return out;
}

asio::awaitable<void> reachOtherSubnets(const CancelSignal& sig, Store& store) {
    constexpr unsigned short discardPort = 9;
    const auto targets = onLinkTargets(store.List(), localNets());
    if (targets.empty() || sig.cancelled()) co_return;
    ip::udp::socket s(co_await asio::this_coro::executor);
    error_code ec;
    if (s.open(ip::udp::v4(), ec); ec) co_return;
    for (const auto& t : targets) {
        if (sendOutOfInterface(s, t.iface)) continue;
        co_await s.async_send_to(asio::const_buffer(), ip::udp::endpoint(t.addr, discardPort),
                                 ip::udp::socket::message_do_not_route, asio::as_tuple(asio::use_awaitable));
    }
    co_await sleepUnlessCancelled(sig, onLinkSettle);
}

} // namespace qm
