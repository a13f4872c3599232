// Reads any body as a multipart form, once whole and once in pieces of a size
// the input picks, and checks that both give the same events, that data
// events are the input's own bytes, and that no more than maxPending() bytes
// ever wait for input. The same bytes go through the Content-Type and
// Content-Disposition parsers.
//
// Input: one byte for the boundary's length (1 to 70), one for the piece size,
// the boundary, then the body.
#include "base/multipart.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using qm::MultipartReader;
using Event = MultipartReader::Event;

std::string events(std::string_view boundary, std::string_view body, std::size_t piece) {
    MultipartReader r(boundary);
    std::string pending, out;
    std::size_t fed = 0;
    // Every event but needMore consumes input or ends the form.
    for (std::size_t steps = 0; steps < 4 * body.size() + 16; ++steps) {
        const bool final = fed == body.size();
        const auto s = r.next(pending, final);
        if (s.consumed > pending.size()) std::abort();
        switch (s.event) {
        case Event::needMore: {
            if (final) std::abort();
            pending.erase(0, s.consumed);
            if (pending.size() > r.maxPending()) std::abort();
            const auto n = std::min(piece, body.size() - fed);
            pending.append(body.substr(fed, n));
            fed += n;
            continue;
        }
        case Event::partBegin: out += "<" + r.formName() + "|" + r.fileName() + ">"; break;
        case Event::data:
            if (s.data.empty() || s.data != std::string_view(pending).substr(0, s.consumed)) std::abort();
            out.append(s.data);
            break;
        case Event::partEnd: out += "</>"; break;
        case Event::end: return out + "END";
        case Event::error: return out + "ERR" + std::to_string(r.error().value());
        }
        pending.erase(0, s.consumed);
    }
    std::abort(); // no progress
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)qm::multipartBoundary(bytes);
    (void)qm::formDataNames(bytes);
    if (size < 3) return 0;
    const std::size_t length = 1 + data[0] % 70;
    const std::size_t piece = 1 + data[1];
    if (size < 2 + length) return 0;
    const auto boundary = bytes.substr(2, length);
    const auto body = bytes.substr(2 + length);
    if (events(boundary, body, body.size() + 1) != events(boundary, body, piece)) std::abort();
    return 0;
}
