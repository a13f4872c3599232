#include "discovery/sap.hpp"

#include "base/text.hpp"
#include "discovery/multicast.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <tuple>

namespace qm {

namespace ip = boost::asio::ip;

namespace {

// The first byte: version (3 bits), address type, reserved, message type,
// encryption and compression.
constexpr unsigned versionShift = 5;
constexpr std::uint8_t ipv6Flag = 0x10;
constexpr std::uint8_t deletionFlag = 0x04;
constexpr std::uint8_t encryptedFlag = 0x02;
constexpr std::uint8_t compressedFlag = 0x01;
constexpr std::size_t fixedSize = 8; // the four bytes above and the IPv4 origin

std::uint8_t u8(std::span<const std::byte> b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }

bool isSdpType(std::string_view type) {
    return asciiLower(trimSpace(type.substr(0, type.find(';')))) == sdpPayloadType;
}

// An origin that can stand for the sender: some senders write none.
bool isSenderAddress(const ip::address_v4& a) { return !a.is_unspecified() && !a.is_loopback() && !a.is_multicast(); }

} // namespace

std::optional<SapMessage> decodeSap(std::span<const std::byte> datagram) {
    if (datagram.size() < fixedSize) return std::nullopt;
    const auto flags = u8(datagram, 0);
    if ((flags >> versionShift) != 1 || (flags & (ipv6Flag | encryptedFlag | compressedFlag)) != 0) return std::nullopt;
    const std::size_t authentication = u8(datagram, 1) * 4u;
    if (datagram.size() - fixedSize < authentication) return std::nullopt;

    SapMessage m;
    m.deletion = (flags & deletionFlag) != 0;
    m.hash = static_cast<std::uint16_t>(u8(datagram, 2) << 8 | u8(datagram, 3));
    m.origin = ip::address_v4({u8(datagram, 4), u8(datagram, 5), u8(datagram, 6), u8(datagram, 7)});
    const auto rest = datagram.subspan(fixedSize + authentication);
    std::string_view payload(reinterpret_cast<const char*>(rest.data()), rest.size());
    // Without a payload type the SDP text follows at once; "v=0" is no
    // content type, so the two cannot be confused.
    if (!startsWith(payload, "v=0")) {
        const auto end = payload.find('\0');
        if (end == std::string_view::npos || !isSdpType(payload.substr(0, end))) return std::nullopt;
        payload.remove_prefix(end + 1);
    }
    if (!m.deletion && !startsWith(payload, "v=0")) return std::nullopt;
    m.payload = std::string(payload);
    return m;
}

std::optional<SapStream> streamOf(const SdpSession& s, const ip::address_v4& sender) {
    if (s.media.empty()) return std::nullopt;
    const auto& m = s.media.front();
    return SapStream{sender, s.name, m.address, m.port, m.format, m.channels, m.rate, m.ptime, m.refclk, s.info};
}

bool SapHeard::take(std::span<const std::byte> datagram, const ip::address_v4& from) {
    const auto m = decodeSap(datagram);
    if (!m) return false;
    const auto sender = isSenderAddress(m->origin) ? m->origin : from;
    const auto key = std::pair(sender.to_uint(), m->hash);
    if (m->deletion) return streams_.erase(key) > 0;

    const auto sdp = parseSdp(m->payload);
    if (!sdp) return false;
    auto stream = streamOf(*sdp, sender);
    if (!stream) return false;
    const auto it = streams_.find(key);
    if (it == streams_.end()) {
        if (streams_.size() >= sapStreamLimit) return false;
        streams_.emplace(key, std::move(*stream));
        return true;
    }
    if (it->second == *stream) return false;
    it->second = std::move(*stream);
    return true;
}

std::vector<SapStream> SapHeard::streams() const {
    std::vector<SapStream> out;
    out.reserve(streams_.size());
    for (const auto& [key, s] : streams_) out.push_back(s);
    std::stable_sort(out.begin(), out.end(), [](const SapStream& a, const SapStream& b) {
        return std::tuple(a.sender.to_uint(), std::string_view(a.name)) <
               std::tuple(b.sender.to_uint(), std::string_view(b.name));
    });
    return out;
}

void writeJson(JsonOut& out, const std::vector<SapStream>& streams) {
    out.beginArray();
    for (const auto& s : streams) {
        out.beginObject();
        out.member("name", s.name)
            .member("sender", s.sender.to_string())
            .member("group", s.group)
            .member("port", s.port)
            .member("format", s.format)
            .member("channels", s.channels)
            .member("rate", s.rate);
        optionalMember(out, "ptime", s.ptime);
        optionalMember(out, "clock", s.clock);
        optionalMember(out, "info", s.info);
        out.endObject();
    }
    out.endArray();
}

void sapStreamStep(Device& d, const SapStream& s) {
    d.AddVia(sapVia);
    d.AddService(Service{std::string(sapServiceType), s.name, 0, nullptr});
    if (d.Kinds.empty()) d.AddKind("AV");
}

asio::awaitable<std::vector<SapStream>> sapListenNets(std::vector<localNet> nets, const CancelSignal& listening,
                                                      Store& store) {
    SapHeard heard;
    DatagramReaders readers(co_await asio::this_coro::executor);
    const auto ec = readers.openShared(sapGroups, sapPort, nets, [&heard](std::span<const std::byte> datagram, const ip::udp::endpoint& from) {
        if (from.address().is_v4()) heard.take(datagram, from.address().to_v4());
    });
    if (ec) co_return std::vector<SapStream>{};
    co_await listening.wait();
    co_await readers.close();
    auto streams = heard.streams();
    for (const auto& s : streams) store.Update(s.sender, [&s](Device& d) { sapStreamStep(d, s); });
    co_return streams;
}

asio::awaitable<std::vector<SapStream>> sapListen(const CancelSignal& listening, Store& store) {
    co_return co_await sapListenNets(localNets(), listening, store);
}

} // namespace qm
