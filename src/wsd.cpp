#include "wsd.hpp"

namespace qm {

asio::awaitable<void> wsdScan(const CancelSignal&, Store&) { co_return; }

} // namespace qm
