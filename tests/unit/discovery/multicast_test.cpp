// The reader that every discovery socket shares, against what Linux really
// reports on loopback. Linux reports an ICMP port unreachable answer to a
// connected socket only (the readers' own sockets are not connected, and a
// datagram longer than the buffer is cut without an error), so a connected
// socket stands in for a reader's here.
#include "discovery/multicast.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

namespace qm {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

const auto loopback = asio::ip::address_v4::loopback();

// A loopback port that nothing listens on: bound once, then let go.
unsigned short closedPort(asio::io_context& io) {
    udp::socket s(io, udp::endpoint(loopback, 0));
    return s.local_endpoint().port();
}

// Connects the socket to the closed port and sends to it; true once the ICMP
// answer waits on the socket as an error (poll reports POLLERR), within ten
// seconds.
bool refusalWaits(udp::socket& s, unsigned short port) {
    s.connect(udp::endpoint(loopback, port));
    s.send(asio::buffer("knock", 5));
    pollfd p{s.native_handle(), 0, 0}; // POLLERR is reported whatever is asked for
    return ::poll(&p, 1, 10'000) == 1 && (p.revents & POLLERR) != 0;
}

TEST(ReadUntilClosed, AnIcmpRefusalFailsOneReadAsATransientError) {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(loopback, 0));
    ASSERT_TRUE(refusalWaits(s, closedPort(io)));
    char buf[16];
    boost::system::error_code ec;
    s.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
    EXPECT_TRUE(isTransientReceiveError(ec));
    // The error is reported once: the socket reads on.
    s.non_blocking(true);
    s.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block);
}

TEST(ReadUntilClosed, GoesOnAfterATransientErrorAndCutsEachDatagram) {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(loopback, 0));
    const auto port = closedPort(io);
    ASSERT_TRUE(refusalWaits(s, port));
    // The device comes up on the port that refused; the refusal is still
    // the socket's first news, ahead of these datagrams.
    udp::socket device(io, udp::endpoint(loopback, port));
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string oversized(9728, 'x');
    device.send_to(asio::buffer(answer), s.local_endpoint());
    device.send_to(asio::buffer(oversized), s.local_endpoint());

    constexpr std::size_t keep = 8192;
    std::vector<std::string> got;
    bool ended = false;
    asio::co_spawn(io,
                   readUntilClosed(s, keep,
                                   [&](std::span<const std::byte> datagram, const udp::endpoint& from) {
                                       EXPECT_EQ(from, device.local_endpoint());
                                       got.emplace_back(datagramText(datagram));
                                       if (got.size() == 2) s.close();
                                   }),
                   [&](std::exception_ptr e) { ended = !e; });
    io.run();
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], answer);
    EXPECT_EQ(got[1].size(), keep); // the longer one's first bytes
    EXPECT_TRUE(oversized.starts_with(got[1]));
}

} // namespace
} // namespace qm
