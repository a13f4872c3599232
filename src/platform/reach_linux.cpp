// Linux: the neighbour table by rtnetlink, the echo by a ping socket.
#include "platform/reach_linux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace qm {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;

namespace {

template <typename T>
std::optional<T> readAt(std::span<const std::byte> bytes, std::size_t at) {
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// The address of an NDA_DST attribute, as the kernel writes it: network order.
std::uint32_t networkOrder(const ip::address_v4& a) { return htonl(a.to_uint()); }

milliseconds ticksToMillis(std::uint32_t ticks, long ticksPerSecond) {
    return milliseconds(static_cast<std::int64_t>(ticks) * 1000 / std::max(ticksPerSecond, 1L));
}

// One RTM_NEWNEIGH message's body (after its header): the entry when it is
// that of `ip`.
std::optional<NeighbourEntry> entryOf(std::span<const std::byte> body, const ip::address_v4& ip, long ticksPerSecond) {
    const auto ndm = readAt<ndmsg>(body, 0);
    if (!ndm || ndm->ndm_family != AF_INET) return std::nullopt;
    NeighbourEntry e{neighbourStateOf(ndm->ndm_state), std::nullopt, std::nullopt};
    bool ours = false;
    for (std::size_t at = align4(sizeof(ndmsg)); at < body.size();) {
        const auto attr = readAt<rtattr>(body, at);
        if (!attr || attr->rta_len < sizeof(rtattr) || attr->rta_len > body.size() - at) break;
        const auto value = body.subspan(at + sizeof(rtattr), attr->rta_len - sizeof(rtattr));
        if (attr->rta_type == NDA_DST) {
            const auto dst = readAt<std::uint32_t>(value, 0);
            ours = dst && value.size() == sizeof(std::uint32_t) && *dst == networkOrder(ip);
        } else if (attr->rta_type == NDA_CACHEINFO) {
            if (const auto info = readAt<nda_cacheinfo>(value, 0)) {
                e.confirmedAgo = ticksToMillis(info->ndm_confirmed, ticksPerSecond);
                e.updatedAgo = ticksToMillis(info->ndm_updated, ticksPerSecond);
            }
        }
        at += align4(attr->rta_len);
    }
    if (!ours) return std::nullopt;
    return e;
}

} // namespace

NeighbourState neighbourStateOf(std::uint16_t nud) {
    if (nud & NUD_PERMANENT) return NeighbourState::permanent;
    if (nud & NUD_NOARP) return NeighbourState::permanent; // nothing is ever asked: as good as set by hand
    if (nud & NUD_REACHABLE) return NeighbourState::reachable;
    if (nud & NUD_STALE) return NeighbourState::stale;
    if (nud & NUD_DELAY) return NeighbourState::delay;
    if (nud & NUD_PROBE) return NeighbourState::probe;
    if (nud & NUD_FAILED) return NeighbourState::failed;
    if (nud & NUD_INCOMPLETE) return NeighbourState::incomplete;
    return NeighbourState::other;
}

std::vector<std::byte> neighbourRequest(const ip::address_v4& ip, unsigned ifIndex, std::uint32_t seq) {
    const std::size_t attrLength = sizeof(rtattr) + sizeof(std::uint32_t);
    const std::size_t length = sizeof(nlmsghdr) + align4(sizeof(ndmsg)) + attrLength;
    std::vector<std::byte> out(length);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(length);
    h.nlmsg_type = RTM_GETNEIGH;
    h.nlmsg_flags = NLM_F_REQUEST;
    h.nlmsg_seq = seq;
    ndmsg ndm{};
    ndm.ndm_family = AF_INET;
    ndm.ndm_ifindex = static_cast<int>(ifIndex);
    rtattr dst{};
    dst.rta_len = static_cast<unsigned short>(attrLength);
    dst.rta_type = NDA_DST;
    const auto addr = networkOrder(ip);
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, &ndm, sizeof ndm);
    std::memcpy(out.data() + sizeof h + align4(sizeof ndm), &dst, sizeof dst);
    std::memcpy(out.data() + sizeof h + align4(sizeof ndm) + sizeof dst, &addr, sizeof addr);
    return out;
}

std::optional<NeighbourEntry> neighbourReply(std::span<const std::byte> bytes, const ip::address_v4& ip,
                                             std::uint32_t seq, long ticksPerSecond) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto h = readAt<nlmsghdr>(bytes, at);
        if (!h || h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > bytes.size() - at) return std::nullopt;
        if (h->nlmsg_seq == seq) {
            if (h->nlmsg_type != RTM_NEWNEIGH) return std::nullopt; // NLMSG_ERROR: no such entry
            const auto body = bytes.subspan(at + sizeof(nlmsghdr), h->nlmsg_len - sizeof(nlmsghdr));
            if (auto e = entryOf(body, ip, ticksPerSecond)) return e;
        }
        at += align4(h->nlmsg_len);
    }
    return std::nullopt;
}

std::optional<NeighbourEntry> neighbourEntry(const ip::address_v4& ip, unsigned ifIndex) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    // The kernel answers at once; the limit only guards against an answer
    // that never comes.
    const timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    constexpr std::uint32_t seq = 1; // the socket is this question's own
    const auto request = neighbourRequest(ip, ifIndex, seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<NeighbourEntry> entry;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(request.size())) {
        std::array<std::byte, 8192> answer;
        const auto n = ::recv(fd, answer.data(), answer.size(), 0);
        if (n > 0) entry = neighbourReply(std::span(answer).first(static_cast<std::size_t>(n)), ip, seq, sysconf(_SC_CLK_TCK));
    }
    ::close(fd);
    return entry;
}

// ---- the echo ------------------------------------------------------------------

std::array<std::byte, 16> echoRequest(std::uint16_t sequence) {
    std::array<std::byte, 16> m{};
    m[0] = std::byte{8}; // echo request
    m[6] = std::byte(sequence >> 8);
    m[7] = std::byte(sequence & 0xFF);
    constexpr char payload[] = "quillmap";
    std::memcpy(m.data() + 8, payload, 8);
    return m;
}

bool isEchoReply(std::span<const std::byte> message, std::uint16_t sequence) {
    if (message.size() < 8 || message[0] != std::byte{0} || message[1] != std::byte{0}) return false;
    const auto seq = static_cast<std::uint16_t>((std::to_integer<unsigned>(message[6]) << 8) | std::to_integer<unsigned>(message[7]));
    return seq == sequence;
}

asio::awaitable<EchoResult> echoOnce(asio::any_io_executor ex, ip::address_v4 ip, milliseconds wait,
                                     std::uint16_t sequence) {
    using namespace asio::experimental::awaitable_operators;
    using clock = std::chrono::steady_clock;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    asio::generic::datagram_protocol::socket s(ex);
    error_code ec;
    // Refused (EACCES) unless net.ipv4.ping_group_range covers our group.
    s.open(asio::generic::datagram_protocol(AF_INET, IPPROTO_ICMP), ec);
    if (ec) co_return EchoResult{};
    const ip::udp::endpoint to(ip, 0);
    const asio::generic::datagram_protocol::endpoint peer(to.data(), to.size(), IPPROTO_ICMP);
    const auto request = echoRequest(sequence);
    const auto sent = clock::now();
    auto [sendEc, n] = co_await s.async_send_to(asio::buffer(request), peer, token);
    if (sendEc) co_return EchoResult{EchoOutcome::silent, {}};
    asio::steady_timer timer(ex, wait);
    std::array<std::byte, 512> reply;
    for (;;) {
        auto r = co_await (s.async_receive(asio::buffer(reply), token) || timer.async_wait(token));
        if (r.index() != 0) break;
        const auto [readEc, got] = std::get<0>(r);
        if (readEc) break;
        if (isEchoReply(std::span(reply).first(got), sequence))
            co_return EchoResult{EchoOutcome::answered,
                                 std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - sent)};
    }
    co_return EchoResult{EchoOutcome::silent, {}};
}

} // namespace qm
