// Reads any bytes as an sACN universe discovery packet and checks what the
// decoder promises: a page not after the last, at most 512 universes, each
// one of 1-63999, a source name that fieldText leaves as it is, and a
// datagram cut inside its root layer refused; the source that the page makes
// holds the page's universes ascending, each once.
#include "base/wire_text.hpp"
#include "discovery/sacn.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const auto bytes = std::as_bytes(std::span(data, size));
    const auto d = parseUniverseDiscovery(bytes);
    if (!d) return 0;
    const std::size_t rootEnd = 16 + ((data[16] & 0x0F) << 8 | data[17]);
    if (rootEnd > size || parseUniverseDiscovery(bytes.first(rootEnd - 1))) std::abort();
    if (d->page > d->lastPage || d->universes.size() > maxUniversesPerPage) std::abort();
    for (const auto u : d->universes)
        if (u < 1 || u > 63999) std::abort();
    if (d->sourceName.size() > 3 * 64 || fieldText(std::as_bytes(std::span(d->sourceName))) != d->sourceName)
        std::abort();

    auto want = d->universes;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    SacnSources sources;
    if (!sources.absorb(boost::asio::ip::make_address_v4("10.0.0.7"), *d)) std::abort();
    const auto all = sources.sources();
    if (all.size() != 1 || all[0].cid != d->cid || all[0].universes != want) std::abort();
    if (sacnUniversesFact(all[0].universes).empty() != want.empty()) std::abort();
    return 0;
}
