#pragma once

#include "cancel.hpp"
#include "devices.hpp"

namespace qm {

asio::awaitable<void> wsdScan(const CancelSignal& sig, Store& store);

} // namespace qm
