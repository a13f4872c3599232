#include "site/report.hpp"
#include "site_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using namespace qm::test;
using std::chrono::hours;

TEST(Report, EveryTextEscapedNothingLoaded) {
    inUTC();
    ReportInput in;
    in.made = t0;
    in.version = "1.0.0";
    in.nets = {net("eth0", "10.0.0.2", 24)};
    auto amp = device("10.0.0.5", "00:1b:2c:3d:4e:5f", "<script>alert(1)</script>");
    amp.Vendor = "Acme & Sons";
    amp.Kinds = {"Dante"};
    amp.Maker = "Yamaha";
    amp.Model = "Rio";
    amp.Via = {"Bonjour"};
    in.devices = {amp, device("10.0.0.6")};
    in.facts = {{t0, {}, std::nullopt, std::nullopt}, {}};
    in.site = SiteSummary{"Hall \"A\"", t0 - hours(24), {kept("10.0.0.9", "", t0, t0, "Old <amp>")}, {}, ""};
    in.lib.Notes = {{"00:1b:2c:3d:4e:5f", "Rack 3\n<b>patch</b> 12"}, {"10.0.0.9", "gone"}};
    in.lib.Manuals = std::vector<Manual>{
        {"m1", "Rio guide", "model", "yamaha ", " RIO", "", "", "m1.pdf", "rio's guide.pdf", 10, "", "2026-12-01"},
        {"m2", "Spare", "model", "", "Other", "", "", "", "", 0, "https://example.com/x?a=1&b=\"2\"", "2026-12-01"},
        {"m3", "Old amp sheet", "device", "", "", "10.0.0.9", "Old amp (10.0.0.9)", "", "", 0,
         "https://example.com/old.pdf", "2026-12-01"}};
    const auto html = handoverReport(in);
    // The stored file goes by its title alone: neither its name nor where it
    // is kept, and no link that would carry the page's token.
    for (auto bad : {"<script", "<b>patch", "Old <amp>", "Hall \"A\"", "rio's", "&b=\"", "Spare", "guide.pdf", "m1.pdf",
                     "folder", "/manual/", "?t=", "overflow-wrap", "word-break"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(html.find(bad), std::string::npos);
    }
    for (auto good : {"&lt;script&gt;alert(1)&lt;/script&gt;", "Acme &amp; Sons", "<h1>Hall &quot;A&quot;</h1>",
                      "<title>Hall &quot;A&quot; · Handover report · 2026-12-15 00:00</title>",
                      "<h2>Missing devices</h2>", "Old &lt;amp&gt;", "Rack 3\n&lt;b&gt;patch&lt;/b&gt; 12",
                      "<b>Rio guide</b> <span class=\"muted\">(yamaha RIO)</span>: a file kept with Tarrowin Quillmap "
                      "on this computer",
                      "Old amp sheet", "href=\"https://example.com/old.pdf\"", "2026-12-15 00:00",
                      "eth0: <span class=\"mono\">10.0.0.2/24</span>"}) {
        SCOPED_TRACE(good);
        EXPECT_NE(html.find(good), std::string::npos);
    }
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_EQ(html.find("<link"), std::string::npos);
    EXPECT_EQ(html.find("@import"), std::string::npos);
}

// A site of three devices heard on this visit, as the tests below change it.
ReportInput visit() {
    inUTC();
    ReportInput in;
    in.made = t0;
    in.version = "1.0.0";
    in.devices = {device("10.0.0.10", "00:00:00:00:00:0a", "Amp A"), device("10.0.0.11", "00:00:00:00:00:0b", "Amp B"),
                  device("10.0.0.12", "00:00:00:00:00:0c", "Stage box")};
    in.facts.resize(in.devices.size());
    in.site = SiteSummary{"Main hall", t0 - hours(24), {}, {}, "Main hall"};
    return in;
}

constexpr std::string_view unchecked =
    "<h2>Not checked yet: found only by a deep scan, and none has run on this visit</h2>";

TEST(Report, SectionsTellWhatTheVisitWas) {
    const struct {
        const char* why;
        std::function<void(ReportInput&)> make;
        std::vector<std::string_view> present, absent;
    } cases[] = {
        {"before a scan has ended", [](ReportInput& in) { in.site.reset(); },
         {"<h1>Handover report</h1>\n<p class=\"sub\"><span class=\"nw\">2026-12-15</span> 00:00 · Tarrowin Quillmap 1.0.0</p>",
          "This is the first visit to this site."},
         {"What changed", "Every device", unchecked, "No longer announcing"}},
        {"a first visit", [](ReportInput& in) { in.site->lastVisit.reset(); },
         {"<h1>Main hall</h1>\n<p class=\"sub\">Handover report · <span class=\"nw\">2026-12-15</span> 00:00 · Tarrowin Quillmap 1.0.0</p>",
          "This is the first visit to this site."},
         {"What changed", "Every device", unchecked}},
        {"a later visit where nothing changed", [](ReportInput&) {},
         {"<h2>What changed since <span class=\"nw\">2026-12-14</span> 00:00</h2>\n<p>Nothing changed.</p>",
          "Every device of the last visit answered."},
         {"<h3>", unchecked, "No longer announcing", "first visit"}},
        {"a later visit with a change of each kind",
         [](ReportInput& in) {
             in.facts[0].change = {"new", ""};
             in.facts[1].change = {"moved", "10.0.0.21"};
             in.facts[2].remembered = Announcement{t0 - hours(25), {"Bonjour", "UPnP"}};
             in.site->missing = {kept("10.0.0.30", "00:00:00:00:00:1e", t0, t0 - hours(24), "Amp gone")};
             in.site->unchecked = {kept("10.0.0.40", "00:00:00:00:00:28", t0, t0 - hours(24), "Lighting node"),
                                   kept("10.0.0.41", "", t0, t0 - hours(24))};
         },
         {"<h2>What changed since <span class=\"nw\">2026-12-14</span> 00:00</h2>\n"
          "<h3>New</h3>\n<ul>\n<li>Amp A <span class=\"mono\">10.0.0.10</span></li>\n</ul>\n"
          "<h3>Missing</h3>\n<ul>\n<li>Amp gone <span class=\"mono\">10.0.0.30</span></li>\n</ul>\n"
          "<h3>Moved</h3>\n<ul>\n<li>Amp B <span class=\"mono\">10.0.0.11</span>, was at "
          "<span class=\"mono\">10.0.0.21</span></li>\n</ul>\n"
          "<h3>No longer announcing</h3>\n<ul>\n<li>Stage box <span class=\"mono\">10.0.0.12</span></li>\n</ul>\n"
          "<h3>Not checked</h3>\n<ul>\n<li>Lighting node <span class=\"mono\">10.0.0.40</span></li>\n"
          "<li><span class=\"mono\">10.0.0.41</span></li>\n</ul>\n<h2>Devices</h2>",
          "<h2>Missing devices</h2>\n<p class=\"muted\">Known here from earlier visits, not heard on this one.</p>",
          "<td>Amp gone</td><td><div class=\"mono\">10.0.0.30</div><div class=\"mono\">00:00:00:00:00:1e</div></td>",
          unchecked,
          "<td>Lighting node</td><td><div class=\"mono\">10.0.0.40</div>",
          "<h2>No longer announcing</h2>",
          "<li>Stage box <span class=\"mono\">10.0.0.12</span>: last announced by Bonjour, UPnP on <span class=\"nw\">2026-12-13</span> 23:00</li>"},
         {"Nothing changed", "Every device", "None of the devices"}},
        {"one not checked, none missing",
         [](ReportInput& in) { in.site->unchecked = {kept("10.0.0.40", "", t0, t0 - hours(24), "Lighting node")}; },
         {"<h3>Not checked</h3>", unchecked,
          "None of the devices that this visit could check is missing; the others are not checked yet."},
         {"Every device", "<h3>Missing</h3>", "Nothing changed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto in = visit();
        c.make(in);
        const auto html = handoverReport(in);
        for (auto text : c.present) EXPECT_NE(html.find(text), std::string::npos) << text << "\n" << html;
        for (auto text : c.absent) EXPECT_EQ(html.find(text), std::string::npos) << text;
    }
}

// The streams heard on this visit, after the devices, each with its
// sender's name where a device is listed at its address; no section without
// a stream.
TEST(Report, StreamsOfTheVisit) {
    const auto at = [](const char* ip) { return boost::asio::ip::make_address_v4(ip); };
    auto in = visit();
    EXPECT_EQ(handoverReport(in).find("<h2>Streams</h2>"), std::string::npos);
    in.streams = {
        {at("10.0.0.12"), "Stage <L/R>", "239.69.83.171", 5004, "L24/48000/2", 2, 48000, "0.25",
         "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0", "Left, Right"},
        {at("10.0.0.99"), "Talkback", "239.69.83.172", 5006, "L16/48000/1", 1, 48000, "", "ptp=IEEE1588-2008:traceable", ""},
        {at("10.0.0.98"), "Program", "239.69.83.173", 5004, "L24/96000/8", 8, 96000, "", "localmac=00-1D-C1-12-34-56", ""},
        {at("10.0.0.97"), "No clock", "", 0, "", 1, 0, "", "", ""},
    };
    const auto html = handoverReport(in);
    for (auto text :
         {"<h2>Devices</h2>", "</table>\n<h2>Streams</h2>\n<table><thead><tr><th>Stream</th><th>Sender</th>"
                              "<th>Group / port</th><th>Format</th><th>Clock</th></tr></thead>",
          "<tr><td><span class=\"line\">Stage <span class=\"nw\">&lt;L/R&gt;</span></span>"
          "<small class=\"line\">Left, Right</small></td>"
          "<td><span class=\"line\">Stage box</span><div class=\"mono\">10.0.0.12</div></td>"
          "<td><span class=\"mono\">239.69.83.171:5004</span></td>"
          "<td><span class=\"line\"><span class=\"nw\">L24/48000/2</span></span>"
          "<small class=\"line\">packet time 0.25 ms</small></td>"
          "<td><span class=\"line\">PTP domain 0</span><div class=\"mono\">00-1d-c1-ff-fe-12-34-56</div></td></tr>",
          "<td><div class=\"mono\">10.0.0.99</div></td>", "<td><span class=\"line\">PTP, traceable</span></td>",
          "<td><span class=\"nw\">localmac=00-1D-C1-12-34-56</span></td>",
          "<tr><td><span class=\"line\">No clock</span></td><td><div class=\"mono\">10.0.0.97</div></td><td></td><td></td><td></td></tr>"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(html.find(text), std::string::npos) << html;
    }
    EXPECT_LT(html.find("<h2>Streams</h2>"), html.find("<h2>Missing devices</h2>"));
}

// The serial number and firmware columns, each only when a device has one;
// rows that nothing heard on this visit are marked and not counted.
// The watch's events of the visit, newest first, after the devices that no
// longer announce; none of it while the watch made no event.
TEST(Report, TheEventsOfTheVisit) {
    auto in = visit();
    EXPECT_EQ(handoverReport(in).find("<h2>Events</h2>"), std::string::npos);
    in.events.newest = {{3, t0 + std::chrono::seconds(75), EventKind::online, "10.0.0.5", "k", "Amp <A>", false},
                        {2, t0 + std::chrono::seconds(40), EventKind::offline, "10.0.0.5", "k", "Amp <A>", true},
                        {1, t0 + std::chrono::seconds(9), EventKind::paused, "", "", "", false}};
    in.events.more = 4;
    const auto html = handoverReport(in);
    const auto events = html.find("<h2>Events</h2>\n<ul>\n"
                                  "<li><span class=\"nw\">2026-12-15</span> 00:01:15 · Online: Amp &lt;A&gt; <span class=\"mono\">10.0.0.5</span></li>\n"
                                  "<li><span class=\"nw\">2026-12-15</span> 00:00:40 · Offline: Amp &lt;A&gt; <span class=\"mono\">10.0.0.5</span> "
                                  "<span class=\"muted\">(muted)</span></li>\n"
                                  "<li><span class=\"nw\">2026-12-15</span> 00:00:09 · Watch paused: this computer lost the network</li>\n"
                                  "</ul>\n<p class=\"muted\">And 4 earlier events of this visit.</p>\n");
    ASSERT_NE(events, std::string::npos) << html;
    EXPECT_LT(html.find("<h2>Devices</h2>"), events);
    EXPECT_GT(html.find("<h2>Manuals</h2>"), events);
}

TEST(Report, DeviceTableColumnsAndRowsNotConfirmed) {
    const struct {
        const char* why;
        std::function<void(ReportInput&)> make;
        std::string_view heads, found;
    } cases[] = {
        {"neither", [](ReportInput&) {}, "<th>Found by</th><th>First seen</th></tr>",
         "<p>3 devices found on this visit</p>\n<table>"},
        {"a serial number", [](ReportInput& in) { in.devices[1].Serial = "LAB-0042"; },
         "<th>First seen</th><th>Serial number</th></tr>", "<p>3 devices found on this visit</p>"},
        {"firmware, and a row not confirmed",
         [](ReportInput& in) {
             in.devices[0].Firmware = "5.7.3 build 240101";
             in.devices[2] = unheard(in.devices[2]);
         },
         "<th>First seen</th><th>Firmware</th></tr>",
         "<p>2 devices found on this visit · 1 not confirmed</p>\n<p class=\"muted\">Not confirmed: only this "
         "computer's neighbour table lists the address; no device answered there on this visit.</p>"},
        {"both, one device found",
         [](ReportInput& in) {
             in.devices[0].Firmware = "2.1";
             in.devices[2].Serial = "SN-1";
             in.devices[1] = unheard(in.devices[1]);
             in.devices[2] = unheard(in.devices[2]);
         },
         "<th>First seen</th><th>Serial number</th><th>Firmware</th></tr>",
         "<p>1 device found on this visit · 2 not confirmed</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto in = visit();
        c.make(in);
        const auto html = handoverReport(in);
        EXPECT_NE(html.find(c.heads), std::string::npos) << html;
        EXPECT_NE(html.find(c.found), std::string::npos) << html;
        std::size_t marks = 0;
        for (const auto& d : in.devices) {
            const auto row = html.find("<td>" + d.Name);
            ASSERT_NE(row, std::string::npos) << d.Name;
            const std::string_view mark = "<span class=\"mark\">Not confirmed</span>";
            const bool marked = html.compare(row + 4 + d.Name.size(), mark.size(), mark) == 0;
            EXPECT_EQ(marked, d.Heard == WallTime{}) << d.Name;
            marks += marked;
        }
        EXPECT_EQ(marks, static_cast<std::size_t>(std::count_if(in.devices.begin(), in.devices.end(),
                                                                [](const Device& d) { return d.Heard == WallTime{}; })));
    }
    auto in = visit();
    in.devices[0].Serial = "LAB-0042";
    in.devices[0].Firmware = "5.7.3 build 240101";
    in.lib.Notes = {{"00:00:00:00:00:0a", "Rack 3"}};
    EXPECT_NE(handoverReport(in).find("<td><span class=\"nw\">LAB-0042</span></td><td>5.7.3 build 240101</td></tr>\n"
                                      "<tr class=\"notes\"><td colspan=\"8\"><span>Notes</span> Rack 3</td></tr>"),
              std::string::npos)
        << "the notes span every column";
}

TEST(Report, WordsBreakOnlyAtBlanks) {
    const struct {
        std::string_view text, html;
    } cases[] = {
        {"Stage box A", "Stage box A"},
        {"", ""},
        {"Rio3224-D2 rack", "<span class=\"nw\">Rio3224-D2</span> rack"},
        {"Cam 1 / Cam 2", "Cam 1 / Cam 2"},
        {"STUDIO-PC (Cam 1)", "<span class=\"nw\">STUDIO-PC</span> <span class=\"nw\">(Cam</span> <span "
                              "class=\"nw\">1)</span>"},
        {"Überwachungskamera", "<span class=\"nw\">Überwachungskamera</span>"},
        {"Acme & <Sons>", "Acme &amp; &lt;Sons&gt;"},
        {"a/<b>", "<span class=\"nw\">a/&lt;b&gt;</span>"},
        {"5.7.3 build 240101", "5.7.3 build 240101"},
        {" two  blanks ", " two  blanks "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wrappingAtBlanks(c.text), c.html);
    }
}

TEST(Report, ManualsOfADeviceAsThePageMatchesThem) {
    const auto manual = [](std::string scope, std::string maker, std::string model, std::string dev) {
        Manual m;
        m.Scope = std::move(scope);
        m.Maker = std::move(maker);
        m.Model = std::move(model);
        m.Device = std::move(dev);
        return m;
    };
    const struct {
        Manual m;
        bool fits;
    } cases[] = {
        {manual("device", "", "", "aa:bb"), true},
        {manual("device", "", "", "10.0.0.5"), true},
        {manual("device", "", "", "10.0.0.6"), false},
        {manual("model", " yamaha", "rio ", ""), true},
        {manual("model", "", "Rio", ""), true},
        {manual("model", "Other", "Rio", ""), false},
        {manual("model", "Yamaha", "", ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m.Scope + "/" + c.m.Maker + "/" + c.m.Model + "/" + c.m.Device);
        EXPECT_EQ(manualFits(c.m, "aa:bb", "10.0.0.5", "Yamaha", "Rio"), c.fits);
    }
}

} // namespace
} // namespace qm
