// The group listeners, the reader that every discovery socket shares and the
// sets of readers, against what Linux really does on loopback. Linux reports an ICMP port unreachable answer to a
// connected socket only (the readers' own sockets are not connected, and a
// datagram longer than the buffer is cut without an error), so a connected
// socket stands in for a reader's here.
#include "discovery/multicast.hpp"

#include "base/lock_check.hpp"
#include "discovery/heard.hpp"
#include "support/local_net.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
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

// While the program listens for the watch, the reader notes where each
// datagram came from, whatever its handler makes of it.
TEST(ReadUntilClosed, NotesEachSourceInTheBook) {
    asio::io_context io;
    auto& book = HeardBook::of(io);
    book.listen(true);
    udp::socket s(io, udp::endpoint(loopback, 0));
    udp::socket device(io, udp::endpoint(loopback, 0));
    const auto before = HeardBook::Clock::now();
    device.send_to(asio::buffer(std::string("not a protocol's")), s.local_endpoint());
    asio::co_spawn(io, readUntilClosed(s, 64, [&](std::span<const std::byte>, const udp::endpoint&) { s.close(); }),
                   asio::detached);
    io.run();
    const auto heard = book.lastHeard(loopback);
    ASSERT_TRUE(heard);
    EXPECT_GE(*heard, before);
}

// Each listener joined its group on loopback, the interface of the test's
// network namespace, which loops multicast back to its sender; they share
// one port. A listener hears what the search socket sends to its own group,
// and not what goes to the other group on the same port, though the other
// listener joined that group on the same interface.
TEST(GroupListener, HearsItsOwnGroupLoopedBack) {
    asio::io_context io;
    const auto lo = test::net("lo", "127.0.0.1", 8);
    const auto groupA = asio::ip::make_address_v4("239.255.71.1");
    const auto groupB = asio::ip::make_address_v4("239.255.71.2");
    auto a = openGroupListener(io.get_executor(), lo, groupA, 0);
    ASSERT_TRUE(a);
    const auto port = a->local_endpoint().port();
    auto b = openGroupListener(io.get_executor(), lo, groupB, port);
    ASSERT_TRUE(b);
    auto sender = openSearchSocket(io.get_executor(), lo, 1);
    ASSERT_TRUE(sender);

    struct Heard {
        std::string text;
        udp::endpoint from;
    };
    std::vector<Heard> heardA, heardB;
    // The deadline ends the listeners that hear nothing, so that a failure
    // shows as an empty list; it goes once both have heard.
    asio::steady_timer deadline(io, std::chrono::seconds(10));
    deadline.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        a->close();
        b->close();
    });
    // Each listener keeps its first datagram and stops.
    auto listen = [&](udp::socket& s, std::vector<Heard>& into) {
        asio::co_spawn(io,
                       readUntilClosed(s, datagramRoom,
                                       [sock = &s, list = &into, &heardA, &heardB, &deadline](
                                           std::span<const std::byte> d, const udp::endpoint& from) {
                                           list->push_back({std::string(datagramText(d)), from});
                                           sock->close();
                                           if (!heardA.empty() && !heardB.empty()) deadline.cancel();
                                       }),
                       asio::detached);
    };
    listen(*a, heardA);
    listen(*b, heardB);
    // B's message goes last: a listener that heard A's message would read
    // it before B's.
    sender->send_to(asio::buffer(std::string("to A")), udp::endpoint(groupA, port));
    sender->send_to(asio::buffer(std::string("to B")), udp::endpoint(groupB, port));
    io.run();

    ASSERT_EQ(heardA.size(), 1u);
    ASSERT_EQ(heardB.size(), 1u);
    EXPECT_EQ(heardA[0].text, "to A");
    EXPECT_EQ(heardB[0].text, "to B");
    EXPECT_EQ(heardA[0].from, sender->local_endpoint());
    EXPECT_EQ(heardB[0].from, sender->local_endpoint());
}

// A search socket on loopback, the network of the test's namespace.
std::unique_ptr<udp::socket> loopbackSocket(asio::io_context& io) {
    return openSearchSocket(io.get_executor(), test::net("lo", "127.0.0.1", 8), 1);
}

// Each socket's reader hands its datagrams to the handler made for that
// socket; close() returns once every reader has ended, and the sockets stay
// open until then.
TEST(DatagramReaders, ReadsEverySocketUntilClosed) {
    asio::io_context io;
    udp::socket device(io, udp::endpoint(loopback, 0));
    std::vector<std::pair<udp::socket*, std::string>> heard;
    udp::socket *a = nullptr, *b = nullptr;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            DatagramReaders readers(io.get_executor());
            const DatagramReaders::HandlerFor handlerFor = [&](udp::socket& s) -> DatagramHandler {
                return [&heard, sock = &s](std::span<const std::byte> d, const udp::endpoint&) {
                    heard.emplace_back(sock, std::string(datagramText(d)));
                };
            };
            a = readers.read(loopbackSocket(io), 4, handlerFor);
            b = readers.read(loopbackSocket(io), 4, handlerFor);
            EXPECT_EQ(readers.read(nullptr, 4, handlerFor), nullptr);
            device.send_to(asio::buffer(std::string("to a, cut")), a->local_endpoint());
            device.send_to(asio::buffer(std::string("to b")), b->local_endpoint());
            while (heard.size() < 2) co_await asio::post(io, asio::use_awaitable);
            co_await readers.close();
            closed = !a->is_open() && !b->is_open();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(closed);
    ASSERT_EQ(heard.size(), 2u);
    std::sort(heard.begin(), heard.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    EXPECT_EQ(heard[0], std::pair(a, std::string("to a")));
    EXPECT_EQ(heard[1], std::pair(b, std::string("to b")));
}

// The readers of one set share the method's state without a lock; a set
// whose handlers run at once, on an executor that is no strand, ends the
// process where the lock checks are on.
TEST(DatagramReadersDeathTest, TwoHandlersAtOnceEndTheProcess) {
    if (!lockChecks) GTEST_SKIP() << "lock checks are off in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            asio::io_context io;
            DatagramReaders readers(io.get_executor());
            std::atomic<int> inside = 0;
            // The first handler waits for a second one, which the check stops;
            // without the check both would end the run.
            const DatagramHandler wait = [&](std::span<const std::byte>, const udp::endpoint&) {
                ++inside;
                for (int i = 0; i < 10'000 && inside < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                io.stop();
            };
            auto* a = readers.read(loopbackSocket(io), 16, wait);
            auto* b = readers.read(loopbackSocket(io), 16, wait);
            udp::socket device(io, udp::endpoint(loopback, 0));
            device.send_to(asio::buffer(std::string("one")), a->local_endpoint());
            device.send_to(asio::buffer(std::string("two")), b->local_endpoint());
            std::thread second([&] { io.run(); });
            io.run();
            second.join();
        },
        "two handlers of one set ran at once");
}

// The shared listeners of two groups read on until the set is closed; the
// two read side by side, so their datagrams may come in any order.
TEST(SharedListeners, ReadUntilClosed) {
    asio::io_context io;
    const auto lo = test::net("lo", "127.0.0.1", 8);
    const std::array<std::string_view, 2> groups{"239.255.73.1", "239.255.73.2"};
    const auto port = closedPort(io);
    auto sender = openSearchSocket(io.get_executor(), lo, 1);
    ASSERT_TRUE(sender);
    std::vector<std::string> heard;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            DatagramReaders readers(io.get_executor());
            const auto ec = readers.openShared(groups, port, {lo}, [&](std::span<const std::byte> d, const udp::endpoint& from) {
                EXPECT_EQ(from, sender->local_endpoint());
                heard.emplace_back(datagramText(d));
            });
            EXPECT_FALSE(ec) << ec.message();
            if (ec) co_return;
            for (const auto* text : {"one", "two"})
                sender->send_to(asio::buffer(std::string(text)), udp::endpoint(asio::ip::make_address_v4(groups[0]), port));
            sender->send_to(asio::buffer(std::string("three")), udp::endpoint(asio::ip::make_address_v4(groups[1]), port));
            while (heard.size() < 3) co_await asio::post(io, asio::use_awaitable);
            co_await readers.close();
            closed = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(closed);
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"one", "three", "two"}));
}

} // namespace
} // namespace qm
