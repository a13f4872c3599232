// Answers with a stored file the way static-file servers do: validators
// (Last-Modified and a strong ETag), conditional requests (304 and 412) and
// byte ranges (206, several ranges as multipart/byteranges, 416 with
// "bytes */N"), so a browser can cache a file and a PDF viewer can seek in
// it. The decisions are pure functions of the request's header and the
// file's size and time.
#pragma once

#include "http/http_server.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using SysTime = std::chrono::system_clock::time_point;

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), to the whole second.
std::string httpDate(SysTime t);
// IMF-fixdate and the two obsolete forms (RFC 850 and asctime), which RFC
// 9110 asks recipients to accept; years 1900 to 2200, within the clock's reach.
std::optional<SysTime> parseHttpDate(std::string_view s);

struct FileStamp {
    std::uint64_t size = 0;
    SysTime modified;
};
// A strong validator built from the file's time and size. Stored manuals
// never change after they are written, so it names one content.
std::string entityTag(const FileStamp& f);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangePlan {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    std::vector<ByteRange> ranges; // for partial: in the order asked, each inside the file
};

// More ranges than this in one request get the whole file.
inline constexpr std::size_t maxRanges = 32;

// What to send for a Range header and a file of `size` bytes: the whole file
// when the header is absent, not about bytes, malformed, or asks for
// overlapping ranges (which covers asking for more bytes than the file has)
// or too many; unsatisfiable when no range starts inside the file.
RangePlan planRanges(std::string_view range, std::uint64_t size);

enum class Precondition { proceed, notModified, failed };
// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since, in the
// order RFC 9110 (13.2.2) gives.
Precondition checkPreconditions(const http::request_header<>& h, std::string_view etag, SysTime modified);
// Whether a Range header may be honoured: no If-Range, or one that names the
// current ETag or time.
bool ifRangeHolds(const http::request_header<>& h, std::string_view etag, SysTime modified);

struct OpenedFile {
    std::shared_ptr<std::istream> stream;
    FileStamp stamp;
};
// Opens a regular file for sending; nothing when it cannot be. Blocks.
std::optional<OpenedFile> openForServing(const std::filesystem::path& path);

// The answer to a GET or HEAD of the file with the given Content-Type: 200 or
// 206 with the file body, 304, 412 or 416.
Response fileAnswer(const Request& req, const OpenedFile& file, std::string_view contentType);

} // namespace qm
