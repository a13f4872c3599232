// Reads any bytes as a NetBIOS node status answer and checks what the decoder
// promises: every name is non-empty text of at most 15 bytes without control
// bytes, the MAC is empty or a unit's address in normal form, and the device
// step takes the first unique workstation name, if any.
#include "discovery/netbios.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool isUnitMac(std::string_view s) {
    if (s.size() != 17 || s == "00:00:00:00:00:00") return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    const int first = std::stoi(std::string(s.substr(0, 2)), nullptr, 16);
    return (first & 1) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const auto bytes = std::as_bytes(std::span(data, size));
    const auto s = parseNodeStatus(bytes);
    if (!s) return 0;
    for (const auto& n : s->names) {
        if (n.name.empty() || n.name.size() > 15) std::abort();
        for (char c : n.name)
            if (isControl(c)) std::abort();
    }
    if (!s->mac.empty() && !isUnitMac(s->mac)) std::abort();

    Device d;
    recordNodeStatus(d, *s);
    if (d.Name != workstationName(*s) || d.MAC != s->mac) std::abort();

    // The same answer, from the address asked under its ID, is taken once.
    const auto from = boost::asio::ip::make_address_v4("192.168.1.5");
    NodeStatusAsks asks(s->id);
    (void)asks.ask(from);
    if (!asks.take(bytes, from) || asks.take(bytes, from)) std::abort();
    return 0;
}
