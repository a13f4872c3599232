// Reads any text, as much of it as the Node API reader takes, as each of
// the three answers, and as the TXT values that choose the version and the
// access; checks the texts the facts are made of.
#include "discovery/nmos.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool isClean(const std::string& s) {
    for (const unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const auto text = std::string_view(reinterpret_cast<const char*>(data), size).substr(0, nmosAnswerLimit);

    const auto version = nmosVersion(text);
    check(version.empty() || version == "v1.0" || version == "v1.1" || version == "v1.2" || version == "v1.3");
    if (!version.empty()) check(nmosPaths(version).self == "/x-nmos/node/" + version + "/self");
    const auto access = nmosAccess({{"api_proto", std::string(text)}, {"api_auth", std::string(text)}});
    check((access == NmosAccess::open) == nmosNotReadText(access).empty());

    if (const auto self = decodeNmosSelf(text)) {
        check(isClean(self->label) && isClean(self->description));
        if (self->ptpClock) check(isClean(self->ptpClock->gmid) && !ptpClockText(*self->ptpClock).empty());
        for (const auto& i : self->interfaces) {
            const auto port = switchPortText(i);
            check(isClean(port) && port.empty() == (i.switchChassis.empty() && i.switchPort.empty()));
        }
    }
    const auto devices = decodeNmosDevices(text);
    const auto senders = decodeNmosSenders(text);
    check(devices.has_value() == senders.has_value());
    if (devices) check(!nmosCountText(devices->size(), senders->size()).empty());
    return 0;
}
