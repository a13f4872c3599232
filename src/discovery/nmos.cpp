#include "discovery/nmos.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "http/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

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

std::optional<std::string> nmosSlashRedirect(std::string_view asked, unsigned status, std::string_view location) {
    if (status != 301) return std::nullopt;
    const auto from = boost::urls::parse_uri(asked);
    if (!from) return std::nullopt;
    const auto to = redirectTarget(*from, location);
    if (!to || to->has_query() || asciiLower(to->scheme()) != asciiLower(from->scheme()) ||
        asciiLower(to->encoded_host_and_port()) != asciiLower(from->encoded_host_and_port()))
        return std::nullopt;
    const std::string_view a = from->encoded_path(), b = to->encoded_path();
    const auto slashMore = [](std::string_view shorter, std::string_view longer) {
        return longer.size() == shorter.size() + 1 && longer.starts_with(shorter) && longer.back() == '/';
    };
    if (!slashMore(a, b) && !slashMore(b, a)) return std::nullopt;
    return std::string(to->buffer());
}

// ---- devices ----------------------------------------------------------------

void nmosStep(Device& d, const NmosRead& r) {
    if (!r.self) return;
    d.AddVia(nmosVia);
    d.AddKind("AV");
    d.SetName(r.self->label, rankNmos, NameSource::nmos);
    if (r.devices && r.senders) d.SetFact(nmosFact, nmosCountText(r.devices->size(), r.senders->size()));
    if (r.self->ptpClock) d.SetFact(ptpClockFact, ptpClockText(*r.self->ptpClock));
    std::string ports;
    for (const auto& i : r.self->interfaces) {
        const auto text = switchPortText(i);
        if (text.empty() || ports.find(text) != std::string::npos) continue;
        ports += (ports.empty() ? "" : "; ") + text;
    }
    d.SetFact(switchPortFact, ports);
}

void nmosNotReadStep(Device& d, NmosAccess a) {
    d.AddKind("AV");
    d.SetFact(nmosFact, nmosNotReadText(a));
}

// ---- the reader -------------------------------------------------------------

namespace {

// One answer's body, after the one redirect that nmosSlashRedirect allows;
// nothing for any other answer, a failed exchange or a body cut at the
// limit.
asio::awaitable<std::optional<std::string>> nmosGet(std::string url, const CancelSignal& sig) {
    HttpOptions opts;
    opts.timeout = nmosReadTime;
    opts.bodyLimit = nmosAnswerLimit;
    for (int request = 1;; ++request) {
        auto r = co_await httpGet(url, opts, &sig);
        if (!r) co_return std::nullopt;
        if (r->status / 100 == 2) {
            if (!r->bodyComplete) co_return std::nullopt;
            co_return std::move(r->body);
        }
        auto next = request == 1 ? nmosSlashRedirect(url, r->status, r->header("Location")) : std::nullopt;
        if (!next) co_return std::nullopt;
        url = std::move(*next);
    }
}

} // namespace

bool NmosReader::claim(const NmosNode& node) {
    if (listening_.cancelled() || asked_.size() >= nmosNodeLimit || node.port == 0) return false;
    if (std::none_of(nets_.begin(), nets_.end(), [&](const localNet& n) { return n.contains(node.at); })) return false;
    return asked_.emplace(node.at.to_uint(), node.port).second;
}

void NmosReader::follow(const NmosNode& node) {
    if (!claim(node)) return;
    static const TxtMap none;
    const auto& txt = node.txt ? *node.txt : none;
    if (const auto access = nmosAccess(txt); access != NmosAccess::open) {
        store_.Update(node.at, [access](Device& d) { nmosNotReadStep(d, access); });
        return;
    }
    const auto apiVer = txt.find("api_ver");
    auto version = nmosVersion(apiVer == txt.end() ? std::string_view() : std::string_view(apiVer->second));
    if (version.empty()) return;
    running_.add();
    asio::co_spawn(ex_, read(node, std::move(version)), [this](std::exception_ptr) { running_.done(); });
}

asio::awaitable<void> NmosReader::read(NmosNode node, std::string version) {
    using namespace asio::experimental::awaitable_operators;
    const auto sig = CancelSignal::withDeadline(ex_, nmosReadTime, &listening_);
    const auto base = "http://" + node.at.to_string() + ":" + std::to_string(node.port);
    const auto paths = nmosPaths(version);
    auto [self, devices, senders] =
        co_await (nmosGet(base + paths.self, sig) && nmosGet(base + paths.devices, sig) && nmosGet(base + paths.senders, sig));
    sig.cancel(); // releases the deadline's timer
    NmosRead r;
    if (self) r.self = decodeNmosSelf(*self);
    if (devices) r.devices = decodeNmosDevices(*devices);
    if (senders) r.senders = decodeNmosSenders(*senders);
    if (r.self) store_.Update(node.at, [&r](Device& d) { nmosStep(d, r); });
}

asio::awaitable<void> NmosReader::finished() { co_await running_.wait(); }

} // namespace qm
