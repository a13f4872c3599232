#include "devices/devices.hpp"

#include "base/text.hpp"
#include "base/vendor.hpp"
#include "platform/local_nets.hpp"
#include "platform/platform.hpp"

#include <algorithm>

namespace qm {

namespace ip = boost::asio::ip;

namespace {

void addStr(std::vector<std::string>& list, std::string_view v) {
    if (v.empty()) return;
    if (std::find(list.begin(), list.end(), v) != list.end()) return;
    list.emplace_back(v);
}

} // namespace

std::string_view nameSourceText(NameSource s) {
    switch (s) {
    case NameSource::none: return "";
    case NameSource::bonjour: return "Bonjour";
    case NameSource::upnp: return "UPnP";
    case NameSource::onvif: return "ONVIF";
    case NameSource::wsDiscovery: return "WS-Discovery";
    case NameSource::webPage: return "web page";
    case NameSource::reverseDNS: return "reverse DNS";
    case NameSource::netBIOS: return "NetBIOS";
    case NameSource::siteMemory: return "site memory";
    case NameSource::artNet: return "Art-Net";
    case NameSource::sacn: return "sACN";
    case NameSource::nmos: return "NMOS";
    }
    return "";
}

bool isAnnouncing(std::string_view via) { return via != portScanVia; }

bool anyAnnouncing(const std::vector<std::string>& via) {
    return std::any_of(via.begin(), via.end(), [](const std::string& v) { return isAnnouncing(v); });
}

void Device::SetName(std::string_view name, int rank, NameSource from) {
    auto t = trimSpace(name);
    if (t.empty()) return;
    if (Name.empty() || nameRank <= rank) {
        Name = std::move(t);
        nameRank = rank;
        NameFrom = from;
    }
}

void Device::AddKind(std::string_view kind) { addStr(Kinds, kind); }

void Device::AddVia(std::string_view method) { addStr(Via, method); }

void Device::AddPort(int port) {
    auto it = std::lower_bound(Ports.begin(), Ports.end(), port);
    if (it != Ports.end() && *it == port) return;
    Ports.insert(it, port);
}

void Device::AddLink(std::string_view label, std::string_view url) {
    for (const auto& l : Links)
        if (l.URL == url) return;
    Links.push_back({std::string(label), std::string(url)});
}

void Device::AddService(Service s) {
    for (auto& have : Services) {
        if (have.Type != s.Type || have.Name != s.Name) continue;
        if (s.Port != 0) have.Port = s.Port;
        // An unchanged map stays where it is, so a rescan does not move every
        // service's record across the heap.
        if (s.TXT && !s.TXT->empty() && !(have.TXT && *have.TXT == *s.TXT)) have.TXT = std::move(s.TXT);
        return;
    }
    if (Services.size() < serviceLimit) Services.push_back(std::move(s));
}

bool isOpaqueModelId(std::string_view model) {
    const auto hexDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    return model.size() > 1 && model.front() == '_' && std::all_of(model.begin() + 1, model.end(), hexDigit);
}

namespace {

void setOnce(std::string& field, std::string_view value) {
    if (field.empty()) field = trimSpace(value);
}

} // namespace

void Device::SetMaker(std::string_view maker) { setOnce(Maker, maker); }

void Device::SetModel(std::string_view model) {
    const auto t = trimSpace(model);
    setOnce(isOpaqueModelId(t) ? ModelId : Model, t);
}

void Device::SetScopeModel(std::string_view model) {
    const bool had = !Model.empty();
    SetModel(model);
    if (!had && !Model.empty()) modelFromScope = true;
}

void Device::SetOwnModel(std::string_view model) {
    const auto t = trimSpace(model);
    if (modelFromScope && !t.empty() && !isOpaqueModelId(t)) {
        Model.clear();
        modelFromScope = false;
    }
    SetModel(t);
}

void Device::SetFirmware(std::string_view firmware) { setOnce(Firmware, firmware); }
void Device::SetSerial(std::string_view serial) { setOnce(Serial, serial); }
void Device::SetHardware(std::string_view hardware) { setOnce(Hardware, hardware); }

void Device::SetWorkgroup(std::string_view workgroup) { setOnce(Workgroup, workgroup); }

void Device::SetFact(std::string_view label, std::string_view text) {
    const auto t = trimSpace(text);
    if (t.empty()) return;
    const auto known = std::find_if(Facts.begin(), Facts.end(), [&](const Fact& f) { return f.Label == label; });
    if (known != Facts.end()) known->Text = t;
    else if (Facts.size() < factLimit) Facts.push_back({std::string(label), std::string(t)});
}

void Device::SetMAC(std::string_view mac) {
    if (macClaimed && !mac.empty()) {
        MAC.clear();
        macClaimed = false;
    }
    if (!MAC.empty()) return;
    MAC = mac;
    Vendor = macVendor(mac);
}

void Device::SetClaimedMAC(std::string_view mac) {
    if (!MAC.empty() || mac.empty()) return;
    SetMAC(mac);
    macClaimed = true;
}

void writeJson(JsonOut& out, const Link& l) {
    out.beginObject().member("label", l.Label).member("url", l.URL).endObject();
}

void writeJson(JsonOut& out, const Service& s) {
    out.beginObject().member("type", s.Type).member("name", s.Name);
    if (s.Port != 0) out.member("port", s.Port);
    if (s.TXT && !s.TXT->empty()) {
        out.key("txt").beginObject();
        for (const auto& [k, v] : *s.TXT) out.member(k, v);
        out.endObject();
    }
    out.endObject();
}

void writeJson(JsonOut& out, const Device& d) { writeJson(out, d, {}); }

void writeJson(JsonOut& out, const Device& d, const MemberWriter& afterSeen) { writeJson(out, d, afterSeen, {}); }

void writeJson(JsonOut& out, const Device& d, const MemberWriter& afterSeen, const MemberWriter& last) {
    out.beginObject().member("ip", d.IP).member("name", d.Name);
    if (!d.Name.empty()) out.member("nameFrom", nameSourceText(d.NameFrom));
    if (!d.Host.empty()) out.member("host", d.Host);
    out.key("kinds");
    writeStringsOrNull(out, d.Kinds);
    if (!d.Maker.empty()) out.member("maker", d.Maker);
    if (!d.Model.empty()) out.member("model", d.Model);
    if (!d.Services.empty()) {
        out.key("services").beginArray();
        for (const auto& s : d.Services) writeJson(out, s);
        out.endArray();
    }
    if (!d.Links.empty()) {
        out.key("links").beginArray();
        for (const auto& l : d.Links) writeJson(out, l);
        out.endArray();
    }
    if (!d.Ports.empty()) {
        out.key("ports").beginArray();
        for (int p : d.Ports) out.value(p);
        out.endArray();
    }
    if (!d.MAC.empty()) out.member("mac", d.MAC);
    if (!d.Vendor.empty()) out.member("vendor", d.Vendor);
    out.key("via");
    writeStringsOrNull(out, d.Via);
    out.member("seen", rfc3339Nano(d.Seen));
    if (d.Heard != std::chrono::system_clock::time_point{}) out.member("heard", rfc3339Nano(d.Heard));
    if (afterSeen) afterSeen(out);
    if (!d.Firmware.empty()) out.member("firmware", d.Firmware);
    if (!d.Serial.empty()) out.member("serial", d.Serial);
    if (!d.Hardware.empty()) out.member("hardware", d.Hardware);
    if (!d.ModelId.empty()) out.member("modelId", d.ModelId);
    if (!d.Workgroup.empty()) out.member("workgroup", d.Workgroup);
    if (!d.Facts.empty()) {
        out.key("facts").beginArray();
        for (const auto& f : d.Facts) out.beginObject().member("label", f.Label).member("text", f.Text).endObject();
        out.endArray();
    }
    if (last) last(out);
    out.endObject();
}

bool Store::Update(const ip::address& addr, const Operation& op) { return apply(addr, op, true); }
bool Store::Update(const ip::address_v4& addr, const Operation& op) { return apply(addr, op, true); }
bool Store::Annotate(const ip::address& addr, const Operation& op) { return apply(addr, op, false); }
bool Store::Annotate(const ip::address_v4& addr, const Operation& op) { return apply(addr, op, false); }

bool Store::apply(const ip::address& addr, const Operation& op, bool heard) {
    const auto v4 = ipv4Of(addr);
    return v4 && apply(*v4, op, heard);
}

std::unique_lock<CheckedMutex> Store::lock() const {
    QM_CHECK_LOCK_RULE(!mu.heldHere(), "Store: an Update or Annotate operation called the store");
    return std::unique_lock(mu);
}

bool Store::apply(const ip::address_v4& addr, const Operation& op, bool heard) {
    if (addr.is_loopback() || addr.is_unspecified()) return false;
    const auto lk = lock();
    auto it = devs.find(addr.to_uint());
    if (it == devs.end()) {
        // A full table takes no new device, while the known ones keep updating.
        if (devs.size() >= deviceLimit) return false;
        auto rec = std::make_unique<Device>();
        rec->IP = addr.to_string();
        it = devs.emplace(addr.to_uint(), std::move(rec)).first;
    }
    Device& rec = *it->second;
    rec.Seen = std::chrono::system_clock::now();
    if (heard) rec.Heard = rec.Seen;
    ++changes;
    op(rec);
    return true;
}

std::uint64_t Store::Changes() const {
    const auto lk = lock();
    return changes;
}

std::vector<Device> Store::List() const {
    std::vector<Device> out;
    const auto lk = lock();
    out.reserve(devs.size());
    for (const auto& [key, rec] : devs) {
        out.push_back(*rec);
        if (auto& copy = out.back(); copy.Name.empty() && !copy.Host.empty()) {
            copy.Name = copy.Host;
            copy.NameFrom = NameSource::bonjour;
        }
    }
    return out;
}

std::unique_ptr<Store> NewStore() { return std::make_unique<Store>(); }

bool ipLess(std::string_view a, std::string_view b) {
    boost::system::error_code ea, eb;
    auto pa = ip::make_address(a, ea);
    auto pb = ip::make_address(b, eb);
    if (!ea && !eb) {
        auto va = ipv4Of(pa), vb = ipv4Of(pb);
        if (va && vb) return va->to_uint() < vb->to_uint();
    }
    return a < b;
}

namespace {

void appendDigits(std::string& out, long long v, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<std::size_t>(width));
}

std::string rfc3339(std::chrono::system_clock::time_point t, bool withFraction) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    const auto lt = localTime(system_clock::to_time_t(secs));
    std::string out;
    out.reserve(40);
    appendDigits(out, lt.tm.tm_year + 1900, 4);
    out += '-';
    appendDigits(out, lt.tm.tm_mon + 1, 2);
    out += '-';
    appendDigits(out, lt.tm.tm_mday, 2);
    out += 'T';
    appendDigits(out, lt.tm.tm_hour, 2);
    out += ':';
    appendDigits(out, lt.tm.tm_min, 2);
    out += ':';
    appendDigits(out, lt.tm.tm_sec, 2);
    if (const auto nanos = duration_cast<nanoseconds>(t - secs).count(); withFraction && nanos != 0) {
        out += '.';
        appendDigits(out, nanos, 9);
        while (out.back() == '0') out.pop_back();
    }
    if (lt.offsetSeconds == 0) return out + 'Z';
    out += lt.offsetSeconds < 0 ? '-' : '+';
    const int off = lt.offsetSeconds < 0 ? -lt.offsetSeconds : lt.offsetSeconds;
    appendDigits(out, off / 3600, 2);
    out += ':';
    appendDigits(out, off / 60 % 60, 2);
    return out;
}

} // namespace

std::string rfc3339Nano(std::chrono::system_clock::time_point t) { return rfc3339(t, true); }
std::string rfc3339Seconds(std::chrono::system_clock::time_point t) { return rfc3339(t, false); }

} // namespace qm
