#include "http/static_file.hpp"
#include "support/temp_dir.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Kind = RangePlan::Kind;

// 1994-11-06 08:49:37 UTC, the example of RFC 9110.
const SysTime rfcExample = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;

TEST(HttpDate, WrittenAndRead) {
    EXPECT_EQ(httpDate(rfcExample + 750ms), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(httpDate(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 23h + 59min + 59s),
              "Thu, 29 Feb 2024 23:59:59 GMT");
    const struct {
        const char* text;
        std::optional<SysTime> when;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", rfcExample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", rfcExample},
        {"Sun Nov  6 08:49:37 1994", rfcExample},
        {"Mon, 06 Nov 1994 08:49:37 GMT", rfcExample}, // the day's name is not checked
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Now 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"Sun, 06 Nov 3988 08:49:37 GMT", std::nullopt}, // past the clock's end (found by the fuzzer)
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHttpDate(c.text), c.when);
    }
}

TEST(PlanRanges, AgainstAFileOf1000Bytes) {
    const struct {
        const char* range;
        Kind kind;
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"", Kind::whole, {}},
        {"bytes=0-99", Kind::partial, {{0, 100}}},
        {"Bytes=10-", Kind::partial, {{10, 990}}},
        {"bytes=-100", Kind::partial, {{900, 100}}},
        {"bytes=-5000", Kind::partial, {{0, 1000}}},
        {"bytes=990-5000", Kind::partial, {{990, 10}}},
        {"bytes=999-999", Kind::partial, {{999, 1}}},
        {"bytes=500-599, 0-99", Kind::partial, {{500, 100}, {0, 100}}},
        {"bytes=0-99,100-199", Kind::partial, {{0, 100}, {100, 100}}},
        {"bytes=0-99, 5000-6000", Kind::partial, {{0, 100}}},
        {"bytes=1000-1000", Kind::unsatisfiable, {}},
        {"bytes=1000-", Kind::unsatisfiable, {}},
        {"bytes=-0", Kind::unsatisfiable, {}},
        {"bytes=2000-3000, 1500-", Kind::unsatisfiable, {}},
        {"bytes=0-99,50-149", Kind::whole, {}},          // overlapping
        {"bytes=0-,0-", Kind::whole, {}},                // twice the file
        {"bytes=-600,0-599", Kind::whole, {}},           // more bytes than the file has
        {"bytes=100-50", Kind::whole, {}},               // malformed
        {"bytes=a-b", Kind::whole, {}},
        {"bytes=0-1-2", Kind::whole, {}},
        {"bytes= -", Kind::whole, {}},
        {"bytes=", Kind::whole, {}},
        {"bytes=0 - 9", Kind::whole, {}},
        {"bytes=99999999999999999999-", Kind::whole, {}},
        {"items=0-9", Kind::whole, {}},
        {"0-9", Kind::whole, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto plan = planRanges(c.range, 1000);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.ranges, c.ranges);
    }
    std::string many = "bytes=";
    for (std::size_t i = 0; i <= maxRanges; ++i) many += std::to_string(i * 10) + "-" + std::to_string(i * 10) + ",";
    EXPECT_EQ(planRanges(many, 1000).kind, Kind::whole);
    EXPECT_EQ(planRanges("bytes=0-0", 0).kind, Kind::unsatisfiable);
    EXPECT_EQ(planRanges("bytes=-10", 0).kind, Kind::unsatisfiable);
}

http::request_header<> headers(http::verb method, std::vector<std::pair<http::field, std::string>> fields) {
    http::request_header<> h;
    h.method(method);
    for (const auto& [f, v] : fields) h.set(f, v);
    return h;
}

TEST(Preconditions, InTheOrderOfRfc9110) {
    const std::string tag = "\"2e0f1a-64\"";
    const auto before = httpDate(rfcExample - 1s), at = httpDate(rfcExample), after = httpDate(rfcExample + 1s);
    using F = http::field;
    using P = Precondition;
    const struct {
        const char* why;
        http::verb method;
        std::vector<std::pair<F, std::string>> fields;
        P want;
    } cases[] = {
        {"nothing asked", http::verb::get, {}, P::proceed},
        {"same tag", http::verb::get, {{F::if_none_match, tag}}, P::notModified},
        {"weak form of the tag", http::verb::get, {{F::if_none_match, "W/" + tag}}, P::notModified},
        {"one of a list", http::verb::head, {{F::if_none_match, "\"x\", " + tag}}, P::notModified},
        {"any", http::verb::get, {{F::if_none_match, "*"}}, P::notModified},
        {"another tag", http::verb::get, {{F::if_none_match, "\"x\""}}, P::proceed},
        {"a tag wins over the date", http::verb::get, {{F::if_none_match, "\"x\""}, {F::if_modified_since, after}}, P::proceed},
        {"not modified since", http::verb::get, {{F::if_modified_since, at}}, P::notModified},
        {"modified since", http::verb::get, {{F::if_modified_since, before}}, P::proceed},
        {"a date that does not parse", http::verb::get, {{F::if_modified_since, "yesterday"}}, P::proceed},
        {"If-Match holds", http::verb::get, {{F::if_match, tag}}, P::proceed},
        {"If-Match fails", http::verb::get, {{F::if_match, "\"x\""}}, P::failed},
        {"If-Match takes no weak tag", http::verb::get, {{F::if_match, "W/" + tag}}, P::failed},
        {"unmodified since", http::verb::get, {{F::if_unmodified_since, at}}, P::proceed},
        {"modified after", http::verb::get, {{F::if_unmodified_since, before}}, P::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(checkPreconditions(headers(c.method, c.fields), tag, rfcExample + 400ms), c.want);
    }
    const struct {
        std::string ifRange;
        bool holds;
    } ranges[] = {{"", true}, {tag, true}, {"\"x\"", false}, {"W/" + tag, false}, {at, true}, {after, false}, {"junk", false}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.ifRange);
        EXPECT_EQ(ifRangeHolds(headers(http::verb::get, {{F::if_range, r.ifRange}}), tag, rfcExample + 400ms), r.holds);
    }
}

// The bytes a file answer sends after its header.
std::string bodyOf(const Response& res) {
    if (!res.file) return res.body();
    std::string out;
    for (const auto& p : res.file->pieces) {
        out += p.text;
        std::string slice(p.length, '\0');
        res.file->file->clear();
        res.file->file->seekg(static_cast<std::streamoff>(p.offset));
        res.file->file->read(slice.data(), static_cast<std::streamsize>(p.length));
        out += slice;
    }
    EXPECT_EQ(out.size(), res.file->size());
    return out;
}

TEST(FileAnswer, WholeRangesAndConditions) {
    test::TempDir dir;
    std::string content;
    for (int i = 0; i < 100; ++i) content += "line " + std::to_string(i % 10) + "\n"; // 700 bytes
    std::ofstream(dir.path() / "f.txt", std::ios::binary) << content;
    const auto file = openForServing(dir.path() / "f.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->stamp.size, 700u);
    EXPECT_FALSE(openForServing(dir.path() / "gone.txt"));
    EXPECT_FALSE(openForServing(dir.path()));

    auto get = [&](std::vector<std::pair<http::field, std::string>> fields, http::verb method = http::verb::get) {
        Request req;
        req.msg = {method, "/f", 11};
        for (const auto& [f, v] : fields) req.msg.set(f, v);
        req.target = *boost::urls::parse_origin_form(req.msg.target());
        return fileAnswer(req, *file, "text/plain; charset=utf-8");
    };
    auto whole = get({});
    EXPECT_EQ(whole.result_int(), 200);
    EXPECT_EQ(bodyOf(whole), content);
    EXPECT_EQ(whole[http::field::accept_ranges], "bytes");
    EXPECT_EQ(whole[http::field::last_modified], httpDate(file->stamp.modified));
    const std::string tag(whole[http::field::etag]);
    EXPECT_EQ(tag, entityTag(file->stamp));

    auto one = get({{http::field::range, "bytes=7-13"}});
    EXPECT_EQ(one.result_int(), 206);
    EXPECT_EQ(one[http::field::content_range], "bytes 7-13/700");
    EXPECT_EQ(one[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(bodyOf(one), "line 1\n");

    auto two = get({{http::field::range, "bytes=-7,0-6"}});
    EXPECT_EQ(two.result_int(), 206);
    const std::string type(two[http::field::content_type]);
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
    const auto b = type.substr(type.find('=') + 1);
    EXPECT_EQ(bodyOf(two), "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 693-699/700\r\n\r\n"
                           "line 9\n\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-6/700\r\n\r\n"
                           "line 0\n\r\n--" + b + "--\r\n");

    auto outside = get({{http::field::range, "bytes=700-"}});
    EXPECT_EQ(outside.result_int(), 416);
    EXPECT_EQ(outside[http::field::content_range], "bytes */700");
    EXPECT_FALSE(outside.file);

    EXPECT_EQ(get({{http::field::range, "bytes=0-9"}, {http::field::if_range, "\"old\""}}).result_int(), 200);
    EXPECT_EQ(get({{http::field::range, "bytes=0-9"}}, http::verb::head).result_int(), 200) << "ranges are for GET";
    auto same = get({{http::field::if_none_match, tag}});
    EXPECT_EQ(same.result_int(), 304);
    EXPECT_FALSE(same.file);
    EXPECT_EQ(same[http::field::etag], tag);
    EXPECT_EQ(get({{http::field::if_match, "\"old\""}}).result_int(), 412);
}

} // namespace
} // namespace qm
