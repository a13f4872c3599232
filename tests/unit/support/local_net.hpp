// A network of this computer as the tests write it: the interface's name,
// the own address and the prefix length.
#pragma once

#include "platform/local_nets.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <memory>

namespace qm::test {

inline localNet net(const char* iface, const char* address, int prefix) {
    const auto mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
    return {std::make_shared<const Interface>(Interface{iface, 1}), boost::asio::ip::make_address_v4(address),
            boost::asio::ip::address_v4(mask), prefix};
}

} // namespace qm::test
