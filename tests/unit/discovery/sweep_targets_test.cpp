#include "discovery/sweep.hpp"

#include <boost/asio/ip/network_v4.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;

localNet netOf(const std::string& cidr, const std::string& iface = "eth0") {
    const auto n = ip::make_network_v4(cidr);
    return {std::make_shared<const Interface>(Interface{iface, 1}), n.address(), n.netmask(), n.prefix_length()};
}

std::vector<std::string> texts(const std::vector<ip::address_v4>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.to_string());
    return out;
}

bool holds(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(HostsOf, BlockAroundOwnAddress) {
    struct Row {
        std::string net;
        std::size_t count;
        std::string first, last, own;
    };
    const Row rows[] = {
        {"192.168.1.20/24", 253, "192.168.1.1", "192.168.1.254", "192.168.1.20"},
        {"10.1.2.3/16", 1021, "10.1.0.1", "10.1.3.254", "10.1.2.3"},       // raised to /22
        {"10.9.200.7/8", 1021, "10.9.200.1", "10.9.203.254", "10.9.200.7"}, // /22 holding the own address
        {"10.0.0.1/23", 509, "10.0.0.2", "10.0.1.254", "10.0.0.1"},
        {"172.16.5.6/30", 1, "172.16.5.5", "172.16.5.5", "172.16.5.6"},
        {"255.255.255.254/30", 1, "255.255.255.253", "255.255.255.253", "255.255.255.254"},
        {"0.0.0.1/0", 1021, "0.0.0.2", "0.0.3.254", "0.0.0.1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.net);
        const auto hosts = texts(hostsOf(netOf(r.net)));
        ASSERT_EQ(hosts.size(), r.count);
        EXPECT_EQ(hosts.front(), r.first);
        EXPECT_EQ(hosts.back(), r.last);
        EXPECT_FALSE(holds(hosts, r.own));
        EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end(), [](auto& a, auto& b) { return ipLess(a, b); }));
    }
}

TEST(HostsOf, NoTargets) {
    auto odd = netOf("10.0.0.1/24");
    odd.Mask = ip::make_address_v4("255.0.255.0");
    odd.Prefix = -1;
    const std::pair<std::string, localNet> rows[] = {
        {"/31", netOf("10.0.0.4/31")},
        {"/32", netOf("10.0.0.4/32")},
        {"/32 at the top of the range", netOf("255.255.255.255/32")},
        {"mask not a run of ones", odd},
    };
    for (const auto& [why, net] : rows) {
        SCOPED_TRACE(why);
        EXPECT_TRUE(hostsOf(net).empty());
    }
}

TEST(SweepTargets, EachAddressOnceSelfAssignedSkipped) {
    const auto targets = texts(sweepTargets({
        netOf("169.254.3.4/16", "eth1"),
        netOf("192.168.1.20/24", "eth0"),
        netOf("192.168.1.21/24", "wlan0"), // same subnet on a second interface
        netOf("10.0.0.1/30", "tap0"),
    }));
    ASSERT_EQ(targets.size(), 254u + 1u);
    EXPECT_EQ(targets.front(), "192.168.1.1");
    EXPECT_TRUE(holds(targets, "192.168.1.21")); // the other interface's own address
    EXPECT_TRUE(holds(targets, "192.168.1.20"));
    EXPECT_EQ(targets.back(), "10.0.0.2");
    EXPECT_FALSE(holds(targets, "169.254.3.5"));
}

} // namespace
} // namespace qm
