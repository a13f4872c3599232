#include "discovery/sweep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ParseArp, LinesOfBothSystems) {
    const std::string text =
        // Windows `arp -a`
        "\r\nInterface: 192.168.1.23 --- 0x7\r\n"
        "  Internet Address      Physical Address      Type\r\n"
        "  192.168.1.20          00-1B-2C-3D-4E-5F     dynamic\r\n"
        "  192.168.1.255         ff-ff-ff-ff-ff-ff     static\r\n"
        "  224.0.0.251           01-00-5e-00-00-fb     static\r\n"
        // macOS `arp -a`
        "? (10.0.0.7) at 0:1b:2c:3d:4e:5f on en0 ifscope [ethernet]\n"
        "? (10.0.0.8) at (incomplete) on en0 ifscope [ethernet]\n"
        // Linux /proc/net/arp
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "10.77.0.3        0x1         0x2         aa:bb:cc:dd:ee:0f     *        eth0\n"
        "10.77.0.4        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
        "999.1.2.3        0x1         0x2         AA-bb:CC-dd:EE-ff     *        eth0\n"
        // the same address twice: the last one wins
        "10.77.0.3        0x1         0x2         aa:bb:cc:dd:ee:10     *        eth1\n";
    const std::map<std::string, std::string> want = {
        {"192.168.1.20", "00:1b:2c:3d:4e:5f"},
        {"10.0.0.7", "00:1b:2c:3d:4e:5f"},
        {"10.77.0.3", "aa:bb:cc:dd:ee:10"},
        {"999.1.2.3", "aa:bb:cc:dd:ee:ff"},
    };
    EXPECT_EQ(parseArp(text), want);
}

TEST(ParseArp, IgnoredMacsWhateverTheSeparator) {
    for (auto line : {"10.0.0.1 FF:FF:FF:FF:FF:FF", "10.0.0.1 01:00:5E:7f:00:01", "10.0.0.1 0-0-0-0-0-0",
                      "10.0.0.1 1-0-5e-1-2-3", "10.0.0.1 aa:bb:cc:dd:ee", "no address aa:bb:cc:dd:ee:ff"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(parseArp(line).empty());
    }
}

} // namespace
} // namespace qm
