// UDP sockets for multicast searches, one per local network: the shared shell
// of the SSDP and WS-Discovery scans.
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
// back by unicast to the socket that asked.
SearchSockets openSearchSockets(const boost::asio::any_io_executor& ex, const std::vector<localNet>& nets);

// From each socket in turn, sends every message in order. Send errors are
// ignored.
boost::asio::awaitable<void> sendFromEach(SearchSockets& socks, const std::vector<std::string_view>& messages,
                                          const boost::asio::ip::udp::endpoint& to);

// Closes every socket, which ends their pending reads.
void closeAll(SearchSockets& socks);

} // namespace qm
