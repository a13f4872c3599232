#include "mdns.hpp"

namespace qm {

asio::awaitable<void> mdnsScan(const CancelSignal&, Store&) { co_return; }

} // namespace qm
