#include "discovery/ssdp.hpp"

#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qm {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address_v4;

TEST(Ssdp, SearchMessagesAreExact) {
    EXPECT_EQ(ssdpSearchAll.size(), 94u);
    EXPECT_EQ(ssdpSearchRoot.size(), 101u);
    EXPECT_EQ(ssdpSearchAll, "M-SEARCH * HTTP/1.1\r\n"
                             "HOST: 239.255.255.250:1900\r\n"
                             "MAN: \"ssdp:discover\"\r\n"
                             "MX: 2\r\n"
                             "ST: ssdp:all\r\n"
                             "\r\n");
    EXPECT_EQ(ssdpSearchRoot, "M-SEARCH * HTTP/1.1\r\n"
                              "HOST: 239.255.255.250:1900\r\n"
                              "MAN: \"ssdp:discover\"\r\n"
                              "MX: 2\r\n"
                              "ST: upnp:rootdevice\r\n"
                              "\r\n");
}

const std::string typicalAnswer = "HTTP/1.1 200 OK\r\n"
                                  "CACHE-CONTROL: max-age=1800\r\n"
                                  "EXT:\r\n"
                                  "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n"
                                  "SERVER: Linux/5.10 UPnP/1.1 MiniUPnPd/2.3\r\n"
                                  "ST: upnp:rootdevice\r\n"
                                  "USN: uuid:1234::upnp:rootdevice\r\n"
                                  "\r\n";

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Ssdp, ParsesAnswersAsHttpResponses) {
    struct Case {
        const char* name;
        std::string datagram;
        std::optional<ssdpAnswer> want;
    } cases[] = {
        {"typical", typicalAnswer,
         ssdpAnswer{"upnp:rootdevice", "Linux/5.10 UPnP/1.1 MiniUPnPd/2.3", "http://192.168.1.1:5000/rootDesc.xml"}},
        {"names in any case, values trimmed", "HTTP/1.1 200 OK\r\nst:   urn:x  \r\nServer:s\r\nlocation: L\r\n\r\n",
         ssdpAnswer{"urn:x", "s", "L"}},
        {"no headers of interest", "HTTP/1.1 200 OK\r\nUSN: u\r\n\r\n", ssdpAnswer{}},
        {"with a body", "HTTP/1.1 200 OK\r\nST: a\r\nContent-Length: 3\r\n\r\nabc", ssdpAnswer{"a", "", ""}},
        {"a notification type as well", "HTTP/1.1 200 OK\r\nNT: urn:n\r\nST: a\r\n\r\n", ssdpAnswer{"a", "", "", "urn:n"}},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nST: a\r\n\r\n", ssdpAnswer{"a", "", ""}},
        {"bare LF line ends", "HTTP/1.1 200 OK\nST: a\nLOCATION: L\n\n", ssdpAnswer{"a", "", "L"}},
        {"mixed line ends", "HTTP/1.1 200 OK\r\nST: a\nServer: s\r\n\n", ssdpAnswer{"a", "s", ""}},
        {"bare LF header within the datagram size only without CRs", "HTTP/1.1 200 OK\n" + repeat("X:a\n", 1900) + "ST: a\n\n",
         ssdpAnswer{"a", "", ""}},
        {"a search, not an answer", std::string(ssdpSearchAll), std::nullopt},
        {"a NOTIFY", "NOTIFY * HTTP/1.1\r\nNT: a\r\n\r\n", std::nullopt},
        {"header block closed by the datagram's end", "HTTP/1.1 200 OK\r\nST: a\r\nLocation: L\r\n",
         ssdpAnswer{"a", "", "L"}},
        {"closed by the datagram's end, bare LF line ends", "HTTP/1.1 200 OK\nST: a\n", ssdpAnswer{"a", "", ""}},
        {"a status line alone, closed by the datagram's end", "HTTP/1.1 200 OK\r\n", ssdpAnswer{}},
        {"the last line cut", "HTTP/1.1 200 OK\r\nST: a\r\nLocation: L", std::nullopt},
        {"the last line end cut", "HTTP/1.1 200 OK\r\nST: a\r", std::nullopt},
        {"a NOTIFY closed by the datagram's end", "NOTIFY * HTTP/1.1\r\nNT: a\r\n", std::nullopt},
        {"header over the datagram size, closed by its end", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a') + "\r\n",
         std::nullopt},
        {"garbage", std::string("\x00\xff\r\n\r\n", 6), std::nullopt},
        {"empty", "", std::nullopt},
        {"bad status", "HTTP/1.1 2000 OK\r\n\r\n", std::nullopt},
        {"header over the datagram size", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseSsdpAnswer(c.datagram);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->ST, c.want->ST);
        EXPECT_EQ(got->Server, c.want->Server);
        EXPECT_EQ(got->Location, c.want->Location);
        EXPECT_EQ(got->NT, c.want->NT);
    }
}

// A datagram that ends inside a line is dropped; one that ends right after a
// line's end is a header block that the datagram's end closes, with the
// fields of the lines it holds.
TEST(Ssdp, EveryAnswerCutInsideALineIsDropped) {
    std::string bareLf = typicalAnswer;
    std::erase(bareLf, '\r');
    for (const std::string_view answer : {std::string_view(typicalAnswer), std::string_view(bareLf)}) {
        const auto full = parseSsdpAnswer(answer);
        ASSERT_TRUE(full);
        for (std::size_t n = 0; n < answer.size(); ++n) {
            SCOPED_TRACE(std::to_string(answer.size()) + " bytes cut at " + std::to_string(n));
            const auto cut = answer.substr(0, n);
            const auto got = parseSsdpAnswer(cut);
            ASSERT_EQ(got.has_value(), cut.ends_with('\n'));
            if (!got) continue;
            const auto kept = [&](std::string_view line, const std::string& value) {
                return cut.find(std::string(line) + value) != std::string_view::npos ? value : std::string();
            };
            EXPECT_EQ(got->ST, kept("ST: ", full->ST));
            EXPECT_EQ(got->Server, kept("SERVER: ", full->Server));
            EXPECT_EQ(got->Location, kept("LOCATION: ", full->Location));
        }
    }
}

std::string serverOf(const Service& s) { return s.TXT && s.TXT->count("server") ? s.TXT->at("server") : "<none>"; }

TEST(Ssdp, AnswersAddOneServicePerSearchTarget) {
    Device d;
    ssdpAnswerStep(d, {"upnp:rootdevice", "S1", "http://x/"});
    ssdpAnswerStep(d, {"urn:schemas-upnp-org:device:MediaRenderer:1", "S1", ""});
    ssdpAnswerStep(d, {"upnp:rootdevice", "S2", ""});
    ssdpAnswerStep(d, {"", "", ""});
    ssdpAnswerStep(d, {"urn:schemas-upnp-org:device:MediaRenderer:1", "S1", ""});
    ssdpAnswerStep(d, {"", "S3", "", "urn:schemas-upnp-org:device:MediaServer:1"});
    ssdpAnswerStep(d, {"upnp:rootdevice", "S2", "", "urn:ignored"});
    EXPECT_EQ(d.Via, std::vector<std::string>{"UPnP"});
    ASSERT_EQ(d.Services.size(), 4u);
    struct Want {
        const char* name;
        const char* server;
    } want[] = {{"upnp:rootdevice", "S2"},
                {"urn:schemas-upnp-org:device:MediaRenderer:1", "S1"},
                {"UPnP device", ""},
                {"urn:schemas-upnp-org:device:MediaServer:1", "S3"}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(d.Services[i].Type, "upnp");
        EXPECT_EQ(d.Services[i].Name, want[i].name);
        EXPECT_EQ(d.Services[i].Port, 0);
        EXPECT_EQ(serverOf(d.Services[i]), want[i].server);
    }
}

// An answer files its Location only when the store took its address: a full
// table's new addresses are not described.
TEST(Ssdp, LocationsOnlyOfAddressesTheStoreTook) {
    Store store;
    for (std::uint32_t i = 1; i <= deviceLimit; ++i)
        store.Update(asio::ip::address_v4(0x0A000000u + i), [](Device&) {});
    const struct {
        const char* from;
        const char* location;
        bool filed;
    } cases[] = {
        {"10.0.0.1", "http://10.0.0.1/d.xml", true},
        {"10.0.0.1", "", false},
        {"192.168.1.5", "http://192.168.1.5/d.xml", false},
        {"127.0.0.1", "http://127.0.0.1/d.xml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.location);
        EXPECT_EQ(recordSsdpAnswer(store, make_address_v4(c.from), {"upnp:rootdevice", "S", c.location}), c.filed);
    }
    const auto list = store.List();
    ASSERT_EQ(list.size(), deviceLimit);
    EXPECT_EQ(list.front().Via, std::vector<std::string>{"UPnP"});
}

const char* const fullDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <URLBase>http://192.168.1.7:8200/</URLBase>
  <device>
    <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>
    <friendlyName>Living Room &amp; Den</friendlyName>
    <manufacturer>Justin Maggard</manufacturer>
    <modelName>Windows Media Connect compatible (MiniDLNA)</modelName>
    <modelNumber>1.3.0</modelNumber>
    <serialNumber>12345678</serialNumber>
    <presentationURL>/</presentationURL>
    <deviceList><device><friendlyName>Embedded</friendlyName><modelNumber>9</modelNumber>
      <serialNumber>EMBEDDED-9</serialNumber></device></deviceList>
  </device>
</root>)";

TEST(Ssdp, DecodesNamedChildrenOnly) {
    struct Case {
        const char* name;
        std::string xml;
        std::optional<upnpDesc> want;
    } cases[] = {
        {"full", fullDescription,
         upnpDesc{"urn:schemas-upnp-org:device:MediaServer:1", "Living Room & Den", "Justin Maggard",
                  "Windows Media Connect compatible (MiniDLNA)", "1.3.0", "/", "http://192.168.1.7:8200/", "12345678"}},
        {"serial number prefixed, kept as written",
         "<r xmlns:u='urn:x'><device><u:serialNumber> SN 0042 </u:serialNumber></device></r>",
         upnpDesc{"", "", "", "", "", "", "", " SN 0042 "}},
        {"serial number beside the device is not the device's",
         "<r><serialNumber>X</serialNumber><device><serialNumber></serialNumber></device></r>", upnpDesc{}},
        {"any root name, prefixed names",
         "<u:anything xmlns:u='urn:x'><u:device><u:friendlyName>A</u:friendlyName></u:device></u:anything>",
         upnpDesc{"", "A", "", "", "", "", "", ""}},
        {"CDATA and nested elements", "<r><device><friendlyName>A<![CDATA[<B>]]><i>no</i>C</friendlyName></device></r>",
         upnpDesc{"", "A<B>C", "", "", "", "", "", ""}},
        {"device not under the root", "<r><x><device><friendlyName>A</friendlyName></device></x></r>", upnpDesc{}},
        {"text kept as written", "<r><device><presentationURL>\n  http://h/\n</presentationURL></device></r>",
         upnpDesc{"", "", "", "", "", "\n  http://h/\n", "", ""}},
        {"blank name", "<r><device><friendlyName>   </friendlyName></device></r>", upnpDesc{}},
        {"Latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><r><device><friendlyName>Caf\xe9</friendlyName></device></r>",
         upnpDesc{"", "Caf\xc3\xa9", "", "", "", "", "", ""}},
        {"entity declarations are not expanded",
         "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
         "<r><device><friendlyName>&b;</friendlyName></device></r>",
         upnpDesc{"", "&b;", "", "", "", "", "", ""}},
        {"embedded types at any depth in document order, blank ones left out",
         "<r><device><deviceType>R</deviceType><deviceList><device><deviceType> A </deviceType><deviceList>"
         "<device><deviceType>B</deviceType></device></deviceList></device><u:device xmlns:u='urn:x'>"
         "<u:deviceType>C</u:deviceType></u:device><device><deviceType> </deviceType></device><other>"
         "<deviceType>D</deviceType></other></deviceList></device></r>",
         upnpDesc{"R", "", "", "", "", "", "", "", {"A", "B", "C"}}},
        {"a device list beside the device is not its",
         "<r><deviceList><device><deviceType>A</deviceType></device></deviceList><device/></r>", upnpDesc{}},
        {"truncated", std::string(fullDescription).substr(0, 300), std::nullopt},
        {"mismatched tags", "<r><device></r></device>", std::nullopt},
        {"not XML", "HTTP/1.1 200 OK", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decodeUpnpDesc(c.xml);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->DeviceType, c.want->DeviceType);
        EXPECT_EQ(got->FriendlyName, c.want->FriendlyName);
        EXPECT_EQ(got->Manufacturer, c.want->Manufacturer);
        EXPECT_EQ(got->ModelName, c.want->ModelName);
        EXPECT_EQ(got->ModelNumber, c.want->ModelNumber);
        EXPECT_EQ(got->PresentationURL, c.want->PresentationURL);
        EXPECT_EQ(got->URLBase, c.want->URLBase);
        EXPECT_EQ(got->SerialNumber, c.want->SerialNumber);
        EXPECT_EQ(got->EmbeddedTypes, c.want->EmbeddedTypes);
    }
}

TEST(Ssdp, EmbeddedDevicesAreReadWithinBounds) {
    std::string deep = "<r><device>";
    for (int i = 0; i < 20; ++i) deep += "<deviceList><device><deviceType>T" + std::to_string(i) + "</deviceType>";
    for (int i = 0; i < 20; ++i) deep += "</device></deviceList>";
    deep += "</device></r>";
    auto got = decodeUpnpDesc(deep);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->EmbeddedTypes.size(), std::size_t(upnpEmbeddedDepth));
    EXPECT_EQ(got->EmbeddedTypes.back(), "T" + std::to_string(upnpEmbeddedDepth - 1));

    std::string wide = "<r><device><deviceList>";
    for (int i = 0; i < 100; ++i) wide += "<device><deviceType>T" + std::to_string(i) + "</deviceType></device>";
    wide += "</deviceList></device></r>";
    got = decodeUpnpDesc(wide);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->EmbeddedTypes.size(), upnpEmbeddedLimit);
    EXPECT_EQ(got->EmbeddedTypes.back(), "T" + std::to_string(upnpEmbeddedLimit - 1));
}

TEST(Ssdp, DeepNestingWithinTheLimitDecodes) {
    std::string xml;
    while (xml.size() + 7 < upnpDescLimit / 2) xml += "<a>";
    const std::size_t depth = xml.size() / 3;
    for (std::size_t i = 0; i < depth; ++i) xml += "</a>";
    EXPECT_TRUE(decodeUpnpDesc(xml));
    EXPECT_FALSE(decodeUpnpDesc(xml.substr(0, xml.size() - 1)));
}

TEST(Ssdp, ModelJoinsNameAndNumberUnlessOneHoldsIt) {
    struct Case {
        const char* maker;
        const char* name;
        const char* number;
        const char* want;
    } cases[] = {
        {"Maker", "Model", "X-1", "Model X-1"},
        {"Maker", " Model ", " ", "Model"},
        {"Maker", "", "X-1", "X-1"},
        {"Maker", "", "", ""},
        {"http://www.makemkv.com", "MakeMKV v1.7.4 win(x64-release)", "MakeMKV v1.7.4 win(x64-release)",
         "MakeMKV v1.7.4 win(x64-release)"},
        {"Samsung", "SMT-H3272", "3272", "SMT-H3272"},
        {"Samsung", "SMT-H3272", " smt-h ", "SMT-H3272"},
        {"AVM Berlin", "FRITZ!Box 7590", "avm", "FRITZ!Box 7590"},
        {"AVM Berlin", "", "avm", ""},
        {"LINKSYS", "Wireless-G ADSL Home Gateway", "WAG200G", "Wireless-G ADSL Home Gateway WAG200G"},
        {"Maker", "Model 10", "1", "Model 10"},
        {"Maker", "Model 1", "10", "Model 1 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.number);
        upnpDesc d;
        d.Manufacturer = c.maker;
        d.ModelName = c.name;
        d.ModelNumber = c.number;
        EXPECT_EQ(upnpModel(d), c.want);
    }
}

TEST(Ssdp, DeviceTypeGivesAtMostOneKind) {
    struct Case {
        const char* type;
        const char* kind;
    } cases[] = {
        {"urn:schemas-upnp-org:device:MediaRenderer:1", "Media"},
        {"urn:schemas-upnp-org:device:MediaServer:4", "Media"},
        {"urn:dial-multiscreen-org:device:dial:1", "Media"},
        {"urn:schemas-upnp-org:device:InternetGatewayDevice:2", "Network"},
        {"urn:schemas-upnp-org:device:WLANAccessPoint:1", "Network"},
        {"urn:schemas-upnp-org:device:Printer:1", "Printer"},
        {"urn:x:device:VideoPrinter:1", "Printer"},
        {"urn:schemas-upnp-org:device:DigitalSecurityCamera:1", "Camera"},
        {"urn:x:device:NetworkVideo:1", "Camera"},
        {"urn:schemas-opencable-com:device:OCAP_HOST:1", "Media"},
        {"urn:schemas-microsoft-com:device:tv:pbda:1", "Media"},
        {"urn:schemas-upnp-org:device:Basic:1", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(upnpKind(c.type), c.kind);
    }
}

// Where the root device type gives no kind, the types the device answered
// the searches with and its embedded devices' types do.
TEST(Ssdp, KindFromAnswersAndEmbeddedDevicesWhereTheRootGivesNone) {
    const auto answered = [](std::vector<std::string> targets) {
        std::vector<Service> out;
        for (auto& t : targets) out.push_back({"upnp", std::move(t), 0, nullptr});
        return out;
    };
    struct Case {
        const char* name;
        std::string rootType;
        std::vector<Service> services;
        std::vector<std::string> embedded;
        std::string_view kind;
    } cases[] = {
        {"the root's kind wins", "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
         answered({"urn:schemas-upnp-org:device:MediaRenderer:1"}), {"urn:schemas-upnp-org:device:MediaServer:1"},
         "Network"},
        {"an empty root type, a renderer's search target", "",
         answered({"upnp:rootdevice", "uuid:1", "urn:schemas-upnp-org:device:MediaRenderer:1"}), {}, "Media"},
        {"an embedded media server", "urn:schemas-cetoncorp-com:device:SecureContainer:1", answered({"upnp:rootdevice"}),
         {"urn:schemas-cetoncorp-com:device:SecureContainer:1", "urn:schemas-upnp-org:device:MediaServer:1"}, "Media"},
        {"the search targets before the embedded devices", "urn:x:device:Box:1",
         answered({"urn:schemas-upnp-org:device:Printer:1"}), {"urn:schemas-upnp-org:device:MediaServer:1"}, "Printer"},
        {"only upnp services count", "", {{"_ipp._tcp", "urn:x:device:Printer:1", 631, nullptr}}, {}, ""},
        {"none names a kind", "urn:schemas-upnp-org:device:Basic:1", answered({"upnp:rootdevice"}),
         {"urn:x:device:Light:1"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upnpDesc desc;
        desc.DeviceType = c.rootType;
        desc.EmbeddedTypes = c.embedded;
        EXPECT_EQ(upnpDeviceKind(desc, c.services), c.kind);
        Device d;
        d.Services = c.services;
        upnpDescribeStep(d, desc, "http://192.168.1.1/d.xml");
        EXPECT_EQ(d.Kinds, c.kind.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(c.kind)});
    }
}

TEST(Ssdp, PresentationLinkIsAReferenceResolvedAgainstTheBase) {
    const char* loc = "http://192.168.1.1:5000/rootDesc.xml";
    struct Case {
        const char* presentation;
        const char* urlBase;
        const char* want; // "" for no link
    } cases[] = {
        {"/", "", "http://192.168.1.1:5000/"},
        {"index.html", "", "http://192.168.1.1:5000/index.html"},
        {"../a/./b", "", "http://192.168.1.1:5000/a/b"},
        {"/../../", "", "http://192.168.1.1:5000/"},
        {"/", "http://192.168.1.1:80/base/", "http://192.168.1.1:80/"},
        {"setup", "http://192.168.1.1/base/", "http://192.168.1.1/base/setup"},
        {"setup", "http://[bad", "http://192.168.1.1:5000/setup"},
        {"HTTP://192.168.1.9/x", "", "http://192.168.1.9/x"},
        {"https://192.168.1.1/", "relative/base", "https://192.168.1.1/"},
        {"//192.168.1.2:8080/", "", "http://192.168.1.2:8080/"},
        {"ftp://192.168.1.1/", "", ""},
        {"javascript:alert(1)", "", ""},
        {"\nhttp://192.168.1.1/\n", "", ""},
        {"/", "relative/base", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.presentation);
        upnpDesc d;
        d.PresentationURL = c.presentation;
        d.URLBase = c.urlBase;
        EXPECT_EQ(upnpPresentationLink(d, loc).value_or(""), c.want);
    }
}

TEST(Ssdp, DescriptionStepFillsTheDevice) {
    const char* loc = "http://192.168.1.1:5000/rootDesc.xml";
    upnpDesc desc{"urn:schemas-upnp-org:device:MediaRenderer:1", " TV ", "Maker", "Model", "", "/", "", " SN-1 "};
    struct Case {
        const char* name;
        std::function<void(Device&)> before;
        std::function<void(const Device&)> check;
    } cases[] = {
        {"fresh device", [](Device&) {},
         [](const Device& d) {
             EXPECT_EQ(d.Name, "TV");
             EXPECT_EQ(d.nameRank, rankUPnP);
             EXPECT_EQ(d.Maker, "Maker");
             EXPECT_EQ(d.Model, "Model");
             EXPECT_EQ(d.Serial, "SN-1");
             EXPECT_EQ(d.Kinds, std::vector<std::string>{"Media"});
             ASSERT_EQ(d.Links.size(), 1u);
             EXPECT_EQ(d.Links[0].Label, "Web page");
             EXPECT_EQ(d.Links[0].URL, "http://192.168.1.1:5000/");
         }},
        {"lower-ranked name replaced, maker and serial number kept",
         [](Device& d) {
             d.SetName("cam.local", rankDante, NameSource::onvif);
             d.SetMaker("Earlier");
             d.SetSerial("ONVIF-7");
         },
         [](const Device& d) {
             EXPECT_EQ(d.Name, "TV");
             EXPECT_EQ(d.Maker, "Earlier");
             EXPECT_EQ(d.Serial, "ONVIF-7");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        c.before(d);
        upnpDescribeStep(d, desc, loc);
        c.check(d);
    }
    Device d;
    upnpDescribeStep(d, desc, loc);
    d.SetName("title", rankGeneric, NameSource::bonjour);
    EXPECT_EQ(d.Name, "TV");

    upnpDesc numbered = desc;
    numbered.FriendlyName = "  ";
    numbered.ModelNumber = "X-1";
    Device n;
    n.SetName("before", rankGeneric, NameSource::bonjour);
    upnpDescribeStep(n, numbered, loc);
    EXPECT_EQ(n.Name, "before");
    EXPECT_EQ(n.Model, "Model X-1");
}

TEST(Ssdp, ChoosesOneLocationPerAddress) {
    const auto a = make_address_v4("192.168.1.1"), b = make_address_v4("192.168.1.2");
    ssdpLocationTable table{
        {"http://192.168.1.1:5000/description.xml", a},
        {"http://192.168.1.1:5000/rootDesc.xml", a},
        {"http://192.168.1.1:5000/zzz.xml", a},
        {"http://192.168.1.2/one.xml", b},
    };
    auto chosen = chooseLocations(table);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[a], "http://192.168.1.1:5000/rootDesc.xml");
    EXPECT_EQ(chosen[b], "http://192.168.1.2/one.xml");
}

TEST(Ssdp, FetchesOnlyFromTheSender) {
    const auto from = make_address_v4("192.168.1.5");
    struct Case {
        const char* location;
        bool want;
    } cases[] = {
        {"http://192.168.1.5:49152/desc.xml", true},
        {"https://192.168.1.5/desc.xml", true},
        {"HTTP://192.168.1.5/desc.xml", true},
        {"http://[::ffff:192.168.1.5]:80/d.xml", true},
        {"http://192.168.1.6/desc.xml", false},
        {"http://router.lan/desc.xml", false},
        {"ftp://192.168.1.5/desc.xml", false},
        {"/desc.xml", false},
        {"http://192.168.1.5@10.0.0.1/", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(upnpFetchable(c.location, from), c.want);
    }
}

TEST(Ssdp, FloodIsCapped) {
    ssdpLocationTable table;
    std::map<asio::ip::address_v4, std::string> chosen;
    for (std::uint32_t i = 1; i <= 2000; ++i) {
        const asio::ip::address_v4 from(0x0A000000u + i);
        const auto location = "http://" + from.to_string() + "/d.xml";
        noteLocation(table, location, from);
        chosen[from] = location;
    }
    EXPECT_EQ(table.size(), ssdpLocationLimit);
    // A known Location still takes its later sender.
    const auto known = table.begin()->first;
    noteLocation(table, known, make_address_v4("10.9.9.9"));
    EXPECT_EQ(table.at(known), make_address_v4("10.9.9.9"));

    const auto jobs = upnpFetchJobs(chosen);
    ASSERT_EQ(jobs.size(), upnpFetchLimit);
    EXPECT_EQ(jobs.front().addr, make_address_v4("10.0.0.1"));
    // Locations that may not be fetched take no place among the jobs.
    chosen.begin()->second = "http://router.lan/d.xml";
    EXPECT_EQ(upnpFetchJobs(chosen).front().addr, make_address_v4("10.0.0.2"));
    EXPECT_EQ(upnpFetchJobs(chosen).size(), upnpFetchLimit);
}

// A stopped scan still chooses its descriptions, but every fetch fails at once.
TEST(Ssdp, FetchesOfAStoppedScanFailAtOnce) {
    std::atomic<int> connections = 0;
    test::LoopbackServer srv([&](test::tcp::socket s) -> asio::awaitable<void> {
        ++connections;
        co_await test::readRequest(s);
        co_await test::pause(5s);
    });
    std::map<asio::ip::address_v4, std::string> chosen;
    for (int i = 1; i <= 40; ++i) {
        chosen[make_address_v4("127.0.0." + std::to_string(i))] =
            "http://127.0.0." + std::to_string(i) + ":" + std::to_string(srv.port()) + "/d.xml";
    }
    CancelSignal sig;
    sig.cancel();
    Store store;
    asio::io_context ctx;
    auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(ctx, describeDevices(chosen, sig, store), asio::detached);
    ctx.run();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(connections, 0);
}

} // namespace
} // namespace qm
