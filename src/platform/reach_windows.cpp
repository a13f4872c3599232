// Windows: the neighbour table by GetIpNetEntry2, the echo by IcmpSendEcho2.
#include "platform/platform_windows.hpp"

#include "platform/reach.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <iphlpapi.h>
#include <icmpapi.h>
#include <netioapi.h>

#include <array>
#include <memory>

namespace qm {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;

namespace {

NeighbourState stateOf(NL_NEIGHBOR_STATE s) {
    switch (s) {
    case NlnsIncomplete: return NeighbourState::incomplete;
    case NlnsReachable: return NeighbourState::reachable;
    case NlnsStale: return NeighbourState::stale;
    case NlnsDelay: return NeighbourState::delay;
    case NlnsProbe: return NeighbourState::probe;
    case NlnsUnreachable: return NeighbourState::failed;
    case NlnsPermanent: return NeighbourState::permanent;
    default: return NeighbourState::other;
    }
}

} // namespace

std::optional<NeighbourEntry> neighbourEntry(const ip::address_v4& ip, unsigned ifIndex) {
    MIB_IPNET_ROW2 row{};
    row.Address.si_family = AF_INET;
    row.Address.Ipv4.sin_family = AF_INET;
    row.Address.Ipv4.sin_addr.s_addr = htonl(ip.to_uint());
    row.InterfaceIndex = ifIndex;
    if (GetIpNetEntry2(&row) != NO_ERROR) return std::nullopt;
    NeighbourEntry e{stateOf(row.State), std::nullopt, std::nullopt};
    // One union: the time since the last proof while reachable, since the
    // failure while unreachable.
    if (e.state == NeighbourState::reachable) e.confirmedAgo = milliseconds(row.ReachabilityTime.LastReachable);
    if (e.state == NeighbourState::failed) e.updatedAgo = milliseconds(row.ReachabilityTime.LastUnreachable);
    return e;
}

asio::awaitable<EchoResult> echoOnce(asio::any_io_executor ex, ip::address_v4 ip, milliseconds wait,
                                     std::uint16_t) {
    const UniqueHandle icmp(IcmpCreateFile());
    if (icmp.get() == INVALID_HANDLE_VALUE) co_return EchoResult{};
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) co_return EchoResult{};
    asio::windows::object_handle done(ex, event); // owns the event from here
    char request[] = "quillmap";
    // The reply, the request's echo and the status of the call that is out.
    auto reply = std::make_unique<std::array<unsigned char, sizeof(ICMP_ECHO_REPLY) + sizeof request + 8 + 64>>();
    const DWORD sent =
        IcmpSendEcho2(icmp.get(), event, nullptr, nullptr, htonl(ip.to_uint()), request, sizeof request, nullptr,
                      reply->data(), static_cast<DWORD>(reply->size()), static_cast<DWORD>(wait.count()));
    if (sent == 0 && GetLastError() != ERROR_IO_PENDING) co_return EchoResult{EchoOutcome::silent, {}};
    // The system sets the event when a reply came or the wait ran out, so
    // this ends by itself; the buffers stay until then.
    if (sent == 0) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (IcmpParseReplies(reply->data(), static_cast<DWORD>(reply->size())) == 0)
        co_return EchoResult{EchoOutcome::silent, {}};
    const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply->data());
    if (r->Status != IP_SUCCESS) co_return EchoResult{EchoOutcome::silent, {}};
    co_return EchoResult{EchoOutcome::answered, std::chrono::milliseconds(r->RoundTripTime)};
}

} // namespace qm
