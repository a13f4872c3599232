// Feeds one SSDP datagram through everything an answer reaches: parsing, the
// device step, the choice of a Location and the fetch rule; and the same bytes
// as a device description through decoding and the description step.
#include "discovery/ssdp.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto from = boost::asio::ip::make_address_v4("192.168.1.5");

    if (auto a = parseSsdpAnswer(bytes.substr(0, ssdpDatagramSize))) {
        Device d;
        ssdpAnswerStep(d, *a);
        ssdpAnswerStep(d, *a);
        auto chosen = chooseLocations({{a->Location, from}});
        for (const auto& [addr, location] : chosen) (void)upnpFetchable(location, addr);
    }
    if (auto desc = decodeUpnpDesc(bytes.substr(0, upnpDescLimit))) {
        Device d;
        upnpDescribeStep(d, *desc, "http://192.168.1.5:5000/rootDesc.xml");
    }
    return 0;
}
