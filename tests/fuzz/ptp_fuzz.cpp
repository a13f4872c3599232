// Reads any bytes as one PTP datagram and checks what the decoders promise:
// at most one of them takes it, decodePtp answers what that one does, the
// texts have their fixed forms; then files it from a few senders and checks
// that the record stays ordered and writes valid JSON.
#include "discovery/ptp.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool isClean(const std::string& s, std::size_t limit) {
    if (s.size() > limit) return false;
    for (const unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const auto bytes = std::as_bytes(std::span(data, size));
    const auto sync = decodePtpV1Sync(bytes);
    const auto announce = decodePtpV2Announce(bytes);
    const auto request = decodePtpDelayRequest(bytes);
    check(int(sync.has_value()) + int(announce.has_value()) + int(request.has_value()) <= 1);
    const auto m = decodePtp(bytes);
    check(m.has_value() == (sync || announce || request));
    if (sync) {
        check(isClean(sync->subdomain, 16) && isClean(sync->identifier, 4));
        check(ptpIdText(sync->grandmaster).size() == 17);
        const auto mac = leaderMac(sync->grandmaster);
        check(mac.empty() || mac == [&] {
            auto id = ptpIdText(sync->grandmaster);
            for (auto& c : id)
                if (c == '-') c = ':';
            return id;
        }());
    }
    if (announce) check(ptpIdText(announce->grandmaster).size() == 23 && !betterLeader(*announce, *announce));
    if (request && request->domain.version == 1) check(isClean(request->domain.name, 16));
    if (!m) return 0;

    PtpHeard heard;
    for (const std::uint32_t sender : {0x0A000001u, 0x0A000000u | (size > 0 ? data[0] : 0u), 0xC0A80109u})
        heard.add(*m, boost::asio::ip::address_v4(sender));
    const auto domains = heard.domains();
    check(domains.size() == 1);
    const auto& d = domains.front();
    check(d.leaders.size() <= 1 && d.followers.size() <= 3);
    check(std::is_sorted(d.followers.begin(), d.followers.end()));
    check(leadersWarning(d).empty());
    if (!d.leaders.empty()) check(!leaderFactText(d.leaders.front()).empty());

    JsonOut out;
    writeJson(out, PtpClocks{PtpListenFailure::none, domains});
    boost::system::error_code ec;
    (void)boost::json::parse(out.text(), ec);
    check(!ec);
    return 0;
}
