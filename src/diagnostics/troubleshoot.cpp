#include "diagnostics/troubleshoot.hpp"

#include "async/tasks.hpp"
#include "base/text.hpp"
#include "base/url_host.hpp"
#include "diagnostics/other_subnet.hpp"
#include "discovery/sweep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace qm {

namespace ip = boost::asio::ip;
namespace urls = boost::urls;

// ---- connection check --------------------------------------------------------

void writeJson(JsonOut& out, const PortCheck& p) {
    out.beginObject()
        .member("port", p.Port)
        .member("label", p.Label)
        .member("state", p.State)
        .member("ms", p.MS)
        .endObject();
}

void writeJson(JsonOut& out, const DeviceCheck& c) {
    out.beginObject().member("ip", c.IP).member("reachable", c.Reachable);
    if (!c.SameNet.empty()) out.member("sameNet", c.SameNet);
    out.member("linkLocal", c.LinkLocal);
    if (!c.MAC.empty()) out.member("mac", c.MAC);
    out.key("ports").beginArray();
    for (const auto& p : c.Ports) writeJson(out, p);
    out.endArray().key("findings").beginArray();
    for (const auto& f : c.Findings) writeJson(out, f);
    out.endArray().endObject();
}

std::map<int, std::string> checkLabels(const Device* dev) {
    std::map<int, std::string> labels{
        {80, "Web (HTTP)"}, {443, "Web (HTTPS)"}, {554, "RTSP video"}, {5960, "NDI messaging"}};
    if (!dev) return labels;
    for (const auto& s : dev->Services) {
        if (s.Port < 1 || endsWith(s.Type, "._udp")) continue;
        labels[s.Port] = s.Name.empty() ? s.Type : s.Name;
    }
    // The sweep's port table names every port the sweep can find open.
    for (int port : dev->Ports) {
        const auto known = portKind(port);
        labels.try_emplace(port, known ? std::string(known->service) : std::string());
    }
    return labels;
}

namespace {

// The port that a web link reaches on the device at `ip`: nothing for a link
// to another host or a host name, or one without a usable port.
std::optional<int> webLinkPort(std::string_view url, std::string_view ip) {
    auto u = urls::parse_uri(url);
    if (!u) return std::nullopt;
    const auto host = urlHostV4(*u);
    if (!host || host->to_string() != ip) return std::nullopt;
    const auto scheme = asciiLower(u->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!u->has_port()) return scheme == "http" ? 80 : 443;
    const int port = u->port_number(); // 0 when the port is empty or out of range
    if (port == 0) return std::nullopt;
    return port;
}

// The network of `nets` whose network or broadcast address `addr` is.
const localNet* subnetEdgeOf(const ip::address_v4& addr, const std::vector<localNet>& nets) {
    const auto n = std::find_if(nets.begin(), nets.end(), [&](const localNet& n) { return n.isNetworkOrBroadcast(addr); });
    return n == nets.end() ? nullptr : &*n;
}

// What a check says of this computer's own address, or of a subnet's
// network or broadcast address, in place of its findings about a device.
std::optional<Finding> noDeviceFinding(const ip::address_v4& addr, const std::vector<localNet>& nets) {
    const auto own = std::find_if(nets.begin(), nets.end(), [&](const localNet& n) { return n.IP == addr; });
    if (own != nets.end())
        return Finding{"ok", addr.to_string() + " is this computer's own address, on " + own->Iface->name + ".", ""};
    const auto* edge = subnetEdgeOf(addr, nets);
    if (!edge) return std::nullopt;
    const bool network = (addr.to_uint() & ~edge->Mask.to_uint()) == 0;
    return Finding{"bad",
                   addr.to_string() + " is the " + (network ? "network" : "broadcast") + " address of the subnet of " +
                       edge->Iface->name + " (" + edge->netText() + "), not a device's address.",
                   "Check the device's address: the first and last addresses of a subnet belong to no device."};
}

// A device on none of this computer's subnets that was heard on its cable
// (the page tags it "Other subnet"): the way to it is an address in its
// subnet, which the device's page gives the commands for.
Finding heardFinding(const std::string& iface) {
    return {"warn", "It was heard on this computer's cable" + (iface.empty() ? "" : ", on " + iface + ",") +
                        " but from another subnet.",
            "This computer has no address in that subnet, so it cannot reach the device. Give it one for the time "
            "of the job with the commands under Other subnet on the device's page, then check again."};
}

// `heardOn`: the interface that heard a device on another subnet (see
// otherSubnetIface); nothing for any other address.
std::vector<Finding> checkFindings(const DeviceCheck& c, const Device* dev, const std::optional<std::string>& heardOn) {
    std::vector<Finding> out;
    if (c.Reachable)
        out.push_back({"ok", "The device is answering at " + c.IP + ".", ""});
    else // a device that was heard is powered and cabled: the way to it follows instead
        out.push_back({"bad", "The device did not answer at " + c.IP + ".",
                       heardOn ? "" : "Check it is powered on and its link light is lit, try another cable or switch "
                                      "port, and confirm its address has not changed (scan again)."});
    if (!c.SameNet.empty())
        out.push_back({"ok", "It is on the same subnet as this computer (" + c.SameNet + ").", ""});
    else if (heardOn)
        out.push_back(heardFinding(*heardOn));
    else if (!c.LinkLocal)
        out.push_back({"warn", "It is on a different subnet from this computer.",
                       "Bonjour, Dante and NDI discovery do not cross routers. Put this computer on the same "
                       "network, give the device an address in your range, or use NDI Discovery Server or Dante "
                       "Domain Manager for routed networks."});
    if (c.LinkLocal)
        out.push_back({"warn", "The device has a self-assigned 169.254 address.",
                       "It never got an address from DHCP. Fine on a direct cable to this computer; on a network, "
                       "check the DHCP server or set a static address on the device."});
    if (dev && !dev->MAC.empty() && !c.MAC.empty() && dev->MAC != c.MAC)
        out.push_back({"bad",
                       "A different piece of hardware now answers at this address (" + c.MAC + ", was " + dev->MAC +
                           ").",
                       "Two devices may share this IP address. Give one of them a different address or a DHCP "
                       "reservation."});
    return out;
}

asio::awaitable<void> probePort(const CancelSignal& sig, ip::address_v4 addr, PortCheck& pc) {
    const auto k = co_await knock(sig, ip::address(addr), pc.Port, checkKnockLimit);
    pc.State = knockState(k);
    pc.MS = std::chrono::duration_cast<std::chrono::milliseconds>(k.elapsed).count();
}

// Dotted decimal, four parts of one to three digits, no leading zeros.
std::optional<ip::address_v4> strictDotted(std::string_view s) {
    ip::address_v4::bytes_type bytes{};
    std::size_t i = 0;
    for (std::size_t part = 0; part < bytes.size(); ++part) {
        if (part > 0 && (i >= s.size() || s[i++] != '.')) return std::nullopt;
        const std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') value = value * 10 + unsigned(s[i++] - '0');
        const std::size_t len = i - start;
        if (len == 0 || (len > 1 && s[start] == '0') || value > 255) return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (i != s.size()) return std::nullopt;
    return ip::address_v4(bytes);
}

} // namespace

std::vector<std::pair<int, std::string>> checkPorts(const Device* dev) {
    const auto labels = checkLabels(dev);
    std::vector<std::pair<int, std::string>> out(labels.begin(), labels.end());
    if (!dev) return out;
    std::size_t added = 0;
    for (const auto& link : dev->Links) {
        if (added == checkWebPortLimit) break;
        const auto port = webLinkPort(link.URL, dev->IP);
        if (!port || std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == *port; })) continue;
        out.emplace_back(*port, "Web page");
        ++added;
    }
    return out;
}

DeviceCheck checkResult(const ip::address_v4& addr, const Device* dev, const std::vector<localNet>& nets,
                        std::vector<PortCheck> ports, std::string mac) {
    DeviceCheck c;
    c.IP = addr.to_string();
    c.LinkLocal = isLinkLocal(addr);
    if (const auto net = localNetOf(nets, addr)) c.SameNet = net->Iface->name;
    c.Ports = std::move(ports);
    c.MAC = std::move(mac);
    c.Reachable = !c.MAC.empty() ||
                  std::any_of(c.Ports.begin(), c.Ports.end(), [](const PortCheck& p) { return p.State != "no answer"; });
    if (auto only = noDeviceFinding(addr, nets))
        c.Findings = {std::move(*only)};
    else
        c.Findings = checkFindings(c, dev, dev ? otherSubnetIface(*dev, nets) : std::nullopt);
    return c;
}

asio::awaitable<DeviceCheck> checkDevice(const CancelSignal& sig, ip::address_v4 addr, std::optional<Device> dev) {
    const auto nets = localNets();
    const Device* known = dev ? &*dev : nullptr;
    // No device holds a subnet's network or broadcast address: nothing to probe.
    if (subnetEdgeOf(addr, nets)) co_return checkResult(addr, known, nets, {}, "");
    std::vector<PortCheck> ports;
    for (auto& [port, label] : checkPorts(known)) ports.push_back({port, std::move(label), "no answer", 0});

    // Every probe writes only its own entry, so the list keeps its order.
    auto ex = co_await asio::this_coro::executor;
    WaitGroup probes;
    for (auto& pc : ports) {
        probes.add();
        asio::co_spawn(ex, probePort(sig, addr, pc), [&probes](std::exception_ptr) { probes.done(); });
    }
    co_await probes.wait();

    const auto arp = co_await arpTable();
    const auto mac = arp.find(addr.to_string());
    co_return checkResult(addr, known, nets, std::move(ports), mac == arp.end() ? std::string() : mac->second);
}

std::optional<ip::address_v4> parseCheckAddress(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return strictDotted(text);
    if (text.find('%') != std::string_view::npos) return std::nullopt; // no zones
    error_code ec;
    const auto v6 = ip::make_address_v6(std::string(text), ec);
    if (ec || !v6.is_v4_mapped()) return std::nullopt;
    // The system's parser may allow leading zeros in a dotted tail; the check does not.
    if (text.find('.') != std::string_view::npos && !strictDotted(text.substr(text.rfind(':') + 1)))
        return std::nullopt;
    return ip::make_address_v4(ip::v4_mapped, v6);
}

// ---- computer report ---------------------------------------------------------

namespace {

IfaceInfo lineOf(const localNet& n) {
    return {n.Iface->name, n.IP.to_string(), n.netText(), isLinkLocal(n.IP), vpnLike(n.Iface->name)};
}

} // namespace

void writeJson(JsonOut& out, const Finding& f) {
    out.beginObject().member("level", f.Level).member("text", f.Text);
    if (!f.Fix.empty()) out.member("fix", f.Fix);
    out.endObject();
}

void writeJson(JsonOut& out, const IfaceInfo& i) {
    out.beginObject()
        .member("name", i.Name)
        .member("ip", i.IP)
        .member("subnet", i.Subnet)
        .member("linkLocal", i.LinkLocal)
        .member("vpn", i.VPN)
        .endObject();
}

void writeJson(JsonOut& out, const ComputerReport& r) {
    out.beginObject().key("findings").beginArray();
    for (const auto& f : r.Findings) writeJson(out, f);
    out.endArray().key("interfaces");
    if (r.Interfaces.empty()) {
        out.null();
    } else {
        out.beginArray();
        for (const auto& i : r.Interfaces) writeJson(out, i);
        out.endArray();
    }
    out.endObject();
}

bool vpnLike(std::string_view name) {
    static constexpr std::array<std::string_view, 11> patterns{
        "utun", "tun", "tap", "ppp", "ipsec", "wg", "vpn", "tailscale", "zerotier", "nordlynx", "wireguard"};
    const auto lower = asciiLower(name);
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

namespace {

// Nothing when the clock listeners listened.
std::optional<Finding> clockFinding(const ClockListening& c) {
    if (c.failure == PtpListenFailure::none) return std::nullopt;
    std::string why(ptpListenReason(c.failure));
    if (c.failure == PtpListenFailure::permission) why.insert(0, "Tarrowin Quillmap ");
    else why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    Finding f{"warn", why + ": the clocks of the media network (PTP) cannot be heard.", ""};
    if (c.failure == PtpListenFailure::permission && !c.permissionCommand.empty())
        f.Fix = "Give it that permission with " + c.permissionCommand + ", then start it again.";
    return f;
}

} // namespace

ComputerReport computerReport(const std::vector<localNet>& nets, const ClockListening& clocks) {
    ComputerReport r;
    for (const auto& n : nets) r.Interfaces.push_back(lineOf(n));
    std::sort(r.Interfaces.begin(), r.Interfaces.end(),
              [](const IfaceInfo& a, const IfaceInfo& b) { return a.Name < b.Name; });
    if (r.Interfaces.empty()) {
        r.Findings.push_back({"bad", "This computer has no active network connection.",
                              "Plug in the network cable or join the Wi-Fi network the devices are on, then scan "
                              "again."});
        return r;
    }
    int ordinary = 0;
    for (const auto& i : r.Interfaces) {
        if (i.LinkLocal) {
            r.Findings.push_back({"warn", i.Name + " has a self-assigned address (" + i.IP + ").",
                                  "Nothing gave it an address. That is normal on a direct cable to one Dante or NDI "
                                  "device with no router. Otherwise check the cable and that a DHCP server (usually "
                                  "the router) is on that network."});
        } else if (i.VPN) {
            r.Findings.push_back({"warn", i.Name + " looks like a VPN (" + i.IP + ").",
                                  "VPNs often block or reroute the discovery traffic this scan uses. Disconnect the "
                                  "VPN and scan again if devices are missing."});
        } else {
            ++ordinary;
        }
    }
    if (ordinary > 1) {
        r.Findings.push_back({"warn", "This computer is on more than one network at once.",
                              "Discovery goes out of each one, but your control software may pick the wrong one. Turn "
                              "off Wi-Fi when you are cabled to a show network, or choose the right interface in Dante "
                              "Controller or NDI Tools."});
    }
    if (r.Findings.empty()) r.Findings.push_back({"ok", "This computer has a normal network address.", ""});
    if (auto f = clockFinding(clocks)) r.Findings.push_back(std::move(*f));
    return r;
}

ComputerReport computerInfo() { return computerReport(localNets()); }

} // namespace qm
