// Feeds one SOAP answer, as much of it as the askers read, through both
// decoders and their device steps: a computer's metadata and a camera's
// device information.
#include "discovery/wsd_soap.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const auto answer = std::string_view(reinterpret_cast<const char*>(data), size).substr(0, wsdSoapAnswerLimit);
    if (auto m = decodeWsdMetadata(answer)) {
        Device d;
        wsdMetadataStep(d, *m);
    }
    if (auto info = decodeOnvifDeviceInfo(answer)) {
        Device d;
        onvifDeviceInfoStep(d, *info);
    }
    return 0;
}
