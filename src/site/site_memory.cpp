#include "site/site_memory.hpp"

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <numeric>
#include <set>

namespace qm {

namespace ip = boost::asio::ip;
namespace json = boost::json;
using std::chrono::milliseconds;

WallTime toMillis(WallTime t) { return std::chrono::floor<milliseconds>(t); }

// ---- the site ----------------------------------------------------------------

namespace {

// The network an address lies in, numerically ordered: 10.0.0.0/24.
struct network {
    std::uint32_t first;
    int prefix;
    std::uint32_t mask;
    auto operator<=>(const network&) const = default;
};

std::string textOf(const network& n) { return netText(ip::address_v4(n.first), ip::address_v4(n.mask), n.prefix); }

std::string joined(const std::set<network>& nets, std::string_view between) {
    std::string out;
    for (const auto& n : nets) {
        if (!out.empty()) out += between;
        out += textOf(n);
    }
    return out;
}

} // namespace

std::optional<SitePlace> siteOf(const std::vector<localNet>& nets, std::optional<ip::address_v4> gateway,
                                const std::map<std::string, std::string>& neighbours) {
    std::set<network> all, assigned;
    for (const auto& n : nets) {
        const network net{n.network().to_uint(), n.Prefix, n.Mask.to_uint()};
        all.insert(net);
        if (!isLinkLocal(n.IP)) assigned.insert(net);
    }
    if (all.empty()) return std::nullopt;
    const auto& chosen = assigned.empty() ? all : assigned;
    SitePlace place{"", joined(chosen, ", "), gateway};
    if (gateway) {
        if (const auto mac = neighbours.find(gateway->to_string()); mac != neighbours.end())
            place.key = "gateway " + mac->second;
    }
    if (place.key.empty()) place.key = "networks " + joined(chosen, " ");
    return place;
}

SitePlace settledSite(SitePlace found, const std::optional<SitePlace>& current) {
    const bool unconfirmed = found.gateway && found.key.starts_with("networks ");
    if (unconfirmed && current && current->key.starts_with("gateway ") && current->gateway == found.gateway &&
        current->networks == found.networks)
        return *current;
    return found;
}

std::string siteName(const SitePlace& place, const std::vector<Device>& listed) {
    if (place.gateway) {
        const auto at = place.gateway->to_string();
        for (const auto& d : listed)
            if (d.IP == at && !d.Name.empty()) return d.Name;
    }
    return place.networks;
}

std::optional<std::string> givenSiteName(std::string_view typed) {
    std::string blanked(typed); // a control character parts words as a blank does
    for (auto& c : blanked)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    auto name = foldSpace(blanked);
    if (utf8Length(name) > maxGivenNameLength) return std::nullopt;
    return name;
}

std::string siteFileName(std::string_view key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr);
    return hexText(std::span(digest).first(std::min(size, 8u))) + ".json";
}

// ---- the file ----------------------------------------------------------------

namespace {

std::int64_t millisOf(WallTime t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// The milliseconds of the times the clock holds to the second (about 292
// years either side of 1970 with nanosecond clocks): converting one beyond
// them would overflow, and so would writing it as a date.
constexpr std::int64_t mostMillis =
    std::chrono::duration_cast<milliseconds>(WallTime::duration::max() - std::chrono::seconds(1)).count();
constexpr std::int64_t leastMillis =
    std::chrono::duration_cast<milliseconds>(WallTime::duration::min() + std::chrono::seconds(1)).count();

std::optional<WallTime> fromMillis(std::int64_t ms) {
    if (ms > mostMillis || ms < leastMillis) return std::nullopt;
    return WallTime(milliseconds(ms));
}

void writeDevice(JsonOut& out, const SiteDevice& d) {
    out.beginObject();
    optionalMember(out, "mac", d.MAC);
    out.member("ip", d.IP);
    optionalMember(out, "name", d.Name);
    optionalMember(out, "kinds", d.Kinds);
    optionalMember(out, "maker", d.Maker);
    optionalMember(out, "model", d.Model);
    out.member("firstSeen", millisOf(d.FirstSeen)).member("lastSeen", millisOf(d.LastSeen));
    optionalMember(out, "via", d.Via);
    if (d.Announced) out.member("announced", millisOf(*d.Announced));
    optionalMember(out, "announcedBy", d.AnnouncedBy);
    if (d.Watched || d.Sleeps) {
        out.key("watch").beginObject();
        if (d.Watched) out.member("watched", true);
        if (d.Sleeps) out.member("sleeps", true);
        out.endObject();
    }
    out.endObject();
}

std::optional<WallTime> readTime(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    // A time the clock cannot hold is skipped, as a member of the wrong type is.
    if (v && v->is_int64()) return fromMillis(v->get_int64());
    if (v && v->is_uint64() && v->get_uint64() <= std::uint64_t(INT64_MAX)) return fromMillis(std::int64_t(v->get_uint64()));
    return std::nullopt;
}

// The texts of a list; members of another type are skipped.
std::vector<std::string> readTexts(const json::object& o, std::string_view key) {
    std::vector<std::string> out;
    if (const auto* list = o.if_contains(key); list && list->is_array())
        for (const auto& v : list->get_array())
            if (v.is_string()) out.emplace_back(v.get_string());
    return out;
}

std::optional<SiteDevice> readDevice(const json::value& v) {
    if (!v.is_object()) return std::nullopt;
    const auto& o = v.get_object();
    SiteDevice d;
    readText(o, "ip", d.IP);
    if (d.IP.empty()) return std::nullopt;
    readText(o, "mac", d.MAC);
    readText(o, "name", d.Name);
    d.Kinds = readTexts(o, "kinds");
    readText(o, "maker", d.Maker);
    readText(o, "model", d.Model);
    d.FirstSeen = readTime(o, "firstSeen").value_or(WallTime{});
    d.LastSeen = readTime(o, "lastSeen").value_or(d.FirstSeen);
    d.Via = readTexts(o, "via");
    d.Announced = readTime(o, "announced");
    d.AnnouncedBy = readTexts(o, "announcedBy");
    if (const auto* marks = o.if_contains("watch"); marks && marks->is_object()) {
        const auto flag = [&](std::string_view key) {
            const auto* v = marks->get_object().if_contains(key);
            return v && v->is_bool() && v->get_bool();
        };
        d.Watched = flag("watched");
        d.Sleeps = flag("sleeps");
    }
    return d;
}

} // namespace

std::string encodeSiteFile(const SiteRecord& r) {
    JsonOut out;
    out.reserve(256 + r.Devices.size() * 160);
    out.beginObject().member("version", 1).member("key", r.Key).member("name", r.Name);
    optionalMember(out, "given", r.Given);
    out.key("lastVisit");
    if (r.LastVisit) out.value(millisOf(*r.LastVisit));
    else out.null();
    out.key("devices").beginArray();
    for (const auto& d : r.Devices) writeDevice(out, d);
    out.endArray().endObject();
    return out.take();
}

std::optional<SiteRecord> decodeSiteFile(std::string_view text) {
    const auto v = readJsonLeniently(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->get_object();
    const auto* key = o.if_contains("key");
    if (!key || !key->is_string()) return std::nullopt;
    SiteRecord r;
    r.Key = std::string(key->get_string());
    readText(o, "name", r.Name);
    readText(o, "given", r.Given);
    r.LastVisit = readTime(o, "lastVisit");
    if (const auto* devices = o.if_contains("devices"); devices && devices->is_array())
        for (const auto& d : devices->get_array())
            if (auto read = readDevice(d)) r.Devices.push_back(std::move(*read));
    keepNewest(r.Devices, maxSiteDevices);
    return r;
}

// ---- matching ----------------------------------------------------------------

namespace {

template <typename Map>
std::optional<std::size_t> lookup(const Map& m, std::string_view key) {
    const auto it = m.find(std::string(key));
    return it == m.end() ? std::nullopt : std::optional(it->second);
}

// Takes key's entry out only when it still points at i.
template <typename Map>
void unfile(Map& m, const std::string& key, std::size_t i) {
    if (const auto it = m.find(key); it != m.end() && it->second == i) m.erase(it);
}

} // namespace

SiteIndex::SiteIndex(const std::vector<SiteDevice>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) add(list, i);
}

std::optional<std::size_t> SiteIndex::byMAC(std::string_view mac) const { return lookup(mac_, mac); }
std::optional<std::size_t> SiteIndex::addressOnly(std::string_view ip) const { return lookup(addressOnly_, ip); }

std::optional<std::size_t> SiteIndex::find(std::string_view mac, std::string_view ip) const {
    if (!mac.empty()) {
        if (auto i = byMAC(mac)) return i;
        return addressOnly(ip);
    }
    if (auto i = addressOnly(ip)) return i;
    return lookup(address_, ip);
}

void SiteIndex::add(const std::vector<SiteDevice>& list, std::size_t i) {
    const auto& d = list[i];
    if (d.MAC.empty()) {
        addressOnly_[d.IP] = i;
        return;
    }
    mac_[d.MAC] = i;
    // Of the records last heard at one address, the latest stands for it.
    auto [at, fresh] = address_.try_emplace(d.IP, i);
    if (!fresh && list[at->second].LastSeen <= d.LastSeen) at->second = i;
}

void SiteIndex::remove(const std::vector<SiteDevice>& list, std::size_t i) {
    const auto& d = list[i];
    if (d.MAC.empty()) {
        unfile(addressOnly_, d.IP, i);
        return;
    }
    unfile(mac_, d.MAC, i);
    unfile(address_, d.IP, i);
}

// ---- updates -----------------------------------------------------------------

namespace {

void addAll(std::vector<std::string>& into, const std::vector<std::string>& from) {
    for (const auto& v : from)
        if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
}

// The methods and the last announcement of `from` go into `into`, the
// record that it merges into.
void absorb(SiteDevice& into, const SiteDevice& from) {
    into.FirstSeen = std::min(into.FirstSeen, from.FirstSeen);
    addAll(into.Via, from.Via);
    into.Watched = into.Watched || from.Watched;
    into.Sleeps = into.Sleeps || from.Sleeps;
    if (from.Announced && (!into.Announced || *into.Announced < *from.Announced)) {
        into.Announced = from.Announced;
        into.AnnouncedBy = from.AnnouncedBy;
    }
}

void refresh(SiteDevice& r, const Device& d) {
    const auto heard = toMillis(d.Heard);
    r.IP = d.IP;
    if (!d.Name.empty()) r.Name = d.Name;
    if (!d.Kinds.empty()) r.Kinds = d.Kinds;
    if (!d.Maker.empty()) r.Maker = d.Maker;
    if (!d.Model.empty()) r.Model = d.Model;
    r.LastSeen = std::max(r.LastSeen, heard);
    addAll(r.Via, d.Via);
    if (!anyAnnouncing(d.Via) || (r.Announced && heard < *r.Announced)) return;
    r.Announced = heard;
    r.AnnouncedBy.clear();
    for (const auto& v : d.Via)
        if (isAnnouncing(v)) r.AnnouncedBy.push_back(v);
}

// Takes out the records marked, keeping the others in their order.
void eraseMarked(std::vector<SiteDevice>& list, const std::vector<bool>& marked) {
    std::size_t to = 0;
    for (std::size_t from = 0; from < list.size(); ++from)
        if (!marked[from]) {
            if (to != from) list[to] = std::move(list[from]);
            ++to;
        }
    list.resize(to);
}

} // namespace

bool unheardSince(const Device& d, WallTime since) { return d.Heard == WallTime{} || d.Heard < since; }

void recordHeard(std::vector<SiteDevice>& list, const std::vector<Device>& listed, WallTime since) {
    SiteIndex index(list);
    std::vector<bool> merged(list.size());
    for (const auto& d : listed) {
        if (unheardSince(d, since)) continue;
        std::optional<std::size_t> at;
        if (d.MAC.empty()) {
            at = index.find(d.MAC, d.IP);
        } else {
            at = index.byMAC(d.MAC);
            // A record kept by this address until the MAC was known is the
            // device's: under its MAC from here on, merged into the record of
            // that MAC when there is one.
            if (const auto kept = index.addressOnly(d.IP)) {
                index.remove(list, *kept);
                if (at) {
                    absorb(list[*at], list[*kept]);
                    merged[*kept] = true;
                } else {
                    list[*kept].MAC = d.MAC;
                    at = kept;
                }
            }
        }
        if (!at) {
            SiteDevice fresh;
            fresh.MAC = d.MAC;
            fresh.IP = d.IP;
            fresh.FirstSeen = fresh.LastSeen = toMillis(d.Heard);
            list.push_back(std::move(fresh));
            merged.push_back(false);
            at = list.size() - 1;
        } else {
            index.remove(list, *at);
        }
        refresh(list[*at], d);
        index.add(list, *at);
    }
    eraseMarked(list, merged);
    keepNewest(list, maxSiteDevices);
}

void keepNewest(std::vector<SiteDevice>& list, std::size_t most) {
    if (list.size() <= most) return;
    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return list[a].LastSeen > list[b].LastSeen; });
    std::vector<bool> dropped(list.size(), true);
    for (std::size_t k = 0; k < most; ++k) dropped[order[k]] = false;
    eraseMarked(list, dropped);
}

bool isRecordOf(const SiteDevice& d, std::string_view key) {
    return !key.empty() && (d.MAC == key || (d.MAC.empty() && d.IP == key));
}

const std::string& keyOf(const SiteDevice& d) { return d.MAC.empty() ? d.IP : d.MAC; }

std::size_t forgetDevice(std::vector<SiteDevice>& list, std::string_view key) {
    return std::erase_if(list, [&](const SiteDevice& d) { return isRecordOf(d, key); });
}

bool deepOnly(const SiteDevice& d) { return d.Via.size() == 1 && d.Via[0] == portScanVia; }

DeviceChange changeOf(const std::vector<SiteDevice>& baseline, const SiteIndex& index, const Device& d) {
    const auto at = index.find(d.MAC, d.IP);
    if (!at) return {"new", ""};
    const auto& was = baseline[*at];
    if (!was.MAC.empty() && was.MAC == d.MAC && was.IP != d.IP) return {"moved", was.IP};
    return {};
}

// ---- remembered identities -----------------------------------------------------

std::optional<std::size_t> rememberedFor(const std::vector<SiteDevice>& memory, const SiteIndex& index,
                                         const Device& d, WallTime since) {
    if (d.MAC.empty() || unheardSince(d, since) || anyAnnouncing(d.Via)) return std::nullopt;
    const auto at = index.byMAC(d.MAC);
    if (!at || memory[*at].IP != d.IP || !memory[*at].Announced || memory[*at].AnnouncedBy.empty()) return std::nullopt;
    return at;
}

void rememberIdentity(Device& d, const SiteDevice& r) {
    d.SetName(r.Name, rankSiteMemory, NameSource::siteMemory);
    for (const auto& k : r.Kinds) d.AddKind(k);
    d.SetMaker(r.Maker);
    d.SetModel(r.Model);
}

} // namespace qm
