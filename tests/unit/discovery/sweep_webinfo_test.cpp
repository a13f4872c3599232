#include "discovery/sweep.hpp"

#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using test::LoopbackServer;
using test::readRequest;
using test::tcp;
using test::writeText;

TEST(WebPageURL, SchemeAndPort) {
    const auto a = ip::make_address_v4("192.168.1.5");
    EXPECT_EQ(webPageURL(a, 80), "http://192.168.1.5/");
    EXPECT_EQ(webPageURL(a, 443), "https://192.168.1.5/");
    EXPECT_EQ(webPageURL(a, 8080), "http://192.168.1.5:8080/");
}

TEST(HtmlUnescape, SixReferencesInOnePass) {
    const std::pair<std::string, std::string> rows[] = {
        {"a &amp; b", "a & b"},
        {"&lt;b&gt;", "<b>"},
        {"&quot;x&quot; &#39;y&#39;", "\"x\" 'y'"},
        {"a&nbsp;b", "a b"},
        {"&amp;lt;", "&lt;"},        // replaced text is not looked at again
        {"&amp;amp;", "&amp;"},
        {"&copy; &#233; &#x41; &AMP;", "&copy; &#233; &#x41; &AMP;"}, // others stay
        {"&amp", "&amp"},
        {"&&lt;", "&<"},
        {"", ""},
    };
    for (const auto& [in, want] : rows) {
        SCOPED_TRACE(in);
        EXPECT_EQ(htmlUnescape(in), want);
    }
}

TEST(PageTitle, FirstTitleUnescapedAndFolded) {
    const std::pair<std::string, std::string> rows[] = {
        {"<html><head><title>Camera 7</title></head>", "Camera 7"},
        {"<TITLE lang=\"en\">Upper</Title>", "Upper"},
        {"<title>\n    Lobby\n\t  Display \r\n</title>", "Lobby Display"},
        {"<title>a&nbsp;&nbsp;b\xc2\xa0\xc2\xa0" "c\xe2\x80\x83" "d</title>", "a b c d"}, // no-break and em spaces
        {"<title>Tom &amp;amp; Jerry &lt;3</title>", "Tom &amp; Jerry <3"},
        {"<title>first</title><title>second</title>", "first"},
        {"<title>  </title>", ""},
        {"<body>no title here</body>", ""},
        {"<title>never closed", ""},
        {"<titles>x</titles><title>y</title>", "x</titles><title>y"},
        {"<title>caf\xe9 \xff</title>", "caf\xe9 \xff"}, // not UTF-8: taken byte for byte
    };
    for (const auto& [body, want] : rows) {
        SCOPED_TRACE(body);
        EXPECT_EQ(pageTitle(body), want);
    }
}

TEST(FollowsRedirect, SameAddressAndAtMostThreeRequests) {
    const struct {
        const char* next;
        int requests;
        bool follow;
    } rows[] = {
        {"http://10.0.0.5/login", 1, true},       {"https://10.0.0.5:8443/", 2, true},
        {"http://10.0.0.5/x", 3, true},           {"http://10.0.0.5/x", 4, false},
        {"http://10.0.0.6/", 1, false},           {"http://printer.local/", 1, false},
        {"http://010.0.0.5/", 1, false},          {"http://[::ffff:10.0.0.5]/", 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.next) + " after " + std::to_string(r.requests));
        EXPECT_EQ(followsRedirect({boost::urls::url(r.next), r.requests}, "10.0.0.5"), r.follow);
    }
}

Device withServices(std::initializer_list<Service> services) {
    Device d;
    for (const auto& s : services) d.AddService(s);
    return d;
}

TEST(RecordWebPage, LinkNameAndServer) {
    const std::string url = "http://10.0.0.5/";
    {
        SCOPED_TRACE("title and server reach every service on the port");
        auto d = withServices({{"tcp/80", "Web (HTTP)", 80, {}}, {"_http._tcp", "Admin", 80, {}}, {"tcp/554", "RTSP video", 554, {}}});
        recordWebPage(d, url, {"Lobby", "lighttpd/1.4"}, 80);
        ASSERT_EQ(d.Links.size(), 1u);
        EXPECT_EQ(d.Links[0].Label, "Web page");
        EXPECT_EQ(d.Links[0].URL, url);
        EXPECT_EQ(d.Name, "Lobby");
        EXPECT_EQ(d.nameRank, rankGeneric);
        ASSERT_TRUE(d.Services[0].TXT && d.Services[1].TXT);
        EXPECT_EQ(*d.Services[0].TXT, (TxtMap{{"server", "lighttpd/1.4"}}));
        EXPECT_EQ(*d.Services[1].TXT, (TxtMap{{"server", "lighttpd/1.4"}}));
        EXPECT_FALSE(d.Services[2].TXT);
    }
    {
        SCOPED_TRACE("no server header leaves TXT alone; the same link is not added twice");
        const auto txt = std::make_shared<const TxtMap>(TxtMap{{"path", "/"}});
        auto d = withServices({{"_http._tcp", "Admin", 80, txt}});
        recordWebPage(d, url, {"", ""}, 80);
        recordWebPage(d, url, {"", ""}, 80);
        EXPECT_EQ(d.Links.size(), 1u);
        EXPECT_EQ(d.Services[0].TXT, txt);
        EXPECT_EQ(d.Name, "");
    }
    {
        SCOPED_TRACE("a title of 80 bytes names nothing, 79 bytes does");
        Device d;
        recordWebPage(d, url, {std::string(80, 'x'), ""}, 80);
        EXPECT_EQ(d.Name, "");
        EXPECT_EQ(d.Links.size(), 1u);
        recordWebPage(d, "http://10.0.0.5:8080/", {std::string(79, 'y'), ""}, 8080);
        EXPECT_EQ(d.Name, std::string(79, 'y'));
        EXPECT_EQ(d.Links.size(), 2u);
        recordWebPage(d, url, {"later page", ""}, 80); // equal rank: the later title wins
        EXPECT_EQ(d.Name, "later page");
    }
    {
        SCOPED_TRACE("a better name stays");
        Device d;
        d.SetName("Projector", rankAnnounced, NameSource::bonjour);
        recordWebPage(d, url, {"Login", ""}, 80);
        EXPECT_EQ(d.Name, "Projector");
    }
}

// ---- the probe against stand-in servers on this machine's loopback ----------

std::string response(const std::string& head, const std::string& body) {
    return "HTTP/1.1 " + head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// With `stopAfter`, the scan's signal is set after that long by a timer on the
// fetch's own loop, as a Stop would be: set from a thread of the test's own, it
// could still be letting go of the loop's executor as the loop is torn down.
std::optional<WebPage> fetch(const std::string& url,
                             std::optional<std::chrono::milliseconds> stopAfter = std::nullopt) {
    boost::asio::io_context io;
    const CancelSignal sig;
    boost::asio::steady_timer stop(io);
    if (stopAfter) {
        stop.expires_after(*stopAfter);
        stop.async_wait([sig](error_code ec) {
            if (!ec) sig.cancel();
        });
    }
    return test::runAwait(io, fetchWebPage(sig, url, "127.0.0.1"));
}

// Answers by path: "/" leads through the hops to "/login"; "/loop/N" redirects
// forever; "/away" points to another address.
LoopbackServer::Handler device() {
    return [](tcp::socket s) -> boost::asio::awaitable<void> {
        auto req = co_await readRequest(s);
        if (!req) co_return;
        const auto path = req->substr(4, req->find(' ', 4) - 4);
        std::string out;
        if (path == "/")
            out = response("302 Found\r\nLocation: /login", "<title>hop</title>");
        else if (path == "/login")
            out = response("401 Unauthorized\r\nServer: camd", "<TITLE>\n  Sign &amp; in\n</TITLE>");
        else if (path.starts_with("/loop/"))
            out = response("302 Found\r\nLocation: /loop/" + std::to_string(std::stoi(path.substr(6)) + 1),
                           "<title>loop " + path.substr(6) + "</title>");
        else if (path == "/away")
            out = response("301 Moved\r\nLocation: http://127.0.0.2/", "<title>moved away</title>");
        else
            out = response("404 Not Found", "");
        co_await writeText(s, out);
    };
}

TEST(FetchWebPage, RedirectRule) {
    LoopbackServer srv(device());
    const struct {
        const char* why;
        std::string path;
        std::string title;
        std::string server;
    } rows[] = {
        {"followed to the sign-in page, whose status does not matter", "/", "Sign & in", "camd"},
        {"the fourth redirect is not followed", "/loop/1", "loop 4", ""},
        {"not followed to another address", "/away", "moved away", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        const auto page = fetch(srv.url(r.path));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->title, r.title);
        EXPECT_EQ(page->server, r.server);
    }
}

TEST(FetchWebPage, EndlessBodyIsCutAndStillSearched) {
    LoopbackServer srv([](tcp::socket s) -> boost::asio::awaitable<void> {
        if (!co_await readRequest(s)) co_return;
        if (!co_await writeText(s, "HTTP/1.1 200 OK\r\nServer: streamer\r\n\r\n<title>Stream</title>")) co_return;
        const std::string chunk(16384, 'z');
        while (co_await writeText(s, chunk)) {
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto page = fetch(srv.url());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title, "Stream");
    EXPECT_EQ(page->server, "streamer");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(FetchWebPage, FailuresGiveNothing) {
    LoopbackServer silent([](tcp::socket s) -> boost::asio::awaitable<void> {
        co_await readRequest(s);
        co_await test::pause(10s);
    });
    LoopbackServer resets([](tcp::socket s) -> boost::asio::awaitable<void> {
        co_await readRequest(s);
        s.set_option(tcp::socket::linger(true, 0));
        s.close();
    });
    LoopbackServer garbage([](tcp::socket s) -> boost::asio::awaitable<void> {
        co_await readRequest(s);
        co_await writeText(s, "\x16\x03\x01 this is not HTTP\r\n\r\n");
    });
    const struct {
        const char* why;
        std::string url;
        std::optional<std::chrono::milliseconds> stopAfter;
        std::chrono::milliseconds within;
    } rows[] = {
        {"scan stopped while waiting for the answer", silent.url(), 200ms, 1500ms}, // well before the 3 s deadline
        {"accepts and never answers", silent.url(), std::nullopt, 3500ms},
        {"resets", resets.url(), std::nullopt, 500ms},
        {"does not speak HTTP", garbage.url(), std::nullopt, 500ms},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(fetch(r.url, r.stopAfter));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, r.within);
    }
}

} // namespace
} // namespace qm
