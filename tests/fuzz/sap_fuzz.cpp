// Reads any bytes as one SAP datagram: what the header decoder keeps is the
// datagram's tail; an announcement that adds a stream is withdrawn by the
// same datagram with the deletion bit set; the streams write valid JSON.
#include "discovery/sap.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const auto bytes = std::as_bytes(std::span(data, size));
    const auto from = boost::asio::ip::make_address_v4("192.168.1.5");
    const auto m = decodeSap(bytes);
    if (m) {
        const std::string_view whole(reinterpret_cast<const char*>(data), size);
        check(whole.ends_with(m->payload));
    }

    SapHeard heard;
    const bool added = heard.take(bytes, from);
    check(!added || (m && !m->deletion && heard.streams().size() == 1));
    check(!heard.take(bytes, from)); // the same again changes nothing

    JsonOut out;
    writeJson(out, heard.streams());
    boost::system::error_code ec;
    (void)boost::json::parse(out.text(), ec);
    check(!ec);

    if (added) {
        std::vector<std::byte> deletion(bytes.begin(), bytes.end());
        deletion[0] |= std::byte{0x04};
        check(heard.take(deletion, from) && heard.streams().empty());
    }
    return 0;
}
