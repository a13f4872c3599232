// Reads any text as an SDP description and checks what the reader promises:
// texts clean and cut, numbers in range, a format with its encoding and
// rate; and every ts-refclk value (and the text itself) through the PTP
// reference clock reader.
#include "discovery/sdp.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool isClean(const std::string& s) {
    if (s.size() > qm::sdpTextLimit) return false;
    for (const unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

void checkRefclk(std::string_view value) {
    const auto r = qm::parsePtpRefclk(value);
    if (!r) return;
    check(!r->version.empty() && r->version.size() <= 16);
    check(r->traceable ? r->grandmaster.empty() : r->grandmaster.size() == 17 || r->grandmaster.size() == 23);
    for (const char c : r->grandmaster) check(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    check(r->domain >= -1 && r->domain <= 255);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkRefclk(text);
    const auto s = parseSdp(text);
    if (!s) return 0;
    check(isClean(s->origin) && isClean(s->name) && isClean(s->info) && isClean(s->keywords));
    for (const auto& m : s->media) {
        check(isClean(m.type) && isClean(m.protocol) && isClean(m.payload) && isClean(m.address));
        check(isClean(m.format) && isClean(m.ptime) && isClean(m.refclk) && isClean(m.mediaclk));
        check(m.port >= 0 && m.port <= 65535 && m.ttl >= 0 && m.ttl <= 255 && m.channels >= 1);
        check(m.format.empty() == m.encoding.empty() && m.format.empty() == (m.rate == 0));
        checkRefclk(m.refclk);
    }
    return 0;
}
