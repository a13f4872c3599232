#include "discovery/ptp.hpp"

#include "base/text.hpp"
#include "base/vendor.hpp"
#include "discovery/multicast.hpp"
#include "platform/platform.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>

namespace qm {

namespace ip = boost::asio::ip;

// ---- codec -----------------------------------------------------------------

namespace {

// Version 1 (IEEE 1588-2002): a 40-byte header, then the body that Sync and
// Delay_Req share, 124 bytes in all. Offsets from the message's start.
constexpr std::size_t v1MessageSize = 124;
constexpr std::size_t v1SubdomainAt = 4;
constexpr std::size_t v1SubdomainSize = 16;
constexpr std::size_t v1MessageTypeAt = 20;
constexpr std::size_t v1ControlAt = 32;
constexpr std::size_t v1GrandmasterAt = 54; // grandmasterClockUuid
constexpr std::size_t v1StratumAt = 67;
constexpr std::size_t v1IdentifierAt = 68;
constexpr std::size_t v1IdentifierSize = 4;
constexpr std::size_t v1VarianceAt = 74;
constexpr std::size_t v1PreferredAt = 77;
constexpr std::size_t v1StepsRemovedAt = 90; // localStepsRemoved
constexpr std::uint8_t v1EventMessage = 1;
constexpr std::uint8_t v1ControlSync = 0;
constexpr std::uint8_t v1ControlDelayReq = 1;

// Version 2 (IEEE 1588-2008, clause 13): a 34-byte header, then the body.
constexpr std::size_t v2HeaderSize = 34;
constexpr std::size_t v2LengthAt = 2;
constexpr std::size_t v2DomainAt = 4;
constexpr std::size_t v2AnnounceSize = 64;
constexpr std::size_t v2DelayReqSize = 44;
constexpr std::size_t v2Priority1At = 47;
constexpr std::size_t v2ClassAt = 48;
constexpr std::size_t v2AccuracyAt = 49;
constexpr std::size_t v2VarianceAt = 50;
constexpr std::size_t v2Priority2At = 52;
constexpr std::size_t v2GrandmasterAt = 53;
constexpr std::size_t v2StepsRemovedAt = 61;
constexpr std::size_t v2TimeSourceAt = 63;
constexpr std::uint8_t v2TypeDelayReq = 0x1;
constexpr std::uint8_t v2TypeAnnounce = 0xB;

std::uint8_t u8(std::span<const std::byte> b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }

std::uint16_t u16(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint16_t>(u8(b, at) << 8 | u8(b, at + 1));
}

template <std::size_t N>
std::array<std::uint8_t, N> bytesAt(std::span<const std::byte> b, std::size_t at) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = u8(b, at + i);
    return out;
}

// The version field: version 1 has a 16-bit versionPTP first, version 2 its
// 4-bit versionPTP in the low half of the second byte (the high half is
// reserved, or the minor version since 2019). 0 for neither.
int versionOf(std::span<const std::byte> msg) {
    if (msg.size() < 2) return 0;
    if (u16(msg, 0) == 1) return 1;
    return (u8(msg, 1) & 0x0F) == 2 ? 2 : 0;
}

// The whole version 1 message when it is an event message with this control.
std::optional<std::span<const std::byte>> v1Message(std::span<const std::byte> msg, std::uint8_t control) {
    if (versionOf(msg) != 1 || msg.size() < v1MessageSize) return std::nullopt;
    if (u8(msg, v1MessageTypeAt) != v1EventMessage || u8(msg, v1ControlAt) != control) return std::nullopt;
    return msg.first(v1MessageSize);
}

// The version 2 message of this type, cut at its messageLength, which must
// cover the type's body and lie inside the datagram.
std::optional<std::span<const std::byte>> v2Message(std::span<const std::byte> msg, std::uint8_t type,
                                                    std::size_t bodyEnd) {
    if (versionOf(msg) != 2 || msg.size() < v2HeaderSize || (u8(msg, 0) & 0x0F) != type) return std::nullopt;
    const std::size_t length = u16(msg, v2LengthAt);
    if (length < bodyEnd || length > msg.size()) return std::nullopt;
    return msg.first(length);
}

// A fixed-size text field: its bytes up to the first zero, as text without
// control bytes or surrounding blanks.
std::string fieldText(std::span<const std::byte> raw) {
    const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    return trimSpace(withoutControls(bytes.substr(0, bytes.find('\0'))));
}

std::string v1Subdomain(std::span<const std::byte> msg) { return fieldText(msg.subspan(v1SubdomainAt, v1SubdomainSize)); }

int identifierRank(std::string_view identifier) {
    static constexpr std::string_view best[] = {"ATOM", "GPS", "NTP", "HAND", "INIT", "DFLT"};
    return static_cast<int>(std::find(std::begin(best), std::end(best), identifier) - std::begin(best));
}

} // namespace

std::optional<PtpV1Sync> decodePtpV1Sync(std::span<const std::byte> msg) {
    const auto m = v1Message(msg, v1ControlSync);
    if (!m) return std::nullopt;
    PtpV1Sync s;
    s.subdomain = v1Subdomain(*m);
    s.grandmaster = bytesAt<6>(*m, v1GrandmasterAt);
    s.stratum = u8(*m, v1StratumAt);
    s.identifier = fieldText(m->subspan(v1IdentifierAt, v1IdentifierSize));
    s.variance = static_cast<std::int16_t>(u16(*m, v1VarianceAt));
    s.preferred = u8(*m, v1PreferredAt) != 0;
    s.stepsRemoved = u16(*m, v1StepsRemovedAt);
    return s;
}

std::optional<PtpV2Announce> decodePtpV2Announce(std::span<const std::byte> msg) {
    const auto m = v2Message(msg, v2TypeAnnounce, v2AnnounceSize);
    if (!m) return std::nullopt;
    PtpV2Announce a;
    a.domain = u8(*m, v2DomainAt);
    a.priority1 = u8(*m, v2Priority1At);
    a.clockClass = u8(*m, v2ClassAt);
    a.clockAccuracy = u8(*m, v2AccuracyAt);
    a.variance = u16(*m, v2VarianceAt);
    a.priority2 = u8(*m, v2Priority2At);
    a.grandmaster = bytesAt<8>(*m, v2GrandmasterAt);
    a.stepsRemoved = u16(*m, v2StepsRemovedAt);
    a.timeSource = u8(*m, v2TimeSourceAt);
    return a;
}

std::optional<PtpDelayRequest> decodePtpDelayRequest(std::span<const std::byte> msg) {
    if (const auto m = v1Message(msg, v1ControlDelayReq)) return PtpDelayRequest{{1, 0, v1Subdomain(*m)}};
    if (const auto m = v2Message(msg, v2TypeDelayReq, v2DelayReqSize))
        return PtpDelayRequest{{2, u8(*m, v2DomainAt), {}}};
    return std::nullopt;
}

std::optional<PtpMessage> decodePtp(std::span<const std::byte> msg) {
    if (auto s = decodePtpV1Sync(msg)) return *s;
    if (auto a = decodePtpV2Announce(msg)) return *a;
    if (auto r = decodePtpDelayRequest(msg)) return *r;
    return std::nullopt;
}

PtpDomain domainOf(const PtpV1Sync& s) { return {1, 0, s.subdomain}; }

PtpDomain domainOf(const PtpV2Announce& a) { return {2, a.domain, {}}; }

std::string ptpIdText(const PtpUuid& id) { return hexText(id, '-'); }

std::string ptpIdText(const PtpClockIdentity& id) { return hexText(id, '-'); }

std::string leaderMac(const PtpUuid& id) { return unitMacText(std::as_bytes(std::span(id))); }

std::string leaderMac(const PtpClockIdentity& id) {
    if (id[3] != 0xFF || id[4] != 0xFE) return {};
    const PtpUuid mac{id[0], id[1], id[2], id[5], id[6], id[7]};
    return unitMacText(std::as_bytes(std::span(mac)));
}

bool betterLeader(const PtpV2Announce& a, const PtpV2Announce& b) {
    const auto rank = [](const PtpV2Announce& x) {
        return std::tie(x.priority1, x.clockClass, x.clockAccuracy, x.variance, x.priority2, x.grandmaster);
    };
    return rank(a) < rank(b);
}

bool betterLeader(const PtpV1Sync& a, const PtpV1Sync& b) {
    const auto rank = [](const PtpV1Sync& x) {
        return std::make_tuple(!x.preferred, x.stratum, identifierRank(x.identifier), x.variance, x.grandmaster);
    };
    return rank(a) < rank(b);
}

// ---- what one listening phase heard ----------------------------------------

namespace {

template <typename... F>
struct overloaded : F... {
    using F::operator()...;
};
template <typename... F>
overloaded(F...) -> overloaded<F...>;

// Whether both tell of one grandmaster. Leaders of one domain are of one
// version, so the messages are of one kind.
bool sameGrandmaster(const PtpLeader& a, const PtpLeader& b) {
    return std::visit(
        [](const auto& x, const auto& y) {
            if constexpr (std::is_same_v<decltype(x), decltype(y)>) return x.grandmaster == y.grandmaster;
            else return false;
        },
        a.heard, b.heard);
}

bool better(const PtpLeader& a, const PtpLeader& b) {
    return std::visit(
        [](const auto& x, const auto& y) {
            if constexpr (std::is_same_v<decltype(x), decltype(y)>) return betterLeader(x, y);
            else return false;
        },
        a.heard, b.heard);
}

std::uint16_t stepsRemoved(const PtpLeader& l) {
    return std::visit([](const auto& m) { return m.stepsRemoved; }, l.heard);
}

// Whether `fresh` should replace `held`, a message of the same grandmaster:
// the same sender's latest values count, and otherwise the sender nearer to
// the grandmaster (a boundary clock passes its grandmaster on with one step
// more), the lower address between equals.
bool replaces(const PtpLeader& fresh, const PtpLeader& held) {
    if (fresh.sender == held.sender) return true;
    const auto freshSteps = stepsRemoved(fresh), heldSteps = stepsRemoved(held);
    return freshSteps < heldSteps || (freshSteps == heldSteps && fresh.sender < held.sender);
}

} // namespace

void PtpHeard::add(const PtpMessage& m, const ip::address_v4& sender) {
    std::visit(overloaded{
                   [&](const PtpV1Sync& s) { addLeader(domainOf(s), {sender, s}); },
                   [&](const PtpV2Announce& a) { addLeader(domainOf(a), {sender, a}); },
                   [&](const PtpDelayRequest& r) {
                       auto* d = domainFor(r.domain);
                       if (d && d->followers.size() < ptpFollowerLimit) d->followers.insert(sender.to_uint());
                   },
               },
               m);
}

PtpHeard::Domain* PtpHeard::domainFor(const PtpDomain& d) {
    if (const auto it = domains_.find(d); it != domains_.end()) return &it->second;
    if (domains_.size() >= ptpDomainLimit) return nullptr;
    return &domains_[d];
}

void PtpHeard::addLeader(const PtpDomain& key, const PtpLeader& l) {
    auto* d = domainFor(key);
    if (!d) return;
    auto& leaders = d->leaders;
    const auto held = std::find_if(leaders.begin(), leaders.end(), [&](const PtpLeader& o) { return sameGrandmaster(o, l); });
    if (held != leaders.end()) {
        if (!replaces(l, *held)) return;
        *held = l;
    } else if (leaders.size() < ptpLeaderLimit) {
        leaders.push_back(l);
    } else if (better(l, leaders.back())) {
        leaders.back() = l; // the worst goes, so a flood cannot hide the best
    } else {
        return;
    }
    std::sort(leaders.begin(), leaders.end(), better);
}

std::vector<PtpDomainHeard> PtpHeard::domains() const {
    std::vector<PtpDomainHeard> out;
    out.reserve(domains_.size());
    for (const auto& [key, d] : domains_) {
        PtpDomainHeard h{key, d.leaders, {}};
        for (const auto f : d.followers) h.followers.emplace_back(f);
        out.push_back(std::move(h));
    }
    return out;
}

// ---- state and texts -------------------------------------------------------

std::string_view ptpListenReason(PtpListenFailure f) {
    switch (f) {
    case PtpListenFailure::permission: return "needs permission to listen on ports 319 and 320";
    case PtpListenFailure::portsHeld: return "ports 319 and 320 are held by another program";
    case PtpListenFailure::none: break;
    }
    return {};
}

namespace {

void writeLeader(JsonOut& out, const PtpLeader& l) {
    out.beginObject();
    out.member("ip", l.sender.to_string());
    std::visit(overloaded{
                   [&](const PtpV2Announce& a) {
                       out.member("id", ptpIdText(a.grandmaster))
                           .member("priority1", int(a.priority1))
                           .member("priority2", int(a.priority2))
                           .member("class", int(a.clockClass))
                           .member("accuracy", int(a.clockAccuracy))
                           .member("variance", int(a.variance))
                           .member("source", int(a.timeSource))
                           .member("stepsRemoved", int(a.stepsRemoved));
                   },
                   [&](const PtpV1Sync& s) {
                       out.member("id", ptpIdText(s.grandmaster))
                           .member("stratum", int(s.stratum))
                           .member("identifier", s.identifier)
                           .member("preferred", s.preferred)
                           .member("stepsRemoved", int(s.stepsRemoved));
                   },
               },
               l.heard);
    out.endObject();
}

void writeDomain(JsonOut& out, const PtpDomainHeard& d) {
    out.beginObject();
    out.member("version", d.domain.version);
    out.key("domain");
    if (d.domain.version == 1) out.value(d.domain.name);
    else out.value(int(d.domain.number));
    out.key("leader");
    if (d.leaders.empty()) out.null();
    else writeLeader(out, d.leaders.front());
    out.member("leaders", static_cast<std::int64_t>(d.leaders.size()));
    out.key("followers").beginArray();
    for (const auto& f : d.followers) out.value(f.to_string());
    out.endArray();
    if (const auto warning = leadersWarning(d); !warning.empty()) out.member("warning", warning);
    out.endObject();
}

// "domain 0", "subdomain _DFLT".
std::string domainText(const PtpDomain& d) {
    return d.version == 1 ? "subdomain " + d.name : "domain " + std::to_string(d.number);
}

std::string versionText(const PtpDomain& d) { return "PTPv" + std::to_string(d.version); }

} // namespace

void writeJson(JsonOut& out, const PtpClocks& c) {
    out.beginObject();
    out.member("listening", c.failure == PtpListenFailure::none);
    if (c.failure != PtpListenFailure::none) out.member("reason", ptpListenReason(c.failure));
    out.key("domains").beginArray();
    for (const auto& d : c.domains) writeDomain(out, d);
    out.endArray();
    out.endObject();
}

std::string leaderFactText(const PtpLeader& l) {
    return std::visit(overloaded{
                          [](const PtpV2Announce& a) {
                              const auto d = domainOf(a);
                              return versionText(d) + " · " + domainText(d) + " · priority " +
                                     std::to_string(a.priority1) + "/" + std::to_string(a.priority2) + " · class " +
                                     std::to_string(a.clockClass);
                          },
                          [](const PtpV1Sync& s) {
                              const auto d = domainOf(s);
                              return versionText(d) + " · " + domainText(d) + " · stratum " + std::to_string(s.stratum);
                          },
                      },
                      l.heard);
}

std::string followerFactText(const PtpDomain& d) { return versionText(d) + " · " + domainText(d); }

std::string leaderMac(const PtpLeader& l) {
    return std::visit([](const auto& m) { return leaderMac(m.grandmaster); }, l.heard);
}

std::string leadersWarning(const PtpDomainHeard& d) {
    const auto n = d.leaders.size();
    if (n < 2) return {};
    std::string out = (n == 2 ? std::string("Two") : std::to_string(n)) + " clock leaders in " + domainText(d.domain) + ": ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += i + 1 == n ? " and " : ", ";
        out += d.leaders[i].sender.to_string();
    }
    return out;
}

// ---- devices ----------------------------------------------------------------

namespace {

const Device* withMac(const std::vector<Device>& known, std::string_view mac) {
    const auto d = std::find_if(known.begin(), known.end(), [&](const Device& d) { return d.MAC == mac; });
    return d == known.end() ? nullptr : &*d;
}

// The device a leader's fact goes to; nothing when no device is known to be
// its grandmaster.
std::optional<ip::address_v4> leaderDevice(const PtpLeader& l, const std::vector<Device>& known) {
    const auto mac = leaderMac(l);
    if (const auto* d = mac.empty() ? nullptr : withMac(known, mac)) return ip::make_address_v4(d->IP);
    if (mac.empty() || stepsRemoved(l) == 0) return l.sender;
    return std::nullopt;
}

} // namespace

std::vector<ClockFact> clockFacts(const std::vector<PtpDomainHeard>& domains, const std::vector<Device>& known) {
    std::vector<ClockFact> out;
    const auto add = [&out](const ip::address_v4& at, std::string_view label, std::string text) {
        const bool had = std::any_of(out.begin(), out.end(), [&](const ClockFact& f) { return f.at == at && f.label == label; });
        if (!had) out.push_back({at, label, std::move(text)});
    };
    for (const auto& d : domains) {
        for (const auto& l : d.leaders)
            if (const auto at = leaderDevice(l, known)) add(*at, clockLeaderFact, leaderFactText(l));
        for (const auto& f : d.followers) add(f, clockFollowerFact, followerFactText(d.domain));
    }
    return out;
}

void clockFactStep(Device& d, const ClockFact& f) {
    d.AddVia(ptpVia);
    d.SetFact(f.label, f.text);
}

// ---- the listener -----------------------------------------------------------

PtpListenFailure ptpListenFailure(const boost::system::error_code& ec) {
    return refusedForPermission(ec) ? PtpListenFailure::permission : PtpListenFailure::portsHeld;
}

asio::awaitable<PtpClocks> ptpListenNets(std::vector<localNet> nets, const CancelSignal& listening, Store& store) {
    PtpHeard heard;
    const DatagramHandler take = [&heard](std::span<const std::byte> datagram, const ip::udp::endpoint& from) {
        if (!from.address().is_v4()) return;
        if (const auto m = decodePtp(datagram)) heard.add(*m, from.address().to_v4());
    };
    DatagramReaders readers(co_await asio::this_coro::executor);
    const std::array<std::string_view, 1> groups{ptpGroup};
    for (const auto port : {ptpEventPort, ptpGeneralPort}) {
        // Both ports or neither: the listeners of the first close as `readers` goes.
        if (const auto ec = readers.openShared(groups, port, nets, take)) co_return PtpClocks{ptpListenFailure(ec), {}};
    }
    co_await listening.wait();
    co_await readers.close();
    PtpClocks clocks{PtpListenFailure::none, heard.domains()};
    for (const auto& f : clockFacts(clocks.domains, store.List()))
        store.Update(f.at, [&f](Device& d) { clockFactStep(d, f); });
    co_return clocks;
}

asio::awaitable<PtpClocks> ptpListen(const CancelSignal& listening, Store& store) {
    co_return co_await ptpListenNets(localNets(), listening, store);
}

} // namespace qm
