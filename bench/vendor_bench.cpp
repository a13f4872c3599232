// The vendor table: its size in the program, and the time of one lookup from
// the neighbour table's text form, as a device's MAC is first set.
#include "base/vendor.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace qm;

// Printed in the run's header, before any figure.
const bool tableSizeNoted = [] {
    benchmark::AddCustomContext("vendor table bytes", std::to_string(vendorTableBytes()));
    return true;
}();

// Globally administered unicast addresses. Drawn at random, fewer than one in
// a hundred falls in a registered block, so nearly every lookup searches all
// three block sizes; registeredOnly keeps only those that find a name.
std::vector<std::string> sampleMacs(std::size_t n, bool registeredOnly) {
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    while (out.size() < n) {
        const std::uint64_t mac = rng() & 0xfcffffffffffULL;
        if (registeredOnly && vendorOf(mac).empty()) continue;
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(mac >> 40 & 0xff),
                      unsigned(mac >> 32 & 0xff), unsigned(mac >> 24 & 0xff), unsigned(mac >> 16 & 0xff),
                      unsigned(mac >> 8 & 0xff), unsigned(mac & 0xff));
        out.emplace_back(text);
    }
    return out;
}

void lookups(benchmark::State& state, bool registeredOnly) {
    const auto macs = sampleMacs(4096, registeredOnly);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(macVendor(macs[i]));
        i = (i + 1) % macs.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void MacVendorAnyAddress(benchmark::State& state) { lookups(state, false); }
BENCHMARK(MacVendorAnyAddress)->Unit(benchmark::kNanosecond);

void MacVendorRegistered(benchmark::State& state) { lookups(state, true); }
BENCHMARK(MacVendorRegistered)->Unit(benchmark::kNanosecond);

} // namespace
