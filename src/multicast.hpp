// UDP sockets for multicast searches, one per local network: the shared shell
// of the mDNS, SSDP and WS-Discovery scans.
//
// Threading: the sockets belong to the scan that opened them and are used on
// its strand only.
#pragma once

#include "devices.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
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

// From each socket in turn, sends every message in order. Send errors are
// ignored.
boost::asio::awaitable<void> sendFromEach(SearchSockets& socks, const std::vector<std::string_view>& messages,
                                          const boost::asio::ip::udp::endpoint& to);

// Closes every socket, which ends their pending reads.
void closeAll(SearchSockets& socks);

} // namespace qm
