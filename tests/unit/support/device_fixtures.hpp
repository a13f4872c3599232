// Devices as the tests write them: heard at a fixed time, or only seen.
#pragma once

#include "devices/devices.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace qm::test {

// 2026-12-15 00:00:00 UTC.
inline const std::chrono::system_clock::time_point t0 =
    std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15).time_since_epoch());

// A device that a discovery method heard at `heard`.
inline Device device(std::string ip, std::string mac = "", std::string name = "",
                     std::chrono::system_clock::time_point heard = t0) {
    Device d;
    d.IP = std::move(ip);
    d.MAC = std::move(mac);
    d.Name = std::move(name);
    d.Seen = d.Heard = heard;
    return d;
}

// The same device known only from the neighbour table (or a name lookup)
// in this run: seen, never heard.
inline Device unheard(Device d) {
    d.Heard = {};
    return d;
}

} // namespace qm::test
