// Art-Net 4 (Artistic Licence's protocol for DMX512 over UDP, port 6454): the
// ArtPoll that asks every node of a network to describe itself, the decoder
// of the ArtPollReply that each node sends back, and the one node that the
// replies of a device make together. Pure code over bytes: no sockets, clocks
// or globals; every type is a plain value, safe from any thread as long as
// one object is not shared. Then the device of a node, and the scan's shell
// that polls and listens.
#pragma once

#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm {

inline constexpr unsigned short artNetPort = 6454;

// ---- codec (pure) ----------------------------------------------------------

// The ArtPoll in its 22-byte Art-Net 4 form: protocol version 14, no flags
// (a reply only when polled, no diagnostics, no targeted mode), diagnostics
// priority 0, and zeros for the target port-address range, the ESTA code and
// the OEM code.
std::vector<std::byte> artPollMessage();

// Every version of Art-Net sends at least this much of an ArtPollReply, up to
// and including the MAC address; Art-Net 4 adds BindIp, BindIndex, Status2
// and more after it.
inline constexpr std::size_t artPollReplyMinSize = 207;

// One of the (at most four) ports that an ArtPollReply describes.
struct ArtNetPort {
    std::uint8_t type = 0;           // PortTypes: bit 7 can output, bit 6 can input, bits 5-0 the protocol
    std::uint8_t goodInput = 0;      // GoodInput: bit 3 set while the input is disabled
    std::uint8_t goodOutput = 0;     // GoodOutput(A): bit 7 set while Art-Net or sACN data goes out
    std::uint16_t inputAddress = 0;  // the input's port-address: Net << 8 | Sub-Net << 4 | SwIn
    std::uint16_t outputAddress = 0; // the output's: Net << 8 | Sub-Net << 4 | SwOut

    // An input carries its universe when the port can input and the input is
    // not disabled; an output while the port can output and data goes out.
    bool carriesInput() const;
    bool carriesOutput() const;

    bool operator==(const ArtNetPort&) const = default;
};

struct ArtPollReply {
    boost::asio::ip::address_v4 address; // the node's, as the reply states it
    std::uint16_t firmware = 0;          // VersInfoH << 8 | VersInfoL
    std::uint8_t net = 0;                // bits 14-8 of the port-addresses (7 bits)
    std::uint8_t subNet = 0;             // bits 7-4 (4 bits)
    std::uint16_t oem = 0;
    std::uint16_t esta = 0;              // the ESTA manufacturer code
    std::uint8_t status1 = 0;
    std::uint8_t status2 = 0;            // 0 when the reply is too short to carry it
    std::uint8_t style = 0;              // 0 a node, 1 a controller, 2 a media server, ...
    std::string shortName;               // each name as fieldText reads its field
    std::string longName;
    std::string nodeReport;              // "#xxxx [count] text" as the node wrote it
    std::vector<ArtNetPort> ports;       // the first NumPorts of the four
    std::string mac;                     // "00:1b:2c:3d:4e:5f"; empty when all zero or a group address
    std::uint8_t bindIndex = 0;          // 0 when too short to carry it; 0 and 1 both name the root

    bool operator==(const ArtPollReply&) const = default;
};

// Decodes an ArtPollReply, untrusted: nothing unless it has at least
// artPollReplyMinSize bytes, the Art-Net ID and the OpPollReply code. Bytes
// after the fields it reads are ignored; a NumPorts above 4 counts as 4.
std::optional<ArtPollReply> parseArtPollReply(std::span<const std::byte> msg);

// ---- the node of a device --------------------------------------------------

// One device as all its replies describe it: a node with more than four
// ports sends one reply per BindIndex, each with ports of its own.
struct ArtNetNode {
    boost::asio::ip::address_v4 address;
    std::string name;                     // the first long name in BindIndex order, else the first short name
    std::string shortName;                // the first short name in BindIndex order
    std::uint16_t firmware = 0;           // of the first reply in BindIndex order
    std::uint16_t oem = 0;                // likewise
    std::uint16_t esta = 0;               // likewise
    std::string mac;                      // the first known
    std::size_t ports = 0;                // of every reply
    std::vector<std::uint16_t> universes; // port-addresses that any port carries, ascending, each once
    std::string nodeReport;               // the first that is not empty

    bool operator==(const ArtNetNode&) const = default;
};

// The replies of one scan, kept by (address, BindIndex): a later reply with
// the same key replaces the earlier. BindIndex 0 counts as 1, as both name
// the root. Bounded: at most maxNodes addresses, and BindIndex, one byte,
// allows at most maxRepliesPerNode replies per address. Not thread safe.
class ArtNetNodes {
public:
    static constexpr std::size_t maxNodes = 1024;
    static constexpr std::size_t maxRepliesPerNode = 256;

    // Keeps the reply; false when it is of a new address and maxNodes
    // addresses are kept already.
    bool absorb(ArtPollReply reply);

    // Every node, in ascending order of address.
    std::vector<ArtNetNode> nodes() const;

private:
    std::map<std::uint32_t, std::map<std::uint8_t, ArtPollReply>> replies_;
};

// ---- texts -----------------------------------------------------------------

// A firmware version as "major.minor": the high byte, then the low ("1.7").
std::string firmwareText(std::uint16_t version);

// A port-address as "net:sub-net:universe", in decimal ("0:0:1").
std::string portAddressText(std::uint16_t portAddress);

// The "Art-Net" fact of a node: its number of ports, the universes its ports
// carry and its node report, each left out when there is none:
// "4 ports · universes 0:0:1, 0:0:2 · #0001 [2] OLA" ("1 port", "universe"
// for one).
std::string artNetFact(const ArtNetNode& node);

// ---- the device of a node --------------------------------------------------

// Takes one datagram read on Art-Net's port: an ArtPollReply goes into
// `nodes` as a reply of the device that sent it. The datagram's source is
// where the node answers; the address the reply states is where a sane node
// sends from, but may be left at a default, stale after a change, or name
// another interface: it is not used. Returns whether a reply was kept.
bool absorbArtNetDatagram(ArtNetNodes& nodes, std::span<const std::byte> datagram,
                          const boost::asio::ip::address_v4& source);

// What a node puts on its device: "Art-Net" among the methods, the kind
// "Lighting", its name at rankArtNet, the maker that its ESTA code names,
// the MAC it claims, its firmware ("1.7"), and the facts "Art-Net"
// (artNetFact) and "Short name" when the name is the long name and the
// short one differs.
void artNetStep(Device& d, const ArtNetNode& node);

// Every node into the store, each through Store::Update at its address.
void publishArtNet(const ArtNetNodes& nodes, Store& store);

// ---- the scan's shell ------------------------------------------------------

// Where the ArtPolls go: the directed broadcast address of each network, each
// once, in the networks' order; a /31 or /32 (no broadcast address) and a
// mask that is not contiguous give none.
std::vector<boost::asio::ip::address_v4> artPollTargets(const std::vector<localNet>& nets);

// The timetable: an ArtPoll at the start and after every artPollInterval, in
// all artPollCount; the store takes what came in at each interval's end.
inline constexpr int artPollCount = 3;
inline constexpr std::chrono::milliseconds artPollInterval{1000};

// Contract of artNetScanNets and artNetScan.
// Executor: the caller's, which must be a strand or a single thread: the
//   reader (DatagramReaders) and the timetable share what was heard without
//   a lock.
// Lifetime: `until` and `store` must outlive the call; nothing of the scan
//   runs after it returns.
// Cancellation: `until` ends the listening (the scan sets it when its
//   listening phase ends, and at once on a stop); what came is published.
// Failures: never fails. Without a network that has a broadcast address, or
//   when port 6454 cannot be shared, nothing is sent; datagrams that are not
//   an ArtPollReply, replies past ArtNetNodes' bounds and failed sends are
//   dropped.

// Polls the networks' nodes and listens for their replies until the signal is
// set, publishing what came at each interval's end and at the end. One
// socket bound to port 6454 of every address, sharing the port with other
// programs (sharePort): a lighting console on this computer keeps receiving
// the nodes' broadcast replies, while a reply sent to this computer alone
// reaches only one of the two. One socket, not one per network: a node
// answers to port 6454 by broadcast, which only a socket bound to the
// wildcard address receives.
asio::awaitable<void> artNetScanNets(std::vector<localNet> nets, const CancelSignal& until, Store& store);

// The same over this computer's networks right now.
asio::awaitable<void> artNetScan(const CancelSignal& until, Store& store);

} // namespace qm
