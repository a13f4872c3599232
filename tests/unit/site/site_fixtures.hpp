// Records and networks shared by the site memory's tests.
#pragma once

#include "site/site_memory.hpp"
#include "support/device_fixtures.hpp"
#include "support/local_net.hpp"

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace qm::test {

inline SiteDevice kept(std::string ip, std::string mac, WallTime first = t0, WallTime last = t0, std::string name = "") {
    return {std::move(mac), std::move(ip), std::move(name), {}, "", "", first, last, {}, std::nullopt, {}};
}

// Times written in local time read as UTC.
inline void inUTC() {
    setenv("TZ", "UTC", 1);
    tzset();
}

} // namespace qm::test
