#include "weblink.hpp"

namespace qm {

std::string portSuffix(std::string_view scheme, int port) {
    if (port == 0 || (scheme == "http" && port == 80) || (scheme == "https" && port == 443)) return {};
    return ":" + std::to_string(port);
}

} // namespace qm
