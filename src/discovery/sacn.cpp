#include "discovery/sacn.hpp"

#include "base/text.hpp"
#include "base/wire_text.hpp"
#include "discovery/multicast.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <string_view>

namespace qm {

namespace {

// The root layer (ACN's root layer protocol over UDP) of every E1.31 packet.
constexpr std::uint16_t preambleSize = 0x0010;
constexpr std::uint16_t postambleSize = 0x0000;
constexpr std::string_view acnPacketId{"ASC-E1.17\0\0\0", 12};
constexpr std::uint16_t pduFlags = 0x7000; // the top four bits of every flags-and-length field
constexpr std::uint32_t vectorRootE131Data = 0x00000004;
constexpr std::uint32_t vectorRootE131Extended = 0x00000008;
constexpr std::uint32_t vectorE131ExtendedDiscovery = 0x00000002;
constexpr std::uint32_t vectorDraftDiscovery = 0x00000004;
constexpr std::uint32_t vectorUniverseDiscoveryUniverseList = 0x00000001;
constexpr std::uint16_t lowestUniverse = 1, highestUniverse = 63999;

// Where the fields lie: the root layer, the framing layer and the universe
// discovery layer.
namespace at {
constexpr std::size_t preamble = 0, postamble = 2, acnId = 4, rootPdu = 16, rootVector = 18, cid = 22,
                      framingPdu = 38, framingVector = 40, sourceName = 44;
// E1.31-2016: the framing layer ends with 4 reserved bytes, then the
// discovery layer.
constexpr std::size_t discoveryPdu = 112, discoveryVector = 114, page = 118, universes = 120;
// The draft: priority, 2 reserved bytes, sequence, options and universe after
// the source name, as in a data packet; then page and last page.
constexpr std::size_t draftPage = 115, draftUniverses = 117;
} // namespace at
constexpr std::size_t sourceNameSize = 64;

std::uint8_t u8(std::span<const std::byte> b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint16_t u16(std::span<const std::byte> b, std::size_t i) {
    return static_cast<std::uint16_t>(u8(b, i) << 8 | u8(b, i + 1));
}

std::uint32_t u32(std::span<const std::byte> b, std::size_t i) {
    return static_cast<std::uint32_t>(u16(b, i)) << 16 | u16(b, i + 2);
}

// The end of the PDU whose flags-and-length field lies at `start`, when its
// flags are E1.31's and it ends by `limit` with at least `headerSize` bytes;
// else 0.
std::size_t pduEnd(std::span<const std::byte> b, std::size_t start, std::size_t headerSize, std::size_t limit) {
    if (start + 2 > limit) return 0;
    const auto field = u16(b, start);
    const std::size_t length = field & 0x0FFF;
    if ((field & 0xF000) != pduFlags || length < headerSize || start + length > limit) return 0;
    return start + length;
}

bool hasRootPreamble(std::span<const std::byte> b) {
    if (b.size() < at::rootPdu || u16(b, at::preamble) != preambleSize || u16(b, at::postamble) != postambleSize)
        return false;
    const std::string_view id(reinterpret_cast<const char*>(b.data()) + at::acnId, acnPacketId.size());
    return id == acnPacketId;
}

// The page number at pageAt, the last page's right after it, and the
// universes of [begin, end); false when the page is after the last page or
// the list ends inside a number or holds too many.
bool readPageList(std::span<const std::byte> b, std::size_t pageAt, std::size_t begin, std::size_t end,
                  UniverseDiscovery& d) {
    const std::size_t bytes = end - begin;
    if (bytes % 2 != 0 || bytes / 2 > maxUniversesPerPage) return false;
    d.page = u8(b, pageAt);
    d.lastPage = u8(b, pageAt + 1);
    if (d.page > d.lastPage) return false;
    for (std::size_t i = begin; i < end; i += 2)
        if (const auto u = u16(b, i); u >= lowestUniverse && u <= highestUniverse) d.universes.push_back(u);
    return true;
}

} // namespace

std::optional<UniverseDiscovery> parseUniverseDiscovery(std::span<const std::byte> datagram) {
    const auto& b = datagram;
    if (!hasRootPreamble(b)) return std::nullopt;
    const auto rootEnd = pduEnd(b, at::rootPdu, at::framingPdu - at::rootPdu, b.size());
    if (rootEnd == 0) return std::nullopt;
    const auto rootVector = u32(b, at::rootVector);

    UniverseDiscovery d;
    std::size_t framingEnd = 0;
    if (rootVector == vectorRootE131Extended) {
        framingEnd = pduEnd(b, at::framingPdu, at::discoveryPdu - at::framingPdu, rootEnd);
        if (framingEnd == 0 || u32(b, at::framingVector) != vectorE131ExtendedDiscovery) return std::nullopt;
        const auto discoveryEnd = pduEnd(b, at::discoveryPdu, at::universes - at::discoveryPdu, framingEnd);
        if (discoveryEnd == 0 || u32(b, at::discoveryVector) != vectorUniverseDiscoveryUniverseList ||
            !readPageList(b, at::page, at::universes, discoveryEnd, d))
            return std::nullopt;
        d.form = DiscoveryForm::e131_2016;
    } else if (rootVector == vectorRootE131Data) {
        framingEnd = pduEnd(b, at::framingPdu, at::draftUniverses - at::framingPdu, rootEnd);
        if (framingEnd == 0 || u32(b, at::framingVector) != vectorDraftDiscovery ||
            !readPageList(b, at::draftPage, at::draftUniverses, framingEnd, d))
            return std::nullopt;
        d.form = DiscoveryForm::draft;
    } else {
        return std::nullopt;
    }
    std::copy_n(reinterpret_cast<const std::uint8_t*>(b.data()) + at::cid, d.cid.size(), d.cid.begin());
    d.sourceName = fieldText(b.subspan(at::sourceName, sourceNameSize));
    return d;
}

std::string cidText(const SacnCid& cid) { return uuidText(cid); }

bool SacnSources::absorb(const boost::asio::ip::address_v4& from, UniverseDiscovery page) {
    auto it = sources_.find(page.cid);
    if (it == sources_.end()) {
        if (sources_.size() >= maxSources) return false;
        it = sources_.emplace(page.cid, Pages{}).first;
    }
    auto& s = it->second;
    s.from = from;
    s.sourceName = std::move(page.sourceName);
    s.universes.erase(s.universes.upper_bound(page.lastPage), s.universes.end());
    s.universes.insert_or_assign(page.page, std::move(page.universes));
    return true;
}

namespace {

std::vector<std::uint16_t> ascendingOnce(std::vector<std::uint16_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

} // namespace

std::vector<SacnSource> SacnSources::sources() const {
    std::vector<SacnSource> out;
    out.reserve(sources_.size());
    for (const auto& [cid, s] : sources_) {
        std::vector<std::uint16_t> all;
        for (const auto& [page, universes] : s.universes) all.insert(all.end(), universes.begin(), universes.end());
        out.push_back({cid, s.from, s.sourceName, ascendingOnce(std::move(all))});
    }
    return out;
}

std::string sacnUniversesFact(std::span<const std::uint16_t> universes) {
    std::string fact;
    for (const auto u : ascendingOnce(std::vector<std::uint16_t>(universes.begin(), universes.end())))
        fact += (fact.empty() ? "" : ", ") + std::to_string(u);
    return fact;
}

// ---- the device of a sender ------------------------------------------------

bool absorbSacnDatagram(SacnSources& sources, std::span<const std::byte> datagram,
                        const boost::asio::ip::address_v4& source) {
    auto page = parseUniverseDiscovery(datagram);
    return page && sources.absorb(source, std::move(*page));
}

void sacnStep(Device& d, std::span<const SacnSource> sources) {
    d.AddVia("sACN");
    d.AddKind("Lighting");
    std::vector<std::uint16_t> universes;
    for (const auto& s : sources) {
        d.AddService({"sacn", s.sourceName, 0, nullptr});
        universes.insert(universes.end(), s.universes.begin(), s.universes.end());
    }
    const auto named = std::find_if(sources.begin(), sources.end(), [](const SacnSource& s) { return !s.sourceName.empty(); });
    if (named != sources.end()) d.SetName(named->sourceName, rankSacn, NameSource::sacn);
    d.SetFact("sACN universes", sacnUniversesFact(universes));
}

void publishSacn(const SacnSources& sources, const std::map<std::uint32_t, std::string>& heardOn, Store& store) {
    std::map<std::uint32_t, std::vector<SacnSource>> bySender;
    for (auto& s : sources.sources()) bySender[s.address.to_uint()].push_back(std::move(s));
    for (const auto& [address, of] : bySender) {
        const auto iface = heardOn.find(address);
        store.Update(boost::asio::ip::address_v4(address), [&of = of, &iface, &heardOn](Device& d) {
            sacnStep(d, of);
            if (iface != heardOn.end()) d.HeardOn = iface->second;
        });
    }
}

// ---- the scan's shell ------------------------------------------------------

namespace {

using boost::asio::ip::udp;

// The longest discovery packet: a full page of the 2016 form (the draft's is
// three bytes shorter).
constexpr std::size_t packetRoom = 120 + 2 * maxUniversesPerPage;

// What the readers have kept, and how much of it the store has. The readers
// and the timetable share the strand.
struct Heard {
    SacnSources sources;
    std::map<std::uint32_t, std::string> heardOn; // the first interface that heard each sender
    std::size_t kept = 0;
    std::size_t published = 0;

    void publish(Store& store) {
        if (published == kept) return;
        publishSacn(sources, heardOn, store);
        published = kept;
    }
};

// The handler of the listener on one interface.
DatagramHandler discoveryReader(Heard& heard, std::string iface) {
    return [&heard, iface = std::move(iface)](std::span<const std::byte> datagram, const udp::endpoint& from) {
        const auto sender = ipv4Of(from.address());
        if (!sender || !absorbSacnDatagram(heard.sources, datagram, *sender)) return;
        ++heard.kept;
        heard.heardOn.try_emplace(sender->to_uint(), iface);
    };
}

asio::awaitable<void> publishUntil(Heard& heard, const CancelSignal& until, Store& store) {
    for (;;) {
        // Not `if (!co_await …)`: GCC 12 lays that condition out wrongly in
        // this coroutine's frame, and the coroutine reads its parameters
        // from the wrong places.
        const bool more = co_await sleepUnlessCancelled(until, sacnPublishInterval);
        if (!more) break;
        heard.publish(store);
    }
}

} // namespace

asio::awaitable<void> sacnScanNets(std::vector<localNet> nets, const CancelSignal& until, Store& store) {
    DatagramReaders readers(co_await asio::this_coro::executor);
    Heard heard;
    bool listening = false;
    for (const auto& net : nets) {
        auto s = openGroupListener(readers.executor(), net, sacnDiscoveryGroup, sacnPort);
        listening |= readers.read(std::move(s), packetRoom,
                                  discoveryReader(heard, net.Iface ? net.Iface->name : std::string())) != nullptr;
    }
    if (!listening) co_return;
    co_await publishUntil(heard, until, store);
    co_await readers.close();
    heard.publish(store);
}

asio::awaitable<void> sacnScan(const CancelSignal& until, Store& store) {
    co_await sacnScanNets(localNets(), until, store);
}

} // namespace qm
