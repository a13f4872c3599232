#include "discovery/netbios.hpp"

#include "base/text.hpp"
#include "base/vendor.hpp"
#include "discovery/multicast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>

namespace qm {

namespace ip = boost::asio::ip;
using udp = ip::udp;

// ---- codec -----------------------------------------------------------------

namespace {

constexpr std::size_t headerSize = 12;
constexpr std::uint16_t typeNodeStatus = 0x0021;
constexpr std::uint16_t classIN = 0x0001;
constexpr std::size_t nameBytes = 15;  // then the suffix byte and two flag bytes
constexpr std::size_t entrySize = 18;
constexpr std::size_t macSize = 6;
constexpr std::size_t longestName = 255; // of any name in a message, as for DNS
constexpr std::uint16_t groupFlag = 0x8000;

std::uint8_t u8(std::span<const std::byte> b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }

std::uint16_t u16(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint16_t>(u8(b, at) << 8 | u8(b, at + 1));
}

void putU16(std::vector<std::byte>& out, std::uint16_t v) {
    out.push_back(std::byte(v >> 8));
    out.push_back(std::byte(v & 0xFF));
}

// Moves `at` past the name that starts there: labels up to a zero byte, or up
// to a compression pointer (which is not followed: nothing here reads the
// name). False when the name runs off the message, uses a reserved label type
// or is longer than a name can be.
bool skipName(std::span<const std::byte> msg, std::size_t& at) {
    for (std::size_t length = 0;;) {
        if (at >= msg.size()) return false;
        const auto len = u8(msg, at);
        if (len == 0) {
            ++at;
            return true;
        }
        if ((len & 0xC0) == 0xC0) {
            if (msg.size() - at < 2) return false;
            at += 2;
            return true;
        }
        if ((len & 0xC0) != 0) return false;
        length += len + 1u;
        if (length > longestName) return false;
        at += len + 1u;
    }
}

// A name's 15 bytes as text: no padding (blanks, or zero bytes from some
// stacks) and no control bytes.
std::string nameText(std::span<const std::byte> raw) {
    const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    return trimSpace(withoutControls(bytes));
}

} // namespace

std::vector<std::byte> nodeStatusRequest(std::uint16_t id) {
    std::vector<std::byte> out;
    putU16(out, id);
    putU16(out, 0); // a query, opcode 0, no flags: unicast, no recursion
    putU16(out, 1); // one question
    putU16(out, 0);
    putU16(out, 0);
    putU16(out, 0);
    // "*" padded with zero bytes to 16, in the first-level encoding: each
    // half byte as a letter from 'A'.
    std::array<std::uint8_t, 16> name{'*'};
    out.push_back(std::byte{32});
    for (auto b : name) {
        out.push_back(std::byte('A' + (b >> 4)));
        out.push_back(std::byte('A' + (b & 0x0F)));
    }
    out.push_back(std::byte{0});
    putU16(out, typeNodeStatus);
    putU16(out, classIN);
    return out;
}

std::optional<NodeStatus> parseNodeStatus(std::span<const std::byte> msg) {
    if (msg.size() < headerSize) return std::nullopt;
    const auto flags = u16(msg, 2);
    const bool response = (flags & 0x8000) != 0;
    const auto opcode = (flags >> 11) & 0x0F;
    const auto rcode = flags & 0x0F;
    if (!response || opcode != 0 || rcode != 0 || u16(msg, 6) == 0) return std::nullopt;

    std::size_t at = headerSize;
    for (auto questions = u16(msg, 4); questions > 0; --questions) {
        if (!skipName(msg, at) || msg.size() - at < 4) return std::nullopt;
        at += 4;
    }
    // The first answer: name, type, class, time to live, data length, data.
    if (!skipName(msg, at) || msg.size() - at < 10) return std::nullopt;
    const auto type = u16(msg, at);
    const std::size_t length = u16(msg, at + 8);
    at += 10;
    if (type != typeNodeStatus || length == 0 || length > msg.size() - at) return std::nullopt;
    const auto data = msg.subspan(at, length);
    const std::size_t count = u8(data, 0);
    if (1 + count * entrySize > data.size()) return std::nullopt;

    NodeStatus s;
    s.id = u16(msg, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const auto entry = data.subspan(1 + i * entrySize, entrySize);
        auto name = nameText(entry.first(nameBytes));
        if (name.empty()) continue;
        s.names.push_back({std::move(name), u8(entry, nameBytes), (u16(entry, nameBytes + 1) & groupFlag) != 0});
    }
    const auto statistics = data.subspan(1 + count * entrySize); // the unit ID first
    // The unit ID: Samba sends zeros, which name no network card.
    if (statistics.size() >= macSize) s.mac = unitMacText(statistics.first<macSize>());
    return s;
}

namespace {

std::string firstWithWorkstationSuffix(const NodeStatus& s, bool group) {
    for (const auto& n : s.names)
        if (n.suffix == 0x00 && n.group == group) return n.name;
    return {};
}

} // namespace

std::string workstationName(const NodeStatus& s) { return firstWithWorkstationSuffix(s, false); }

std::string workgroupName(const NodeStatus& s) { return firstWithWorkstationSuffix(s, true); }

void recordNodeStatus(Device& d, const NodeStatus& s) {
    const auto workstation = workstationName(s);
    d.SetName(workstation, rankNetBIOS, NameSource::netBIOS);
    // Windows and Samba register a workstation name; a device that told of
    // its kind otherwise (a printer, a media server) keeps only that.
    if (!workstation.empty() && d.Kinds.empty()) d.AddKind("Computer");
    d.SetWorkgroup(workgroupName(s));
    if (!s.mac.empty()) d.SetMAC(s.mac);
}

std::vector<std::byte> NodeStatusAsks::ask(const ip::address_v4& addr) {
    const auto id = nextId_++;
    open_[addr.to_uint()] = id;
    return nodeStatusRequest(id);
}

std::optional<NodeStatus> NodeStatusAsks::take(std::span<const std::byte> msg, const ip::address_v4& from) {
    const auto it = open_.find(from.to_uint());
    if (it == open_.end()) return std::nullopt;
    auto s = parseNodeStatus(msg);
    if (!s || s->id != it->second) return std::nullopt;
    open_.erase(it);
    return s;
}

// ---- asking ----------------------------------------------------------------

namespace {

constexpr std::size_t receiveBufferSize = 9000;

// What the asking task shares with its reader, which runs on its strand.
struct nodeStatusRun {
    nodeStatusRun(Store& store, std::uint16_t firstId) : store(store), asks(firstId) {}

    Store& store;
    NodeStatusAsks asks;
    std::size_t unanswered = 0; // requests of the batch under way
    CancelSignal batchAnswered;

    void answered() {
        if (unanswered > 0 && --unanswered == 0) batchAnswered.cancel();
    }

    void take(std::span<const std::byte> datagram, const udp::endpoint& from) {
        if (!from.address().is_v4()) return;
        const auto source = from.address().to_v4();
        if (auto s = asks.take(datagram, source)) {
            store.Update(source, [&](Device& d) { recordNodeStatus(d, *s); });
            answered();
        }
    }
};

// An unbound socket: the first request binds it to a port of the system's
// choosing, which the answers come back to.
std::unique_ptr<udp::socket> openAskingSocket(const asio::any_io_executor& ex) {
    auto s = std::make_unique<udp::socket>(ex);
    error_code ec;
    s->open(udp::v4(), ec);
    if (ec) return nullptr;
    return s;
}

std::uint16_t randomId() {
    std::random_device rd;
    return static_cast<std::uint16_t>(rd());
}

} // namespace

asio::awaitable<void> askNodeStatus(const CancelSignal& sig, Store& store, std::vector<ip::address_v4> addrs) {
    using namespace asio::experimental::awaitable_operators;
    if (addrs.empty() || sig.cancelled()) co_return;
    const auto ex = co_await asio::this_coro::executor;
    nodeStatusRun run(store, randomId());
    DatagramReaders readers(ex);
    auto* sock = readers.read(openAskingSocket(ex), receiveBufferSize,
                              [&run](std::span<const std::byte> datagram, const udp::endpoint& from) {
                                  run.take(datagram, from);
                              });
    if (!sock) co_return;

    // In batches, each waited for until it is answered or its time is up.
    for (std::size_t at = 0; at < addrs.size() && !sig.cancelled(); at += netbiosAtOnce) {
        const auto batch = std::span(addrs).subspan(at, std::min(netbiosAtOnce, addrs.size() - at));
        run.batchAnswered = CancelSignal();
        run.unanswered = batch.size();
        for (const auto& addr : batch) {
            const auto request = run.asks.ask(addr);
            auto [sec, sent] = co_await sock->async_send_to(asio::buffer(request), udp::endpoint(addr, netbiosPort),
                                                            asio::as_tuple(asio::use_awaitable));
            if (sec) run.answered(); // nothing will answer it
        }
        const auto timeUp = CancelSignal::withDeadline(ex, netbiosAnswerWait, &sig);
        co_await (run.batchAnswered.wait() || timeUp.wait());
        run.asks = NodeStatusAsks(randomId()); // late answers count no more
    }
    co_await readers.close();
}

} // namespace qm
