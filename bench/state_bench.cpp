// The state answer for a table of 1,000 realistic devices, as GET /api/state
// hands it out: built afresh after a change, shared without one.
#include "devices/devices.hpp"
#include "routes/routes.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace qm;

void fill(Store& store, int n) {
    for (int i = 0; i < n; ++i) {
        const auto addr = boost::asio::ip::address_v4(0x0A000000u + static_cast<std::uint32_t>(i) + 1);
        store.Update(addr, [i](Device& d) {
            d.SetName("Device " + std::to_string(i) + " <stage left>", rankAnnounced, NameSource::bonjour);
            d.Host = "device-" + std::to_string(i);
            d.AddKind(i % 3 ? "NDI" : "Dante");
            d.AddVia("Bonjour");
            d.AddVia("Port scan");
            d.SetMaker("Acme & Sons");
            d.SetModel("Model " + std::to_string(i % 17));
            auto txt = std::make_shared<const TxtMap>(TxtMap{{"mf", "Acme"}, {"model", "X"}, {"path", "/"}});
            d.AddService({"_http._tcp", "Web " + std::to_string(i), 80, txt});
            d.AddService({"tcp/554", "RTSP video", 554, nullptr});
            d.AddLink("Web page", "http://10.0.0." + std::to_string(i % 250) + "/");
            d.AddPort(80);
            d.AddPort(554);
            d.SetMAC("00:1b:2c:3d:4e:5f");
        });
    }
}

// Polls of the state answer for 1,000 devices: after a change to one device
// each time, so that every poll builds the answer afresh, or without one.
void StatePolls(benchmark::State& state, bool changed) {
    boost::asio::io_context io;
    Store store;
    fill(store, 1000);
    const auto folder = std::filesystem::temp_directory_path() / "quillmap-state-bench";
    Library lib(folder);
    app a(io, "t", store, lib, "", {}); // never scans
    const auto first = boost::asio::ip::address_v4(0x0A000001u);
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (changed) store.Update(first, [](Device&) {});
        auto res = stateAnswer(a);
        bytes = res.content().size();
        benchmark::DoNotOptimize(res);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK_CAPTURE(StatePolls, afterAChange, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatePolls, unchanged, false)->Unit(benchmark::kMicrosecond);

void ListOnly(benchmark::State& state) {
    Store store;
    fill(store, 1000);
    for (auto _ : state) benchmark::DoNotOptimize(store.List());
}
BENCHMARK(ListOnly)->Unit(benchmark::kMicrosecond);

} // namespace
