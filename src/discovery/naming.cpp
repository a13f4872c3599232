#include "discovery/naming.hpp"

#include "discovery/netbios.hpp"

#include <boost/asio/this_coro.hpp>

namespace qm {

namespace ip = boost::asio::ip;

bool onSubnet(const localNet& net, const ip::address_v4& addr) {
    return net.contains(addr) && addr != net.IP && !addr.is_multicast() && !net.isNetworkOrBroadcast(addr);
}

std::vector<ip::address_v4> unnamedDevices(const std::vector<Device>& devices, AskedForNames& asked) {
    std::vector<ip::address_v4> out;
    for (const auto& d : devices) {
        if (!d.Name.empty()) continue; // a listed device shows its host name when it has no other
        error_code ec;
        const auto addr = ip::make_address_v4(d.IP, ec);
        if (!ec && asked.insert(addr.to_uint()).second) out.push_back(addr);
    }
    return out;
}

std::vector<NetAddresses> bySubnet(const std::vector<localNet>& nets, const std::vector<ip::address_v4>& addrs) {
    std::vector<NetAddresses> out;
    for (const auto& n : nets) out.push_back({n, {}});
    for (const auto& a : addrs) {
        for (auto& n : out) {
            if (!onSubnet(n.net, a)) continue;
            n.addrs.push_back(a);
            break;
        }
    }
    std::erase_if(out, [](const NetAddresses& n) { return n.addrs.empty(); });
    return out;
}

asio::awaitable<void> nameUnnamed(const CancelSignal& sig, Store& store, AskedForNames& asked,
                                  std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (sig.cancelled()) co_return;
    auto addrs = unnamedDevices(store.List(), asked);
    if (addrs.empty()) co_return;
    const auto local = bySubnet(localNets(), addrs);
    std::vector<ip::address_v4> onLink;
    for (const auto& n : local) onLink.insert(onLink.end(), n.addrs.begin(), n.addrs.end());

    const auto ex = co_await asio::this_coro::executor;
    const auto round = CancelSignal::withDeadline(ex, deadline - std::chrono::steady_clock::now(), &sig);
    co_await (lookUpReverseNames(round, store, std::move(addrs)) && askMdnsReverse(round, store, local) &&
              askNodeStatus(round, store, std::move(onLink)));
}

} // namespace qm
