#include "discovery/nmos.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <iterator>

namespace qm {

namespace json = boost::json;

namespace {

// In ascending order: the last one a node lists is the best.
constexpr std::string_view knownVersions[] = {"v1.0", "v1.1", "v1.2", "v1.3"};

std::string clean(std::string_view s) { return trimSpace(withoutControls(s)); }

std::string textOf(const json::object& o, std::string_view key) {
    std::string v;
    readText(o, key, v);
    return clean(v);
}

std::string_view txtValue(const TxtMap& txt, const std::string& key) {
    const auto it = txt.find(key);
    return it == txt.end() ? std::string_view{} : std::string_view(it->second);
}

std::optional<json::value> readAnswer(std::string_view text) {
    if (text.size() > nmosAnswerLimit) return std::nullopt;
    return readJsonLeniently(text);
}

const json::array* arrayOf(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_array() ? &v->get_array() : nullptr;
}

const json::object* objectOf(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

std::optional<NmosPtpClock> ptpClockOf(const json::object& self) {
    const auto* clocks = arrayOf(self, "clocks");
    if (!clocks) return std::nullopt;
    for (const auto& c : *clocks) {
        if (!c.is_object() || textOf(c.get_object(), "ref_type") != "ptp") continue;
        const auto& o = c.get_object();
        NmosPtpClock clock{asciiLower(textOf(o, "gmid")), false};
        if (const auto* locked = o.if_contains("locked"); locked && locked->is_bool()) clock.locked = locked->get_bool();
        return clock;
    }
    return std::nullopt;
}

NmosInterface interfaceOf(const json::object& o) {
    NmosInterface i{textOf(o, "name"), textOf(o, "chassis_id"), textOf(o, "port_id"), {}, {}};
    if (const auto* attached = objectOf(o, "attached_network_device")) {
        i.switchChassis = textOf(*attached, "chassis_id");
        i.switchPort = textOf(*attached, "port_id");
    }
    return i;
}

// The objects of an array answer, each read by `read`.
template <typename T, typename Read>
std::optional<std::vector<T>> decodeList(std::string_view text, Read read) {
    const auto v = readAnswer(text);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<T> out;
    for (const auto& item : v->get_array())
        if (item.is_object()) out.push_back(read(item.get_object()));
    return out;
}

std::string counted(std::size_t n, std::string_view one) {
    return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

} // namespace

std::string nmosVersion(std::string_view apiVer) {
    if (trimSpace(apiVer).empty()) return std::string(knownVersions[0]);
    std::optional<std::size_t> best; // index into knownVersions
    for (std::size_t at = 0; at <= apiVer.size();) {
        const auto comma = std::min(apiVer.find(',', at), apiVer.size());
        const auto version = trimSpace(apiVer.substr(at, comma - at));
        const auto found = std::find(std::begin(knownVersions), std::end(knownVersions), version);
        if (found != std::end(knownVersions))
            best = std::max(best.value_or(0), static_cast<std::size_t>(found - std::begin(knownVersions)));
        at = comma + 1;
    }
    return best ? std::string(knownVersions[*best]) : std::string();
}

NmosAccess nmosAccess(const TxtMap& txt) {
    if (asciiLower(trimSpace(txtValue(txt, "api_proto"))) == "https") return NmosAccess::https;
    if (asciiLower(trimSpace(txtValue(txt, "api_auth"))) == "true") return NmosAccess::authorization;
    return NmosAccess::open;
}

NmosPaths nmosPaths(std::string_view version) {
    const auto base = "/x-nmos/node/" + std::string(version) + "/";
    return {base + "self", base + "devices", base + "senders"};
}

std::optional<NmosSelf> decodeNmosSelf(std::string_view text) {
    const auto v = readAnswer(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->get_object();
    NmosSelf self{textOf(o, "id"), textOf(o, "label"), textOf(o, "description"), ptpClockOf(o), {}};
    if (const auto* interfaces = arrayOf(o, "interfaces"))
        for (const auto& i : *interfaces)
            if (i.is_object()) self.interfaces.push_back(interfaceOf(i.get_object()));
    return self;
}

std::optional<std::vector<NmosDevice>> decodeNmosDevices(std::string_view text) {
    return decodeList<NmosDevice>(text, [](const json::object& o) {
        return NmosDevice{textOf(o, "id"), textOf(o, "label"), textOf(o, "type")};
    });
}

std::optional<std::vector<NmosSender>> decodeNmosSenders(std::string_view text) {
    return decodeList<NmosSender>(text, [](const json::object& o) {
        return NmosSender{textOf(o, "id"), textOf(o, "label"), textOf(o, "device_id"), textOf(o, "transport"),
                          textOf(o, "manifest_href")};
    });
}

std::string nmosCountText(std::size_t devices, std::size_t senders) {
    return counted(devices, "device") + " · " + counted(senders, "sender");
}

std::string ptpClockText(const NmosPtpClock& c) {
    const std::string lock = c.locked ? "locked" : "not locked";
    return c.gmid.empty() ? lock : "gmid " + c.gmid + " · " + lock;
}

std::string switchPortText(const NmosInterface& i) {
    std::string out;
    if (!i.switchChassis.empty()) out = "chassis " + i.switchChassis;
    if (!i.switchPort.empty()) out += (out.empty() ? "port " : " · port ") + i.switchPort;
    return out;
}

std::string_view nmosNotReadText(NmosAccess a) {
    switch (a) {
    case NmosAccess::https: return "served over HTTPS: not read";
    case NmosAccess::authorization: return "needs authorization: not read";
    case NmosAccess::open: break;
    }
    return {};
}

} // namespace qm
