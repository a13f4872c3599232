// Reads any text as a site's memory file and checks what the reader promises:
// at most maxSiteDevices devices, each with an address; what was read writes
// a file that reads back the same; and every time read writes as a date, as
// the state answer and the report write them. Then it matches the devices as
// a scan's end does.
#include "site/site_memory.hpp"
#include "site/sites.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto r = decodeSiteFile(text);
    if (!r) return 0;
    if (r->Devices.size() > maxSiteDevices) std::abort();

    // Invalid UTF-8 is written as the escape \ufffd and reads back as the
    // character itself, so a file that had some is stable one round later.
    const auto once = encodeSiteFile(*r);
    const auto again = decodeSiteFile(once);
    if (!again) std::abort();
    const auto twice = encodeSiteFile(*again);
    if (once.find("\\ufffd") == std::string::npos && (twice != once || again->Devices != r->Devices)) std::abort();
    if (encodeSiteFile(*decodeSiteFile(twice)) != twice) std::abort();

    JsonOut out;
    out.beginArray();
    if (r->LastVisit) out.value(rfc3339Seconds(*r->LastVisit));
    for (const auto& d : r->Devices) {
        if (d.IP.empty()) std::abort();
        writeJson(out, d); // a missing device, with its last time seen
        out.value(rfc3339Nano(d.FirstSeen));
        if (d.Announced) out.value(rfc3339Nano(*d.Announced));
    }
    out.endArray();

    // A scan's end: a device heard at each remembered place, as the memory
    // takes it in and matches it against its records.
    const SiteIndex index(r->Devices);
    std::vector<Device> listed;
    for (const auto& d : r->Devices) {
        if (listed.size() == 64) break;
        Device heard;
        heard.IP = d.IP;
        heard.MAC = d.MAC;
        heard.Heard = d.LastSeen;
        heard.Via = {"Port scan"};
        (void)changeOf(r->Devices, index, heard);
        (void)rememberedFor(r->Devices, index, heard, d.FirstSeen);
        listed.push_back(std::move(heard));
    }
    auto list = r->Devices;
    recordHeard(list, listed, WallTime{});
    if (list.size() > maxSiteDevices) std::abort();
    return 0;
}
