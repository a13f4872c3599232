// Feeds one WS-Discovery datagram to wsdAbsorb, as the readers do.
#include "wsd.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qm::Store store;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    qm::wsdAbsorb(store, bytes.substr(0, qm::wsdDatagramSize), boost::asio::ip::make_address("192.168.1.5"));
    (void)qm::stripTags(bytes);
    return 0;
}
