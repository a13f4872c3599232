#pragma once

#include "cancel.hpp"
#include "devices.hpp"

namespace qm {

asio::awaitable<void> ssdpScan(const CancelSignal& sig, Store& store);

} // namespace qm
