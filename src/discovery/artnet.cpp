#include "discovery/artnet.hpp"

#include "base/esta.hpp"
#include "base/vendor.hpp"
#include "base/wire_text.hpp"
#include "discovery/multicast.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace qm {

namespace {

// Every Art-Net packet starts with this ID, then its OpCode, low byte first.
constexpr std::array<std::uint8_t, 8> artNetId = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
constexpr std::uint16_t opPoll = 0x2000;
constexpr std::uint16_t opPollReply = 0x2100;
constexpr std::uint16_t protocolVersion = 14;

// Where the fields of an ArtPollReply lie (Art-Net 4, ArtPollReply).
namespace at {
constexpr std::size_t opCode = 8, ip = 10, versInfo = 16, netSwitch = 18, subSwitch = 19, oem = 20, status1 = 23,
                      estaManLo = 24, shortName = 26, longName = 44, nodeReport = 108, numPorts = 172,
                      portTypes = 174, goodInput = 178, goodOutput = 182, swIn = 186, swOut = 190, style = 200,
                      mac = 201, bindIndex = 211, status2 = 212;
} // namespace at
constexpr std::size_t shortNameSize = 18, longNameSize = 64, nodeReportSize = 64, macSize = 6;
constexpr std::size_t portsPerReply = 4;

constexpr std::uint8_t canOutput = 0x80, canInput = 0x40;
constexpr std::uint8_t inputDisabled = 0x08;
constexpr std::uint8_t dataOutput = 0x80;

std::uint8_t u8(std::span<const std::byte> b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint16_t bigEndian16(std::span<const std::byte> b, std::size_t i) {
    return static_cast<std::uint16_t>(u8(b, i) << 8 | u8(b, i + 1));
}

std::uint16_t littleEndian16(std::span<const std::byte> b, std::size_t i) {
    return static_cast<std::uint16_t>(u8(b, i + 1) << 8 | u8(b, i));
}

bool hasArtNetId(std::span<const std::byte> msg) {
    return std::equal(artNetId.begin(), artNetId.end(), msg.begin(),
                      [](std::uint8_t want, std::byte got) { return std::byte{want} == got; });
}

std::vector<ArtNetPort> portsOf(std::span<const std::byte> msg, std::uint8_t net, std::uint8_t subNet) {
    const std::size_t count = std::min<std::size_t>(bigEndian16(msg, at::numPorts), portsPerReply);
    const auto base = static_cast<std::uint16_t>(net << 8 | subNet << 4);
    std::vector<ArtNetPort> ports;
    for (std::size_t i = 0; i < count; ++i)
        ports.push_back({u8(msg, at::portTypes + i), u8(msg, at::goodInput + i), u8(msg, at::goodOutput + i),
                         static_cast<std::uint16_t>(base | (u8(msg, at::swIn + i) & 0x0F)),
                         static_cast<std::uint16_t>(base | (u8(msg, at::swOut + i) & 0x0F))});
    return ports;
}

} // namespace

std::vector<std::byte> artPollMessage() {
    std::vector<std::byte> out;
    for (auto c : artNetId) out.push_back(std::byte{c});
    out.push_back(std::byte{opPoll & 0xFF});
    out.push_back(std::byte{opPoll >> 8});
    out.push_back(std::byte{protocolVersion >> 8});
    out.push_back(std::byte{protocolVersion & 0xFF});
    out.push_back(std::byte{0}); // Flags
    out.push_back(std::byte{0}); // DiagPriority
    // TargetPortAddressTop, TargetPortAddressBottom, EstaMan, Oem: two bytes each.
    out.resize(out.size() + 8, std::byte{0});
    return out;
}

bool ArtNetPort::carriesInput() const { return (type & canInput) != 0 && (goodInput & inputDisabled) == 0; }

bool ArtNetPort::carriesOutput() const { return (type & canOutput) != 0 && (goodOutput & dataOutput) != 0; }

std::optional<ArtPollReply> parseArtPollReply(std::span<const std::byte> msg) {
    if (msg.size() < artPollReplyMinSize || !hasArtNetId(msg) || littleEndian16(msg, at::opCode) != opPollReply)
        return std::nullopt;
    ArtPollReply r;
    r.address = boost::asio::ip::address_v4({u8(msg, at::ip), u8(msg, at::ip + 1), u8(msg, at::ip + 2),
                                             u8(msg, at::ip + 3)});
    r.firmware = bigEndian16(msg, at::versInfo);
    r.net = u8(msg, at::netSwitch) & 0x7F;
    r.subNet = u8(msg, at::subSwitch) & 0x0F;
    r.oem = bigEndian16(msg, at::oem);
    r.status1 = u8(msg, at::status1);
    r.esta = littleEndian16(msg, at::estaManLo); // the one field sent low byte first, after the OpCode
    r.shortName = fieldText(msg.subspan(at::shortName, shortNameSize));
    r.longName = fieldText(msg.subspan(at::longName, longNameSize));
    r.nodeReport = fieldText(msg.subspan(at::nodeReport, nodeReportSize));
    r.ports = portsOf(msg, r.net, r.subNet);
    r.style = u8(msg, at::style);
    r.mac = unitMacText(msg.subspan(at::mac).first<macSize>()); // all zero: not known
    if (msg.size() > at::bindIndex) r.bindIndex = u8(msg, at::bindIndex);
    if (msg.size() > at::status2) r.status2 = u8(msg, at::status2);
    return r;
}

bool ArtNetNodes::absorb(ArtPollReply reply) {
    const auto key = reply.address.to_uint();
    auto node = replies_.find(key);
    if (node == replies_.end()) {
        if (replies_.size() >= maxNodes) return false;
        node = replies_.emplace(key, std::map<std::uint8_t, ArtPollReply>{}).first;
    }
    const std::uint8_t bind = std::max<std::uint8_t>(reply.bindIndex, 1);
    node->second.insert_or_assign(bind, std::move(reply));
    return true;
}

namespace {

static_assert(ArtNetNodes::maxRepliesPerNode == 1u << (8 * sizeof(ArtPollReply::bindIndex)));

using BindReplies = std::map<std::uint8_t, ArtPollReply>;

std::string firstNonEmpty(const BindReplies& replies, std::string ArtPollReply::*field) {
    for (const auto& [bind, r] : replies)
        if (!(r.*field).empty()) return r.*field;
    return {};
}

ArtNetNode nodeOf(const BindReplies& replies) {
    const auto& first = replies.begin()->second;
    ArtNetNode n;
    n.address = first.address;
    n.shortName = firstNonEmpty(replies, &ArtPollReply::shortName);
    n.name = firstNonEmpty(replies, &ArtPollReply::longName);
    if (n.name.empty()) n.name = n.shortName;
    n.firmware = first.firmware;
    n.oem = first.oem;
    n.esta = first.esta;
    n.mac = firstNonEmpty(replies, &ArtPollReply::mac);
    n.nodeReport = firstNonEmpty(replies, &ArtPollReply::nodeReport);
    for (const auto& [bind, r] : replies) {
        n.ports += r.ports.size();
        for (const auto& p : r.ports) {
            if (p.carriesInput()) n.universes.push_back(p.inputAddress);
            if (p.carriesOutput()) n.universes.push_back(p.outputAddress);
        }
    }
    std::sort(n.universes.begin(), n.universes.end());
    n.universes.erase(std::unique(n.universes.begin(), n.universes.end()), n.universes.end());
    return n;
}

} // namespace

std::vector<ArtNetNode> ArtNetNodes::nodes() const {
    std::vector<ArtNetNode> out;
    out.reserve(replies_.size());
    for (const auto& [address, replies] : replies_) out.push_back(nodeOf(replies));
    return out;
}

std::string firmwareText(std::uint16_t version) {
    return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

std::string portAddressText(std::uint16_t portAddress) {
    return std::to_string(portAddress >> 8 & 0x7F) + ":" + std::to_string(portAddress >> 4 & 0x0F) + ":" +
           std::to_string(portAddress & 0x0F);
}

std::string artNetFact(const ArtNetNode& node) {
    std::vector<std::string> parts;
    if (node.ports > 0) parts.push_back(std::to_string(node.ports) + (node.ports == 1 ? " port" : " ports"));
    if (!node.universes.empty()) {
        std::string list = node.universes.size() == 1 ? "universe " : "universes ";
        for (std::size_t i = 0; i < node.universes.size(); ++i)
            list += (i > 0 ? ", " : "") + portAddressText(node.universes[i]);
        parts.push_back(std::move(list));
    }
    if (!node.nodeReport.empty()) parts.push_back(node.nodeReport);
    std::string fact;
    for (const auto& p : parts) fact += (fact.empty() ? "" : " \u00B7 ") + p;
    return fact;
}

// ---- the device of a node --------------------------------------------------

bool absorbArtNetDatagram(ArtNetNodes& nodes, std::span<const std::byte> datagram,
                          const boost::asio::ip::address_v4& source) {
    auto reply = parseArtPollReply(datagram);
    if (!reply) return false;
    reply->address = source;
    return nodes.absorb(std::move(*reply));
}

void artNetStep(Device& d, const ArtNetNode& node) {
    d.AddVia("Art-Net");
    d.AddKind("Lighting");
    d.SetName(node.name, rankArtNet, NameSource::artNet);
    if (const auto maker = estaManufacturer(node.esta)) d.SetMaker(*maker);
    if (!node.mac.empty()) d.SetClaimedMAC(node.mac);
    d.SetFirmware(firmwareText(node.firmware));
    d.SetFact("Art-Net", artNetFact(node));
    if (node.shortName != node.name) d.SetFact("Short name", node.shortName);
}

void publishArtNet(const ArtNetNodes& nodes, Store& store) {
    for (const auto& node : nodes.nodes()) store.Update(node.address, [&node](Device& d) { artNetStep(d, node); });
}

// ---- the scan's shell ------------------------------------------------------

std::vector<boost::asio::ip::address_v4> artPollTargets(const std::vector<localNet>& nets) {
    std::vector<boost::asio::ip::address_v4> targets;
    for (const auto& net : nets) {
        if (net.Prefix < 0 || net.Prefix > 30) continue;
        const boost::asio::ip::address_v4 broadcast(net.IP.to_uint() | ~net.Mask.to_uint());
        if (std::find(targets.begin(), targets.end(), broadcast) == targets.end()) targets.push_back(broadcast);
    }
    return targets;
}

namespace {

namespace ip = boost::asio::ip;
using ip::udp;

// An ArtPollReply is 239 bytes in Art-Net 4, and nothing after its last
// field is read.
constexpr std::size_t replyRoom = 239;

// Room for a large rig's replies at once: a thousand of them, each taking
// about a kilobyte of the buffer with the system's own bookkeeping.
constexpr int replyBurstBuffer = 1 << 20;

// What the reader has kept, and how much of it the store has.
struct Heard {
    ArtNetNodes nodes;
    std::size_t kept = 0;
    std::size_t published = 0;

    void publish(Store& store) {
        if (published == kept) return;
        publishArtNet(nodes, store);
        published = kept;
    }
};

// The socket of the scan: every address's port 6454, shared, sending
// broadcasts. Null when the port cannot be had.
std::unique_ptr<udp::socket> openArtNetSocket(const asio::any_io_executor& ex) {
    auto s = std::make_unique<udp::socket>(ex);
    boost::system::error_code ec;
    s->open(udp::v4(), ec);
    if (!ec) ec = sharePort(*s);
    if (!ec) s->set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) s->bind(udp::endpoint(ip::address_v4::any(), artNetPort), ec);
    if (ec) return nullptr;
    enlargeReceiveBuffer(*s, replyBurstBuffer);
    return s;
}

asio::awaitable<void> sendPolls(udp::socket& s, const std::vector<ip::address_v4>& targets) {
    const auto poll = artPollMessage();
    for (const auto& to : targets)
        co_await s.async_send_to(asio::buffer(poll), udp::endpoint(to, artNetPort), asio::as_tuple(asio::use_awaitable));
}

// The timetable, publishing what came at each interval's end, until the
// signal is set.
asio::awaitable<void> pollAndPublish(udp::socket& s, const std::vector<ip::address_v4>& targets, Heard& heard,
                                     const CancelSignal& until, Store& store) {
    for (int sent = 0;;) {
        if (sent++ < artPollCount) co_await sendPolls(s, targets);
        // Not in the condition: GCC 12 lays `if (!co_await …)` out wrongly
        // in some coroutine frames.
        const bool more = co_await sleepUnlessCancelled(until, artPollInterval);
        if (!more) break;
        heard.publish(store);
    }
}

} // namespace

asio::awaitable<void> artNetScanNets(std::vector<localNet> nets, const CancelSignal& until, Store& store) {
    const auto targets = artPollTargets(nets);
    if (targets.empty()) co_return;
    DatagramReaders readers(co_await asio::this_coro::executor);
    Heard heard; // the reader and the timetable share the strand
    auto* socket = readers.read(openArtNetSocket(readers.executor()), replyRoom,
                                [&heard](std::span<const std::byte> datagram, const udp::endpoint& from) {
                                    const auto source = ipv4Of(from.address());
                                    if (source && absorbArtNetDatagram(heard.nodes, datagram, *source)) ++heard.kept;
                                });
    if (!socket) co_return;
    co_await pollAndPublish(*socket, targets, heard, until, store);
    co_await readers.close();
    heard.publish(store);
}

asio::awaitable<void> artNetScan(const CancelSignal& until, Store& store) {
    co_await artNetScanNets(localNets(), until, store);
}

} // namespace qm
