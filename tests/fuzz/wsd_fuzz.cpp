// Feeds one WS-Discovery datagram to what the readers do with it: wsdAbsorb,
// as an answer to another probe and as an answer to the computer probe (the
// message it names as answered), and the reading of a ResolveMatch with the
// choice of an address to ask at.
#include "discovery/wsd.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const auto bytes = std::string_view(reinterpret_cast<const char*>(data), size);
    const auto datagram = bytes.substr(0, wsdDatagramSize);
    const auto source = boost::asio::ip::make_address_v4("192.168.1.5");
    Store store;
    if (auto filed = wsdAbsorb(store, datagram, source)) {
        wsdAbsorb(store, datagram, source, filed->reply.relatesTo);
        (void)wsdAskUrl(filed->reply.xaddrs, source);
    }
    if (auto match = parseWsdResolveMatch(datagram)) (void)wsdAskUrl(match->xaddrs, source);
    (void)stripTags(bytes);
    return 0;
}
