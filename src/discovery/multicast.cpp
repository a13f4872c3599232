#include "discovery/multicast.hpp"

#include "async/run_all.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qm {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr int searchTtl = 4;

// Room for a burst of answers: a thousand devices answering one question at
// once send a thousand datagrams, each taking about a kilobyte of the buffer
// with the system's own bookkeeping, faster than any reader drains them.
constexpr int burstBuffer = 4 * 1024 * 1024;

asio::awaitable<void> closeAllWhen(const CancelSignal& sig, SearchSockets& socks) {
    co_await sig.wait();
    closeAll(socks);
}

} // namespace

SearchSockets openSearchSockets(const asio::any_io_executor& ex, const std::vector<localNet>& nets) {
    SearchSockets out;
    for (const auto& net : nets) {
        if (auto s = openSearchSocket(ex, net, searchTtl)) out.push_back(std::move(s));
    }
    return out;
}

std::unique_ptr<udp::socket> openSearchSocket(const asio::any_io_executor& ex, const localNet& net, int ttl) {
    auto s = std::make_unique<udp::socket>(ex);
    boost::system::error_code ec;
    s->open(udp::v4(), ec);
    if (!ec) s->bind(udp::endpoint(net.IP, 0), ec);
    if (ec) return nullptr;
    enlargeReceiveBuffer(*s, burstBuffer);
    (void)sendMulticastOn(*s, net, ttl); // a bound socket is kept whatever these settings say
    return s;
}

bool sendMulticastOn(udp::socket& s, const localNet& net, int ttl) {
    // Each setting is tried even when one before it failed.
    boost::system::error_code ifEc, ttlEc, loopEc;
    s.set_option(asio::ip::multicast::outbound_interface(net.IP), ifEc);
    s.set_option(asio::ip::multicast::hops(ttl), ttlEc);
    s.set_option(asio::ip::multicast::enable_loopback(true), loopEc);
    return !ifEc && !ttlEc && !loopEc;
}

std::unique_ptr<udp::socket> openGroupListener(const asio::any_io_executor& ex, const localNet& net,
                                               const asio::ip::address_v4& group, unsigned short port) {
    auto s = std::make_unique<udp::socket>(ex);
    boost::system::error_code ec;
    s->open(udp::v4(), ec);
    if (!ec) s->set_option(udp::socket::reuse_address(true), ec);
    if (!ec) s->bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec) s->set_option(asio::ip::multicast::join_group(group, net.IP), ec);
    if (ec) return nullptr;
    receiveJoinedInterfaceOnly(*s);
    enlargeReceiveBuffer(*s, burstBuffer);
    return s;
}

boost::system::result<SearchSockets> openSharedListeners(const asio::any_io_executor& ex,
                                                         std::span<const std::string_view> groups, unsigned short port,
                                                         const std::vector<localNet>& nets) {
    std::vector<asio::ip::address_v4> groupAddrs, on;
    for (auto g : groups) groupAddrs.push_back(asio::ip::make_address_v4(g));
    for (const auto& n : nets) on.push_back(n.IP);
    return openSharedGroupPort(ex, groupAddrs, port, on);
}

asio::awaitable<void> sendFromEach(SearchSockets& socks, const std::vector<std::string_view>& messages,
                                   const udp::endpoint& to) {
    for (auto& s : socks) {
        for (auto m : messages) {
            co_await s->async_send_to(asio::buffer(m), to, asio::as_tuple(asio::use_awaitable));
        }
    }
}

void closeAll(SearchSockets& socks) {
    for (auto& s : socks) {
        boost::system::error_code ignored;
        s->close(ignored);
    }
}

bool isTransientReceiveError(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::message_size;
}

asio::awaitable<void> readUntilClosed(udp::socket& s, std::size_t keep, DatagramHandler take) {
    std::vector<std::byte> buf(datagramRoom); // reused for every datagram
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (isTransientReceiveError(ec)) continue;
        if (ec) co_return; // closed by its owner, or failed for good
        take(std::span(buf).first(std::min(n, keep)), from);
    }
}

asio::awaitable<void> listenUntil(const CancelSignal& sig, SearchSockets& socks, const DatagramHandler& take) {
    std::vector<asio::awaitable<void>> tasks;
    for (auto& s : socks) tasks.push_back(readUntilClosed(*s, datagramRoom, take));
    tasks.push_back(closeAllWhen(sig, socks));
    co_await runAll(std::move(tasks));
}

} // namespace qm
