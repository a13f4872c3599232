// Linux-only parts of the platform unit, pure, declared here so that the
// Linux tests reach them.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The gateway of the default route in the text of /proc/net/route: of the
// lines that are up, go through a gateway and lead to 0.0.0.0/0, the one with
// the lowest metric (the first of equals). Nothing when there is none.
std::optional<boost::asio::ip::address_v4> gatewayInRouteTable(std::string_view text);

// A word as a shell reads it back: as it is when it holds nothing that the
// shell would read otherwise (letters, digits, "/._-+:@%,"), else in single
// quotes, each quote within written '\''.
std::string shellWord(std::string_view s);

} // namespace qm
