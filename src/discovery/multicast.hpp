// The socket shell of the UDP methods (the mDNS, SSDP and WS-Discovery scans,
// the NetBIOS and mDNS reverse questions, and the listeners that only hear a
// group: PTP, SAP): the sockets they open, the one reader of datagrams, and
// DatagramReaders, the sockets of one method's listening time with a reader
// on each.
#pragma once

#include "platform/local_nets.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

// ---- sockets ---------------------------------------------------------------

// The time-to-live of a search: enough for a few routers inside a site.
inline constexpr int searchTtl = 4;

// A socket bound to this computer's address on the network (port chosen by
// the system), sending multicast on that network's interface with the given
// time-to-live; null when it cannot be bound (failing multicast settings are
// ignored). Nothing joins a group: answers come back by unicast to the socket
// that asked. Every socket here gets a receive buffer large enough for a
// burst of answers, as far as the system allows.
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

// ---- reading ---------------------------------------------------------------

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

// Contract of readUntilClosed.
// Executor: the caller's; `take` runs on it, between two reads, so it may
//   read the socket itself without waiting (receiveWaiting).
// Lifetime: the socket and what `take` refers to must outlive the call.
// Cancellation: none of its own: closing the socket ends it.
// Failures: never fails: transient errors are passed over, any other read
//   error ends it.

// Reads datagrams from the socket, notes each one's source in the
// io_context's HeardBook (where one is registered), and hands it to `take`, cut at `keep`
// bytes (as a read into a buffer that size would have it on Linux), until the
// socket is closed or a read fails for good. Every read itself has room for
// the longest datagram: on Windows a read that finds a longer one already
// waiting fails at once (WSAEMSGSIZE) and yet also completes through the
// completion port, as Wine shows; Asio completes such a failed start itself
// as well, so that read would complete twice.
boost::asio::awaitable<void> readUntilClosed(boost::asio::ip::udp::socket& s, std::size_t keep, DatagramHandler take);

// A datagram's bytes as text.
inline std::string_view datagramText(std::span<const std::byte> datagram) {
    return {reinterpret_cast<const char*>(datagram.data()), datagram.size()};
}

// ---- one method's sockets --------------------------------------------------

// The sockets of one method's listening time, each read by one
// readUntilClosed that hands its datagrams to the method's handler, and all
// closed together at the end. The method's shell then says only what it
// sends, when, and what it does with a datagram.
//
// Contract of DatagramReaders.
// Executor: every reader starts on the executor given, which must be a
//   strand or a single thread: handlers share the method's state without a
//   lock, and the method sends from the same sockets between the reads.
//   Where lock checks are on (base/lock_check.hpp), a handler that starts
//   while another of the same set runs ends the process.
// Lifetime: the sockets live until the last reader has ended; what the
//   handlers refer to must outlive close(). Dropping the set without close()
//   closes the sockets and leaves the readers to end on their own.
// Cancellation: nothing here watches the scan's signal; the method closes the
//   set when its listening time is over, early when the signal is set.
// Failures: none reported. A socket that cannot be opened is left out; send
//   errors are ignored; a read that fails for good ends its reader alone.
class DatagramReaders {
public:
    // What reads one socket, made for that socket (to read more of it at
    // once, or to answer from it).
    using HandlerFor = std::function<DatagramHandler(boost::asio::ip::udp::socket&)>;

    explicit DatagramReaders(boost::asio::any_io_executor ex);
    DatagramReaders(const DatagramReaders&) = delete;
    DatagramReaders& operator=(const DatagramReaders&) = delete;
    ~DatagramReaders();

    const boost::asio::any_io_executor& executor() const { return ex_; }

    // A search socket on each network (openSearchSocket with searchTtl), each
    // read with `take`, datagrams cut at `keep` bytes.
    void openSearch(const std::vector<localNet>& nets, std::size_t keep, const DatagramHandler& take);
    void openSearch(const std::vector<localNet>& nets, std::size_t keep, const HandlerFor& handlerFor);

    // Keeps the socket (opened on executor()) and reads it; the socket to
    // send from, or null when `s` is null.
    boost::asio::ip::udp::socket* read(std::unique_ptr<boost::asio::ip::udp::socket> s, std::size_t keep,
                                       const DatagramHandler& take);
    boost::asio::ip::udp::socket* read(std::unique_ptr<boost::asio::ip::udp::socket> s, std::size_t keep,
                                       const HandlerFor& handlerFor);

    // Listeners for what is sent to each of `groups` on `port` on every one
    // of `nets`, sharing the port with the other programs on this computer
    // that listen there, so that they keep receiving all they receive now
    // (openSharedGroupPort), each read with `take`, whole datagrams. The
    // system's error when the port cannot be shared with them, or needs a
    // permission (refusedForPermission); nothing is then opened.
    boost::system::error_code openShared(std::span<const std::string_view> groups, unsigned short port,
                                         const std::vector<localNet>& nets, const DatagramHandler& take);

    // From each socket in turn, in the order they came, sends every message
    // in order.
    boost::asio::awaitable<void> sendFromEach(const std::vector<std::string_view>& messages,
                                              const boost::asio::ip::udp::endpoint& to);

    // Closes every socket, which ends their reads, and returns once every
    // reader has ended.
    boost::asio::awaitable<void> close();

private:
    struct State;
    boost::asio::any_io_executor ex_;
    std::shared_ptr<State> st_;
};

} // namespace qm
