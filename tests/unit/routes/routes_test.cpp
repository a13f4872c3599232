#include "routes/routes.hpp"

#include "route_fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace qm {
namespace {

using test::Routes;
using test::testToken;

TEST(HostOK, OnlyLoopbackNamesWithAPort) {
    const struct {
        const char* host;
        bool ok;
    } cases[] = {
        {"127.0.0.1:47615", true},
        {"localhost:1", true},
        {"localhost:", true},
        {"127.0.0.1", false},
        {"localhost", false},
        {"", false},
        {"[::1]:1", false},
        {"LOCALHOST:1", false},
        {"LOCALHOST.:1", false},
        {"localhost.:1", false},
        {"localhost.attacker.example:1", false},
        {"user@localhost:1", false},
        {"127.0.0.1:1:2", false},
        {"[127.0.0.1]:1", true}, // brackets are taken off by the split
        {"[localhost]:1", true},
        {"127.0.0.2:1", false},
        {"localhost:1]", false},
        {"evil.example:80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(hostOK(c.host), c.ok);
    }
}

TEST(WriteJSON, HeadersAndLineFeed) {
    auto res = okJSON();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(res.body(), "{\"ok\":true}\n");
}

TEST_F(Routes, UnknownPathsAndMethods) {
    auto r = call(http::verb::get, "/index.html");
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "404 page not found\n");
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");

    r = call(http::verb::get, "/api/ping");
    EXPECT_EQ(r.result_int(), 405);
    EXPECT_EQ(r[http::field::allow], "POST");

    r = call(http::verb::post, "/api/state");
    EXPECT_EQ(r.result_int(), 405);
    EXPECT_EQ(r[http::field::allow], "GET, HEAD");

    EXPECT_EQ(call(http::verb::get, "/manual/").result_int(), 404);
    EXPECT_EQ(call(http::verb::get, "//").result_int(), 404);
}

// Which hosts pass is HostOK's table; here one that does not.
TEST_F(Routes, GuardChecksHostAndToken) {
    const struct {
        std::string host;
        std::optional<std::string> token;
        int status;
    } cases[] = {
        {"127.0.0.1:1", "0123456789abcdef0123456789abcdef", 200},
        {"localhost:9", "0123456789abcdef0123456789abcdef", 200},
        {"evil.example:1", "0123456789abcdef0123456789abcdef", 403},
        {"127.0.0.1:1", std::nullopt, 403},
        {"127.0.0.1:1", "", 403},
        {"127.0.0.1:1", "0123456789ABCDEF0123456789ABCDEF", 403},
        {"127.0.0.1:1", "0123456789abcdef0123456789abcde", 403},
        {"127.0.0.1:1", "0123456789abcdef0123456789abcdef0", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " / " + c.token.value_or("(none)"));
        auto r = call(http::verb::post, "/api/ping", c.host, c.token);
        EXPECT_EQ(r.result_int(), c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body(), "forbidden\n");
        }
    }
}

TEST_F(Routes, OpenRouteTakesOnlyWebLinks) {
    for (auto u : {"mailto:a@b.example", "HTTP://example.com/", "javascript:alert(1)", "", "file:///etc/passwd"}) {
        SCOPED_TRACE(u);
        auto r = call(http::verb::post, "/api/open?u=" + std::string(u));
        EXPECT_EQ(r.result_int(), 400);
        EXPECT_EQ(r.body(), "bad link\n");
    }
}

TEST_F(Routes, PageCarriesVersionAndPolicy) {
    auto r = call(http::verb::get, "/", "anything", std::nullopt);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(r["Content-Security-Policy"],
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:; frame-ancestors 'none'");
    EXPECT_EQ(r.content().find("{{VERSION}}"), std::string::npos);
    EXPECT_NE(r.content().find("1.0.0"), std::string::npos);
    auto logo = call(http::verb::get, "/logo.png", "", std::nullopt);
    EXPECT_EQ(logo[http::field::content_type], "image/png");
    EXPECT_EQ(logo[http::field::cache_control], "max-age=86400");
    EXPECT_EQ(logo.body().substr(1, 3), "PNG");
}

TEST_F(Routes, StateBeforeAnyScan) {
    auto r = call(http::verb::get, "/api/state");
    EXPECT_EQ(r.result_int(), 200);
    const auto b = r.content();
    EXPECT_EQ(b.back(), '\n');
    EXPECT_NE(b.find(R"("devices":[],"scan":{"done":0,"phase":"","running":false,"total":0},"version":"1.0.0","site":null,)"
                     R"("watch":null,"clocks":null,"streams":[]})"),
              std::string::npos)
        << b;
    EXPECT_EQ(b.rfind(R"({"computer":{"findings":[)", 0), 0u);
}

TEST_F(Routes, StateBuiltOncePerChange) {
    const auto first = call(http::verb::get, "/api/state");
    ASSERT_TRUE(first.shared);
    EXPECT_EQ(call(http::verb::get, "/api/state").shared, first.shared) << "no change: the same bytes";
    const struct {
        const char* change;
        std::function<void()> make;
        const char* shows;
    } changes[] = {
        {"a device", [&] { store.Update(asio::ip::make_address_v4("10.1.2.3"), [](Device& d) { d.SetName("Amp", rankGeneric, NameSource::bonjour); }); },
         R"("name":"Amp")"},
        {"the same device again", [&] { store.Update(asio::ip::make_address_v4("10.1.2.3"), [](Device& d) { d.AddPort(80); }); },
         R"("ports":[80])"},
        {"a scan", [&] { call(http::verb::post, "/api/scan"); }, R"("finished":")"},
    };
    auto last = first.shared;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        c.make();
        const auto r = call(http::verb::get, "/api/state");
        EXPECT_NE(r.shared, last);
        EXPECT_NE(r.content().find(c.shows), std::string::npos) << r.content();
        EXPECT_EQ(call(http::verb::get, "/api/state").shared, r.shared);
        last = r.shared;
    }
}

// "stopped" follows "running" after Stop, until the next scan begins; a stop
// while no scan runs marks nothing.
TEST_F(Routes, StopMarksTheScanUntilTheNext) {
    const auto scanPart = [&] {
        const auto b = std::string(call(http::verb::get, "/api/state").content());
        const auto at = b.find(R"("scan":{)");
        return b.substr(at, b.find('}', at) - at + 1);
    };
    const auto finished = [](std::string_view scan) { return scan.find(R"("finished":")") != std::string_view::npos; };
    EXPECT_EQ(call(http::verb::post, "/api/stop").body(), "{\"ok\":true}\n");
    EXPECT_EQ(scanPart(), R"("scan":{"done":0,"phase":"","running":false,"total":0})");

    fakes.listen = std::chrono::seconds(10);
    spawnScan(a, false);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lk(a.scan.mu); // a state request now would run the scan to its end
        ASSERT_TRUE(a.scan.running);
    }
    EXPECT_EQ(call(http::verb::post, "/api/stop").body(), "{\"ok\":true}\n");
    const auto stopped = scanPart();
    EXPECT_TRUE(finished(stopped)) << stopped;
    EXPECT_NE(stopped.find(R"(,"phase":"","running":false,"stopped":true,"total":0})"), std::string::npos) << stopped;
    EXPECT_EQ(call(http::verb::post, "/api/stop").result_int(), 200);
    EXPECT_EQ(scanPart(), stopped) << "a stop after the end changes nothing";

    fakes.listen = std::chrono::milliseconds(0);
    call(http::verb::post, "/api/scan");
    const auto whole = scanPart();
    EXPECT_TRUE(finished(whole)) << whole;
    EXPECT_EQ(whole.find("stopped"), std::string::npos) << whole;
}

TEST_F(Routes, LibraryRoutesInTheTable) {
    auto r = call(http::verb::get, "/api/library");
    EXPECT_EQ(r.body(), R"({"folder":)" + JsonOut().value(lib.dir.string()).text() +
                            R"(,"library":{"manuals":null,"notes":{}}})" + "\n");
    for (auto target : {"/api/manuals", "/api/manuals/delete", "/api/notes", "/api/open-folder"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(call(http::verb::get, target).result_int(), 405);
        EXPECT_EQ(call(http::verb::post, target, "127.0.0.1:1", std::nullopt).result_int(), 403);
    }
    EXPECT_EQ(call(http::verb::post, "/manual/x").result_int(), 405);
    r = call(http::verb::post, "/api/manuals/delete");
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "not found\n");
}

std::string formPart(std::string_view name, std::string_view content, std::string_view fileName = "") {
    std::string p = "--B0undary\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
    if (!fileName.empty()) p += "; filename=\"" + std::string(fileName) + "\"\r\nContent-Type: application/pdf";
    return p + "\r\n\r\n" + std::string(content) + "\r\n";
}

TEST_F(Routes, UploadForms) {
    const auto multipart = "multipart/form-data; boundary=B0undary";
    const auto fields = formPart("scope", "model") + formPart("maker", " Acme ") + formPart("model", "X1");
    const struct {
        const char* why;
        std::string contentType;
        std::string body;
        int status;
        std::string answer; // the error, or the start of the JSON
    } cases[] = {
        {"not a form", "text/plain", "scope=model", 400, "bad upload\n"},
        {"no boundary", "multipart/form-data", fields, 400, "bad upload\n"},
        {"cut between parts", multipart, fields, 400, "upload interrupted\n"},
        {"a part's header too large", multipart, fields + "--B0undary\r\nX: " + std::string(20000, 'x'), 400,
         "upload interrupted\n"},
        {"cut inside the file", multipart, fields + formPart("file", "%PDF-1.7 and more", "m.pdf").substr(0, 120), 400,
         "the upload ended early\n"},
        {"the file, read in tiny pieces", multipart, fields + formPart("file", "%PDF-1.7\r\n--B0und", "m.pdf") + "--B0undary--",
         200, R"({"id":")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = post("/api/manuals", c.contentType, c.body, 3);
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_TRUE(r.body().starts_with(c.answer)) << r.body();
    }
    const auto stored = lib.Snapshot();
    ASSERT_TRUE(stored.Manuals);
    ASSERT_EQ(stored.Manuals->size(), 1u);
    const auto& m = stored.Manuals->front();
    EXPECT_EQ(m.Maker, "Acme");
    EXPECT_EQ(m.Title, "m");
    EXPECT_EQ(m.Size, 17);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(lib.dir), {}), 1) << "failed uploads leave no file";
}

TEST_F(Routes, ManualRouteChecksHostAndQueryToken) {
    const std::string tok(testToken);
    const struct {
        std::string target, host;
        int status;
    } cases[] = {
        {"/manual/abc?t=" + tok, "127.0.0.1:5", 404},
        {"/manual/abc?t=" + tok, "localhost:5", 404},
        {"/manual/abc", "127.0.0.1:5", 403},
        {"/manual/abc?t=", "127.0.0.1:5", 403},
        {"/manual/abc?t=" + tok.substr(1), "127.0.0.1:5", 403},
        {"/manual/abc?t=" + tok, "evil.example:5", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.host);
        const auto r = call(http::verb::get, c.target, c.host, std::nullopt);
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_EQ(r.body(), c.status == 403 ? "forbidden\n" : "404 page not found\n");
    }
}

TEST_F(Routes, ManualNamesCannotBreakHeaders) {
    const auto multipart = "multipart/form-data; boundary=B0undary";
    const auto upload = [&](std::string fileName, std::string_view content) {
        const auto r = post("/api/manuals", multipart,
                            formPart("scope", "device") + formPart("device", "d1") +
                                formPart("file", content, fileName) + "--B0undary--");
        EXPECT_EQ(r.result_int(), 200) << r.body();
        return std::string(r.body().substr(7, 16)); // {"id":"...
    };
    const struct {
        const char* fileName;
        const char* type;
        const char* disposition;
    } cases[] = {
        {R"(my \"best\" guide.PDF)", "application/pdf", R"(inline; filename="my best guide.PDF")"},
        {"page.html", "application/octet-stream", R"(attachment; filename="page.html")"},
        {"drawing.svg", "application/octet-stream", R"(attachment; filename="drawing.svg")"},
        {"notes.txt", "text/plain; charset=utf-8", R"(inline; filename="notes.txt")"},
        {"photo.JPEG", "image/jpeg", R"(inline; filename="photo.JPEG")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        const auto id = upload(c.fileName, "content");
        const auto r = call(http::verb::get, "/manual/" + id + "?t=" + std::string(testToken), "localhost:1", std::nullopt);
        EXPECT_EQ(r.result_int(), 200);
        EXPECT_EQ(r[http::field::content_type], c.type);
        EXPECT_EQ(r[http::field::content_disposition], c.disposition);
        EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
        ASSERT_TRUE(r.file);
        EXPECT_EQ(r.file->size(), 7u);
    }
    // A name that came in with control characters (from an edited record).
    EXPECT_EQ(headerSafe("a\r\nSet-Cookie: x=1\t\x7f\"b\"", "\""), "aSet-Cookie: x=1b");
    EXPECT_EQ(headerSafe("https://a.example/\r\nX: y"), "https://a.example/X: y");
}

TEST_F(Routes, SiteRoutes) {
    const struct {
        http::verb method;
        std::string target;
        std::optional<std::string> token;
        int status;
        std::string body;
    } cases[] = {
        {http::verb::post, "/api/site/forget", std::string(testToken), 400, "missing device\n"},
        {http::verb::post, "/api/site/forget?key=", std::string(testToken), 400, "missing device\n"},
        {http::verb::post, "/api/site/forget?all=yes", std::string(testToken), 400, "missing device\n"},
        {http::verb::post, "/api/site/forget?key=10.0.0.5", std::string(testToken), 404, "not found\n"},
        {http::verb::post, "/api/site/forget?all=1", std::string(testToken), 200, "{\"ok\":true}\n"},
        {http::verb::post, "/api/site/forget?all=1", std::nullopt, 403, "forbidden\n"},
        {http::verb::get, "/api/site/forget?all=1", std::string(testToken), 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = call(c.method, c.target, "127.0.0.1:1", c.token);
        EXPECT_EQ(r.result_int(), c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body(), c.body);
        }
    }
}

TEST_F(Routes, SiteNameRoute) {
    const auto name = [&](std::string query, std::optional<std::string> token = std::string(testToken)) {
        const auto r = call(http::verb::post, "/api/site/name" + query, "127.0.0.1:1", token);
        return std::pair{static_cast<int>(r.result_int()), r.body()};
    };
    // The "site" member alone: the answer's members after it are another matter.
    const auto site = [&] {
        const auto b = std::string(call(http::verb::get, "/api/state").content());
        const auto at = b.find(R"("site":)");
        return b.substr(at, b.find(R"(,"watch":)", at) - at);
    };
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "%C3%A9"; // é
    using Answer = std::pair<int, std::string>;
    EXPECT_EQ(name("?name=Main"), (Answer{404, "no site yet\n"}));
    EXPECT_EQ(name("?name=" + hundred + "x"), (Answer{400, "name too long\n"}));

    fakes.place = SitePlace{"networks 10.1.2.0/24", "10.1.2.0/24", std::nullopt};
    call(http::verb::post, "/api/scan");
    const std::optional<std::string> tok(testToken), none;
    const auto ok = Answer{200, "{\"ok\":true}\n"};
    const std::string unnamed = R"("site":{"name":"10.1.2.0/24","lastVisit":null,"missing":[],"unchecked":[]})";
    const struct {
        std::string query;
        std::optional<std::string> token;
        Answer answer;
        std::string site; // the state's "site" after it, unless empty
    } cases[] = {
        {"?name=%20Main%20%20hall%20", tok, ok,
         R"("site":{"name":"Main hall","lastVisit":null,"missing":[],"unchecked":[],"given":"Main hall"})"},
        {"?name=" + hundred, tok, ok, ""},
        {"?name=" + hundred + "x", tok, {400, "name too long\n"}, ""},
        {"?name=Hall+%3Cb%3E", tok, ok,
         R"("site":{"name":"Hall \u003cb\u003e","lastVisit":null,"missing":[],"unchecked":[],"given":"Hall \u003cb\u003e"})"},
        {"?name=%20%09", tok, ok, unnamed},
        {"?name=Main", none, {403, "forbidden\n"}, unnamed},
        {"?name=Back", tok, ok, ""},
        {"", tok, ok, unnamed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(name(c.query, c.token), c.answer);
        if (!c.site.empty()) {
            EXPECT_EQ(site(), c.site);
        }
    }
    EXPECT_EQ(call(http::verb::get, "/api/site/name?name=x").result_int(), 405);

    // A name the disk refuses is kept in the program, and heads the report.
    const auto sites = lib.dir.parent_path() / "sites";
    std::filesystem::remove_all(sites);
    std::ofstream(sites) << "a file where the folder was";
    const auto [status, text] = name("?name=Main%20hall");
    EXPECT_EQ(status, 500);
    EXPECT_GT(text.size(), 1u);
    EXPECT_NE(site().find(R"("given":"Main hall")"), std::string::npos);
    const auto report = call(http::verb::get, "/report?t=" + std::string(testToken), "127.0.0.1:1", std::nullopt);
    EXPECT_NE(report.body().find("<title>Main hall · Handover report · "), std::string::npos);
    EXPECT_NE(report.body().find("<h1>Main hall</h1>"), std::string::npos);
}

TEST_F(Routes, ReportRouteChecksHostAndQueryToken) {
    const std::string tok(testToken);
    for (const auto& [target, host, status] : {std::tuple{"/report?t=" + tok, "localhost:5", 200},
                                               {"/report", "127.0.0.1:5", 403},
                                               {"/report?t=" + tok.substr(1), "127.0.0.1:5", 403},
                                               {"/report?t=" + tok, "evil.example:5", 403}}) {
        SCOPED_TRACE(target + " " + host);
        const auto r = call(http::verb::get, target, host, std::string(testToken)); // the header counts for nothing
        EXPECT_EQ(r.result_int(), status);
        if (status != 200) continue;
        EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
        EXPECT_EQ(r[http::field::cache_control], "no-store");
        EXPECT_EQ(r["Content-Security-Policy"],
                  "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        EXPECT_EQ(r["Referrer-Policy"], "no-referrer");
        EXPECT_NE(r.body().find("<h1>Handover report</h1>"), std::string::npos);
        EXPECT_EQ(r.body().find("<script"), std::string::npos);
    }
}

TEST(NoteBody, OneJsonValueWithItsTexts) {
    struct Note {
        std::string key, text, from;
        bool operator==(const Note&) const = default;
    };
    const struct {
        std::string body;
        std::optional<Note> note;
    } cases[] = {
        {R"({"Key":"aa:bb","Text":"hello"})", Note{"aa:bb", "hello", ""}},
        {R"({"key":"k","text":"t","other":5})", Note{"k", "t", ""}},
        {R"({"KEY":"k","TeXt":null})", Note{"k", "", ""}},
        {R"({"Text":"only"})", Note{"", "only", ""}},
        {R"({"Key":"k","Text":"t"} trailing garbage {)", Note{"k", "t", ""}},
        {"null", Note{"", "", ""}},
        {R"({"Key":"aa:bb","Text":"","From":"10.0.0.5"})", Note{"aa:bb", "", "10.0.0.5"}},
        {R"({"from":"10.0.0.5","key":"aa:bb","text":"moved"})", Note{"aa:bb", "moved", "10.0.0.5"}},
        {R"({"Key":"k","Text":"t","FROM":null})", Note{"k", "t", ""}},
        {R"({"Key":"k","Text":"t","From":["10.0.0.5"]})", std::nullopt},
        {R"({"Key":5,"Text":"t"})", std::nullopt},
        {R"({"Key":"k","Text":["t"]})", std::nullopt},
        {R"(["k","t"])", std::nullopt},
        {R"("k")", std::nullopt},
        {R"({"Key":"k","Text":"cut)", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto n = parseNoteBody(c.body);
        ASSERT_EQ(n.has_value(), c.note.has_value());
        if (n) {
            EXPECT_EQ((Note{n->Key, n->Text, n->From}), *c.note);
        }
    }
}

TEST_F(Routes, NoteRouteReadsItsFirst64KiB) {
    const auto padded = [](std::string json, std::size_t total) { return json + std::string(total - json.size(), ' '); };
    const struct {
        const char* why;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"a note", R"({"key":"k","text":" hi "})", 200, "{\"ok\":true}\n"},
        {"ends within 64 KiB, then anything", R"({"Key":"k","Text":"hi"})" + std::string(100000, '!'), 200,
         "{\"ok\":true}\n"},
        {"does not end within 64 KiB", padded(R"({"Key":"k","Text":")", 65536) + R"("})", 400, "bad note\n"},
        {"not an object of texts", R"({"Key":1})", 400, "bad note\n"},
        {"no key", R"({"Text":"x"})", 400, "missing device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = post("/api/notes", "application/json", c.body);
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_EQ(r.body(), c.answer);
    }
    EXPECT_EQ(lib.Snapshot().Notes, (std::map<std::string, std::string>{{"k", "hi"}}));
    // A note that takes over an older key of its device: one request, one save.
    EXPECT_EQ(post("/api/notes", "application/json", R"({"Key":"m","Text":"moved","From":"k"})").body(), "{\"ok\":true}\n");
    EXPECT_EQ(Library(folder.path()).Snapshot().Notes, (std::map<std::string, std::string>{{"m", "moved"}}));
}

} // namespace
} // namespace qm
