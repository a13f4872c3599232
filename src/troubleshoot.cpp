#include "troubleshoot.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>

namespace qm {

namespace {

bool isLinkLocal(const boost::asio::ip::address_v4& a) {
    const auto b = a.to_bytes();
    return b[0] == 169 && b[1] == 254;
}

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

ComputerReport computerReport(const std::vector<localNet>& nets) {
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
    return r;
}

ComputerReport computerInfo() { return computerReport(localNets()); }

} // namespace qm
