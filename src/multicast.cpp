#include "multicast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr int searchTtl = 4;

} // namespace

SearchSockets openSearchSockets(const asio::any_io_executor& ex, const std::vector<localNet>& nets) {
    SearchSockets out;
    for (const auto& net : nets) {
        auto s = std::make_unique<udp::socket>(ex);
        boost::system::error_code ec;
        s->open(udp::v4(), ec);
        if (!ec) s->bind(udp::endpoint(net.IP, 0), ec);
        if (ec) continue;
        boost::system::error_code ignored;
        s->set_option(asio::ip::multicast::outbound_interface(net.IP), ignored);
        s->set_option(asio::ip::multicast::hops(searchTtl), ignored);
        out.push_back(std::move(s));
    }
    return out;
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

} // namespace qm
