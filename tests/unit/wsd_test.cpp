#include "wsd.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace qm {
namespace {

using asio::ip::make_address;

TEST(Wsd, Uuid4IsRandomVersion4) {
    static const RE2 form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto u = uuid4();
        ASSERT_TRUE(RE2::FullMatch(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

std::string withoutId(std::string probe) {
    static const RE2 id("uuid:[0-9a-f-]{36}<");
    RE2::Replace(&probe, id, "uuid:ID<");
    return probe;
}

TEST(Wsd, ProbesAreExact) {
    const std::string head =
        R"(<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" )"
        R"(xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" )"
        R"(xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl">)"
        R"(<e:Header><w:MessageID>uuid:ID</w:MessageID>)"
        R"(<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)"
        R"(<w:Action e:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>)"
        R"(</e:Header><e:Body><d:Probe>)";
    const std::string tail = "</d:Probe></e:Body></e:Envelope>";
    struct Case {
        const char* types;
        std::size_t size;
        std::string inner;
    } cases[] = {
        {"dn:NetworkVideoTransmitter", 681, "<d:Types>dn:NetworkVideoTransmitter</d:Types>"},
        {"tds:Device", 665, "<d:Types>tds:Device</d:Types>"},
        {"", 636, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.types);
        auto probe = wsdProbe(c.types);
        EXPECT_EQ(probe.size(), c.size);
        EXPECT_EQ(withoutId(probe), head + c.inner + tail);
    }
    EXPECT_NE(wsdProbe(""), wsdProbe(""));
}

std::string probeMatch(const std::string& types, const std::string& scopes, const std::string& xaddrs,
                       const std::string& extraNs = "") {
    return R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" )"
           R"(xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")" +
           extraNs +
           R"(><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch><d:Types>)" + types + "</d:Types><d:Scopes>" + scopes +
           "</d:Scopes><d:XAddrs>" + xaddrs + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

struct Want {
    std::string ip;
    std::string name;
    std::vector<std::string> kinds;
    std::string maker, model;
    std::vector<std::pair<std::string, std::string>> services; // type, name
    std::vector<std::string> links;
};

TEST(Wsd, AbsorbsReplies) {
    const auto src = make_address("192.168.1.50");
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        std::vector<Want> want;
    } cases[] = {
        {"ONVIF camera",
         {probeMatch("dn:NetworkVideoTransmitter tds:Device",
                     "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front_Door%20Cam "
                     "onvif://www.onvif.org/mfr/Acme onvif://www.onvif.org/hardware/IPC-1",
                     "http://192.168.1.50:8080/onvif/device_service")},
         {{"192.168.1.50", "Front Door Cam", {"Camera"}, "Acme", "IPC-1", {{"onvif", "ONVIF device service"}},
           {"http://192.168.1.50:8080/"}}}},
        {"tds:Device with onvif only in a namespace",
         {probeMatch("tds:Device", "", "", R"( xmlns:tds="http://www.onvif.org/ver10/device/wsdl")")},
         {{"192.168.1.50", "", {"Camera"}, "", "", {{"onvif", "ONVIF device service"}}, {}}}},
        {"untyped answer of a computer",
         {probeMatch("wsdp:Device pub:Computer", "", "urn:uuid:1234")},
         {{"192.168.1.50", "", {}, "", "", {{"ws-discovery", "wsdp:Device pub:Computer"}}, {}}}},
        {"no types at all",
         {R"(<Envelope><Body><ProbeMatches><ProbeMatch></ProbeMatch></ProbeMatches></Body></Envelope>)"},
         {{"192.168.1.50", "", {}, "", "", {{"ws-discovery", ""}}, {}}}},
        {"name scopes: bare key skipped, first non-empty wins, bad escape kept",
         {probeMatch("dn:NetworkVideoTransmitter",
                     "onvif://www.onvif.org/name onvif://www.onvif.org/name/ onvif://www.onvif.org/name/Gate_%zz "
                     "onvif://www.onvif.org/name/Second",
                     "")},
         {{"192.168.1.50", "Gate %zz", {"Camera"}, "", "", {{"onvif", "ONVIF device service"}}, {}}}},
        {"host name first, IPv4 second",
         {probeMatch("dn:NetworkVideoTransmitter", "",
                     "http://cam.local:8080/onvif/device_service http://192.168.1.77/onvif/device_service")},
         {{"192.168.1.77", "", {"Camera"}, "", "", {{"onvif", "ONVIF device service"}}, {"http://cam.local:8080/"}}}},
        {"IPv4-mapped address",
         {probeMatch("dn:NetworkVideoTransmitter", "", "http://[::ffff:192.168.1.78]:81/x")},
         {{"192.168.1.78", "", {"Camera"}, "", "", {{"onvif", "ONVIF device service"}}, {"http://[::ffff:192.168.1.78]:81/"}}}},
        {"only names and IPv6",
         {probeMatch("dn:NetworkVideoTransmitter", "", "http://cam.local/x http://[fe80::1]/y")},
         {{"192.168.1.50", "", {"Camera"}, "", "", {{"onvif", "ONVIF device service"}}, {"http://cam.local/"}}}},
        {"all three probes in all three waves",
         std::vector<std::string>(9, probeMatch("dn:NetworkVideoTransmitter", "onvif://www.onvif.org/name/C",
                                                "http://192.168.1.50/onvif/device_service")),
         {{"192.168.1.50", "C", {"Camera"}, "", "", {{"onvif", "ONVIF device service"}}, {"http://192.168.1.50/"}}}},
        {"not a ProbeMatch", {"<Envelope><Body><Probe/></Body></Envelope>", "", "\xff\xfe garbage"}, {}},
        {"loopback address in XAddrs", {probeMatch("x", "", "http://127.0.0.1/")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        for (const auto& r : c.replies) wsdAbsorb(store, r, src);
        auto list = store.List();
        ASSERT_EQ(list.size(), c.want.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& d = list[i];
            const auto& w = c.want[i];
            EXPECT_EQ(d.IP, w.ip);
            EXPECT_EQ(d.Name, w.name);
            EXPECT_EQ(d.Kinds, w.kinds);
            EXPECT_EQ(d.Maker, w.maker);
            EXPECT_EQ(d.Model, w.model);
            EXPECT_EQ(d.Via, std::vector<std::string>{"ONVIF"});
            std::vector<std::pair<std::string, std::string>> services;
            for (const auto& s : d.Services) {
                EXPECT_EQ(s.Port, 0);
                EXPECT_TRUE(!s.TXT || s.TXT->empty());
                services.emplace_back(s.Type, s.Name);
            }
            EXPECT_EQ(services, w.services);
            std::vector<std::string> links;
            for (const auto& l : d.Links) {
                EXPECT_EQ(l.Label, "Web page");
                links.push_back(l.URL);
            }
            EXPECT_EQ(links, w.links);
        }
    }
}

TEST(Wsd, ReadsElementsByPattern) {
    struct Case {
        const char* name;
        std::string text;
        std::string types;
        std::vector<std::string> xaddrs;
    } cases[] = {
        {"line breaks inside", "ProbeMatch <a:Types>\n x:A\n y:B </a:Types><XAddrs>\n http://a/ \t http://b/\n</XAddrs>",
         "\n x:A\n y:B ", {"http://a/", "http://b/"}},
        {"first Types element and nearest end", "ProbeMatch<d:Types>A</d:Types><d:Types>B</d:Types>", "A", {}},
        {"unclosed elements", "ProbeMatch<d:Types>A<d:XAddrs>http://a/", "", {}},
        {"attributes on the tag", "ProbeMatch<wsd:Types foo=\"1\">T</wsd:Types>", "T", {}},
        {"non-UTF-8 bytes", "ProbeMatch<d:Types>\xff\xfe\x80</d:Types>", "\xff\xfe\x80", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseWsdReply(c.text);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->types, c.types);
        EXPECT_EQ(r->xaddrs, c.xaddrs);
    }
}

TEST(Wsd, StripsTags) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"wsdp:Device pub:Computer", "wsdp:Device pub:Computer"},
        {"<x>a</x>b", "a b"},
        {"a<x>b", "a b"},
        {"  <br/>  ", ""},
        {"Name\u00a0", "Name"},
        {"\u3000<x>Name</x>\u2003\u0085\u200a", "Name"},
        {"Name\u200b", "Name\u200b"}, // a zero-width space is no white space
        {"Name\xa0", "Name\xa0"},     // nor is a stray continuation byte
        {"a <> b", "a <> b"},
        {"a <b", "a <b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(stripTags(c.in), c.want);
    }
}

TEST(Wsd, UnescapesPathSegments) {
    struct Case {
        const char* in;
        std::optional<std::string> want;
    } cases[] = {
        {"Front%20Door", "Front Door"},
        {"a+b", "a+b"},
        {"%41%6a", "Aj"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
        {"100%", std::nullopt},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(pathUnescape(c.in), c.want);
    }
}

} // namespace
} // namespace qm
