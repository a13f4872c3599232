#include "discovery/naming.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;

ip::address_v4 v4(const char* s) { return ip::make_address_v4(s); }

localNet net(const char* ip, const char* mask, int prefix) { return {nullptr, v4(ip), v4(mask), prefix}; }

TEST(Naming, AsksOnlyUnicastAddressesOfALocalSubnet) {
    const auto lan = net("192.168.1.20", "255.255.255.0", 24);
    const auto p2p = net("10.9.0.0", "255.255.255.254", 31);
    const auto odd = net("10.8.0.1", "255.0.255.0", -1);
    const struct {
        const localNet& n;
        const char* addr;
        bool asked;
    } rows[] = {
        {lan, "192.168.1.7", true},     {lan, "192.168.1.254", true}, {lan, "192.168.1.20", false},
        {lan, "192.168.1.0", false},    {lan, "192.168.1.255", false}, {lan, "192.168.2.7", false},
        {p2p, "10.9.0.1", true},        {p2p, "10.9.0.0", false},     {odd, "10.7.0.9", true},
        {odd, "10.0.0.0", false},       {odd, "10.255.0.255", false},
        {net("0.0.0.1", "0.0.0.0", 0), "224.0.0.251", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.addr) + " on " + row.n.netText());
        EXPECT_EQ(onSubnet(row.n, v4(row.addr)), row.asked);
    }
}

TEST(Naming, PicksEachUnnamedDeviceOnce) {
    std::vector<Device> listed(4);
    listed[0].IP = "10.0.0.1";
    listed[1].IP = "10.0.0.2";
    listed[1].Name = "studio"; // or its host name, as the store lists it
    listed[2].IP = "10.0.0.3";
    listed[3].IP = "10.0.0.4";
    AskedForNames asked{v4("10.0.0.3").to_uint()};
    EXPECT_EQ(unnamedDevices(listed, asked), (std::vector{v4("10.0.0.1"), v4("10.0.0.4")}));
    EXPECT_TRUE(unnamedDevices(listed, asked).empty());
}

TEST(Naming, GroupsAddressesByTheirSubnet) {
    const std::vector nets{net("192.168.1.20", "255.255.255.0", 24), net("10.0.0.2", "255.255.0.0", 16),
                           net("192.168.1.30", "255.255.255.0", 24), net("172.16.0.2", "255.255.0.0", 16)};
    const auto got = bySubnet(nets, {v4("10.0.9.9"), v4("192.168.1.7"), v4("8.8.8.8"), v4("10.0.0.7"),
                                     v4("192.168.1.255")});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].net.IP, v4("192.168.1.20"));
    EXPECT_EQ(got[0].addrs, std::vector{v4("192.168.1.7")});
    EXPECT_EQ(got[1].net.IP, v4("10.0.0.2"));
    EXPECT_EQ(got[1].addrs, (std::vector{v4("10.0.9.9"), v4("10.0.0.7")}));
}

} // namespace
} // namespace qm
