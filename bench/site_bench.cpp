// What the site memory costs at its bound of 4,096 devices: the size of a
// site's file, a scan-end save of it (encoded, written, synced and renamed
// over, on the disk of the temporary folder), reading it on the first scan of
// a run, and the state answer built after a change with the site's facts in
// it against the same answer without a site.
#include "routes/routes.hpp"
#include "site/site_memory.hpp"
#include "site/sites.hpp"

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace qm;
namespace fs = std::filesystem;

const SitePlace place{"gateway 02:00:00:00:00:01", "10.0.0.0/16", boost::asio::ip::make_address_v4("10.0.0.1")};

std::string macOf(int i) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "00:1b:2c:%02x:%02x:%02x", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    return buf;
}

void fill(Store& store, int n) {
    for (int i = 0; i < n; ++i) {
        const auto addr = boost::asio::ip::address_v4(0x0A000000u + static_cast<std::uint32_t>(i) + 2);
        store.Update(addr, [i](Device& d) {
            d.SetName("Device " + std::to_string(i) + " stage left", rankAnnounced, NameSource::bonjour);
            d.AddKind(i % 3 ? "NDI" : "Dante");
            d.AddVia("Bonjour");
            d.SetMaker("Acme & Sons");
            d.SetModel("Model " + std::to_string(i % 17));
            d.SetMAC(macOf(i));
        });
    }
}

// A data folder of its own under the temporary folder, removed afterwards.
struct Folder {
    Folder() : path(fs::temp_directory_path() / "quillmap-site-bench") { fs::remove_all(path); }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

void SaveAtTheEndOfAScan(benchmark::State& state) {
    Store store;
    fill(store, static_cast<int>(maxSiteDevices));
    const auto listed = store.List();
    Folder folder;
    Sites sites(folder.path / "sites");
    const auto start = std::chrono::system_clock::time_point{};
    for (auto _ : state) sites.Record(place, listed, start, std::chrono::system_clock::now(), false);
    state.counters["devices"] = static_cast<double>(listed.size());
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(sites.fileOf(place.key)));
}
BENCHMARK(SaveAtTheEndOfAScan)->Unit(benchmark::kMillisecond);

void ReadOnTheFirstScanOfARun(benchmark::State& state) {
    Store store;
    fill(store, static_cast<int>(maxSiteDevices));
    const auto listed = store.List();
    Folder folder;
    Sites(folder.path / "sites").Record(place, listed, {}, std::chrono::system_clock::now(), false);
    std::ifstream in(Sites(folder.path / "sites").fileOf(place.key), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (auto _ : state) benchmark::DoNotOptimize(decodeSiteFile(text));
}
BENCHMARK(ReadOnTheFirstScanOfARun)->Unit(benchmark::kMillisecond);

// The state answer for 4,096 devices after a change to one of them, with the
// memory of a second visit (so every device has its facts) or with none.
void StateAfterAChange(benchmark::State& state, bool remembered) {
    boost::asio::io_context io;
    Store store;
    fill(store, static_cast<int>(maxSiteDevices));
    Folder folder;
    Library lib(folder.path);
    app a(io, "t", store, lib, "", {});
    if (remembered) {
        Sites(lib.dir.parent_path() / "sites").Record(place, store.List(), {}, std::chrono::system_clock::now(), false);
        a.sites.Record(place, store.List(), {}, std::chrono::system_clock::now(), false);
    }
    const auto first = boost::asio::ip::address_v4(0x0A000002u);
    std::size_t bytes = 0;
    for (auto _ : state) {
        store.Update(first, [](Device&) {});
        auto res = stateAnswer(a);
        bytes = res.content().size();
        benchmark::DoNotOptimize(res);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(StateAfterAChange, withTheSiteMemory, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StateAfterAChange, withoutASite, false)->Unit(benchmark::kMillisecond);

} // namespace
