// Multicast DNS / DNS-SD browsing: the record cache of one scan, the
// questions a scan asks, and publishing what it learnt into the device table.
#pragma once

#include "async/cancel.hpp"
#include "base/dns_wire.hpp"
#include "devices/devices.hpp"
#include "discovery/nmos.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qm {

// ---- the scan --------------------------------------------------------------
//
// Contract of mdnsScan (both forms).
// Executor: the caller's, which must be a strand or a single thread: the
//   readers (DatagramReaders) and the waves share the sockets and what the
//   scan asked without a lock; the record cache has its own.
// Lifetime: `sig`, `store` and `nets` must outlive the call; nothing of the
//   scan runs after it returns.
// Cancellation: the signal ends the timetable after the wave under way; the
//   final pause (mdnsFinalPause) is kept, so that late answers still arrive,
//   and what came is published; the NMOS reads end when the sockets close.
// Failures: never fails. A network whose query socket cannot be bound is not
//   asked; datagrams that do not parse, records past mdnsCacheLimit and
//   failed sends are dropped.

// Asks the local networks for DNS-SD services over multicast DNS for about
// 5.8 seconds and publishes what answers into the store, after every wave of
// questions and once at the end; the NMOS nodes it finds are read while it
// listens (NmosReader), and it returns once those reads have ended too.
asio::awaitable<void> mdnsScan(const CancelSignal& sig, Store& store);

// The same over the given networks. Each network gets a query socket (bound
// to this computer's address there, any port) and, where it opens, a group
// socket on port 5353 shared with other mDNS software. Questions go out from
// the group socket: responders treat a question from any other port as a
// one-shot query and cut the answer at 512 bytes, dropping what does not fit.
// Only a network without a group socket asks from its query socket. Each
// responder heard on a local network also gets one unicast question from the
// query socket, so that the neighbour table learns its hardware address.
asio::awaitable<void> mdnsScan(const CancelSignal& sig, Store& store, const std::vector<localNet>& nets);

// The timetable: the wait before each of the five waves of questions, and
// the pause after the last wave (which a cancelled scan keeps too, so late
// answers still arrive).
inline constexpr std::chrono::milliseconds mdnsWaveDelays[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(700), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};
inline constexpr std::chrono::milliseconds mdnsFinalPause{600};

// The service types every scan browses, without ".local.".
extern const std::vector<std::string_view> mdnsBrowsedTypes;

// The records one scan has gathered. Names are DNS names in text form with
// the trailing dot (see dns_wire.hpp). Nothing is removed during a scan.
//
// Each map holds at most mdnsCacheLimit keys (and `ptr` at most that many
// instances in all): past that, new names are dropped and known ones still
// updated, so a flood of made-up records cannot grow a scan without bound.
//
// Thread safety: absorb and publish take `mu` themselves; record and toAsk
// expect the caller to hold it. publish holds `mu` while it calls the
// store, so the order is always `mu` first, then the store's lock.
struct mdnsCache {
    std::mutex mu;
    // Service-type names to browse, lower case.
    std::unordered_set<std::string> types;
    // Service-type name (lower case) to its instance names as received.
    std::unordered_map<std::string, std::unordered_set<std::string>> ptr;
    std::size_t instances = 0; // across all of `ptr`
    // Keyed by instance name in lower case.
    std::unordered_map<std::string, dns::Srv> srv;
    // Replaced whole, never changed in place: services share the map.
    std::unordered_map<std::string, std::shared_ptr<const TxtMap>> txt;
    // Host name (lower case) to its address.
    std::unordered_map<std::string, boost::asio::ip::address_v4> addr;
    // Instance name (lower case) to the source of the datagram that told of it.
    std::unordered_map<std::string, boost::asio::ip::address_v4> from;
    // A datagram's source (as a number) to the interface whose socket first
    // read one of its datagrams.
    std::unordered_map<std::uint32_t, std::string> heardOn;

    // Folds one received datagram in, taking `mu` for the whole of it. The
    // header's ID and flags are not looked at, so the known answers of other
    // hosts' queries count too. A datagram whose header or questions do not
    // parse is dropped; otherwise records are taken until the first one that
    // does not parse. `iface` names the interface whose socket read it.
    void absorb(std::span<const std::byte> msg, boost::asio::ip::address_v4 source, std::string_view iface = {});

    // Takes one record whose header the reader has just read (the header
    // carries its section). Returns false when its data do not parse.
    bool record(const dns::RecordHeader& h, const dns::Reader& p, boost::asio::ip::address_v4 source);

    // One pass over the whole cache into the store (see applyInstance).
    void publish(Store& store);
};

inline constexpr std::size_t mdnsCacheLimit = 4096;

// A cache with its maps empty and `types` holding the browsed types.
std::unique_ptr<mdnsCache> newMdnsCache();

// How a question asks to be answered. From port 5353 it asks for the usual
// multicast answer: the unicast-response bit would send the answer to port
// 5353 of this computer, where another mDNS program sharing the port may take
// it. From any other port the answer comes by unicast anyway; the bit says so.
enum class mdnsAnswer { multicast, unicast };

// One query message with a question per name (class IN, with the unicast-
// response bit when asked for), header all zero. Names that do not fit a
// question (over 255 characters, or no valid name) are left out; with none
// left the result is the bare 12-byte header, which is not worth sending.
std::vector<std::byte> mdnsQuery(std::span<const std::string> names, std::uint16_t qtype, mdnsAnswer answer);

// Names one wave asks about.
struct mdnsWave {
    std::vector<std::string> types;     // PTR questions
    std::vector<std::string> instances; // SRV and TXT questions
    std::vector<std::string> hosts;     // A questions
};

// What one scan has asked so far.
struct mdnsAsked {
    // Service-type name to when it was last asked.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> types;
    // What is asked once per scan: "srv:" or "a:" and the lower-case name
    // (and the scan's own keys, such as the responders it greets).
    std::unordered_set<std::string> once;
};

// A responder multicasts a record at most once a second (RFC 6762, section
// 6). Another querier's question answered just before this scan listened
// leaves the same question from this scan unanswered, so a type still
// unanswered is asked again once this long has passed since it was asked.
inline constexpr std::chrono::milliseconds mdnsAskAgainAfter{1000};

// Works out the wave asked at `now` from the cache (caller holds `mu`) and
// what the scan has asked, to which it adds what it picks: every type not yet
// asked, and every type no PTR answer has named yet that was last asked at
// least mdnsAskAgainAfter ago; each instance without SRV and each SRV target
// without an address once per scan.
mdnsWave toAsk(const mdnsCache& c, mdnsAsked& asked, std::chrono::steady_clock::time_point now);

// The messages of a wave in sending order: the services question, then PTR
// batches of 12, SRV and TXT batches of 8 (one SRV message, then one TXT
// message naming the same instances), A batches of 12.
std::vector<std::vector<std::byte>> waveMessages(const mdnsWave& w, mdnsAnswer answer);

// One service instance as the cache knows it, ready to go into a device.
struct mdnsInstance {
    std::string type;  // service type without ".local.", e.g. "_ipp._tcp"
    std::string label; // instanceLabel of the name
    bool hasSrv = false;
    std::string host; // SRV target without its trailing dot
    int port = 0;
    std::optional<boost::asio::ip::address_v4> address;
    std::shared_ptr<const TxtMap> txt; // may be null
    std::string heardOn;               // the interface that heard it; may be empty
    // The source of the datagram that told of it; none when none is known.
    std::optional<boost::asio::ip::address_v4> source;
};

// What the cache knows of instance `name` listed under service-type name
// `key` (caller holds `mu`).
mdnsInstance instanceOf(const mdnsCache& c, const std::string& key, const std::string& name);

// The NMOS nodes among the cache's instances (caller holds `mu`): those of
// nmosNodeService with an SRV and a port, whose address is the one that
// told of them, so that a node is only ever read where it announced itself.
std::vector<NmosNode> announcedNodes(const mdnsCache& c);

// The device step of publishing: via, host, service, kind, name with its
// rank, maker, model, web link and the interface that heard it. Runs under
// the store's lock.
void applyInstance(Device& d, const mdnsInstance& i);

// The readable name of an instance: the instance name less "." + type and
// less DNS escapes.
std::string instanceLabel(std::string_view instance, std::string_view type);

// The device kind of a service type (lower case, no ".local."), or "".
std::string mdnsKind(std::string_view type);

} // namespace qm
