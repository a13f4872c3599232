#include "multicast.hpp"

#include <boost/asio/ip/multicast.hpp>

namespace qm {

namespace multicast = asio::ip::multicast;

std::optional<udp::socket> openQuerySocket(const asio::any_io_executor& ex, const localNet& net, int ttl) {
    udp::socket s(ex);
    error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.bind({net.IP, 0}, ec);
    if (ec) return std::nullopt;
    s.set_option(multicast::outbound_interface(net.IP), ec);
    s.set_option(multicast::hops(ttl), ec);
    return s;
}

std::optional<udp::socket> openGroupListener(const asio::any_io_executor& ex, const localNet& net,
                                             const asio::ip::address_v4& group, unsigned short port) {
    udp::socket s(ex);
    error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) s.bind({asio::ip::address_v4::any(), port}, ec);
    if (!ec) s.set_option(multicast::join_group(group, net.IP), ec);
    if (ec) return std::nullopt;
    return s;
}

} // namespace qm
