// Reads any text as "library.json" and checks that what was read writes a
// file that reads back the same; also runs the note body, the Range header
// and the HTTP date readers over the same bytes and checks what they promise.
#include "http/static_file.hpp"
#include "manuals/library_json.hpp"
#include "routes/routes.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Invalid UTF-8 is written as the escape \ufffd and reads back as the
    // character itself, so a file that had some is stable one round later.
    const auto once = encodeLibraryFile(decodeLibraryFile(text).value_or(library{}));
    const auto twice = encodeLibraryFile(decodeLibraryFile(once).value());
    if (once.find("\\ufffd") == std::string::npos && twice != once) std::abort();
    if (encodeLibraryFile(decodeLibraryFile(twice).value()) != twice) std::abort();

    (void)parseNoteBody(text);

    for (const std::uint64_t fileSize : {0ull, 1ull, 1000ull}) {
        const auto plan = planRanges(text, fileSize);
        if (plan.kind == RangePlan::Kind::partial) {
            if (plan.ranges.empty() || plan.ranges.size() > maxRanges) std::abort();
            for (const auto& r : plan.ranges)
                if (r.length == 0 || r.first + r.length > fileSize) std::abort();
        } else if (!plan.ranges.empty()) {
            std::abort();
        }
    }

    if (const auto when = parseHttpDate(text); when && parseHttpDate(httpDate(*when)) != when) std::abort();
    return 0;
}
