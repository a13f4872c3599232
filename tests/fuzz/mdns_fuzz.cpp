// Feeds a few datagrams from made-up sources into one scan's record cache,
// then runs a wave's asking and a publishing pass over what it took, and
// checks that every question it would send is a well-formed query.
#include "discovery/mdns.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

using namespace qm;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkQuery(std::span<const std::byte> msg) {
    auto r = dns::Reader::open(msg);
    check(r.has_value());
    check(r->header().id == 0 && r->header().flags == 0);
    check(r->header().questions <= 12);
    check(!r->skipQuestions());
    auto end = r->next();
    check(end.has_value() && !*end);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto cache = newMdnsCache();
    mdnsAsked asked;
    Store store;
    std::chrono::steady_clock::time_point wave{}; // each datagram is followed by a wave of the timetable
    for (int i = 0; i < 4 && in.remaining_bytes() > 0; ++i) {
        wave += mdnsWaveDelays[i];
        const auto source = boost::asio::ip::address_v4(in.ConsumeIntegral<std::uint32_t>());
        const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 9000));
        cache->absorb(std::as_bytes(std::span(bytes)), source);

        std::lock_guard lk(cache->mu);
        for (const auto& msg : waveMessages(toAsk(*cache, asked, wave), mdnsAnswer::multicast)) checkQuery(msg);
    }
    cache->publish(store);
    for (const auto& d : store.List()) check(d.Via == std::vector<std::string>{"Bonjour"});
    return 0;
}
