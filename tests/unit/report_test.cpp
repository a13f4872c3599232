#include "report.hpp"
#include "site_fixtures.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace qm::test;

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
    in.site = SiteSummary{"Hall \"A\"", t0 - std::chrono::hours(24), {kept("10.0.0.9", "", t0, t0, "Old <amp>")}, {}, ""};
    in.lib.Notes = {{"00:1b:2c:3d:4e:5f", "Rack 3\n<b>patch</b> 12"}, {"10.0.0.9", "gone"}};
    in.lib.Manuals = std::vector<Manual>{
        {"m1", "Rio guide", "model", "yamaha ", " RIO", "", "", "m1.pdf", "rio's guide.pdf", 10, "", "2026-12-01"},
        {"m2", "Spare", "model", "", "Other", "", "", "", "", 0, "https://example.com/x?a=1&b=\"2\"", "2026-12-01"},
        {"m3", "Old amp sheet", "device", "", "", "10.0.0.9", "Old amp (10.0.0.9)", "", "", 0,
         "https://example.com/old.pdf", "2026-12-01"}};
    const auto html = handoverReport(in);
    for (auto bad : {"<script", "<b>patch", "Old <amp>", "Hall \"A\"", "rio's", "&b=\"", "Spare"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(html.find(bad), std::string::npos);
    }
    for (auto good : {"&lt;script&gt;alert(1)&lt;/script&gt;", "Acme &amp; Sons", "Hall &quot;A&quot;",
                      "<h2>Missing devices</h2>", "Old &lt;amp&gt;", "Rack 3\n&lt;b&gt;patch&lt;/b&gt; 12",
                      "rio&#39;s guide.pdf", "Rio guide", "Old amp sheet", "href=\"https://example.com/old.pdf\"",
                      "2026-12-15 00:00", "eth0: <span class=\"mono\">10.0.0.2/24</span>"}) {
        SCOPED_TRACE(good);
        EXPECT_NE(html.find(good), std::string::npos);
    }
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_EQ(html.find("<link"), std::string::npos);
    EXPECT_EQ(html.find("@import"), std::string::npos);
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
