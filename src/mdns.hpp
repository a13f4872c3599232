#pragma once

#include "cancel.hpp"
#include "devices.hpp"

namespace qm {

asio::awaitable<void> mdnsScan(const CancelSignal& sig, Store& store);

} // namespace qm
