#include "diagnostics/update.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Newer, ComparesTheFirstThreeNumbers) {
    const struct {
        std::string_view a, b;
        bool want;
    } cases[] = {
        {"1.0.1", "1.0.0", true},
        {"v1.1", "1.0.0", true},
        {"2", "1.0.0", true},
        {"1.0.10", "1.0.0", true},
        {"1.0.10", "1.0.9", true},
        {"1.0.0", "1.0.0", false},
        {"1.0.0.9", "1.0.0", false},
        {"1.0", "1.0.0", false},
        {"v1.0.0", "1.0.0", false},
        {"1.0.0-beta", "1.0.0", false},
        {"1.0.1-beta", "1.0.0", false}, // the third part reads as 0
        {"0.9.9", "1.0.0", false},
        {"1.0.0", "1.0.1", false},
        {"V1.1", "1.0.0", false},        // only a lowercase v is dropped
        {"vv1.1", "1.0.0", false},
        {"", "1.0.0", false},
        {"1..1", "1.0.0", true},
        {"1.x.1", "1.0.0", true},
        {"1.+1", "1.0.0", false},
        {"1.-1", "1.0.0", false},
        {"1. 1", "1.0.0", false},
        {"99999999999999999999999.0.0", "1.0.0", false}, // too big to read: 0
        {"18446744073709551615", "1.0.0", true},
        {"1.0.0", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(newer(c.a, c.b), c.want);
    }
}

TEST(ReadFeed, FirstJsonObjectWithCaseBlindStringMembers) {
    const std::string big(20000, 'n');
    const struct {
        std::string body;
        std::optional<std::pair<std::string, std::string>> want; // version, notes
    } cases[] = {
        {R"({"Version":"1.2.0","Notes":"Faster scans","Mac":"m.dmg","Windows":"w.exe"})", {{"1.2.0", "Faster scans"}}},
        {R"({"version":"1.2.0","notes":"n"})", {{"1.2.0", "n"}}},
        {R"({"VERSION":"1.2.0","NoTeS":"n"})", {{"1.2.0", "n"}}},
        {R"({"Version":"1.2.0"})", {{"1.2.0", ""}}},
        {R"({"Notes":"n"})", {{"", "n"}}},
        {R"({"Version":"1.2.0","Other":5,"List":[1,{"a":null}]})", {{"1.2.0", ""}}},
        {R"({"Version":"1.2.0","Notes":null})", {{"1.2.0", ""}}},
        {R"({"Version":"1.2.0"} trailing text {)", {{"1.2.0", ""}}},
        {" \n{\"Version\":\"1.2.0\"}\n", {{"1.2.0", ""}}},
        {R"({"Version":"1.0","version":"2.0"})", {{"2.0", ""}}}, // the later member wins
        {R"({"Version":1.2})", std::nullopt},
        {R"({"Version":"1.2.0","Notes":["a"]})", std::nullopt},
        {R"({"Version":"1.2.0","Windows":7})", std::nullopt},
        {R"({"Version":"1.2.0","mac":true})", std::nullopt},
        {R"(["1.2.0"])", std::nullopt},
        {R"("1.2.0")", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"<html><body>Not found</body></html>", std::nullopt},
        {R"({"Version":"1.2.0")", std::nullopt},              // cut short
        {R"({"Version":"1.2.0","Notes":")" + big, std::nullopt}, // cut at a limit inside a string
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        const auto feed = readFeed(c.body);
        ASSERT_EQ(feed.has_value(), c.want.has_value());
        if (feed) {
            EXPECT_EQ(feed->Version, c.want->first);
            EXPECT_EQ(feed->Notes, c.want->second);
        }
    }
}

HttpResponse answered(unsigned status, std::string body, std::string location = "") {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.bodyComplete = true;
    if (!location.empty()) r.headers.set("Location", location);
    return r;
}

std::string answerFor(const HttpResult& fetched) {
    JsonOut out;
    writeUpdateAnswer(out, fetched);
    return out.take();
}

TEST(UpdateAnswer, VersionsOrOneOfTwoErrors) {
    const std::string unreachable =
        R"({"error":"Could not reach updates.tarrowin.com. Check this computer's internet connection."})";
    const std::string unreadable = R"({"error":"The update information could not be read."})";
    HttpResponse slowBody = answered(200, R"({"Version":"2.0.0","No)");
    slowBody.bodyComplete = false;
    slowBody.bodyError = asio::error::timed_out;
    HttpResponse cutButWhole = answered(200, R"({"Version":"2.0.0"}   )");
    cutButWhole.bodyComplete = false;

    const struct {
        const char* name;
        HttpResult fetched;
        std::string want;
    } cases[] = {
        {"newer", answered(200, R"({"Version":"1.0.1","Notes":"<b>Fixes</b> & more"})"),
         R"({"current":"1.0.0","latest":"1.0.1","newer":true,)"
         R"("notes":"\u003cb\u003eFixes\u003c/b\u003e \u0026 more","page":"https://updates.tarrowin.com/apps/quillmap/"})"},
        {"same", answered(200, R"({"version":"v1.0.0"})"),
         R"({"current":"1.0.0","latest":"v1.0.0","newer":false,"notes":"","page":"https://updates.tarrowin.com/apps/quillmap/"})"},
        {"server error with a feed", answered(500, R"({"Version":"1.0.10"})"),
         R"({"current":"1.0.0","latest":"1.0.10","newer":true,"notes":"","page":"https://updates.tarrowin.com/apps/quillmap/"})"},
        {"whole object, rest cut off", cutButWhole,
         R"({"current":"1.0.0","latest":"2.0.0","newer":true,"notes":"","page":"https://updates.tarrowin.com/apps/quillmap/"})"},
        {"404 page", answered(404, "<html>Not Found</html>"), unreadable},
        {"empty version", answered(200, R"({"Version":"","Notes":"n"})"), unreadable},
        {"body cut by the deadline", slowBody, unreadable},
        {"no connection", HttpResult(make_error_code(asio::error::connection_refused)), unreachable},
        {"deadline before the header", HttpResult(make_error_code(asio::error::timed_out)), unreachable},
        {"redirect not followed", answered(302, R"({"Version":"9.0.0"})", "/again"), unreachable},
        {"redirect status without a place to go", answered(302, R"({"Version":"9.0.0"})"),
         R"({"current":"1.0.0","latest":"9.0.0","newer":true,"notes":"","page":"https://updates.tarrowin.com/apps/quillmap/"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answerFor(c.fetched), c.want);
    }
}

TEST(UpdateAnswer, NamesAProxyThatCannotBeUsed) {
    const struct {
        const char* name;
        UnusableProxy proxy;
        std::string want;
    } cases[] = {
        {"a socks proxy", {"HTTPS_PROXY", "socks5://proxy.lan:1080", "socks5"},
         R"({"error":"Could not reach updates.tarrowin.com through the proxy socks5://proxy.lan:1080. )"
         R"(Its scheme, socks5, is not supported; use an http:// proxy."})"},
        {"a setting that cannot be read", {"https_proxy", "", ""},
         R"({"error":"Could not reach updates.tarrowin.com through the proxy that https_proxy names. )"
         R"(Its address cannot be read."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonOut out;
        writeUnusableProxyAnswer(out, c.proxy);
        EXPECT_EQ(out.take(), c.want);
    }
}

TEST(UpdateFeed, AddressCarriesTheTime) {
    EXPECT_EQ(feedAddress(1765800000), "https://updates.tarrowin.com/apps/quillmap/latest.json?t=1765800000");
    EXPECT_EQ(downloadPage(), "https://updates.tarrowin.com/apps/quillmap/");
}

} // namespace
} // namespace qm
