#include "discovery/wsd.hpp"

#include "support/local_net.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <iterator>

namespace qm {
namespace {

using asio::ip::make_address;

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

TEST(Wsd, ComputerProbeAndResolveAreExact) {
    const std::string head =
        R"(<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" )"
        R"(xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")";
    const std::string header =
        R"(<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)"
        R"(<w:Action e:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/)";
    EXPECT_EQ(wsdComputerProbe("uuid:P"),
              head + R"( xmlns:wsdp="http://schemas.xmlsoap.org/ws/2006/02/devprof"><e:Header><w:MessageID>uuid:P</w:MessageID>)" +
                  header + "Probe</w:Action></e:Header><e:Body><d:Probe><d:Types>wsdp:Device</d:Types></d:Probe></e:Body></e:Envelope>");
    EXPECT_EQ(withoutId(wsdResolve("urn:uuid:1<&>")),
              head + "><e:Header><w:MessageID>uuid:ID</w:MessageID>" + header +
                  "Resolve</w:Action></e:Header><e:Body><d:Resolve><w:EndpointReference>"
                  "<w:Address>urn:uuid:1&lt;&amp;&gt;</w:Address></w:EndpointReference></d:Resolve></e:Body></e:Envelope>");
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
        {"scope keys in any case; a model scope where no hardware scope names one",
         {probeMatch("dn:NetworkVideoTransmitter",
                     "onvif://www.onvif.org/Model/631GA onvif://www.onvif.org/Name/IPCAM onvif://www.onvif.org/MFR/Acme",
                     "")},
         {{"192.168.1.50", "IPCAM", {"Camera"}, "Acme", "631GA", {{"onvif", "ONVIF device service"}}, {}}}},
        {"a hardware scope beats a model scope, in whichever order and case",
         {probeMatch("dn:NetworkVideoTransmitter",
                     "onvif://www.onvif.org/model/M-1 onvif://www.onvif.org/HARDWARE/ onvif://www.onvif.org/Hardware/H-1",
                     "")},
         {{"192.168.1.50", "", {"Camera"}, "", "H-1", {{"onvif", "ONVIF device service"}}, {}}}},
        {"host name first, IPv4 second: the web page at the address filed under",
         {probeMatch("dn:NetworkVideoTransmitter", "",
                     "http://cam.local:8080/onvif/device_service http://192.168.1.77/onvif/device_service")},
         {{"192.168.1.77", "", {"Camera"}, "", "", {{"onvif", "ONVIF device service"}}, {"http://192.168.1.77/"}}}},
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

// A reply describes the device at the address it came from: a camera that
// lists a self-assigned address of its own first is filed, and linked to, at
// its real one.
TEST(Wsd, FilesAReplyUnderTheAddressItCameFrom) {
    const std::vector<localNet> nets{test::net("eth0", "192.168.1.2", 24), test::net("eth1", "10.0.0.2", 8)};
    struct Case {
        const char* name;
        std::vector<std::string> xaddrs;
        const char* source;
        const char* at;
        const char* link;
    } cases[] = {
        {"a self-assigned address first", {"http://169.254.76.145/onvif/services", "http://192.168.1.24/onvif/services"},
         "192.168.1.24", "192.168.1.24", "http://192.168.1.24/"},
        {"the sender's address first", {"http://192.168.1.24/onvif/services", "http://169.254.76.145/onvif/services"},
         "192.168.1.24", "192.168.1.24", "http://192.168.1.24/"},
        {"the sender beats an earlier address on a local network",
         {"http://10.1.1.1:81/x", "https://[::ffff:192.168.1.24]:8443/x"}, "192.168.1.24", "192.168.1.24",
         "https://[::ffff:192.168.1.24]:8443/"},
        {"not the sender: the first on a local network",
         {"http://169.254.76.145/x", "http://172.16.0.9/x", "http://10.1.1.1:81/x", "http://192.168.1.30/x"},
         "192.168.1.24", "10.1.1.1", "http://10.1.1.1:81/"},
        {"none on a local network: the first", {"http://cam.local/x", "http://169.254.76.145/x", "http://172.16.0.9/x"},
         "192.168.1.24", "169.254.76.145", "http://169.254.76.145/"},
        {"no IPv4 host: the sender, linked by the first host", {"http://cam.local:8080/x", "http://[fe80::1]/y"},
         "192.168.1.24", "192.168.1.24", "http://cam.local:8080/"},
        {"no transport address", {}, "192.168.1.24", "192.168.1.24", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = wsdDeviceAddress(c.xaddrs, make_address(c.source), nets);
        EXPECT_EQ(at, make_address(c.at));
        EXPECT_EQ(wsdLink(c.xaddrs, at).value_or(""), c.link);
    }
    // Without the networks, the first IPv4 host when none is the sender's.
    EXPECT_EQ(wsdDeviceAddress({"http://169.254.76.145/x", "http://192.168.1.30/x"}, make_address("192.168.1.24"), {}),
              make_address("169.254.76.145"));
}

TEST(Wsd, ReadsElementsByPattern) {
    struct Case {
        const char* name;
        std::string text;
        std::string types;
        std::vector<std::string> xaddrs;
        std::string endpoint = "";
        std::string relatesTo = "";
    } cases[] = {
        {"line breaks inside", "ProbeMatch <a:Types>\n x:A\n y:B </a:Types><XAddrs>\n http://a/ \t http://b/\n</XAddrs>",
         "\n x:A\n y:B ", {"http://a/", "http://b/"}},
        {"first Types element and nearest end", "ProbeMatch<d:Types>A</d:Types><d:Types>B</d:Types>", "A", {}},
        {"unclosed elements", "ProbeMatch<d:Types>A<d:XAddrs>http://a/", "", {}},
        {"attributes on the tag", "ProbeMatch<wsd:Types foo=\"1\">T</wsd:Types>", "T", {}},
        {"non-UTF-8 bytes", "ProbeMatch<d:Types>\xff\xfe\x80</d:Types>", "\xff\xfe\x80", {}},
        {"endpoint and the message answered, blanks trimmed",
         "<a:RelatesTo> uuid:1 </a:RelatesTo><a:ReplyTo><a:Address>x</a:Address></a:ReplyTo>ProbeMatch"
         "<a:EndpointReference>\n<a:Address>\n urn:uuid:2 </a:Address></a:EndpointReference>",
         "", {}, "urn:uuid:2", "uuid:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseWsdReply(c.text);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->types, c.types);
        EXPECT_EQ(r->xaddrs, c.xaddrs);
        EXPECT_EQ(r->endpoint, c.endpoint);
        EXPECT_EQ(r->relatesTo, c.relatesTo);
    }
}

std::string computerMatch(const std::string& types, const std::string& relatesTo) {
    return R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope" )"
           R"(xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery">)"
           "<soap:Header><wsa:RelatesTo>" + relatesTo + "</wsa:RelatesTo></soap:Header><soap:Body><wsd:ProbeMatches><wsd:ProbeMatch>"
           "<wsa:EndpointReference><wsa:Address>urn:uuid:e5e61fb5</wsa:Address></wsa:EndpointReference>"
           "<wsd:Types>" + types + "</wsd:Types><wsd:MetadataVersion>1</wsd:MetadataVersion>"
           "</wsd:ProbeMatch></wsd:ProbeMatches></soap:Body></soap:Envelope>";
}

// Only a computer's answer to the computer probe makes a computer; the other
// probes' answers are filed as they always were, whatever their types.
TEST(Wsd, FilesComputersByTheProbeTheyAnswer) {
    const std::string id = "uuid:computers";
    const auto src = make_address("192.168.1.60");
    struct Case {
        const char* name;
        std::string reply;
        std::string probeId;
        bool filed;
        bool computer;
        std::vector<std::string> via, kinds;
        std::vector<std::string> services; // names of "ws-discovery" services
    } cases[] = {
        {"a computer's answer to the computer probe", computerMatch("wsdp:Device pub:Computer", id), id, true, true,
         {"WS-Discovery"}, {"Computer"}, {}},
        {"the computer type under another prefix", computerMatch("a:Device b:Computer", id), id, true, true,
         {"WS-Discovery"}, {"Computer"}, {}},
        {"the same answer to another probe", computerMatch("wsdp:Device pub:Computer", "uuid:other"), id, true, false,
         {"ONVIF"}, {}, {"wsdp:Device pub:Computer"}},
        {"no computer probe sent", computerMatch("wsdp:Device pub:Computer", ""), "", true, false, {"ONVIF"}, {},
         {"wsdp:Device pub:Computer"}},
        {"a printer's answer to the computer probe", computerMatch("wsdp:Device wprt:PrintDeviceType", id), id, false,
         false, {}, {}, {}},
        {"a camera's answer to the computer probe", computerMatch("dn:NetworkVideoTransmitter tds:Device", id), id,
         false, false, {}, {}, {}},
        {"a type that only ends in Computer", computerMatch("wsdp:Device pub:MyComputer", id), id, false, false, {}, {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        auto filed = wsdAbsorb(store, c.reply, src, c.probeId);
        ASSERT_EQ(filed.has_value(), c.filed);
        auto list = store.List();
        ASSERT_EQ(list.size(), c.filed ? 1u : 0u);
        if (!filed) continue;
        EXPECT_EQ(filed->computer, c.computer);
        EXPECT_EQ(filed->at, src);
        EXPECT_EQ(filed->reply.endpoint, "urn:uuid:e5e61fb5");
        EXPECT_EQ(list[0].Via, c.via);
        EXPECT_EQ(list[0].Kinds, c.kinds);
        EXPECT_EQ(list[0].Name, "");
        std::vector<std::string> services;
        for (const auto& s : list[0].Services) services.push_back(s.Name);
        EXPECT_EQ(services, c.services);
    }
}

std::string testData(const std::string& file) {
    std::ifstream in(std::string(QM_TEST_DATA) + "/wsd/" + file, std::ios::binary);
    EXPECT_TRUE(in) << "missing test data " << file;
    return {std::istreambuf_iterator<char>(in), {}};
}

// wsdd's answers, as a scan in the lab got them: a ProbeMatch without an
// address to ask at, and the ResolveMatch that gives one.
TEST(Wsd, CapturedWsddAnswers) {
    const auto wsdd = asio::ip::make_address_v4("10.79.4.22");
    const std::string endpoint = "urn:uuid:e5e61fb5-d685-5b50-9ba7-acb6e6962ef3";
    const std::string probeMatch = testData("wsdd-probematch.xml");
    const std::string resolveMatch = testData("wsdd-resolvematch.xml");

    auto probed = parseWsdReply(probeMatch);
    ASSERT_TRUE(probed);
    EXPECT_FALSE(parseWsdResolveMatch(probeMatch));
    EXPECT_EQ(probed->types, "wsdp:Device pub:Computer");
    EXPECT_EQ(probed->endpoint, endpoint);
    EXPECT_TRUE(probed->xaddrs.empty());
    Store store;
    auto filed = wsdAbsorb(store, probeMatch, wsdd, probed->relatesTo);
    ASSERT_TRUE(filed);
    EXPECT_TRUE(filed->computer);

    auto resolved = parseWsdResolveMatch(resolveMatch);
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(parseWsdReply(resolveMatch));
    EXPECT_EQ(resolved->endpoint, endpoint);
    EXPECT_EQ(wsdAskUrl(resolved->xaddrs, wsdd), "http://10.79.4.22:5357/e5e61fb5-d685-5b50-9ba7-acb6e6962ef3");
}

TEST(Wsd, AsksOnlyAtTheAddressThatAnswered) {
    const auto src = asio::ip::make_address_v4("192.168.1.50");
    struct Case {
        std::vector<std::string> xaddrs;
        std::optional<std::string> want;
    } cases[] = {
        {{"http://192.168.1.50/onvif/device_service"}, "http://192.168.1.50/onvif/device_service"},
        {{"HTTPS://192.168.1.50:8443/x"}, "HTTPS://192.168.1.50:8443/x"},
        {{"http://[::ffff:192.168.1.50]:81/x"}, "http://[::ffff:192.168.1.50]:81/x"},
        {{"http://192.168.1.51/x", "urn:uuid:1", "http://192.168.1.50:5357/y"}, "http://192.168.1.50:5357/y"},
        {{"http://cam.local/x"}, std::nullopt},
        {{"http://[fe80::1]/x"}, std::nullopt},
        {{"ftp://192.168.1.50/x"}, std::nullopt},
        {{"soap.udp://192.168.1.50:3702"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xaddrs.empty() ? "none" : c.xaddrs.front());
        EXPECT_EQ(wsdAskUrl(c.xaddrs, src), c.want);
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
