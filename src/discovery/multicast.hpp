// UDP sockets for multicast searches, one per local network, and the reading
// of datagrams: the shared shell of the mDNS, SSDP and WS-Discovery scans, of
// the NetBIOS and mDNS reverse questions, and of the listeners that only
// hear a group (PTP, SAP).
//
// Threading: the sockets belong to the scan that opened them and are used on
// its strand only.
#pragma once

#include "async/cancel.hpp"
#include "devices/devices.hpp"
#include "platform/local_nets.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

using SearchSockets = std::vector<std::unique_ptr<boost::asio::ip::udp::socket>>;

// Opens a socket bound to this computer's address on each network (port
// chosen by the system), sending multicast on that network's interface with a
// time-to-live of 4. A network whose socket cannot be bound is left out;
// failing multicast settings are ignored. Nothing joins a group: answers come
// back by unicast to the socket that asked. Every socket here gets a receive
// buffer large enough for a burst of answers, as far as the system allows.
SearchSockets openSearchSockets(const boost::asio::any_io_executor& ex, const std::vector<localNet>& nets);

// One such socket for one network, with the given time-to-live; null when it
// cannot be bound.
std::unique_ptr<boost::asio::ip::udp::socket> openSearchSocket(const boost::asio::any_io_executor& ex,
                                                               const localNet& net, int ttl);

// Makes the socket send multicast out of the network's interface with the
// given time-to-live, looping it back to this computer too (so that programs
// on it, a local mDNS responder say, hear it like any other host). False when
// a setting fails: the socket may then send by some other interface.
bool sendMulticastOn(boost::asio::ip::udp::socket& s, const localNet& net, int ttl);

// A listener for what is sent to group:port on the network's interface: bound
// to the wildcard address and the port with address reuse, so it shares the
// port with the listeners of other networks and with other programs on the
// computer (an mDNS responder, say), and joined to the group on that
// interface. It also hears its own multicast looped back, but not the group
// as it arrives on other interfaces, so what it reads arrived on `net`'s.
// Null when it cannot be opened.
std::unique_ptr<boost::asio::ip::udp::socket> openGroupListener(const boost::asio::any_io_executor& ex,
                                                                const localNet& net,
                                                                const boost::asio::ip::address_v4& group,
                                                                unsigned short port);

// Listeners for what is sent to each of `groups` on `port` on every one of
// `nets`, sharing the port with the other programs on this computer that
// listen there, so that they keep receiving all they receive now
// (openSharedGroupPort); the system's error when the port cannot be shared
// with them, or needs a permission (refusedForPermission).
boost::system::result<SearchSockets> openSharedListeners(const boost::asio::any_io_executor& ex,
                                                         std::span<const std::string_view> groups, unsigned short port,
                                                         const std::vector<localNet>& nets);

// From each socket in turn, sends every message in order. Send errors are
// ignored.
boost::asio::awaitable<void> sendFromEach(SearchSockets& socks, const std::vector<std::string_view>& messages,
                                          const boost::asio::ip::udp::endpoint& to);

// Closes every socket, which ends their pending reads.
void closeAll(SearchSockets& socks);

// Room for the longest UDP datagram over IPv4 (65,507 bytes).
inline constexpr std::size_t datagramRoom = 65536;

// Whether a failed read leaves the socket worth reading on. Windows reports
// an ICMP answer to an earlier send (port unreachable: refused or reset), and
// a datagram longer than the buffer, as an error of a later read; Linux
// reports the ICMP answer on a connected socket.
bool isTransientReceiveError(const boost::system::error_code& ec);

// What a reader does with one datagram: its bytes and where it came from.
using DatagramHandler =
    std::function<void(std::span<const std::byte> datagram, const boost::asio::ip::udp::endpoint& from)>;

// Reads datagrams from the socket and hands each to `take`, cut at `keep`
// bytes (as a read into a buffer that size would have it on Linux), until the
// socket is closed or a read fails for good; transient errors are passed
// over. `take` runs between two reads, so it may read the socket itself
// without waiting (receiveWaiting). Every read itself has room for the
// longest datagram: on Windows a read that finds a longer one already waiting
// fails at once (WSAEMSGSIZE) and yet also completes through the completion
// port, as Wine shows; Asio completes such a failed start itself as well, so
// that read would complete twice.
boost::asio::awaitable<void> readUntilClosed(boost::asio::ip::udp::socket& s, std::size_t keep, DatagramHandler take);

// Reads every socket with `take` (as readUntilClosed, whole datagrams) until
// the signal is set, then closes them and returns once every read has ended.
boost::asio::awaitable<void> listenUntil(const CancelSignal& sig, SearchSockets& socks, const DatagramHandler& take);

// A datagram's bytes as text.
inline std::string_view datagramText(std::span<const std::byte> datagram) {
    return {reinterpret_cast<const char*>(datagram.data()), datagram.size()};
}

} // namespace qm
