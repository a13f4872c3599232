#include "discovery/wsd_soap.hpp"

#include "discovery/wsd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace qm {
namespace {

std::string testData(const std::string& file) {
    std::ifstream in(std::string(QM_TEST_DATA) + "/wsd/" + file, std::ios::binary);
    EXPECT_TRUE(in) << "missing test data " << file;
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string envelope(const std::string& body) {
    return R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">)"
           "<s:Body>" + body + "</s:Body></s:Envelope>";
}

// Metadata sections as computers send them: the model, then the hosting
// relationship with its Host elements.
std::string metadata(const std::string& model, const std::string& hosts) {
    return envelope("<x:Metadata><x:MetadataSection Dialect=\"d/ThisModel\"><p:ThisModel>" + model +
                    "</p:ThisModel></x:MetadataSection><x:MetadataSection Dialect=\"d/Relationship\">"
                    "<p:Relationship Type=\"host\">" + hosts + "</p:Relationship></x:MetadataSection></x:Metadata>");
}

TEST(WsdSoap, DecodesComputerMetadata) {
    const std::string maker = "<p:Manufacturer>Contoso</p:Manufacturer><p:ModelName>Desk 1</p:ModelName>";
    struct Case {
        const char* name;
        std::string xml;
        std::optional<wsdMetadata> want;
    } cases[] = {
        {"wsdd in a workgroup", testData("wsdd-metadata.xml"), wsdMetadata{"LABHOST", "WORKGROUP", "", "wsdd", "wsdd"}},
        {"wsdd in a domain", testData("wsdd-metadata-domain.xml"),
         wsdMetadata{"labhost2", "", "EXAMPLE.ORG", "wsdd", "wsdd"}},
        {"a name alone", metadata(maker, "<p:Host><c:Computer> PC-7 </c:Computer></p:Host>"),
         wsdMetadata{"PC-7", "", "", "Contoso", "Desk 1"}},
        {"membership of another kind",
         metadata("", "<p:Host><c:Computer>PC-7/Team:Blue</c:Computer></p:Host>"), wsdMetadata{"PC-7", "", "", "", ""}},
        {"membership word in other case",
         metadata("", "<p:Host><c:Computer>PC-7/WORKGROUP: HOME </c:Computer></p:Host>"),
         wsdMetadata{"PC-7", "HOME", "", "", ""}},
        {"first Host with a computer",
         metadata("", "<p:Host><c:Computer> </c:Computer></p:Host><p:Host><c:Computer>B/Workgroup:W</c:Computer></p:Host>"
                      "<p:Host><c:Computer>C</c:Computer></p:Host>"),
         wsdMetadata{"B", "W", "", "", ""}},
        {"CDATA and an entity", metadata("", "<p:Host><c:Computer><![CDATA[R&D]]>&amp;1</c:Computer></p:Host>"),
         wsdMetadata{"R&D&1", "", "", "", ""}},
        {"no relationship", metadata(maker, ""), wsdMetadata{"", "", "", "Contoso", "Desk 1"}},
        {"elements without prefixes",
         R"(<Envelope><Body><Metadata><MetadataSection><Relationship><Host><Computer>X</Computer></Host></Relationship>)"
         "</MetadataSection></Metadata></Body></Envelope>",
         wsdMetadata{"X", "", "", "", ""}},
        {"computer text outside a Host",
         metadata("", "<c:Computer>X</c:Computer>"), wsdMetadata{"", "", "", "", ""}},
        {"entity declarations are not expanded",
         "<!DOCTYPE e [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]>" +
             metadata("", "<p:Host><c:Computer>&b;</c:Computer></p:Host>"),
         wsdMetadata{"&b;", "", "", "", ""}},
        {"Latin-1 declared",
         "<?xml version='1.0' encoding='ISO-8859-1'?><Envelope><Body><Metadata><MetadataSection><Relationship><Host>"
         "<Computer>CAF\xc9/Workgroup:W</Computer></Host></Relationship></MetadataSection></Metadata></Body></Envelope>",
         wsdMetadata{"CAF\xc3\x89", "W", "", "", ""}},
        {"no Metadata in the Body", envelope("<x:Other/>"), std::nullopt},
        {"a root that is no Envelope", "<Body><Metadata/></Body>", std::nullopt},
        {"not well-formed", metadata(maker, "<p:Host>"), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = decodeWsdMetadata(c.xml);
        ASSERT_EQ(m.has_value(), c.want.has_value());
        if (!m) continue;
        EXPECT_EQ(m->ComputerName, c.want->ComputerName);
        EXPECT_EQ(m->Workgroup, c.want->Workgroup);
        EXPECT_EQ(m->Domain, c.want->Domain);
        EXPECT_EQ(m->Manufacturer, c.want->Manufacturer);
        EXPECT_EQ(m->ModelName, c.want->ModelName);
    }
}

// Any cut of a captured answer is no answer: a body cut at the size limit or
// by a failed read gives nothing rather than part of a name.
TEST(WsdSoap, CutAnswersDecodeToNothing) {
    for (const char* file : {"wsdd-metadata.xml", "wsdd-metadata-domain.xml"}) {
        SCOPED_TRACE(file);
        const std::string xml = testData(file);
        ASSERT_TRUE(decodeWsdMetadata(xml));
        for (std::size_t n = 0; n < xml.size(); ++n) {
            const std::string cut = xml.substr(0, n); // its own buffer, for the sanitizers
            ASSERT_FALSE(decodeWsdMetadata(cut)) << "cut at " << n;
        }
    }
}

TEST(WsdSoap, DecodesCameraDeviceInformation) {
    const std::string answer =
        "<tds:GetDeviceInformationResponse xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
        "<tds:Manufacturer>Acme</tds:Manufacturer><tds:Model>IPC-1</tds:Model>"
        "<tds:FirmwareVersion> 5.7.3 </tds:FirmwareVersion><tds:SerialNumber>SN-0042</tds:SerialNumber>"
        "<tds:HardwareId>HW-9</tds:HardwareId></tds:GetDeviceInformationResponse>";
    const std::string notAuthorized =
        "<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:NotAuthorized</s:Value></s:Subcode>"
        "</s:Code><s:Reason><s:Text xml:lang=\"en\">Sender not Authorized</s:Text></s:Reason></s:Fault>";
    struct Case {
        const char* name;
        std::string xml;
        std::optional<onvifDeviceInfo> want;
    } cases[] = {
        {"the answer", envelope(answer), onvifDeviceInfo{"Acme", "IPC-1", " 5.7.3 ", "SN-0042", "HW-9"}},
        {"fields left out", envelope("<GetDeviceInformationResponse><Model>M</Model></GetDeviceInformationResponse>"),
         onvifDeviceInfo{"", "M", "", "", ""}},
        {"a NotAuthorized fault", envelope(notAuthorized), std::nullopt},
        {"the answer beside a fault", envelope(notAuthorized + answer), std::nullopt},
        {"the answer outside the Body", "<s:Envelope xmlns:s=\"x\">" + answer + "</s:Envelope>", std::nullopt},
        {"a root that is no Envelope", "<Body>" + answer + "</Body>", std::nullopt},
        {"not well-formed", envelope(answer).substr(0, 200), std::nullopt},
        {"an HTML page", "<html><body>Login</body></html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto i = decodeOnvifDeviceInfo(c.xml);
        ASSERT_EQ(i.has_value(), c.want.has_value());
        if (!i) continue;
        EXPECT_EQ(i->Manufacturer, c.want->Manufacturer);
        EXPECT_EQ(i->Model, c.want->Model);
        EXPECT_EQ(i->FirmwareVersion, c.want->FirmwareVersion);
        EXPECT_EQ(i->SerialNumber, c.want->SerialNumber);
        EXPECT_EQ(i->HardwareId, c.want->HardwareId);
    }
}

TEST(WsdSoap, MetadataNamesAComputerBelowEveryAnnouncedName) {
    const wsdMetadata m{"LABHOST", "WORKGROUP", "", "wsdd", "wsdd"};
    Device looked;
    looked.SetName("labhost.example.org", rankReverseDNS, NameSource::reverseDNS);
    looked.SetMaker("Dell");
    wsdMetadataStep(looked, m);
    EXPECT_EQ(looked.Name, "LABHOST");
    EXPECT_EQ(looked.NameFrom, NameSource::wsDiscovery);
    EXPECT_EQ(looked.Maker, "Dell");
    EXPECT_EQ(looked.Model, "wsdd");

    Device announced;
    announced.SetName("Studio PC", rankGeneric, NameSource::bonjour);
    wsdMetadataStep(announced, m);
    EXPECT_EQ(announced.Name, "Studio PC");
    EXPECT_EQ(announced.NameFrom, NameSource::bonjour);

    Device nameless;
    wsdMetadataStep(nameless, wsdMetadata{"", "", "", "wsdd", ""});
    EXPECT_EQ(nameless.Name, "");
    EXPECT_EQ(nameless.NameFrom, NameSource::none);
}

// A workgroup shows as one; a domain is no workgroup to join, and shows as none.
TEST(WsdSoap, MetadataGivesTheWorkgroup) {
    const struct {
        const char* file;
        std::string workgroup;
    } rows[] = {{"wsdd-metadata.xml", "WORKGROUP"}, {"wsdd-metadata-domain.xml", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto m = decodeWsdMetadata(testData(row.file));
        ASSERT_TRUE(m);
        Device d;
        wsdMetadataStep(d, *m);
        EXPECT_EQ(d.Workgroup, row.workgroup);
    }
}

TEST(WsdSoap, DeviceInformationFillsOnlyWhatTheScopesLeftOpen) {
    Device d;
    d.SetMaker("Acme");
    onvifDeviceInfoStep(d, onvifDeviceInfo{"Acme Corporation", "IPC-1 Pro", " 5.7.3 ", "SN-0042", " "});
    EXPECT_EQ(d.Maker, "Acme");
    EXPECT_EQ(d.Model, "IPC-1 Pro");
    EXPECT_EQ(d.Firmware, "5.7.3");
    EXPECT_EQ(d.Serial, "SN-0042");
    EXPECT_EQ(d.Hardware, "");
}

// The camera's own answer names the model better than its scope.
TEST(WsdSoap, DeviceInformationReplacesTheScopesModel) {
    const std::string probe = testData("predator_Probe.xml");
    auto reply = parseWsdReply(probe);
    ASSERT_TRUE(reply);
    auto info = decodeOnvifDeviceInfo(testData("predator_GetDeviceInformation.xml"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Model, "Mockup Model");
    Device d;
    wsdStep(d, *reply, boost::asio::ip::make_address("192.168.1.30"));
    EXPECT_EQ(d.Model, "HD PREDATOR");
    onvifDeviceInfoStep(d, *info);
    EXPECT_EQ(d.Name, "PREDATOR");
    EXPECT_EQ(d.Maker, "Mockup Manufacturer");
    EXPECT_EQ(d.Model, "Mockup Model");
    EXPECT_EQ(d.Firmware, "Mockup_15_14_13");
    EXPECT_EQ(d.Serial, "00000000");
    EXPECT_EQ(d.Hardware, "MOCKUP");
}

TEST(WsdSoap, RequestsAreExact) {
    EXPECT_EQ(wsdMetadataRequest("urn:uuid:1\"<&>", "uuid:2"),
              R"(<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" )"
              R"(xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing"><e:Header><w:MessageID>uuid:2</w:MessageID>)"
              R"(<w:To>urn:uuid:1&quot;&lt;&amp;&gt;</w:To><w:Action>http://schemas.xmlsoap.org/ws/2004/09/transfer/Get</w:Action>)"
              R"(<w:ReplyTo><w:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</w:Address></w:ReplyTo>)"
              R"(</e:Header><e:Body/></e:Envelope>)");
    EXPECT_EQ(onvifDeviceInfoRequest(),
              R"(<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" )"
              R"(xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><e:Body><tds:GetDeviceInformation/></e:Body></e:Envelope>)");
}

TEST(WsdSoap, EscapesXml) {
    EXPECT_EQ(xmlEscape(R"(a<b>&"c"'d&amp;)"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&amp;amp;");
    EXPECT_EQ(xmlEscape("urn:uuid:e5e61fb5"), "urn:uuid:e5e61fb5");
}

} // namespace
} // namespace qm
