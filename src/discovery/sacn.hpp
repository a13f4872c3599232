// sACN (ANSI E1.31, DMX512 streamed over ACN on UDP port 5568): the universe
// discovery packets that a source multicasts to 239.255.250.214 every ten
// seconds, listing the universes it sends, and the one source that the pages
// of a sender make together. Two forms are read: E1.31-2016's, and the
// earlier draft's that OLA still sends. Pure code over bytes: no sockets,
// clocks or globals; every type is a plain value, safe from any thread as
// long as one object is not shared. Then the device of a sender's sources,
// and the scan's shell that listens.
#pragma once

#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm {

inline constexpr unsigned short sacnPort = 5568;

// ---- codec (pure) ----------------------------------------------------------

// A component's identifier (a UUID), as sent.
using SacnCid = std::array<std::uint8_t, 16>;

enum class DiscoveryForm : std::uint8_t {
    // E1.31-2016: root vector VECTOR_ROOT_E131_EXTENDED (8), framing vector
    // VECTOR_E131_EXTENDED_DISCOVERY (2), then a universe discovery layer
    // (vector VECTOR_UNIVERSE_DISCOVERY_UNIVERSE_LIST, 1) with page, last page
    // and the universes.
    e131_2016,
    // The draft: root vector VECTOR_ROOT_E131_DATA (4), framing vector 4, the
    // framing header of a data packet (universe 64214), then page, last page
    // and the universes with no layer header of their own.
    draft,
};

// A page holds at most this many universes.
inline constexpr std::size_t maxUniversesPerPage = 512;

struct UniverseDiscovery {
    DiscoveryForm form = DiscoveryForm::e131_2016;
    SacnCid cid{};
    std::string sourceName; // as fieldText reads its field
    std::uint8_t page = 0;
    std::uint8_t lastPage = 0;
    std::vector<std::uint16_t> universes; // in the order listed; numbers outside 1-63999 left out

    bool operator==(const UniverseDiscovery&) const = default;
};

// Decodes a universe discovery packet of either form, untrusted: nothing
// unless the root layer's preamble, postamble and ACN identifier are E1.31's,
// every layer's flags are 0x7 and its length lies within the layer around it
// (the root layer's within the datagram), the vectors are one form's, the
// universes fill whole two-byte numbers and are at most maxUniversesPerPage,
// and the page is not after the last page. Bytes after the root layer are
// ignored.
std::optional<UniverseDiscovery> parseUniverseDiscovery(std::span<const std::byte> datagram);

// The identifier in the usual form: "a803df4d-57c6-482d-87fd-c19cba43e522".
std::string cidText(const SacnCid& cid);

// ---- the source of a sender ------------------------------------------------

struct SacnSource {
    SacnCid cid{};
    boost::asio::ip::address_v4 address;  // the sender of its latest page
    std::string sourceName;               // of its latest page
    std::vector<std::uint16_t> universes; // of every page, ascending, each once

    bool operator==(const SacnSource&) const = default;
};

// The pages of one scan, kept per CID: a later page with the same number
// replaces the earlier, and a last page lower than before drops the pages
// after it. Bounded: at most maxSources CIDs, each at most 256 pages (the page
// number is one byte) of maxUniversesPerPage universes. Not thread safe.
class SacnSources {
public:
    static constexpr std::size_t maxSources = 1024;

    // Keeps the page; false when it is of a new CID and maxSources CIDs are
    // kept already.
    bool absorb(const boost::asio::ip::address_v4& from, UniverseDiscovery page);

    // Every source, in ascending order of CID.
    std::vector<SacnSource> sources() const;

private:
    struct Pages {
        boost::asio::ip::address_v4 from;
        std::string sourceName;
        std::map<std::uint8_t, std::vector<std::uint16_t>> universes; // by page number
    };
    std::map<SacnCid, Pages> sources_;
};

// ---- texts -----------------------------------------------------------------

// The "sACN universes" fact: the universes ascending, each once, separated by
// ", " ("1, 2, 5").
std::string sacnUniversesFact(std::span<const std::uint16_t> universes);

// ---- the device of a sender ------------------------------------------------

// Every universe discovery packet goes to this group, on port sacnPort.
inline const boost::asio::ip::address_v4 sacnDiscoveryGroup({239, 255, 250, 214});

// Takes one datagram read on the discovery group: a universe discovery
// packet of either form goes into `sources` as a page of its CID, sent from
// `source`. Returns whether it was kept.
bool absorbSacnDatagram(SacnSources& sources, std::span<const std::byte> datagram,
                        const boost::asio::ip::address_v4& source);

// What the sources of one sender put on its device: "sACN" among the methods,
// the kind "Lighting", a service {"sacn", source name} each, the first named
// source's name at rankSacn, and the fact "sACN universes" with the universes
// of them all (sacnUniversesFact).
void sacnStep(Device& d, std::span<const SacnSource> sources);

// Every sender into the store, each through Store::Update at its address
// (the sender of its sources' latest pages), with the interface that heard
// it where `heardOn` knows it (an address as a number, to the interface's
// name).
void publishSacn(const SacnSources& sources, const std::map<std::uint32_t, std::string>& heardOn, Store& store);

// ---- the scan's shell ------------------------------------------------------

// How often the store takes what came in while the scan listens.
inline constexpr std::chrono::milliseconds sacnPublishInterval{1000};

// Contract of sacnScanNets and sacnScan.
// Executor: the caller's, which must be a strand or a single thread: the
//   readers (DatagramReaders) and the timetable share what was heard without
//   a lock.
// Lifetime: `until` and `store` must outlive the call; nothing of the scan
//   runs after it returns.
// Cancellation: `until` ends the listening; the scan sets it late enough
//   that a deep scan hears every source (below), and at once on a stop. What
//   came is published.
// Failures: never fails. A network whose listener cannot be opened is not
//   heard; datagrams that are not universe discovery and pages past
//   SacnSources' bounds are dropped.

// Listens for universe discovery on every network until the signal is set,
// publishing what came every sacnPublishInterval and at the end: a group
// listener per network (openGroupListener) on port 5568, shared with other
// programs. Sources send every 10 s, so a scan of some 6 s hears some of
// them.
asio::awaitable<void> sacnScanNets(std::vector<localNet> nets, const CancelSignal& until, Store& store);

// The same over this computer's networks right now.
asio::awaitable<void> sacnScan(const CancelSignal& until, Store& store);

} // namespace qm
