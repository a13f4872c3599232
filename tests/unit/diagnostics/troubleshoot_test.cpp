#include "diagnostics/troubleshoot.hpp"

#include "support/local_net.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using test::net;

// ---- connection check --------------------------------------------------------

Device deviceWith(std::vector<Service> services, std::vector<int> ports, std::string mac = "") {
    Device d;
    d.Services = std::move(services);
    d.Ports = std::move(ports);
    d.MAC = std::move(mac);
    return d;
}

TEST(CheckLabels, Layers) {
    using Labels = std::map<int, std::string>;
    const Labels base{{80, "Web (HTTP)"}, {443, "Web (HTTPS)"}, {554, "RTSP video"}, {5960, "NDI messaging"}};
    const struct {
        const char* why;
        std::optional<Device> dev;
        Labels want;
    } rows[] = {
        {"no record", std::nullopt, base},
        {"open ports from the known table",
         deviceWith({}, {22, 9100}),
         {{22, "SSH"}, {80, "Web (HTTP)"}, {443, "Web (HTTPS)"}, {554, "RTSP video"}, {5960, "NDI messaging"},
          {9100, "Raw printing"}}},
        {"unknown open port has an empty label", deviceWith({}, {8443}),
         {{80, "Web (HTTP)"}, {443, "Web (HTTPS)"}, {554, "RTSP video"}, {5960, "NDI messaging"}, {8443, ""}}},
        {"service name replaces a base label", deviceWith({{"_http._tcp", "Admin page", 80, {}}}, {}),
         {{80, "Admin page"}, {443, "Web (HTTPS)"}, {554, "RTSP video"}, {5960, "NDI messaging"}}},
        {"service without a name shows its type", deviceWith({{"_http._tcp", "", 80, {}}}, {}),
         {{80, "_http._tcp"}, {443, "Web (HTTPS)"}, {554, "RTSP video"}, {5960, "NDI messaging"}}},
        {"UDP services and port 0 add nothing",
         deviceWith({{"_netaudio-arc._udp", "Stage box", 4440, {}}, {"onvif", "Cam", 0, {}}}, {}), base},
        {"a labelled open port keeps the service's label; a later service wins",
         deviceWith({{"_ipp._tcp", "Printer", 631, {}}, {"_printer._tcp", "Office printer", 631, {}},
                     {"tcp/8080", "Web (HTTP)", 8080, {}}, {"_http-alt._tcp", "Config", 8080, {}}},
                    {631, 8080}),
         {{80, "Web (HTTP)"}, {443, "Web (HTTPS)"}, {554, "RTSP video"}, {631, "Office printer"},
          {5960, "NDI messaging"}, {8080, "Config"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(checkLabels(r.dev ? &*r.dev : nullptr), r.want);
    }
}

Device withLinks(std::vector<std::string> urls, std::vector<int> ports = {}) {
    Device d = deviceWith({}, std::move(ports));
    d.IP = "192.168.1.7";
    for (auto& url : urls) d.Links.push_back({"Web page", std::move(url)});
    return d;
}

TEST(CheckPorts, WebLinksFollowTheLabelledPorts) {
    using Ports = std::vector<std::pair<int, std::string>>;
    const Ports base{{80, "Web (HTTP)"}, {443, "Web (HTTPS)"}, {554, "RTSP video"}, {5960, "NDI messaging"}};
    const auto plus = [&](Ports more) {
        Ports out = base;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    const struct {
        const char* why;
        std::optional<Device> dev;
        Ports want;
    } rows[] = {
        {"no record", std::nullopt, base},
        {"a media server's page on 8200", withLinks({"http://192.168.1.7:8200/"}), plus({{8200, "Web page"}})},
        {"pages on the default ports are probed already",
         withLinks({"http://192.168.1.7/", "https://192.168.1.7/admin", "http://192.168.1.7:80/x"}), base},
        {"a labelled port keeps its row and its place",
         withLinks({"https://192.168.1.7:8443/", "http://192.168.1.7:9000/"}, {8443}),
         {{80, "Web (HTTP)"}, {443, "Web (HTTPS)"}, {554, "RTSP video"}, {5960, "NDI messaging"}, {8443, ""},
          {9000, "Web page"}}},
        {"in the links' order, each port once, at most four",
         withLinks({"http://192.168.1.7:9000/", "http://192.168.1.7:8200/", "https://192.168.1.7:9000/b",
                    "HTTP://192.168.1.7:8080/", "http://[::ffff:192.168.1.7]:8081/", "http://192.168.1.7:8082/"}),
         plus({{9000, "Web page"}, {8200, "Web page"}, {8080, "Web page"}, {8081, "Web page"}})},
        {"another host, a host name, another scheme, no usable port",
         withLinks({"http://192.168.1.8:8200/", "http://cam.local:8080/", "ftp://192.168.1.7:2121/",
                    "http://192.168.1.7:/", "http://192.168.1.7:70000/", "http://192.168.1.7:0/", "not a link"}),
         base},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(checkPorts(r.dev ? &*r.dev : nullptr), r.want);
    }
}

std::vector<PortCheck> portsIn(std::initializer_list<const char*> states) {
    std::vector<PortCheck> out;
    int port = 1;
    for (const char* s : states) out.push_back({port++, "", s, 5});
    return out;
}

std::string jsonOf(const DeviceCheck& c) {
    JsonOut out;
    writeJson(out, c);
    return out.take();
}

const std::string unreachableFix =
    "Check it is powered on and its link light is lit, try another cable or switch port, and confirm its address has "
    "not changed (scan again).";
const std::string otherSubnetFix =
    "Bonjour, Dante and NDI discovery do not cross routers. Put this computer on the same network, give the device an "
    "address in your range, or use NDI Discovery Server or Dante Domain Manager for routed networks.";
const std::string selfAssignedFix =
    "It never got an address from DHCP. Fine on a direct cable to this computer; on a network, check the DHCP server "
    "or set a static address on the device.";
const std::string sharedAddressFix =
    "Two devices may share this IP address. Give one of them a different address or a DHCP reservation.";
const std::string heardFix =
    "This computer has no address in that subnet, so it cannot reach the device. Give it one for the time of the job "
    "with the commands under Other subnet on the device's page, then check again.";
const std::string noDeviceFix = "Check the device's address: the first and last addresses of a subnet belong to no device.";

// A stored device at `ip`, heard by multicast on `heardOn` (empty: not said).
Device heardDevice(const char* ip, const char* heardOn) {
    Device d;
    d.IP = ip;
    d.HeardOn = heardOn;
    return d;
}

TEST(CheckResult, Findings) {
    const std::vector<localNet> office{net("Ethernet", "192.168.1.23", 24)};
    const std::vector<localNet> direct{net("Ethernet", "192.168.1.23", 24), net("Ethernet 2", "169.254.7.7", 16)};
    const struct {
        const char* why;
        std::string ip;
        std::vector<localNet> nets;
        std::optional<Device> dev;
        std::vector<PortCheck> ports;
        std::string mac;
        bool reachable;
        std::string sameNet;
        std::vector<Finding> want;
    } rows[] = {
        {"every probe refused", "192.168.1.50", office, std::nullopt, portsIn({"closed", "closed", "closed", "closed"}),
         "", true, "Ethernet",
         {{"ok", "The device is answering at 192.168.1.50.", ""},
          {"ok", "It is on the same subnet as this computer (Ethernet).", ""}}},
        {"nothing answered, not in the neighbour table", "10.0.0.9", office, std::nullopt,
         portsIn({"no answer", "no answer", "no answer", "no answer"}), "", false, "",
         {{"bad", "The device did not answer at 10.0.0.9.", unreachableFix},
          {"warn", "It is on a different subnet from this computer.", otherSubnetFix}}},
        {"only the neighbour table knows it", "192.168.1.51", office, std::nullopt,
         portsIn({"no answer", "no answer", "no answer", "no answer"}), "00:11:22:33:44:55", true, "Ethernet",
         {{"ok", "The device is answering at 192.168.1.51.", ""},
          {"ok", "It is on the same subnet as this computer (Ethernet).", ""}}},
        {"self-assigned, no network holds it", "169.254.10.20", office, std::nullopt,
         portsIn({"open", "no answer", "no answer", "no answer"}), "", true, "",
         {{"ok", "The device is answering at 169.254.10.20.", ""},
          {"warn", "The device has a self-assigned 169.254 address.", selfAssignedFix}}},
        {"self-assigned on a self-assigned network", "169.254.10.20", direct, std::nullopt,
         portsIn({"no answer", "no answer", "no answer", "no answer"}), "", false, "Ethernet 2",
         {{"bad", "The device did not answer at 169.254.10.20.", unreachableFix},
          {"ok", "It is on the same subnet as this computer (Ethernet 2).", ""},
          {"warn", "The device has a self-assigned 169.254 address.", selfAssignedFix}}},
        {"different hardware now", "192.168.1.60", office, deviceWith({}, {}, "00:11:22:33:44:55"),
         portsIn({"open", "closed", "closed", "closed"}), "66:77:88:99:aa:bb", true, "Ethernet",
         {{"ok", "The device is answering at 192.168.1.60.", ""},
          {"ok", "It is on the same subnet as this computer (Ethernet).", ""},
          {"bad", "A different piece of hardware now answers at this address (66:77:88:99:aa:bb, was 00:11:22:33:44:55).",
           sharedAddressFix}}},
        {"stored MAC, none in the table now", "192.168.1.61", office, deviceWith({}, {}, "00:11:22:33:44:55"),
         portsIn({"open", "closed", "closed", "closed"}), "", true, "Ethernet",
         {{"ok", "The device is answering at 192.168.1.61.", ""},
          {"ok", "It is on the same subnet as this computer (Ethernet).", ""}}},
        {"no stored MAC", "192.168.1.62", office, deviceWith({}, {}), portsIn({"open", "closed", "closed", "closed"}),
         "66:77:88:99:aa:bb", true, "Ethernet",
         {{"ok", "The device is answering at 192.168.1.62.", ""},
          {"ok", "It is on the same subnet as this computer (Ethernet).", ""}}},
        {"the first network that holds it names it", "192.168.1.70",
         {net("vpn0", "10.1.1.1", 8), net("Wi-Fi", "192.168.1.2", 24), net("Ethernet", "192.168.1.3", 16)},
         std::nullopt, portsIn({"closed"}), "", true, "Wi-Fi",
         {{"ok", "The device is answering at 192.168.1.70.", ""},
          {"ok", "It is on the same subnet as this computer (Wi-Fi).", ""}}},
        // Another subnet on this computer's cable, as the state answer's "otherSubnet" tells of it.
        {"heard on another subnet, silent", "192.168.0.90", direct, heardDevice("192.168.0.90", "Ethernet 2"),
         portsIn({"no answer", "no answer", "no answer", "no answer"}), "", false, "",
         {{"bad", "The device did not answer at 192.168.0.90.", ""},
          {"warn", "It was heard on this computer's cable, on Ethernet 2, but from another subnet.", heardFix}}},
        {"heard on another subnet, through the only interface", "192.168.0.90", office,
         heardDevice("192.168.0.90", ""), portsIn({"no answer"}), "", false, "",
         {{"bad", "The device did not answer at 192.168.0.90.", ""},
          {"warn", "It was heard on this computer's cable, on Ethernet, but from another subnet.", heardFix}}},
        {"heard on another subnet by one of several interfaces", "192.168.0.90", direct,
         heardDevice("192.168.0.90", ""), portsIn({"no answer"}), "", false, "",
         {{"bad", "The device did not answer at 192.168.0.90.", ""},
          {"warn", "It was heard on this computer's cable but from another subnet.", heardFix}}},
        {"heard on another subnet, answering through a router", "10.5.0.9", office, heardDevice("10.5.0.9", "Ethernet"),
         portsIn({"open"}), "", true, "",
         {{"ok", "The device is answering at 10.5.0.9.", ""},
          {"warn", "It was heard on this computer's cable, on Ethernet, but from another subnet.", heardFix}}},
        {"heard, self-assigned, on no self-assigned network", "169.254.10.20", office,
         heardDevice("169.254.10.20", "Ethernet"), portsIn({"no answer"}), "", false, "",
         {{"bad", "The device did not answer at 169.254.10.20.", ""},
          {"warn", "It was heard on this computer's cable, on Ethernet, but from another subnet.", heardFix},
          {"warn", "The device has a self-assigned 169.254 address.", selfAssignedFix}}},
        {"a heard device on a subnet of this computer", "192.168.1.80", office, heardDevice("192.168.1.80", "Ethernet"),
         portsIn({"no answer"}), "", false, "Ethernet",
         {{"bad", "The device did not answer at 192.168.1.80.", unreachableFix},
          {"ok", "It is on the same subnet as this computer (Ethernet).", ""}}},
        // Addresses that no device holds.
        {"this computer's own address", "169.254.7.7", direct, std::nullopt, portsIn({"closed", "open"}), "", true,
         "Ethernet 2", {{"ok", "169.254.7.7 is this computer's own address, on Ethernet 2.", ""}}},
        {"this computer's own address, listed as a device", "192.168.1.23", office, heardDevice("192.168.1.23", "Ethernet"),
         portsIn({"closed"}), "", true, "Ethernet", {{"ok", "192.168.1.23 is this computer's own address, on Ethernet.", ""}}},
        {"a subnet's network address", "192.168.1.0", office, std::nullopt, {}, "", false, "Ethernet",
         {{"bad", "192.168.1.0 is the network address of the subnet of Ethernet (192.168.1.23/24), not a device's address.",
           noDeviceFix}}},
        {"a subnet's broadcast address", "169.254.255.255", direct, std::nullopt, {}, "", false, "Ethernet 2",
         {{"bad",
           "169.254.255.255 is the broadcast address of the subnet of Ethernet 2 (169.254.7.7/16), not a device's "
           "address.",
           noDeviceFix}}},
        {"a /31 has no network or broadcast address", "10.0.0.0", {net("p2p", "10.0.0.1", 31)}, std::nullopt,
         portsIn({"closed"}), "", true, "p2p",
         {{"ok", "The device is answering at 10.0.0.0.", ""},
          {"ok", "It is on the same subnet as this computer (p2p).", ""}}},
        {"the broadcast address of a subnet this computer is not on", "192.168.2.255", office, std::nullopt,
         portsIn({"no answer"}), "", false, "",
         {{"bad", "The device did not answer at 192.168.2.255.", unreachableFix},
          {"warn", "It is on a different subnet from this computer.", otherSubnetFix}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        const auto c =
            checkResult(ip::make_address_v4(r.ip), r.dev ? &*r.dev : nullptr, r.nets, r.ports, r.mac);
        EXPECT_EQ(c.IP, r.ip);
        EXPECT_EQ(c.Reachable, r.reachable);
        EXPECT_EQ(c.SameNet, r.sameNet);
        EXPECT_EQ(c.LinkLocal, r.ip.starts_with("169.254."));
        EXPECT_EQ(c.MAC, r.mac);
        EXPECT_EQ(c.Ports.size(), r.ports.size());
        ASSERT_EQ(c.Findings.size(), r.want.size());
        for (std::size_t i = 0; i < r.want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.Findings[i].Level, r.want[i].Level);
            EXPECT_EQ(c.Findings[i].Text, r.want[i].Text);
            EXPECT_EQ(c.Findings[i].Fix, r.want[i].Fix);
        }
    }
}

TEST(CheckResult, JsonMembersInOrder) {
    const std::vector<localNet> office{net("Ethernet", "192.168.1.23", 24)};
    const std::vector<PortCheck> ports{{80, "Web (HTTP)", "open", 3}, {443, "", "no answer", 1500}};
    EXPECT_EQ(jsonOf(checkResult(ip::make_address_v4("192.168.1.5"), nullptr, office, ports, "00:11:22:33:44:55")),
              R"j({"ip":"192.168.1.5","reachable":true,"sameNet":"Ethernet","linkLocal":false,"mac":"00:11:22:33:44:55",)j"
              R"j("ports":[{"port":80,"label":"Web (HTTP)","state":"open","ms":3},)j"
              R"j({"port":443,"label":"","state":"no answer","ms":1500}],)j"
              R"j("findings":[{"level":"ok","text":"The device is answering at 192.168.1.5."},)j"
              R"j({"level":"ok","text":"It is on the same subnet as this computer (Ethernet)."}]})j");
    const auto unreachable = jsonOf(checkResult(ip::make_address_v4("10.9.9.9"), nullptr, office,
                                                {{80, "Web (HTTP)", "no answer", 1500}}, ""));
    EXPECT_TRUE(unreachable.starts_with(R"j({"ip":"10.9.9.9","reachable":false,"linkLocal":false,"ports":[)j"));
    EXPECT_EQ(unreachable.find("\"mac\""), std::string::npos);
}

TEST(ParseCheckAddress, StrictForms) {
    const std::pair<std::string, std::string> good[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.0.0.100", "10.0.0.100"},
        {"::ffff:192.168.1.5", "192.168.1.5"},
        {"::FFFF:10.0.0.1", "10.0.0.1"},
        {"::ffff:c0a8:105", "192.168.1.5"},
        {"0:0:0:0:0:ffff:192.168.1.5", "192.168.1.5"},
    };
    for (const auto& [in, want] : good) {
        SCOPED_TRACE(in);
        const auto a = parseCheckAddress(in);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->to_string(), want);
    }
    const std::string bad[] = {
        "",          "010.1.1.1",       "1.2.3.04",         "1.2.3.00",    "192.168.1",   "1.2.3.4.5",
        "256.1.1.1", "1.2.3.1000",      " 1.2.3.4",         "1.2.3.4 ",    "1..2.3",      "1.2.3.",
        "+1.2.3.4",  "printer.local",   "localhost",        "::1",         "fe80::1",     "2001:db8::1",
        "::ffff:010.1.1.1", "::ffff:1.2.3.4%eth0", "1.2.3.4%eth0", "[::ffff:1.2.3.4]", "0x7f.0.0.1", "::",
    };
    for (const auto& in : bad) {
        SCOPED_TRACE(in);
        EXPECT_FALSE(parseCheckAddress(in));
    }
}

// ---- computer report ---------------------------------------------------------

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

// The clock listeners' failure follows the networks' findings, with the fix
// for a missing permission; a network's absence says all there is to say.
TEST(ComputerReport, WhyTheClocksCannotBeHeard) {
    const auto eth = net("Ethernet", "192.168.1.23", 24);
    const std::string command = "sudo setcap cap_net_bind_service=+ep /usr/bin/quillmap";
    const std::vector<Finding> networkOk{{"ok", "This computer has a normal network address.", ""}};
    const Finding permission{"warn",
                             "Tarrowin Quillmap needs permission to listen on ports 319 and 320: the clocks of the "
                             "media network (PTP) cannot be heard.",
                             "Give it that permission with " + command + ", then start it again."};
    const Finding held{"warn",
                       "Ports 319 and 320 are held by another program: the clocks of the media network (PTP) cannot "
                       "be heard.",
                       ""};
    const struct {
        const char* what;
        std::vector<localNet> nets;
        ClockListening clocks;
        std::vector<Finding> tail; // after the networks' findings
    } rows[] = {
        {"listening", {eth}, {}, {}},
        {"no permission", {eth}, {PtpListenFailure::permission, command}, {permission}},
        {"no permission, and no command for it", {eth}, {PtpListenFailure::permission, ""},
         {{permission.Level, permission.Text, ""}}},
        {"held by another program", {eth}, {PtpListenFailure::portsHeld, ""}, {held}},
        {"no network", {}, {PtpListenFailure::permission, command}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = computerReport(row.nets, row.clocks);
        auto want = row.nets.empty() ? computerReport({}).Findings : networkOk;
        want.insert(want.end(), row.tail.begin(), row.tail.end());
        ASSERT_EQ(r.Findings.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(r.Findings[i].Level, want[i].Level);
            EXPECT_EQ(r.Findings[i].Text, want[i].Text);
            EXPECT_EQ(r.Findings[i].Fix, want[i].Fix);
        }
    }
}

} // namespace
} // namespace qm
