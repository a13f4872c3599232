#include "discovery/mdns.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using dns::Section;

ip::address_v4 v4(const char* s) { return ip::make_address_v4(s); }

using namespace std::chrono_literals;
const std::chrono::steady_clock::time_point scanStart{};

// One datagram and where it came from.
struct Datagram {
    std::vector<std::byte> bytes;
    ip::address_v4 source;
};

std::vector<std::byte> ptrMsg(std::string_view owner, std::string_view target) {
    dns::Builder b(0, 0x8400);
    b.ptr(Section::answer, {owner}, target);
    return b.bytes();
}

std::vector<std::byte> srvMsg(std::string_view name, std::uint16_t port, std::string_view target) {
    dns::Builder b(0, 0x8400);
    b.srv(Section::answer, {name, dns::classINTopBit}, {0, 0, port, std::string(target)});
    return b.bytes();
}

std::vector<std::byte> txtMsg(std::string_view name, std::vector<std::string> strings) {
    dns::Builder b(0, 0x8400);
    b.txt(Section::answer, {name, dns::classINTopBit}, strings);
    return b.bytes();
}

std::vector<std::byte> aMsg(std::string_view host, const char* addr) {
    dns::Builder b(0, 0x8400);
    b.a(Section::answer, {host, dns::classINTopBit}, v4(addr));
    return b.bytes();
}

// The question names of a query, in order, and their types and classes.
std::vector<dns::Question> questionsOf(std::span<const std::byte> msg) {
    std::vector<dns::Question> out;
    auto r = dns::Reader::open(msg);
    EXPECT_TRUE(r);
    if (!r) return out;
    EXPECT_EQ(r->header().id, 0);
    EXPECT_EQ(r->header().flags, 0);
    for (;;) {
        auto q = r->question();
        EXPECT_TRUE(q);
        if (!q || !*q) return out;
        out.push_back(**q);
    }
}

TEST(MdnsNames, InstanceLabel) {
    struct Row {
        std::string instance, type, label;
    };
    const Row rows[] = {
        {"Front\\032Desk._ipp._tcp.local.", "_ipp._tcp.local.", "Front Desk"},
        {"FRONT\\032DESK._IPP._TCP.LOCAL.", "_ipp._tcp.local.", "FRONT DESK"},
        {"Studio\\032PC\\032\\(Camera\\0321\\)._ndi._tcp.local.", "_ndi._tcp.local.", "Studio PC (Camera 1)"},
        {"Mixer\\032\\0402\\041._http._tcp.local.", "_http._tcp.local.", "Mixer (2)"},
        {"a\\.b._http._tcp.local.", "_http._tcp.local.", "a.b"},
        {"back\\\\032slash._http._tcp.local.", "_http._tcp.local.", "back\\032slash"},
        {"odd\\009tab\\q._http._tcp.local.", "_http._tcp.local.", "odd\\009tab\\q"},
        {"Caf\xC3\xA9._http._tcp.local.", "_http._tcp.local.", "Caf\xC3\xA9"},
        // A subtype listing: the name does not end with the listed type.
        {"Printer._http._tcp.local.", "_printer._sub._http._tcp.local.", "Printer._http._tcp.local"},
        {"._ipp._tcp.local.", "_ipp._tcp.local.", "._ipp._tcp.local"},
        {"plain", "_ipp._tcp", "plain"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.instance);
        EXPECT_EQ(instanceLabel(row.instance, row.type), row.label);
    }
}

TEST(MdnsNames, KindOfType) {
    const std::pair<const char*, const char*> rows[] = {
        {"_ndi._tcp", "NDI"},          {"_netaudio-arc._udp", "Dante"}, {"_netaudio-chan._udp", "Dante"},
        {"_netaudio-x", "Dante"},      {"_rtsp._tcp", "Camera"},        {"_axis-video._tcp", "Camera"},
        {"_onvif._tcp", "Camera"},     {"_blackmagic._tcp", "AV"},      {"_osc._udp", "AV"},
        {"_ipp._tcp", "Printer"},      {"_printer._tcp", "Printer"},    {"_pdl-datastream._tcp", "Printer"},
        {"_airplay._tcp", "Media"},    {"_raop._tcp", "Media"},         {"_googlecast._tcp", "Media"},
        {"_sonos._tcp", "Media"},      {"_androidtvremote._tcp", "Media"}, {"_androidtvremote2._tcp", "Media"},
        {"_smb._tcp", "Computer"},     {"_ssh._tcp", "Computer"},       {"_workstation._tcp", "Computer"},
        {"_http._tcp", ""},            {"_https._tcp", ""},             {"_device-info._tcp", ""},
        {"_hap._tcp", ""},             {"_NDI._tcp", ""},               {"_ndi._tcp.local.", ""},
    };
    for (const auto& [type, kind] : rows) {
        SCOPED_TRACE(type);
        EXPECT_EQ(mdnsKind(type), kind);
    }
}

TEST(MdnsQuery, AsksEachGoodNameWithTheUnicastBitOnlyWhenAsked) {
    const std::vector<std::string> names = {
        "_ipp._tcp.local.",
        std::string(250, 'a') + ".local.", // 257 characters
        "bad..name.local.",
        "Front\\032Desk._ipp._tcp.local.",
    };
    const std::pair<mdnsAnswer, std::uint16_t> rows[] = {
        {mdnsAnswer::multicast, 0x0001},
        {mdnsAnswer::unicast, 0x8001},
    };
    for (const auto& [answer, qclass] : rows) {
        SCOPED_TRACE(qclass);
        const auto qs = questionsOf(mdnsQuery(names, dns::typeSRV, answer));
        ASSERT_EQ(qs.size(), 2u);
        EXPECT_EQ(qs[0], (dns::Question{"_ipp._tcp.local.", dns::typeSRV, qclass}));
        EXPECT_EQ(qs[1], (dns::Question{"Front\\032Desk._ipp._tcp.local.", dns::typeSRV, qclass}));
        EXPECT_EQ(mdnsQuery(std::span(names).subspan(1, 2), dns::typeA, answer).size(), dns::headerSize);
    }
}

TEST(MdnsWave, FirstWaveBrowsesEveryTypeInThreeBatches) {
    auto c = newMdnsCache();
    ASSERT_EQ(c->types.size(), 26u);
    mdnsAsked asked;
    const auto w = toAsk(*c, asked, scanStart);
    EXPECT_EQ(w.types.size(), 26u);
    EXPECT_TRUE(w.instances.empty());
    EXPECT_TRUE(w.hosts.empty());
    const auto msgs = waveMessages(w, mdnsAnswer::multicast);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(questionsOf(msgs[0]),
              (std::vector<dns::Question>{{"_services._dns-sd._udp.local.", dns::typePTR, dns::classIN}}));
    EXPECT_EQ(questionsOf(msgs[1]).size(), 12u);
    EXPECT_EQ(questionsOf(msgs[2]).size(), 12u);
    EXPECT_EQ(questionsOf(msgs[3]).size(), 2u);
    std::set<std::string> seen;
    for (std::size_t i = 1; i < 4; ++i)
        for (const auto& q : questionsOf(msgs[i])) {
            EXPECT_EQ(q.type, dns::typePTR);
            seen.insert(q.name);
        }
    EXPECT_TRUE(seen.contains("_netaudio-arc._udp.local."));
    for (const auto* nmos : {"_nmos-node._tcp.local.", "_nmos-register._tcp.local.", "_nmos-query._tcp.local."})
        EXPECT_TRUE(seen.contains(nmos)) << nmos;
    EXPECT_EQ(seen.size(), 26u);

    // The next wave, less than a second later, asks only the services question.
    const auto again = toAsk(*c, asked, scanStart + 700ms);
    EXPECT_TRUE(again.types.empty());
    EXPECT_EQ(waveMessages(again, mdnsAnswer::multicast).size(), 1u);
}

TEST(MdnsWave, BatchesInstancesAndHosts) {
    mdnsWave w;
    for (int i = 0; i < 9; ++i) w.instances.push_back("i" + std::to_string(i) + "._http._tcp.local.");
    for (int i = 0; i < 13; ++i) w.hosts.push_back("h" + std::to_string(i) + ".local.");
    const auto msgs = waveMessages(w, mdnsAnswer::unicast);
    const std::vector<std::pair<std::uint16_t, std::size_t>> want = {
        {dns::typePTR, 1}, {dns::typeSRV, 8}, {dns::typeTXT, 8}, {dns::typeSRV, 1},
        {dns::typeTXT, 1}, {dns::typeA, 12},  {dns::typeA, 1},
    };
    ASSERT_EQ(msgs.size(), want.size());
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto qs = questionsOf(msgs[i]);
        ASSERT_EQ(qs.size(), want[i].second);
        EXPECT_EQ(qs[0].type, want[i].first);
    }
    EXPECT_EQ(questionsOf(msgs[1])[7].name, "i7._http._tcp.local.");
    EXPECT_EQ(questionsOf(msgs[2])[7].name, "i7._http._tcp.local.");
}

TEST(MdnsWave, AsksEachInstanceAndHostOnce) {
    auto c = newMdnsCache();
    mdnsAsked asked;
    toAsk(*c, asked, scanStart);
    const auto src = v4("10.0.0.5");
    c->absorb(ptrMsg("_services._dns-sd._udp.local.", "_Acme._tcp.local."), src);
    c->absorb(ptrMsg("_ipp._tcp.local.", "Front\\032Desk._ipp._tcp.local."), src);
    c->absorb(ptrMsg("_ipp._tcp.local.", "FRONT\\032DESK._ipp._tcp.local."), src); // same instance
    c->absorb(ptrMsg("_http._tcp.local.", "Known._http._tcp.local."), src);
    c->absorb(srvMsg("known._http._tcp.local.", 80, "Web.local."), src);
    c->absorb(srvMsg("other._http._tcp.local.", 80, "known-host.local."), src);
    c->absorb(aMsg("KNOWN-host.local.", "10.0.0.6"), src);

    auto w = toAsk(*c, asked, scanStart + 700ms);
    EXPECT_EQ(w.types, std::vector<std::string>{"_acme._tcp.local."});
    ASSERT_EQ(w.instances.size(), 1u); // one spelling of Front Desk; Known has SRV
    EXPECT_EQ(asciiLower(w.instances[0]), "front\\032desk._ipp._tcp.local.");
    EXPECT_EQ(w.hosts, std::vector<std::string>{"Web.local."});

    // Whatever the answers, and however long they take, no instance or host
    // is asked twice.
    c->absorb(srvMsg("Front\\032Desk._ipp._tcp.local.", 631, "printer.local."), src);
    w = toAsk(*c, asked, scanStart + 2200ms);
    EXPECT_TRUE(w.instances.empty());
    EXPECT_EQ(w.hosts, std::vector<std::string>{"printer.local."});
    w = toAsk(*c, asked, scanStart + 10s);
    EXPECT_TRUE(w.instances.empty());
    EXPECT_TRUE(w.hosts.empty());
}

// Another querier's question, answered just before this scan listened, makes
// responders hold back their answer to this scan's first question of a type.
TEST(MdnsWave, AsksATypeAgainASecondLaterUntilAPtrAnswerNamesIt) {
    auto c = newMdnsCache();
    c->types = {"_ipp._tcp.local.", "_ndi._tcp.local."};
    const auto src = v4("10.0.0.5");
    struct Row {
        std::chrono::milliseconds at; // since the scan began
        std::vector<std::pair<std::string, std::string>> heardBefore; // PTR owner and target
        std::set<std::string> types;  // asked at `at`
    };
    const Row rows[] = {
        {0ms, {}, {"_ipp._tcp.local.", "_ndi._tcp.local."}},
        // _osc is new; the others were asked less than a second ago.
        {700ms,
         {{"_ipp._tcp.local.", "Front\\032Desk._ipp._tcp.local."},
          {"_services._dns-sd._udp.local.", "_osc._udp.local."}},
         {"_osc._udp.local."}},
        {999ms, {}, {}},
        {1000ms, {}, {"_ndi._tcp.local."}},
        {1699ms, {}, {}},
        {1700ms, {}, {"_osc._udp.local."}},
        {3700ms, {{"_osc._udp.local.", "Desk._osc._udp.local."}}, {"_ndi._tcp.local."}},
        {5200ms, {}, {"_ndi._tcp.local."}},
        {5300ms, {}, {}},
    };
    mdnsAsked asked;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at.count());
        for (const auto& [owner, target] : row.heardBefore) c->absorb(ptrMsg(owner, target), src);
        const auto w = toAsk(*c, asked, scanStart + row.at);
        EXPECT_EQ(std::set<std::string>(w.types.begin(), w.types.end()), row.types);
    }
}

// absorb and record

TEST(MdnsAbsorb, TakesRecordsOfEveryKindAndSection) {
    auto c = newMdnsCache();
    // A query from another host: its known answer and its additional records
    // count like an answer's.
    dns::Builder q;
    q.question("_ipp._tcp.local.", dns::typePTR, dns::classIN);
    q.ptr(Section::answer, {"_ipp._tcp.local."}, "Front\\032Desk._ipp._tcp.local.");
    q.ptr(Section::authority, {"_services._dns-sd._udp.local."}, "_Acme._UDP.local.");
    q.srv(Section::additional, {"Other._ipp._tcp.local."}, {0, 0, 631, "other.local."});
    q.a(Section::additional, {"Other.LOCAL."}, v4("10.0.0.7"));
    c->absorb(q.bytes(), v4("10.0.0.9"));

    EXPECT_TRUE(c->types.contains("_acme._udp.local."));
    EXPECT_EQ(c->ptr.at("_ipp._tcp.local."), std::unordered_set<std::string>{"Front\\032Desk._ipp._tcp.local."});
    EXPECT_EQ(c->from.at("front\\032desk._ipp._tcp.local."), v4("10.0.0.9"));
    EXPECT_EQ(c->srv.at("other._ipp._tcp.local."), (dns::Srv{0, 0, 631, "other.local."}));
    EXPECT_EQ(c->from.at("other._ipp._tcp.local."), v4("10.0.0.9"));
    EXPECT_EQ(c->addr.at("other.local."), v4("10.0.0.7"));
}

// A scan asks from the group socket, which hears its own questions again.
TEST(MdnsAbsorb, OwnQuestionsLoopedBackChangeNothing) {
    auto c = newMdnsCache();
    c->absorb(ptrMsg("_ipp._tcp.local.", "Front\\032Desk._ipp._tcp.local."), v4("10.0.0.5"));
    c->absorb(srvMsg("Other._ipp._tcp.local.", 631, "other.local."), v4("10.0.0.6"));
    mdnsAsked asked;
    const auto w = toAsk(*c, asked, scanStart);
    ASSERT_FALSE(w.instances.empty());
    ASSERT_FALSE(w.hosts.empty());
    const auto before = std::tie(c->types, c->ptr, c->srv, c->txt, c->addr, c->from);
    const auto copy = std::make_tuple(c->types, c->ptr, c->srv, c->txt, c->addr, c->from);
    for (const auto& msg : waveMessages(w, mdnsAnswer::multicast)) c->absorb(msg, v4("10.0.0.2"));
    EXPECT_TRUE(before == copy);
}

TEST(MdnsAbsorb, StopsAtTheFirstBadRecordAndKeepsWhatCameBefore) {
    dns::Builder b(0, 0x8400);
    b.a(Section::answer, {"one.local."}, v4("10.0.0.1"));
    const std::byte fiveBytes[5] = {};
    b.other(Section::answer, {"bad.local."}, dns::typeA, fiveBytes);
    b.a(Section::answer, {"three.local."}, v4("10.0.0.3"));
    const auto good = b.bytes();

    auto badQuestion = good;
    badQuestion[5] = std::byte{1}; // a question that is not there

    struct Row {
        const char* what;
        std::vector<std::byte> msg;
        std::vector<std::string> hosts;
    };
    const Row rows[] = {
        {"bad body", good, {"one.local."}},
        {"cut inside the third record", std::vector<std::byte>(good.begin(), good.end() - 3), {"one.local."}},
        {"malformed question", badQuestion, {}},
        {"header only", std::vector<std::byte>(good.begin(), good.begin() + 11), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = newMdnsCache();
        c->absorb(row.msg, v4("10.0.0.9"));
        std::vector<std::string> hosts;
        for (const auto& [h, a] : c->addr) hosts.push_back(h);
        EXPECT_EQ(hosts, row.hosts);
    }
}

TEST(MdnsAbsorb, TxtRules) {
    struct Row {
        const char* what;
        std::vector<std::vector<std::string>> records; // absorbed in order
        TxtMap want;
        bool present = true;
    };
    const Row rows[] = {
        {"keys in lower case, values kept",
         {{"MF=Acme ", "Model= X1", "txtvers=1"}},
         {{"mf", "Acme "}, {"model", " X1"}, {"txtvers", "1"}}},
        {"no equals sign", {{"note"}}, {{"note", ""}}},
        {"split at the first equals sign", {{"a=b=c"}}, {{"a", "b=c"}}},
        {"later duplicate wins", {{"k=1", "K=2"}}, {{"k", "2"}}},
        {"empty strings skipped", {{"", "x=1", ""}}, {{"x", "1"}}},
        {"all empty leaves the earlier map", {{"x=1"}, {"", ""}, {}}, {{"x", "1"}}},
        {"a later map replaces", {{"x=1", "y=2"}, {"z=3"}}, {{"z", "3"}}},
        {"nothing at all", {{""}}, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = newMdnsCache();
        for (const auto& strings : row.records) c->absorb(txtMsg("Dev._http._tcp.local.", strings), v4("10.0.0.9"));
        const auto it = c->txt.find("dev._http._tcp.local.");
        ASSERT_EQ(it != c->txt.end(), row.present);
        if (row.present) {
            EXPECT_EQ(*it->second, row.want);
        }
    }
}

TEST(MdnsAbsorb, PtrOwnersAndSources) {
    auto c = newMdnsCache();
    c->absorb(ptrMsg("printers.local.", "X._ipp._tcp.local."), v4("10.0.0.1"));         // no leading "_"
    c->absorb(ptrMsg("_ipp._tcp.example.com.", "X._ipp._tcp.local."), v4("10.0.0.1"));  // not .local.
    EXPECT_TRUE(c->ptr.empty());
    EXPECT_TRUE(c->from.empty());

    c->absorb(ptrMsg("_IPP._tcp.local.", "X._ipp._tcp.local."), v4("10.0.0.2"));
    c->absorb(ptrMsg("_ipp._tcp.local.", "x._ipp._tcp.local."), v4("10.0.0.3"));
    EXPECT_EQ(c->ptr.at("_ipp._tcp.local.").size(), 2u); // two spellings, one instance
    EXPECT_EQ(c->from.at("x._ipp._tcp.local."), v4("10.0.0.2")); // the first PTR's source stays
    c->absorb(srvMsg("X._IPP._tcp.local.", 631, "p.local."), v4("10.0.0.4"));
    EXPECT_EQ(c->from.at("x._ipp._tcp.local."), v4("10.0.0.4")); // an SRV always replaces it
    c->absorb(srvMsg("x._ipp._tcp.local.", 632, "q.local."), v4("10.0.0.5"));
    EXPECT_EQ(c->from.at("x._ipp._tcp.local."), v4("10.0.0.5"));
    EXPECT_EQ(c->srv.at("x._ipp._tcp.local.").port, 632);
}

TEST(MdnsAbsorb, FloodIsCapped) {
    auto c = newMdnsCache();
    dns::Builder b(0, 0x8400);
    for (int i = 0; i < 5000; ++i) {
        const auto n = "h" + std::to_string(i) + ".local.";
        b.a(Section::answer, {n}, v4("10.0.0.1"));
        b.ptr(Section::answer, {"_x._tcp.local."}, "i" + std::to_string(i) + "._x._tcp.local.");
    }
    c->absorb(b.bytes(), v4("10.0.0.9"));
    EXPECT_EQ(c->addr.size(), mdnsCacheLimit);
    EXPECT_EQ(c->instances, mdnsCacheLimit);
    EXPECT_EQ(c->ptr.at("_x._tcp.local.").size(), mdnsCacheLimit);
    EXPECT_EQ(c->from.size(), mdnsCacheLimit);
    // A known name is still updated.
    c->absorb(aMsg("h1.local.", "10.0.0.2"), v4("10.0.0.9"));
    EXPECT_EQ(c->addr.at("h1.local."), v4("10.0.0.2"));
}

// publish

struct ServiceView {
    std::string type, name;
    int port;
    TxtMap txt;
    bool operator==(const ServiceView&) const = default;
};

struct DeviceView {
    std::string ip, name, host;
    std::vector<std::string> kinds;
    std::string maker, model;
    std::vector<ServiceView> services;
    std::vector<std::string> links;
    int rank;
    bool operator==(const DeviceView&) const = default;
};

void PrintTo(const DeviceView& d, std::ostream* os) {
    *os << d.ip << " name=" << d.name << " host=" << d.host << " maker=" << d.maker << " model=" << d.model
        << " rank=" << d.rank << " kinds=";
    for (const auto& k : d.kinds) *os << k << ",";
    *os << " services=";
    for (const auto& s : d.services) *os << s.type << "/" << s.name << ":" << s.port << "(" << s.txt.size() << "),";
    *os << " links=";
    for (const auto& l : d.links) *os << l << ",";
}

std::vector<DeviceView> viewOf(const Store& store) {
    std::vector<DeviceView> out;
    for (const auto& d : store.List()) {
        DeviceView v{d.IP, d.Name, d.Host, d.Kinds, d.Maker, d.Model, {}, {}, d.nameRank};
        for (const auto& s : d.Services) v.services.push_back({s.Type, s.Name, s.Port, s.TXT ? *s.TXT : TxtMap{}});
        for (const auto& l : d.Links) v.links.push_back(l.Label + " " + l.URL);
        EXPECT_EQ(d.Via, std::vector<std::string>{"Bonjour"});
        out.push_back(std::move(v));
    }
    return out;
}

void normalise(std::vector<DeviceView>& devices) {
    // Services and links follow hash-map order.
    for (auto& d : devices) {
        std::sort(d.services.begin(), d.services.end(),
                  [](const auto& a, const auto& b) { return std::tie(a.type, a.name) < std::tie(b.type, b.name); });
        std::sort(d.links.begin(), d.links.end());
    }
}

TEST(MdnsPublish, Devices) {
    const auto src = v4("192.168.1.50");
    const auto other = v4("192.168.1.60");
    struct Row {
        const char* what;
        std::vector<Datagram> in;
        std::vector<DeviceView> want;
    };
    const std::string ipp = "Front\\032Desk._ipp._tcp.local.";
    const Row rows[] = {
        {"PTR only: at the source, port 0, no host, no link",
         {{ptrMsg("_http._tcp.local.", "Panel._http._tcp.local."), src},
          {txtMsg("Panel._http._tcp.local.", {"path=/x"}), other}},
         {{"192.168.1.50", "Panel", "", {}, "", "", {{"_http._tcp", "Panel", 0, {{"path", "/x"}}}}, {}, rankGeneric}}},
        {"SRV without A: at the SRV's source",
         {{ptrMsg("_ipp._tcp.local.", ipp), src}, {srvMsg(ipp, 631, "printer.local."), other}},
         {{"192.168.1.60", "Front Desk", "printer", {"Printer"}, "", "",
           {{"_ipp._tcp", "Front Desk", 631, {}}}, {}, rankAnnounced}}},
        {"SRV and A; maker and model from TXT; host in capitals kept whole",
         {{ptrMsg("_ipp._tcp.local.", ipp), src},
          {srvMsg(ipp, 631, "PRINTER.LOCAL."), src},
          {aMsg("printer.local.", "192.168.1.20"), src},
          {txtMsg(ipp, {"usb_MFG= Acme ", "mf=", "manufacturer=Acme Corp", "usb_MDL=LJ 9", "ty=Acme LJ 9"}), src}},
         {{"192.168.1.20", "Front Desk", "PRINTER.LOCAL", {"Printer"}, "Acme Corp", "LJ 9",
           {{"_ipp._tcp", "Front Desk", 631,
             {{"usb_mfg", " Acme "}, {"mf", ""}, {"manufacturer", "Acme Corp"}, {"usb_mdl", "LJ 9"},
              {"ty", "Acme LJ 9"}}}},
           {}, rankAnnounced}}},
        {"web links",
         {{ptrMsg("_http._tcp.local.", "A._http._tcp.local."), src},
          {srvMsg("A._http._tcp.local.", 80, "a.local."), src},
          {aMsg("a.local.", "192.168.1.30"), src},
          {ptrMsg("_https._tcp.local.", "B._https._tcp.local."), src},
          {srvMsg("B._https._tcp.local.", 8443, "b.local."), src},
          {txtMsg("B._https._tcp.local.", {"path=admin"}), src},
          {aMsg("b.local.", "192.168.1.31"), src},
          {ptrMsg("_http._tcp.local.", "C._http._tcp.local."), src},
          {srvMsg("C._http._tcp.local.", 8080, "c.other."), src},
          {txtMsg("C._http._tcp.local.", {"path=/ui/"}), src}},
         {{"192.168.1.30", "A", "a", {}, "", "", {{"_http._tcp", "A", 80, {}}}, {"Web page http://192.168.1.30/"}, rankGeneric},
          {"192.168.1.31", "B", "b", {}, "", "", {{"_https._tcp", "B", 8443, {{"path", "admin"}}}},
           {"Web page https://192.168.1.31:8443/admin"}, rankGeneric},
          {"192.168.1.50", "C", "c.other", {}, "", "", {{"_http._tcp", "C", 8080, {{"path", "/ui/"}}}},
           {"Web page http://192.168.1.50:8080/ui/"}, rankGeneric}}},
        {"NDI: the computer's name, as announced",
         {{ptrMsg("_ndi._tcp.local.", "Studio\\032PC\\032(Camera\\0321)._ndi._tcp.local."), src}},
         {{"192.168.1.50", "Studio PC", "", {"NDI"}, "", "", {{"_ndi._tcp", "Studio PC (Camera 1)", 0, {}}}, {}, rankAnnounced}}},
        {"NDI without \" (\" after the first character names nothing",
         {{ptrMsg("_ndi._tcp.local.", "Studio\\032PC._ndi._tcp.local."), src},
          {ptrMsg("_ndi._tcp.local.", "\\032(Cam)._ndi._tcp.local."), src}},
         {{"192.168.1.50", "", "", {"NDI"}, "", "",
           {{"_ndi._tcp", " (Cam)", 0, {}}, {"_ndi._tcp", "Studio PC", 0, {}}}, {}, 0}}},
        {"device-info: model only from \"model\", no name",
         {{ptrMsg("_device-info._tcp.local.", "Box._device-info._tcp.local."), src},
          {txtMsg("Box._device-info._tcp.local.", {"ty=Not this", "model=Mac14,2", "vendor=Apple"}), src}},
         {{"192.168.1.50", "", "", {}, "Apple", "Mac14,2",
           {{"_device-info._tcp", "Box", 0, {{"model", "Mac14,2"}, {"ty", "Not this"}, {"vendor", "Apple"}}}}, {}, 0}}},
        {"NMOS services: named below every other announced name, no kind of their own",
         {{ptrMsg("_nmos-register._tcp.local.", "Registry._nmos-register._tcp.local."), src},
          {ptrMsg("_nmos-query._tcp.local.", "Query._nmos-query._tcp.local."), src}},
         {{"192.168.1.50", "Registry", "", {}, "", "",
           {{"_nmos-query._tcp", "Query", 0, {}}, {"_nmos-register._tcp", "Registry", 0, {}}}, {}, rankNmosService}}},
        {"web service without SRV: no link",
         {{ptrMsg("_http._tcp.local.", "W._http._tcp.local."), src}, {txtMsg("W._http._tcp.local.", {"path=/a"}), src}},
         {{"192.168.1.50", "W", "", {}, "", "", {{"_http._tcp", "W", 0, {{"path", "/a"}}}}, {}, rankGeneric}}},
        {"loopback and unknown addresses give no device",
         {{ptrMsg("_ssh._tcp.local.", "L._ssh._tcp.local."), v4("127.0.0.1")},
          {srvMsg("N._ssh._tcp.local.", 22, "n.local."), v4("0.0.0.0")},
          {ptrMsg("_ssh._tcp.local.", "N._ssh._tcp.local."), src}},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = newMdnsCache();
        for (const auto& d : row.in) c->absorb(d.bytes, d.source);
        Store store;
        c->publish(store);
        auto got = viewOf(store);
        auto want = row.want;
        normalise(got);
        normalise(want);
        EXPECT_EQ(got, want);
    }
}

// A node is read only where it announced itself: its SRV's target has the
// address of the datagram that told of the instance.
TEST(MdnsNmos, NodesAtTheAddressThatAnnouncedThem) {
    const auto src = v4("192.168.1.50");
    const auto node = [](const char* name) { return std::string(name) + "._nmos-node._tcp.local."; };
    auto c = newMdnsCache();
    for (const auto& [msg, from] : std::vector<std::pair<std::vector<std::byte>, boost::asio::ip::address_v4>>{
             {ptrMsg("_nmos-node._tcp.local.", node("Own")), src},
             {srvMsg(node("Own"), 8080, "box.local."), src},
             {aMsg("box.local.", "192.168.1.50"), src},
             {txtMsg(node("Own"), {"api_ver=v1.2,v1.3", "api_proto=http"}), src},
             {ptrMsg("_nmos-node._tcp.local.", node("Elsewhere")), src},
             {srvMsg(node("Elsewhere"), 80, "other.local."), src},
             {aMsg("other.local.", "192.168.1.99"), src},
             {ptrMsg("_nmos-node._tcp.local.", node("NoSrv")), src},
             {ptrMsg("_nmos-register._tcp.local.", "Reg._nmos-register._tcp.local."), src},
             {srvMsg("Reg._nmos-register._tcp.local.", 80, "box.local."), src},
         })
        c->absorb(msg, from);
    std::lock_guard lk(c->mu);
    const auto nodes = announcedNodes(*c);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].at, src);
    EXPECT_EQ(nodes[0].port, 8080);
    ASSERT_TRUE(nodes[0].txt);
    EXPECT_EQ(nodes[0].txt->at("api_ver"), "v1.2,v1.3");
}

TEST(MdnsPublish, SecondPassAddsNothing) {
    auto c = newMdnsCache();
    const auto src = v4("192.168.1.50");
    for (const auto& m : {ptrMsg("_http._tcp.local.", "A._http._tcp.local."),
                          srvMsg("A._http._tcp.local.", 80, "a.local."),
                          ptrMsg("_ssh._tcp.local.", "A._ssh._tcp.local."),
                          srvMsg("A._ssh._tcp.local.", 22, "a.local.")})
        c->absorb(m, src);
    Store store;
    c->publish(store);
    const auto first = viewOf(store);
    c->publish(store);
    EXPECT_EQ(viewOf(store), first);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].services.size(), 2u);
    EXPECT_EQ(first[0].links.size(), 1u);
    EXPECT_EQ(first[0].kinds, std::vector<std::string>{"Computer"});
}

TEST(MdnsPublish, DanteArcNameBeatsChannels) {
    for (bool arcFirst : {true, false}) {
        SCOPED_TRACE(arcFirst ? "arc first" : "channel first");
        const auto src = v4("192.168.1.70");
        const auto arc = ptrMsg("_netaudio-arc._udp.local.", "Stage\\032Box._netaudio-arc._udp.local.");
        const auto chan = ptrMsg("_netaudio-chan._udp.local.", "Ch1@Stage\\032Box._netaudio-chan._udp.local.");
        auto c = newMdnsCache();
        Store store;
        for (const auto& m : arcFirst ? std::vector{arc, chan} : std::vector{chan, arc}) {
            c->absorb(m, src);
            c->publish(store); // as after each wave
        }
        const auto got = viewOf(store);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "Stage Box");
        EXPECT_EQ(got[0].rank, rankDante);
        EXPECT_EQ(got[0].kinds, std::vector<std::string>{"Dante"});
    }
}

TEST(MdnsPublish, LaterPassesRefreshButKeepWhatIsSet) {
    auto c = newMdnsCache();
    const auto src = v4("192.168.1.80");
    Store store;
    store.Update(src, [](Device& d) {
        d.Host = "known";
        d.SetMaker("First Maker");
    });
    c->absorb(ptrMsg("_ipp._tcp.local.", "P._ipp._tcp.local."), src);
    c->absorb(txtMsg("P._ipp._tcp.local.", {"mf=Other", "ty=M1"}), src);
    c->absorb(srvMsg("P._ipp._tcp.local.", 631, "p.local."), src);
    c->publish(store);
    c->absorb(txtMsg("P._ipp._tcp.local.", {""}), src); // no pairs: the old ones stay
    c->publish(store);
    auto got = viewOf(store);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].host, "known");
    EXPECT_EQ(got[0].maker, "First Maker");
    EXPECT_EQ(got[0].services[0].txt, (TxtMap{{"mf", "Other"}, {"ty", "M1"}}));
    c->absorb(txtMsg("P._ipp._tcp.local.", {"ty=M2"}), src);
    c->publish(store);
    got = viewOf(store);
    EXPECT_EQ(got[0].services[0].txt, (TxtMap{{"ty", "M2"}}));
    EXPECT_EQ(got[0].model, "M1");
}

// A device is reached through the interface whose socket heard it: the
// interface that first read a datagram from the instance's source.
TEST(MdnsPublish, HeardOnTheInterfaceThatReadItsSource) {
    auto c = newMdnsCache();
    const auto cam = v4("192.168.0.90"), amp = v4("10.0.0.7");
    c->absorb(ptrMsg("_axis-video._tcp.local.", "Cam._axis-video._tcp.local."), cam, "eth1");
    c->absorb(srvMsg("Cam._axis-video._tcp.local.", 80, "cam.local."), cam, "eth0"); // later, elsewhere
    c->absorb(aMsg("cam.local.", "192.168.0.90"), cam, "eth1");
    c->absorb(ptrMsg("_ssh._tcp.local.", "Amp._ssh._tcp.local."), amp);
    Store store;
    store.Update(amp, [](Device& d) { d.HeardOn = "wlan0"; });
    c->publish(store);
    const auto list = store.List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].HeardOn, "wlan0") << "no interface named: what was known stays";
    EXPECT_EQ(list[1].HeardOn, "eth1");
}

// Without a usable network nothing is opened or sent; a scan cancelled before
// its first wave still keeps its closing pause.
TEST(MdnsScan, CancelledBeforeTheFirstWaveKeepsThePause) {
    asio::io_context io;
    CancelSignal sig;
    sig.cancel();
    Store store;
    bool done = false;
    const std::vector<localNet> noNets; // the scan keeps a reference: not a temporary
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, mdnsScan(sig, store, noNets), [&](std::exception_ptr e) { done = !e; });
    io.run();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(done);
    EXPECT_GE(took, mdnsFinalPause);
    EXPECT_LT(took, mdnsFinalPause + std::chrono::milliseconds(400));
    EXPECT_TRUE(store.List().empty());
}

} // namespace
} // namespace qm
