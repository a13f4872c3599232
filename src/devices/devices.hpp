// The device table: one record per IPv4 address, filled by every discovery
// method through Store::Update, read as sorted copies through Store::List.
#pragma once

#include "base/json.hpp"
#include "base/lock_check.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using TxtMap = std::map<std::string, std::string>;

struct Link {
    std::string Label;
    std::string URL;
};

struct Service {
    std::string Type;
    std::string Name;
    int Port = 0;
    // Never changed in place once stored: writers replace the whole map, so
    // copies may share it.
    std::shared_ptr<const TxtMap> TXT;
};

// A device lists at most this many services. The largest real announcements
// fit with room to spare (a video mixer's dozens of NDI sources, a Dante
// device's instance per channel, a UPnP device's some 30 search targets, the
// open ports), while an address that answers each search with a new target,
// or announces ever new instance names, cannot grow its record without end.
inline constexpr std::size_t serviceLimit = 256;

// The device table holds at most this many devices: every address of a /20
// fits, far beyond any one site's AV network, while a flood of answers naming
// tens of thousands of addresses (mDNS answers may carry any address) cannot
// grow the table, nor the state answer built from it, without end.
inline constexpr std::size_t deviceLimit = 4096;

// Name ranks: which source of a display name beats which. The names that a
// scan looks up for devices still without one rank below every name that a
// device announces, so an announced name is never replaced by them; the name
// that the site memory remembers of a device ranks below every name that this
// run heard.
enum NameRank : int {
    rankSiteMemory = 1,  // the name the site memory keeps of a device that stopped announcing
    rankNetBIOS = 2,     // NetBIOS node status
    rankReverseDNS = 3,  // PTR through the system's resolver
    rankMdnsReverse = 4, // PTR of the reverse name, asked by mDNS
    // A lighting device's own name, below every announced name (many nodes
    // keep their maker's default) and above every looked-up one; an Art-Net
    // node's name beats the name of the sACN source it runs.
    rankSacn = 5,        // sACN source name
    rankArtNet = 6,      // Art-Net long name, else short name
    rankNmosService = 7, // instance name of an NMOS node's, registry's or query service
    rankNmos = 8,        // an NMOS node's own label, read from its Node API
    rankWsdComputer = 9, // computer name in WS-Discovery metadata
    rankGeneric = 10,    // plain mDNS instance name, web page title
    rankAnnounced = 11,  // NDI source, printers, media, cameras, AV gear
    rankDante = 12,      // Dante arc name, WS-Discovery name scope
    rankUPnP = 13,       // UPnP friendly name
};

// Where a display name came from, as "nameFrom" tells the page.
enum class NameSource : std::uint8_t {
    none, bonjour, upnp, onvif, wsDiscovery, webPage, reverseDNS, netBIOS, siteMemory,
    artNet, sacn, nmos
};
std::string_view nameSourceText(NameSource s);

// The "via" of the sweep's knocks. Every other method is an announcing one:
// the device tells of itself (Bonjour, UPnP, ONVIF, WS-Discovery), where a
// knock only shows that something answers at the address.
inline constexpr std::string_view portScanVia = "Port scan";
bool isAnnouncing(std::string_view via);
bool anyAnnouncing(const std::vector<std::string>& via);

// One labelled line of what a device tells of itself.
struct Fact {
    std::string Label;
    std::string Text;

    bool operator==(const Fact&) const = default;
};

// A device keeps at most this many facts: every protocol adds a few, each
// under a label of its own, so a device never comes near it.
inline constexpr std::size_t factLimit = 16;

struct Device {
    std::string IP;
    std::string Name;
    std::string Host;
    std::vector<std::string> Kinds;
    std::string Maker;
    std::string Model;
    std::vector<Service> Services;
    std::vector<Link> Links;
    std::vector<int> Ports;
    std::string MAC;
    std::string Vendor; // maker of the network card, from MAC; set with it
    std::vector<std::string> Via;
    std::chrono::system_clock::time_point Seen{};
    // When a discovery method or an answered knock last heard the device in
    // this run; zero while only the neighbour table, a name lookup or the
    // site memory told of it, which proves nothing of its presence.
    std::chrono::system_clock::time_point Heard{};
    // What the device tells of itself when asked (camera device information,
    // UPnP description): the first non-blank value of each is kept.
    std::string Firmware;
    std::string Serial;
    std::string Hardware;
    // A model given as an opaque id (isOpaqueModelId) is kept here, never as
    // the model; the first one is kept.
    std::string ModelId;
    int nameRank = 0;
    NameSource NameFrom = NameSource::none; // set with Name
    // The Windows workgroup that a computer's NetBIOS or WS-Discovery answer
    // names; the first one named is kept.
    std::string Workgroup;
    // What a protocol tells of the device beyond the fields above, each under
    // a label of its own ("Clock leader", "Art-Net"), in the order first told.
    std::vector<Fact> Facts;
    // Whether Model came from a camera's discovery scope, which the camera's
    // own answer may replace; not written.
    bool modelFromScope = false;
    // Whether MAC is only what the device claimed (SetClaimedMAC); not written.
    bool macClaimed = false;
    // The interface whose multicast socket last heard the device, which is
    // the way to a device on none of this computer's subnets; not written.
    std::string HeardOn;

    // The merge rules. Call these only inside a Store::Update operation.
    void SetName(std::string_view name, int rank, NameSource from);
    void AddKind(std::string_view kind);
    void AddVia(std::string_view method);
    void AddPort(int port);
    void AddLink(std::string_view label, std::string_view url);
    // A service of a known type and name updates it; a new one is dropped once
    // the device lists serviceLimit services.
    void AddService(Service s);
    void SetMaker(std::string_view maker);
    // The first non-blank model is kept and no later one replaces it, but for
    // one case: a model taken from a camera's discovery scope (SetScopeModel)
    // gives way once to the model the camera reports of itself when asked
    // (SetOwnModel), the better source. An opaque id goes to ModelId instead.
    void SetModel(std::string_view model);
    void SetScopeModel(std::string_view model);
    void SetOwnModel(std::string_view model);
    void SetFirmware(std::string_view firmware);
    void SetSerial(std::string_view serial);
    void SetHardware(std::string_view hardware);
    // Only while MAC is empty: sets MAC and the Vendor registered for it. A
    // device's MAC, once set, is never replaced, but for one case: a MAC that
    // the device only claimed in a protocol's payload (SetClaimedMAC) gives
    // way once to the MAC that the neighbour table or a name query gives.
    void SetMAC(std::string_view mac);
    // The MAC that the device states of itself (an Art-Net reply's field),
    // which may name another of its interfaces or a maker's placeholder: set
    // as SetMAC sets it, and kept until SetMAC gives another.
    void SetClaimedMAC(std::string_view mac);
    void SetWorkgroup(std::string_view workgroup);
    // A fact of a known label takes the new text; a new one is dropped once
    // the device has factLimit facts. A blank text changes nothing.
    void SetFact(std::string_view label, std::string_view text);
};

// Whether a model is an opaque id rather than a name: an underscore, then
// hexadecimal digits ("_000000000000000b"), as some Dante devices announce.
bool isOpaqueModelId(std::string_view model);

void writeJson(JsonOut& out, const Device& d);
// The same, with members of the caller's own written right after "seen".
using MemberWriter = std::function<void(JsonOut&)>;
void writeJson(JsonOut& out, const Device& d, const MemberWriter& afterSeen);
// And more of the caller's own after every other member.
void writeJson(JsonOut& out, const Device& d, const MemberWriter& afterSeen, const MemberWriter& last);
void writeJson(JsonOut& out, const Service& s);
void writeJson(JsonOut& out, const Link& l);

// Thread safety: every member may be called from any thread. The operation
// passed to Update runs under the store's lock: it must be short and must not
// call the store again (where lock checks are on, a call from an operation
// ends the process instead of deadlocking). A caller that holds a lock of its
// own takes it before the store's lock, never after.
class Store {
public:
    using Operation = std::function<void(Device&)>;

    // What a discovery method or an answered knock heard of the device at
    // addr. Ignores addresses that are not IPv4 (4-byte or IPv4-mapped),
    // loopback or 0.0.0.0, and a new address while the table holds
    // deviceLimit devices; otherwise finds or creates the record, stamps Seen
    // and Heard, runs op. Returns whether it ran op: an ignored call changes
    // nothing, Changes included.
    bool Update(const boost::asio::ip::address& addr, const Operation& op);
    bool Update(const boost::asio::ip::address_v4& addr, const Operation& op);

    // What proves nothing of the device's presence: a neighbour-table entry
    // (which lingers for minutes after its device has gone), a name from a
    // lookup, an identity from the site memory. As Update, but stamps Seen
    // only.
    bool Annotate(const boost::asio::ip::address& addr, const Operation& op);
    bool Annotate(const boost::asio::ip::address_v4& addr, const Operation& op);

    // Copies of every record, sorted with ipLess. A copy without a name shows
    // its host name, which mDNS gave it.
    std::vector<Device> List() const;

    // How many times Update or Annotate has run a record's operation: read
    // before List, an unchanged count means an unchanged list (each stamps
    // Seen).
    std::uint64_t Changes() const;

private:
    bool apply(const boost::asio::ip::address& addr, const Operation& op, bool heard);
    bool apply(const boost::asio::ip::address_v4& addr, const Operation& op, bool heard);
    // The lock, refused to an operation that calls the store.
    std::unique_lock<CheckedMutex> lock() const;

    mutable CheckedMutex mu;
    std::uint64_t changes = 0;
    // Keyed by the address as a number, so iteration is already in ipLess
    // order; each record's IP holds the text form.
    std::map<std::uint32_t, std::unique_ptr<Device>> devs;
};

std::unique_ptr<Store> NewStore();

// Address order: numeric for IPv4 texts, plain byte order otherwise.
bool ipLess(std::string_view a, std::string_view b);


// "seen": RFC 3339 in local time, fraction up to nine digits without trailing
// zeros. "finished": the same to the whole second.
std::string rfc3339Nano(std::chrono::system_clock::time_point t);
std::string rfc3339Seconds(std::chrono::system_clock::time_point t);

} // namespace qm
