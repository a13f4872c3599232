#include "discovery/multicast.hpp"

#include "async/tasks.hpp"
#include "base/lock_check.hpp"
#include "discovery/heard.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

namespace qm {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Room for a burst of answers: a thousand devices answering one question at
// once send a thousand datagrams, each taking about a kilobyte of the buffer
// with the system's own bookkeeping, faster than any reader drains them.
constexpr int burstBuffer = 4 * 1024 * 1024;

} // namespace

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

bool isTransientReceiveError(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::message_size;
}

asio::awaitable<void> readUntilClosed(udp::socket& s, std::size_t keep, DatagramHandler take) {
    std::vector<std::byte> buf(datagramRoom); // reused for every datagram
    udp::endpoint from;
    HeardTally heard(s.get_executor());
    for (;;) {
        auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (isTransientReceiveError(ec)) continue;
        if (ec) co_return; // closed by its owner, or failed for good
        heard.note(from);
        take(std::span(buf).first(std::min(n, keep)), from);
    }
}

// ---- one method's sockets --------------------------------------------------

struct DatagramReaders::State {
    std::vector<std::unique_ptr<udp::socket>> sockets; // in the order they came
    WaitGroup readers;
    std::atomic<bool> handling = false; // a handler runs (checked where lock checks are on)
};

namespace {

// The handler, checked where lock checks are on: no two handlers of one set
// run at once.
DatagramHandler oneAtATime(DatagramHandler take, std::atomic<bool>& handling) {
    if constexpr (!lockChecks) return take;
    return [take = std::move(take), &handling](std::span<const std::byte> datagram, const udp::endpoint& from) {
        QM_CHECK_LOCK_RULE(!handling.exchange(true), "DatagramReaders: two handlers of one set ran at once");
        take(datagram, from);
        handling = false;
    };
}

} // namespace

DatagramReaders::DatagramReaders(asio::any_io_executor ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {}

DatagramReaders::~DatagramReaders() {
    for (auto& s : st_->sockets) {
        boost::system::error_code ignored;
        s->close(ignored);
    }
}

void DatagramReaders::openSearch(const std::vector<localNet>& nets, std::size_t keep, const DatagramHandler& take) {
    openSearch(nets, keep, [&take](udp::socket&) { return take; });
}

void DatagramReaders::openSearch(const std::vector<localNet>& nets, std::size_t keep, const HandlerFor& handlerFor) {
    for (const auto& net : nets) read(openSearchSocket(ex_, net, searchTtl), keep, handlerFor);
}

udp::socket* DatagramReaders::read(std::unique_ptr<udp::socket> s, std::size_t keep, const DatagramHandler& take) {
    return read(std::move(s), keep, [&take](udp::socket&) { return take; });
}

udp::socket* DatagramReaders::read(std::unique_ptr<udp::socket> s, std::size_t keep, const HandlerFor& handlerFor) {
    if (!s) return nullptr;
    auto& socket = *st_->sockets.emplace_back(std::move(s));
    st_->readers.add();
    // The completion handler holds the state, and with it the socket, until
    // the reader has ended.
    asio::co_spawn(ex_, readUntilClosed(socket, keep, oneAtATime(handlerFor(socket), st_->handling)),
                   [st = st_](std::exception_ptr) { st->readers.done(); });
    return &socket;
}

boost::system::error_code DatagramReaders::openShared(std::span<const std::string_view> groups, unsigned short port,
                                                      const std::vector<localNet>& nets, const DatagramHandler& take) {
    std::vector<asio::ip::address_v4> groupAddrs, on;
    for (auto g : groups) groupAddrs.push_back(asio::ip::make_address_v4(g));
    for (const auto& n : nets) on.push_back(n.IP);
    auto socks = openSharedGroupPort(ex_, groupAddrs, port, on);
    if (!socks) return socks.error();
    for (auto& s : *socks) read(std::move(s), datagramRoom, take);
    return {};
}

asio::awaitable<void> DatagramReaders::sendFromEach(const std::vector<std::string_view>& messages,
                                                    const udp::endpoint& to) {
    for (auto& s : st_->sockets) {
        for (auto m : messages) {
            co_await s->async_send_to(asio::buffer(m), to, asio::as_tuple(asio::use_awaitable));
        }
    }
}

asio::awaitable<void> DatagramReaders::close() {
    for (auto& s : st_->sockets) {
        boost::system::error_code ignored;
        s->close(ignored);
    }
    co_await st_->readers.wait();
}

} // namespace qm
