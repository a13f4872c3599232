#include "http/static_file.hpp"

#include "base/random.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

namespace qm {

namespace chrono = std::chrono;

namespace {

constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> dayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

SysTime wholeSeconds(SysTime t) { return chrono::floor<chrono::seconds>(t); }

// A run of decimal digits; nothing when anything else is in it.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// "HH:MM:SS" on a day, in UTC.
std::optional<SysTime> makeTime(std::optional<std::uint64_t> year, std::string_view month,
                                std::optional<std::uint64_t> day, std::string_view clock) {
    const auto m = std::find(monthNames.begin(), monthNames.end(), month);
    if (!year || !day || m == monthNames.end() || clock.size() != 8 || clock[2] != ':' || clock[5] != ':')
        return std::nullopt;
    const auto h = number(clock.substr(0, 2)), min = number(clock.substr(3, 2)), s = number(clock.substr(6, 2));
    // The system clock counts nanoseconds in 64 bits, which ends in 2262.
    if (!h || !min || !s || *h > 23 || *min > 59 || *s > 60 || *year < 1900 || *year > 2200 || *day > 31)
        return std::nullopt;
    const chrono::year_month_day ymd{chrono::year(static_cast<int>(*year)),
                                     chrono::month(static_cast<unsigned>(m - monthNames.begin() + 1)),
                                     chrono::day(static_cast<unsigned>(*day))};
    if (!ymd.ok()) return std::nullopt;
    return chrono::sys_days(ymd) + chrono::hours(*h) + chrono::minutes(*min) + chrono::seconds(*s);
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a list of entity tags ("*" or `"x", W/"y"`) holds `etag`; the
// strong comparison never matches a weak tag.
bool listHasTag(std::string_view list, std::string_view etag, bool strong) {
    list = trimBlanks(list);
    if (list == "*") return true;
    while (!list.empty()) {
        list = trimBlanks(list);
        if (!list.empty() && list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        const bool weak = list.starts_with("W/");
        if (weak) list.remove_prefix(2);
        if (list.empty() || list.front() != '"') return false;
        const auto close = list.find('"', 1);
        if (close == std::string_view::npos) return false;
        if (list.substr(0, close + 1) == etag && !(strong && weak)) return true;
        list.remove_prefix(close + 1);
    }
    return false;
}

bool overlapping(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].first + ranges[i - 1].length) return true;
    return false;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" +
           std::to_string(size);
}

FileBody rangesBody(const OpenedFile& f, const std::vector<ByteRange>& ranges, std::string_view contentType,
                    std::string_view boundary) {
    FileBody body{f.stream, {}};
    for (const auto& r : ranges) {
        std::string head = body.pieces.empty() ? "" : "\r\n";
        head += "--" + std::string(boundary) + "\r\nContent-Type: " + std::string(contentType) +
                "\r\nContent-Range: " + contentRange(r, f.stamp.size) + "\r\n\r\n";
        body.pieces.push_back({std::move(head), r.first, r.length});
    }
    body.pieces.push_back({"\r\n--" + std::string(boundary) + "--\r\n", 0, 0});
    return body;
}

} // namespace

std::string httpDate(SysTime t) {
    const auto secs = chrono::floor<chrono::seconds>(t);
    const auto days = chrono::floor<chrono::days>(secs);
    const chrono::year_month_day ymd{days};
    const chrono::hh_mm_ss clock{secs - days};
    const auto weekday = chrono::weekday{days}.c_encoding();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[weekday].data(),
                  static_cast<unsigned>(ymd.day()), monthNames[static_cast<unsigned>(ymd.month()) - 1].data(),
                  static_cast<int>(ymd.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return buf;
}

std::optional<SysTime> parseHttpDate(std::string_view s) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (s.size() == 29 && s.substr(3, 2) == ", " && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
        s.substr(25) == " GMT")
        return makeTime(number(s.substr(12, 4)), s.substr(8, 3), number(s.substr(5, 2)), s.substr(17, 8));
    // Sunday, 06-Nov-94 08:49:37 GMT
    if (const auto comma = s.find(", "); comma != std::string_view::npos && s.size() == comma + 24) {
        const auto r = s.substr(comma + 2);
        if (r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT") return std::nullopt;
        auto year = number(r.substr(7, 2));
        if (year) *year += *year < 70 ? 2000 : 1900;
        return makeTime(year, r.substr(3, 3), number(r.substr(0, 2)), r.substr(10, 8));
    }
    // Sun Nov  6 08:49:37 1994
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
        const auto day = s.substr(s[8] == ' ' ? 9 : 8, s[8] == ' ' ? 1 : 2); // the day is padded with a blank
        return makeTime(number(s.substr(20, 4)), s.substr(4, 3), number(day), s.substr(11, 8));
    }
    return std::nullopt;
}

std::string entityTag(const FileStamp& f) {
    const auto secs = chrono::duration_cast<chrono::seconds>(f.modified.time_since_epoch()).count();
    char buf[48];
    std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(secs),
                  static_cast<unsigned long long>(f.size));
    return buf;
}

RangePlan planRanges(std::string_view range, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (range.size() < unit.size() || asciiLower(range.substr(0, unit.size())) != unit) return {};
    std::vector<ByteRange> out;
    bool asked = false;
    for (auto rest = range.substr(unit.size()); !rest.empty();) {
        const auto comma = std::min(rest.find(','), rest.size());
        const auto spec = trimBlanks(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
        if (spec.empty()) continue;
        asked = true;
        const auto dash = spec.find('-');
        if (dash == std::string_view::npos) return {};
        const auto from = spec.substr(0, dash), to = spec.substr(dash + 1);
        if (from.empty()) { // the last N bytes
            const auto n = number(to);
            if (!n) return {};
            if (*n > 0 && size > 0) out.push_back({size - std::min(size, *n), std::min(size, *n)});
            continue;
        }
        const auto first = number(from);
        const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(to);
        if (!first || !last || *last < *first) return {};
        if (*first < size) out.push_back({*first, std::min(*last, size - 1) - *first + 1});
    }
    if (!asked) return {};
    if (out.empty()) return {RangePlan::Kind::unsatisfiable, {}};
    if (out.size() > maxRanges || overlapping(out)) return {};
    return {RangePlan::Kind::partial, std::move(out)};
}

Precondition checkPreconditions(const http::request_header<>& h, std::string_view etag, SysTime modified) {
    const bool getOrHead = h.method() == http::verb::get || h.method() == http::verb::head;
    const auto ifMatch = std::string_view(h[http::field::if_match]);
    if (!ifMatch.empty()) {
        if (!listHasTag(ifMatch, etag, true)) return Precondition::failed;
    } else if (const auto d = parseHttpDate(h[http::field::if_unmodified_since]); d && wholeSeconds(modified) > *d) {
        return Precondition::failed;
    }
    const auto ifNoneMatch = std::string_view(h[http::field::if_none_match]);
    if (!ifNoneMatch.empty()) {
        if (listHasTag(ifNoneMatch, etag, false)) return getOrHead ? Precondition::notModified : Precondition::failed;
    } else if (getOrHead) {
        if (const auto d = parseHttpDate(h[http::field::if_modified_since]); d && wholeSeconds(modified) <= *d)
            return Precondition::notModified;
    }
    return Precondition::proceed;
}

bool ifRangeHolds(const http::request_header<>& h, std::string_view etag, SysTime modified) {
    const auto v = trimBlanks(h[http::field::if_range]);
    if (v.empty()) return true;
    if (v.starts_with("W/")) return false; // only a strong validator may unlock a range
    if (v.starts_with("\"")) return v == etag;
    const auto d = parseHttpDate(v);
    return d && *d == wholeSeconds(modified);
}

std::optional<OpenedFile> openForServing(const std::filesystem::path& path) {
    auto stream = std::make_shared<std::ifstream>(path, std::ios::binary);
    std::error_code ec;
    if (!*stream || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return OpenedFile{std::move(stream),
                      {size, chrono::time_point_cast<SysTime::duration>(chrono::file_clock::to_sys(written))}};
}

Response fileAnswer(const Request& req, const OpenedFile& file, std::string_view contentType) {
    const auto& f = file.stamp;
    const auto etag = entityTag(f);
    Response res{http::status::ok, 11};
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::last_modified, httpDate(f.modified));
    res.set(http::field::etag, etag);
    switch (checkPreconditions(req.msg, etag, f.modified)) {
    case Precondition::notModified: res.result(http::status::not_modified); return res;
    case Precondition::failed: return textError(http::status::precondition_failed, "precondition failed");
    case Precondition::proceed: break;
    }
    const bool rangesApply = req.msg.method() == http::verb::get && ifRangeHolds(req.msg, etag, f.modified);
    const auto plan = rangesApply ? planRanges(req.header("Range"), f.size) : RangePlan{};
    switch (plan.kind) {
    case RangePlan::Kind::whole:
        res.set(http::field::content_type, contentType);
        res.file = FileBody{file.stream, {{"", 0, f.size}}};
        return res;
    case RangePlan::Kind::unsatisfiable: {
        auto r = textError(http::status::range_not_satisfiable, "range not satisfiable");
        r.set(http::field::content_range, "bytes */" + std::to_string(f.size));
        return r;
    }
    case RangePlan::Kind::partial: break;
    }
    res.result(http::status::partial_content);
    if (plan.ranges.size() == 1) {
        const auto& r = plan.ranges.front();
        res.set(http::field::content_type, contentType);
        res.set(http::field::content_range, contentRange(r, f.size));
        res.file = FileBody{file.stream, {{"", r.first, r.length}}};
        return res;
    }
    auto boundary = uuid4();
    std::erase(boundary, '-');
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    res.file = rangesBody(file, plan.ranges, contentType, boundary);
    return res;
}

} // namespace qm
