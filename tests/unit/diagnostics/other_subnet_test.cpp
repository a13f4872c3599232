#include "diagnostics/other_subnet.hpp"
#include "support/device_fixtures.hpp"
#include "support/local_net.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using namespace qm::test;

TEST(FreeAddress, HighFirstThenLowThenTheLast) {
    const auto block = ip::make_address_v4("192.168.0.90");
    const auto in = [](std::initializer_list<int> hosts) {
        std::unordered_set<std::uint32_t> used;
        for (int h : hosts) used.insert(0xC0A80000u | static_cast<std::uint32_t>(h));
        return used;
    };
    EXPECT_EQ(freeAddressIn(block, in({90}))->to_string(), "192.168.0.200");
    EXPECT_EQ(freeAddressIn(block, in({200, 201}))->to_string(), "192.168.0.202");
    std::unordered_set<std::uint32_t> high;
    for (std::uint32_t h = 200; h <= 253; ++h) high.insert(0xC0A80000u | h);
    EXPECT_EQ(freeAddressIn(block, high)->to_string(), "192.168.0.199");
    for (std::uint32_t h = 1; h <= 199; ++h) high.insert(0xC0A80000u | h);
    EXPECT_EQ(freeAddressIn(block, high)->to_string(), "192.168.0.254");
    high.insert(0xC0A800FEu);
    EXPECT_FALSE(freeAddressIn(block, high));
}

TEST(OtherSubnets, DevicesOnNoneOfOurNetworks) {
    auto heard = device("192.168.0.90");
    heard.HeardOn = "eth1";
    const std::vector<Device> listed{device("10.0.0.5"), device("192.168.0.90"), heard, device("192.168.0.200"),
                                     device("169.254.7.7")};
    const auto one = otherSubnets(listed, {net("eth0", "10.0.0.2", 24)});
    ASSERT_EQ(one.size(), 5u);
    EXPECT_FALSE(one[0]);
    ASSERT_TRUE(one[1]);
    EXPECT_EQ(one[1]->iface, "eth0") << "the only interface";
    EXPECT_EQ(one[1]->free, "192.168.0.201") << "none that a listed device holds";
    EXPECT_EQ(one[2]->iface, "eth1") << "where it was heard";
    EXPECT_EQ(one[4]->free, "169.254.7.200");

    const auto two = otherSubnets(listed, {net("eth0", "10.0.0.2", 24), net("wlan0", "169.254.1.2", 16)});
    EXPECT_EQ(two[1]->iface, "") << "two interfaces, and it did not say";
    EXPECT_EQ(two[2]->iface, "eth1");
    EXPECT_FALSE(two[4]) << "in the self-assigned network";
    EXPECT_TRUE(std::none_of(two.begin(), two.end(), [](auto& o) { return o && !o->free.starts_with("192.168.0.2"); }));

    EXPECT_FALSE(otherSubnets(listed, {})[1]) << "no network to compare with";
    JsonOut out;
    writeJson(out, OtherSubnet{"eth0", "192.168.0.200"});
    writeJson(out, OtherSubnet{"", ""});
    EXPECT_EQ(out.text(), R"({"iface":"eth0","free":"192.168.0.200"},{})");
}

// Only a device on another subnet that the neighbour table cannot know yet,
// and whose link is known, is asked for on that link.
TEST(OnLinkTargets, UnicastOnAnotherSubnetWithoutAMacHeardOnOurLink) {
    const auto at = [](const char* ip, const char* mac, const char* heardOn) {
        auto d = device(ip, mac);
        d.HeardOn = heardOn;
        return d;
    };
    const auto eth1 = std::make_shared<const Interface>(Interface{"eth1", 7});
    const std::vector<localNet> nets{net("eth0", "10.0.0.2", 24), {eth1, ip::make_address_v4("10.1.0.2"),
                                                                   ip::make_address_v4("255.255.255.0"), 24}};
    const struct {
        const char* why;
        Device d;
        unsigned iface; // 0: not asked
    } cases[] = {
        {"moved to another subnet on the cable", at("192.168.7.12", "", "eth0"), 1},
        {"heard on the second link", at("192.168.8.5", "", "eth1"), 7},
        {"its MAC known already", at("192.168.7.13", "00:00:00:00:00:13", "eth0"), 0},
        {"on one of our subnets", at("10.0.0.14", "", "eth0"), 0},
        {"heard on no known link", at("192.168.7.15", "", ""), 0},
        {"heard on a link that has gone", at("192.168.7.16", "", "wlan0"), 0},
        {"multicast", at("239.1.2.3", "", "eth0"), 0},
        {"broadcast", at("255.255.255.255", "", "eth0"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto targets = onLinkTargets({c.d}, nets);
        ASSERT_EQ(targets.size(), c.iface ? 1u : 0u);
        if (!c.iface) continue;
        EXPECT_EQ(targets[0].addr.to_string(), c.d.IP);
        EXPECT_EQ(targets[0].iface, c.iface);
    }

    std::vector<Device> many;
    for (std::size_t i = 0; i < onLinkLimit + 5; ++i)
        many.push_back(at(("192.168.9." + std::to_string(i + 1)).c_str(), "", "eth0"));
    const auto bounded = onLinkTargets(many, nets);
    ASSERT_EQ(bounded.size(), onLinkLimit);
    EXPECT_EQ(bounded.back().addr.to_string(), "192.168.9." + std::to_string(onLinkLimit)) << "the first ones";
}

} // namespace
} // namespace qm
