// How a port is written into a web address.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Empty for the scheme's own port (http on 80, https on 443) and for port 0,
// else ":" and the port.
std::string portSuffix(std::string_view scheme, int port);

} // namespace qm
