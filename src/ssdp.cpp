#include "ssdp.hpp"

namespace qm {

asio::awaitable<void> ssdpScan(const CancelSignal&, Store&) { co_return; }

} // namespace qm
