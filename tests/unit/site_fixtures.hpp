// Records and networks shared by the site memory's tests.
#pragma once

#include "devices/devices.hpp"
#include "site_memory.hpp"
#include "support/local_net.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace qm::test {

// 2026-12-15 00:00:00 UTC.
inline const WallTime t0 = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15).time_since_epoch());

// A device that a discovery method heard at `heard`.
inline Device device(std::string ip, std::string mac = "", std::string name = "", WallTime heard = t0) {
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

inline SiteDevice kept(std::string ip, std::string mac, WallTime first = t0, WallTime last = t0, std::string name = "") {
    return {std::move(mac), std::move(ip), std::move(name), {}, "", "", first, last, {}, std::nullopt, {}};
}

// Times written in local time read as UTC.
inline void inUTC() {
    setenv("TZ", "UTC", 1);
    tzset();
}

} // namespace qm::test
