// SOAP over HTTP with the devices that answered a WS-Discovery probe: the
// metadata of a computer (WS-Transfer Get, Devices Profile) and the device
// information of an ONVIF camera, asked without credentials.
//
// Answers are untrusted: the caller reads at most wsdSoapAnswerLimit bytes,
// and decoding follows the rules of xml_text.hpp.
#pragma once

#include "devices/devices.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::size_t wsdSoapAnswerLimit = 65536;

// The Content-Type of both requests (SOAP 1.2).
inline constexpr std::string_view soapContentType = "application/soap+xml; charset=utf-8";

// A WS-Transfer Get addressed to the device's endpoint (the Address of its
// EndpointReference).
std::string wsdMetadataRequest(std::string_view endpoint, std::string_view messageId);

// What a computer's metadata says of it.
struct wsdMetadata {
    // From the hosting relationship's "pub:Computer" text, "NAME/Workgroup:GROUP"
    // or "NAME/Domain:DOMAIN" (a text without "/" is a name alone).
    std::string ComputerName;
    std::string Workgroup;
    std::string Domain;
    // From the ThisModel section.
    std::string Manufacturer;
    std::string ModelName;
};

// Reads the GetResponse's Metadata sections. Nothing when the text is not
// well-formed XML or holds no Metadata element in its Body.
std::optional<wsdMetadata> decodeWsdMetadata(std::string_view xml);

// What metadata puts on a computer: the computer name, maker, model and
// workgroup. A domain is not shown as one: it is no workgroup to join.
void wsdMetadataStep(Device& d, const wsdMetadata& m);

// ONVIF GetDeviceInformation, without credentials.
std::string onvifDeviceInfoRequest();

struct onvifDeviceInfo {
    std::string Manufacturer;
    std::string Model;
    std::string FirmwareVersion;
    std::string SerialNumber;
    std::string HardwareId;
};

// Reads a GetDeviceInformationResponse. Nothing for anything else: a Body
// with a SOAP fault (such as a camera's NotAuthorized), text that is not
// well-formed XML.
std::optional<onvifDeviceInfo> decodeOnvifDeviceInfo(std::string_view xml);

// What the device information puts on a camera: its firmware, serial number
// and hardware, its maker where it has none yet, and its model where it has
// none yet or only one from its scopes.
void onvifDeviceInfoStep(Device& d, const onvifDeviceInfo& i);

// Text made safe to place in XML character data or a quoted attribute.
std::string xmlEscape(std::string_view s);

} // namespace qm
