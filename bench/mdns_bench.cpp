// mDNS costs: reading and absorbing a realistic answer datagram, and one
// publishing pass over the cache of a busy network.
#include "discovery/mdns.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace qm;
using dns::Section;
namespace ip = boost::asio::ip;

// What a Dante or NDI device sends to one browse: the PTR answer and, as
// additional records, SRV, TXT with a handful of keys, and the address.
std::vector<std::byte> realisticAnswer(int n) {
    const auto name = "Stage\\032Box\\032" + std::to_string(n) + "._netaudio-arc._udp.local.";
    const auto host = "stage-box-" + std::to_string(n) + ".local.";
    const std::string txt[] = {"arcp_vers=2.7.41", "arcp_min=0.2.4", "router_vers=4.0.2",
                               "router_info=\"Dante Via\"", "mf=Audinate", "model=DAO2"};
    dns::Builder b(0, 0x8400);
    b.ptr(Section::answer, {"_netaudio-arc._udp.local.", dns::classIN, 4500}, name);
    b.srv(Section::additional, {name, dns::classINTopBit}, {0, 0, 4440, host});
    b.txt(Section::additional, {name, dns::classINTopBit}, txt);
    b.a(Section::additional, {host, dns::classINTopBit}, ip::address_v4(0x0A000000u + n));
    return b.bytes();
}

void AbsorbAnswer(benchmark::State& state) {
    const auto msg = realisticAnswer(1);
    auto cache = newMdnsCache();
    for (auto _ : state) cache->absorb(msg, ip::address_v4(0x0A000001u));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(msg.size()));
    state.SetLabel(std::to_string(msg.size()) + "-byte datagram");
}
BENCHMARK(AbsorbAnswer);

// A cache of `instances` service instances spread over the browsed types, each
// with SRV, TXT and an address, four instances per device.
std::unique_ptr<mdnsCache> busyCache(int instances) {
    auto cache = newMdnsCache();
    for (int i = 0; i < instances; ++i) {
        const auto type = std::string(mdnsBrowsedTypes[i % mdnsBrowsedTypes.size()]) + ".local.";
        const auto name = "Device\\032" + std::to_string(i) + "." + type;
        const auto host = "host-" + std::to_string(i / 4) + ".local.";
        const std::string txt[] = {"mf=Acme", "model=X" + std::to_string(i % 7), "path=/admin"};
        dns::Builder b(0, 0x8400);
        b.ptr(Section::answer, {type}, name);
        b.srv(Section::additional, {name}, {0, 0, static_cast<std::uint16_t>(8000 + i % 100), host});
        b.txt(Section::additional, {name}, txt);
        b.a(Section::additional, {host}, ip::address_v4(0x0A000000u + 1 + i / 4));
        cache->absorb(b.bytes(), ip::address_v4(0x0A000000u + 1 + i / 4));
    }
    return cache;
}

void PublishPass(benchmark::State& state) {
    auto cache = busyCache(static_cast<int>(state.range(0)));
    Store store;
    cache->publish(store); // later passes, as after every wave, find the devices there
    for (auto _ : state) cache->publish(store);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(std::to_string(store.List().size()) + " devices");
}
BENCHMARK(PublishPass)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace
