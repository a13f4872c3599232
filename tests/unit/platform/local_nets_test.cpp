#include "platform/local_nets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;

TEST(LocalNets, KeepUpNonLoopbackIPv4WithMasks) {
    auto v4 = [](const char* a, int prefix) {
        OsAddress o;
        o.addr = ip::make_address(a);
        o.hasMask = true;
        o.prefix = prefix;
        o.mask = ip::address_v4(prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - std::min(prefix, 32))); // IPv6: /32
        return o;
    };
    OsAddress noMask;
    noMask.addr = ip::make_address("10.9.9.9");
    std::vector<OsInterface> ifs = {
        {"lo", 1, true, true, {v4("127.0.0.1", 8)}},
        {"eth0", 2, true, false, {v4("192.168.1.23", 24), v4("fe80::1", 64), v4("10.0.0.2", 8), noMask}},
        {"down0", 3, false, false, {v4("172.16.0.1", 16)}},
        {"v6only", 4, true, false, {v4("2001:db8::1", 64)}},
        {"ll", 5, true, false, {v4("::ffff:169.254.7.9", 16)}},
    };
    auto nets = netsOf(ifs);
    ASSERT_EQ(nets.size(), 3u);
    EXPECT_EQ(nets[0].Iface->name, "eth0");
    EXPECT_EQ(nets[0].netText(), "192.168.1.23/24");
    EXPECT_EQ(nets[1].Iface, nets[0].Iface);
    EXPECT_EQ(nets[1].netText(), "10.0.0.2/8");
    EXPECT_EQ(nets[2].netText(), "169.254.7.9/16");
    EXPECT_TRUE(nets[0].contains(ip::make_address_v4("192.168.1.200")));
    EXPECT_FALSE(nets[0].contains(ip::make_address_v4("192.168.2.1")));
}

// A pulled cable leaves the interface up and its addresses in place, but
// takes its networks out of those with a working link.
TEST(LocalNets, RunningNetsNeedAWorkingLink) {
    OsAddress a;
    a.addr = ip::make_address("10.0.0.2");
    a.hasMask = true;
    a.prefix = 24;
    a.mask = ip::make_address_v4("255.255.255.0");
    OsAddress b = a;
    b.addr = ip::make_address("10.1.0.2");
    const std::vector<OsInterface> ifs = {
        {"eth0", 2, true, false, {a}, true},
        {"eth1", 3, true, false, {b}, false}, // no carrier
    };
    ASSERT_EQ(netsOf(ifs).size(), 2u);
    const auto running = runningNetsOf(ifs);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].netText(), "10.0.0.2/24");
}

TEST(LocalNets, AddressesAsIPv4AndAddressesWithMasksAsText) {
    const std::pair<const char*, const char*> addresses[] = {
        {"10.1.2.3", "10.1.2.3"}, {"::ffff:10.1.2.3", "10.1.2.3"}, {"::1", ""}, {"fe80::1", ""}, {"::", ""},
    };
    for (const auto& [text, want] : addresses) {
        SCOPED_TRACE(text);
        const auto v4 = ipv4Of(boost::asio::ip::make_address(text));
        EXPECT_EQ(v4 ? v4->to_string() : "", want);
    }
    const auto at = boost::asio::ip::make_address_v4("10.0.0.1");
    EXPECT_EQ(netText(at, boost::asio::ip::make_address_v4("255.255.255.0"), 24), "10.0.0.1/24");
    EXPECT_EQ(netText(at, boost::asio::ip::make_address_v4("0.0.0.0"), 0), "10.0.0.1/0");
    EXPECT_EQ(netText(at, boost::asio::ip::make_address_v4("255.0.255.0"), -1), "10.0.0.1/ff00ff00");
}

// A subnet's own address, and the first subnet that holds an address.
TEST(LocalNets, TheSubnetThatHoldsAnAddress) {
    const auto iface = std::make_shared<const Interface>(Interface{"eth0", 2});
    const auto net = [&](const char* addr, const char* mask, int prefix) {
        return localNet{iface, ip::make_address_v4(addr), ip::make_address_v4(mask), prefix};
    };
    const std::vector<localNet> nets{net("10.1.2.3", "255.255.255.0", 24), net("10.1.0.9", "255.255.0.0", 16)};
    EXPECT_EQ(nets[0].network().to_string(), "10.1.2.0");
    EXPECT_EQ(nets[1].network().to_string(), "10.1.0.0");
    const struct {
        const char* addr;
        const char* held; // the holding net's own address, "" for none
    } cases[] = {{"10.1.2.200", "10.1.2.3"}, {"10.1.7.1", "10.1.0.9"}, {"10.2.0.1", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        const auto found = localNetOf(nets, ip::make_address_v4(c.addr));
        EXPECT_EQ(found ? found->IP.to_string() : "", c.held);
    }
}

} // namespace
} // namespace qm
