#include "discovery/wsd_soap.hpp"

#include "base/text.hpp"
#include "base/xml_text.hpp"

namespace qm {

namespace {

// The Body of a SOAP envelope; an empty node when the root is no Envelope.
pugi::xml_node soapBody(const pugi::xml_document& doc) {
    auto root = doc.document_element();
    if (localName(root.name()) != "Envelope") return {};
    return childNamed(root, "Body");
}

// Keeps the first non-blank value.
void keepFirst(std::string& kept, std::string value) {
    if (trimSpace(kept).empty()) kept = std::move(value);
}

// "NAME/Workgroup:GROUP" or "NAME/Domain:DOMAIN", as computers describe
// their membership.
void splitComputer(std::string_view text, wsdMetadata& m) {
    const std::string t = trimSpace(text);
    const auto slash = t.find('/');
    m.ComputerName = trimSpace(std::string_view(t).substr(0, slash));
    if (slash == std::string::npos) return;
    const std::string_view rest = std::string_view(t).substr(slash + 1);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return;
    const std::string kind = asciiLower(rest.substr(0, colon));
    std::string value = trimSpace(rest.substr(colon + 1));
    if (kind == "workgroup") m.Workgroup = std::move(value);
    if (kind == "domain") m.Domain = std::move(value);
}

// The first "Computer" text of the Host elements of a Relationship section.
std::string hostComputer(pugi::xml_node relationship) {
    for (auto host : relationship.children()) {
        if (localName(host.name()) != "Host") continue;
        if (auto text = childText(host, "Computer"); !trimSpace(text).empty()) return text;
    }
    return {};
}

} // namespace

std::string xmlEscape(std::string_view s) {
    static constexpr Replacement refs[] = {
        {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}, {"'", "&apos;"},
    };
    return replaceOnePass(s, refs);
}

std::string wsdMetadataRequest(std::string_view endpoint, std::string_view messageId) {
    std::string m =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
        "<e:Header><w:MessageID>";
    m += xmlEscape(messageId);
    m += "</w:MessageID><w:To>";
    m += xmlEscape(endpoint);
    m += "</w:To><w:Action>http://schemas.xmlsoap.org/ws/2004/09/transfer/Get</w:Action>"
         "<w:ReplyTo><w:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</w:Address></w:ReplyTo>"
         "</e:Header><e:Body/></e:Envelope>";
    return m;
}

std::optional<wsdMetadata> decodeWsdMetadata(std::string_view xml) {
    pugi::xml_document doc;
    if (!loadXml(doc, xml)) return std::nullopt;
    auto metadata = childNamed(soapBody(doc), "Metadata");
    if (!metadata) return std::nullopt;
    wsdMetadata out;
    std::string computer;
    for (auto section : metadata.children()) {
        if (localName(section.name()) != "MetadataSection") continue;
        if (auto model = childNamed(section, "ThisModel")) {
            keepFirst(out.Manufacturer, childText(model, "Manufacturer"));
            keepFirst(out.ModelName, childText(model, "ModelName"));
        }
        if (auto relationship = childNamed(section, "Relationship")) keepFirst(computer, hostComputer(relationship));
    }
    splitComputer(computer, out);
    return out;
}

void wsdMetadataStep(Device& d, const wsdMetadata& m) {
    d.SetName(m.ComputerName, rankWsdComputer, NameSource::wsDiscovery);
    d.SetMaker(m.Manufacturer);
    d.SetModel(m.ModelName);
    d.SetWorkgroup(m.Workgroup);
}

std::string onvifDeviceInfoRequest() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
           "<e:Body><tds:GetDeviceInformation/></e:Body></e:Envelope>";
}

std::optional<onvifDeviceInfo> decodeOnvifDeviceInfo(std::string_view xml) {
    pugi::xml_document doc;
    if (!loadXml(doc, xml)) return std::nullopt;
    auto body = soapBody(doc);
    auto answer = childNamed(body, "GetDeviceInformationResponse");
    if (!answer || childNamed(body, "Fault")) return std::nullopt;
    return onvifDeviceInfo{childText(answer, "Manufacturer"), childText(answer, "Model"),
                           childText(answer, "FirmwareVersion"), childText(answer, "SerialNumber"),
                           childText(answer, "HardwareId")};
}

void onvifDeviceInfoStep(Device& d, const onvifDeviceInfo& i) {
    d.SetMaker(i.Manufacturer);
    d.SetOwnModel(i.Model);
    d.SetFirmware(i.FirmwareVersion);
    d.SetSerial(i.SerialNumber);
    d.SetHardware(i.HardwareId);
}

} // namespace qm
