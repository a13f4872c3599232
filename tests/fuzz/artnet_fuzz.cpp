// Reads any bytes as an ArtPollReply and checks what the decoder promises:
// each name is text that fieldText leaves as it is (no NUL, no control
// bytes, valid UTF-8, trimmed) and no longer than its field can give, at most
// four ports whose port-addresses have 15 bits, a MAC in normal form or none,
// and a reply cut short of the minimum is refused; the node that the reply
// makes carries exactly the universes of its carrying ports.
#include "base/wire_text.hpp"
#include "discovery/artnet.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

void checkName(const std::string& s, std::size_t field) {
    // Each byte of the field gives at most the three bytes of U+FFFD.
    if (s.size() > 3 * field || qm::fieldText(std::as_bytes(std::span(s))) != s) std::abort();
}

bool isMac(const std::string& s) {
    if (s.size() != 17) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return s != "00:00:00:00:00:00" && (std::stoi(s.substr(0, 2), nullptr, 16) & 1) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const auto bytes = std::as_bytes(std::span(data, size));
    const auto r = parseArtPollReply(bytes);
    if (!r) return 0;
    if (size < artPollReplyMinSize || parseArtPollReply(bytes.first(artPollReplyMinSize - 1))) std::abort();
    checkName(r->shortName, 18);
    checkName(r->longName, 64);
    checkName(r->nodeReport, 64);
    if (r->ports.size() > 4 || r->net > 0x7F || r->subNet > 0x0F) std::abort();
    if (!r->mac.empty() && !isMac(r->mac)) std::abort();

    std::vector<std::uint16_t> carried;
    for (const auto& p : r->ports) {
        if (p.inputAddress > 0x7FFF || p.outputAddress > 0x7FFF) std::abort();
        if (p.carriesInput()) carried.push_back(p.inputAddress);
        if (p.carriesOutput()) carried.push_back(p.outputAddress);
    }
    std::sort(carried.begin(), carried.end());
    carried.erase(std::unique(carried.begin(), carried.end()), carried.end());

    ArtNetNodes nodes;
    if (!nodes.absorb(*r)) std::abort();
    const auto all = nodes.nodes();
    if (all.size() != 1 || all[0].universes != carried || all[0].ports != r->ports.size()) std::abort();
    const auto fact = artNetFact(all[0]);
    if (fact.empty() != (r->ports.empty() && r->nodeReport.empty())) std::abort();
    (void)firmwareText(all[0].firmware);
    return 0;
}
