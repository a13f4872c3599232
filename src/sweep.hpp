// The address sweep of a deep scan, and the neighbour (ARP) table.
#pragma once

#include "cancel.hpp"
#include "devices.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qm {

using Progress = std::function<void(int done, int total)>;

asio::awaitable<void> sweepScan(const CancelSignal& sig, Store& store, Progress progress);

// Address text (as printed) to normalised MAC ("00:1b:2c:3d:4e:5f"). Pure.
std::map<std::string, std::string> parseArp(std::string_view text);

// The neighbour table now; empty when it cannot be read. Runs the blocking
// read off the event loop.
asio::awaitable<std::map<std::string, std::string>> arpTable();

// Folds the neighbour table into the store: every neighbour becomes a device,
// and a device's MAC is set only while it has none.
asio::awaitable<void> readARP(Store& store);

} // namespace qm
