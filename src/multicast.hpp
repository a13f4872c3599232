// UDP sockets for the multicast discovery methods, one pair per local
// network: a query socket that sends from the network's own address, and a
// listener for a multicast group on that network's interface.
#pragma once

#include "cancel.hpp"
#include "devices.hpp"

#include <boost/asio/ip/udp.hpp>

#include <optional>

namespace qm {

using udp = asio::ip::udp;

// Bound to the network's address and a port of the system's choosing, sending
// multicast out of that network's interface with the given time to live.
// Nothing when it cannot be bound; a multicast setting that fails is ignored.
std::optional<udp::socket> openQuerySocket(const asio::any_io_executor& ex, const localNet& net, int ttl);

// Receives what is sent to group:port on the network's interface: bound to
// the wildcard address and the port with address reuse, so it shares the
// port with the listeners of other networks and with other programs on the
// computer (an mDNS responder, say), and joined to the group on that
// interface. Nothing when it cannot be opened.
std::optional<udp::socket> openGroupListener(const asio::any_io_executor& ex, const localNet& net,
                                             const asio::ip::address_v4& group, unsigned short port);

} // namespace qm
