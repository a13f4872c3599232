#include "troubleshoot.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

localNet net(const char* iface, const char* addr, int prefix) {
    return {std::make_shared<const Interface>(Interface{iface, 1}), boost::asio::ip::make_address_v4(addr),
            boost::asio::ip::address_v4(prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix)), prefix};
}

std::string levels(const ComputerReport& r) {
    std::string s;
    for (const auto& f : r.Findings) s += f.Level + ":" + f.Text + "|";
    return s;
}

TEST(VpnLike, PatternsAnywhereAnyCase) {
    const struct {
        const char* name;
        bool vpn;
    } cases[] = {
        {"NordLynx", true}, {"Tailscale", true}, {"utun3", true},    {"my-VPN", true},  {"TAP-Windows", true},
        {"wg0", true},      {"ppp0", true},      {"Tunnel", true},   {"ZeroTier One", true},
        {"Ethernet", false}, {"Wi-Fi", false},   {"eth0", false},    {"", false},
        {"Startap Ethernet", true}, // holds "tap" although it names no VPN
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vpnLike(c.name), c.vpn);
    }
}

TEST(ComputerReport, FindingsForEachSituation) {
    const struct {
        const char* what;
        std::vector<localNet> nets;
        std::string findings;
    } cases[] = {
        {"only loopback", {}, "bad:This computer has no active network connection.|"},
        {"one ordinary", {net("Ethernet", "192.168.1.23", 24)}, "ok:This computer has a normal network address.|"},
        {"two networks",
         {net("Wi-Fi", "10.0.0.5", 24), net("Ethernet", "192.168.1.23", 24)},
         "warn:This computer is on more than one network at once.|"},
        {"two addresses on one interface",
         {net("Ethernet", "192.168.1.23", 24), net("Ethernet", "192.168.2.23", 24)},
         "warn:This computer is on more than one network at once.|"},
        {"self-assigned beside ordinary",
         {net("Wi-Fi", "192.168.1.23", 24), net("Ethernet", "169.254.7.9", 16)},
         "warn:Ethernet has a self-assigned address (169.254.7.9).|"},
        {"vpn beside ordinary",
         {net("Ethernet", "192.168.1.23", 24), net("NordLynx", "10.5.0.2", 32)},
         "warn:NordLynx looks like a VPN (10.5.0.2).|"},
        {"vpn with self-assigned address", {net("tap0", "169.254.1.1", 16)},
         "warn:tap0 has a self-assigned address (169.254.1.1).|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(levels(computerReport(c.nets)), c.findings);
    }
}

TEST(ComputerReport, LinesSortedByNameBytewise) {
    auto r = computerReport({net("eth1", "10.0.0.2", 8), net("Wi-Fi", "192.168.1.23", 24), net("Ethernet", "169.254.7.9", 16)});
    ASSERT_EQ(r.Interfaces.size(), 3u);
    EXPECT_EQ(r.Interfaces[0].Name, "Ethernet");
    EXPECT_EQ(r.Interfaces[1].Name, "Wi-Fi");
    EXPECT_EQ(r.Interfaces[2].Name, "eth1");
    EXPECT_TRUE(r.Interfaces[0].LinkLocal);
    EXPECT_EQ(r.Interfaces[1].Subnet, "192.168.1.23/24");
}

TEST(ComputerReport, Json) {
    JsonOut none;
    writeJson(none, computerReport({}));
    EXPECT_EQ(none.text(), R"({"findings":[{"level":"bad","text":"This computer has no active network connection.",)"
                           R"("fix":"Plug in the network cable or join the Wi-Fi network the devices are on, then scan )"
                           R"(again."}],"interfaces":null})");
    JsonOut one;
    writeJson(one, computerReport({net("Ethernet", "192.168.1.23", 24)}));
    EXPECT_EQ(one.text(), R"({"findings":[{"level":"ok","text":"This computer has a normal network address."}],)"
                          R"("interfaces":[{"name":"Ethernet","ip":"192.168.1.23","subnet":"192.168.1.23/24",)"
                          R"("linkLocal":false,"vpn":false}]})");
}

} // namespace
} // namespace qm
