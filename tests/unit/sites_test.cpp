#include "sites.hpp"

#include "site_fixtures.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace qm::test;

const SitePlace site{"gateway 02:00:00:00:00:01", "10.0.0.0/24", ip::make_address_v4("10.0.0.1")};

// Runs of the program on one data folder: each a Sites of its own.
class SitesOnDisk : public ::testing::Test {
protected:
    fs::path folder() const { return dir.path() / "sites"; }
    test::TempDir dir;
};

TEST_F(SitesOnDisk, FirstVisitThenWhatChanged) {
    const std::string mA = "00:00:00:00:00:0a", mB = "00:00:00:00:00:0b", mC = "00:00:00:00:00:0c";
    {
        Sites first(folder());
        EXPECT_FALSE(first.View({}).site) << "nothing before a scan has ended";
        const std::vector<Device> listed{device("10.0.0.1", "02:00:00:00:00:01", "Core router"),
                                         device("10.0.0.10", mA, "Amp A"), device("10.0.0.11", mB, "Amp B"),
                                         device("10.0.0.12", mC, "Amp C")};
        first.Record(site, listed, t0, t0 + seconds(6));
        const auto v = first.View(listed);
        ASSERT_TRUE(v.site);
        EXPECT_EQ(v.site->name, "Core router");
        EXPECT_FALSE(v.site->lastVisit);
        EXPECT_TRUE(v.site->missing.empty());
        for (const auto& f : v.devices) {
            EXPECT_EQ(f.firstSeen, t0);
            EXPECT_EQ(f.change.change, "") << "no device carries a change on a first visit";
        }
    }
    // The next run: A is gone, B answers at a new address, D is new.
    Sites second(folder());
    const auto t1 = t0 + std::chrono::hours(24);
    const std::vector<Device> listed{device("10.0.0.1", "02:00:00:00:00:01", "Core router", t1),
                                     device("10.0.0.21", mB, "Amp B", t1), device("10.0.0.12", mC, "Amp C", t1),
                                     device("10.0.0.13", "00:00:00:00:00:0d", "Amp D", t1),
                                     device("10.0.0.99", "", "Heard before this run", t0)};
    const auto before = second.Changes();
    second.Record(site, listed, t1 - seconds(1), t1 + seconds(6));
    EXPECT_GT(second.Changes(), before);
    const auto v = second.View(listed);
    ASSERT_TRUE(v.site);
    EXPECT_EQ(v.site->lastVisit, t0 + seconds(6));
    ASSERT_EQ(v.site->missing.size(), 1u);
    EXPECT_EQ(v.site->missing[0].MAC, mA);
    EXPECT_EQ(v.devices[0].change.change, "");
    EXPECT_EQ(v.devices[1].change.change, "moved");
    EXPECT_EQ(v.devices[1].change.was, "10.0.0.11");
    EXPECT_EQ(v.devices[1].firstSeen, t0);
    EXPECT_EQ(v.devices[2].change.change, "");
    EXPECT_EQ(v.devices[3].change.change, "new");
    EXPECT_EQ(v.devices[3].firstSeen, t1);
    EXPECT_EQ(v.devices[4].change.change, "") << "not heard on this visit";
    EXPECT_FALSE(v.devices[4].firstSeen);

    // A later scan of the same run keeps the baseline; A answers again.
    second.Record(site, {device("10.0.0.10", mA, "Amp A", t1 + seconds(60))}, t1 + seconds(59), t1 + seconds(66));
    const auto later = second.View(listed);
    EXPECT_TRUE(later.site->missing.empty());
    EXPECT_EQ(later.site->lastVisit, t0 + seconds(6)) << "the visit's last visit is the run's";
    EXPECT_EQ(later.devices[3].change.change, "new");
    EXPECT_NE(test::readFile(folder() / siteFileName(site.key)).find(R"("lastVisit":)" + std::to_string(
                  std::chrono::duration_cast<milliseconds>((t1 + seconds(66)).time_since_epoch()).count())),
              std::string::npos);
}

TEST_F(SitesOnDisk, ForgetADeviceAndTheSite) {
    const std::vector<Device> first{device("10.0.0.10", "00:00:00:00:00:0a"), device("10.0.0.11", "")};
    Sites(folder()).Record(site, first, t0, t0 + seconds(6));
    Sites sites(folder());
    const auto t1 = t0 + std::chrono::hours(1);
    sites.Record(site, {device("10.0.0.12", "", "", t1)}, t1, t1 + seconds(6));
    ASSERT_EQ(sites.View({}).site->missing.size(), 2u);

    const auto forgot = sites.ForgetDevice("10.0.0.11");
    ASSERT_TRUE(forgot);
    EXPECT_TRUE(*forgot);
    EXPECT_EQ(sites.View({}).site->missing.size(), 1u);
    EXPECT_FALSE(*sites.ForgetDevice("10.0.0.11")) << "gone already";
    EXPECT_FALSE(*sites.ForgetDevice("10.0.0.10")) << "a device with a MAC goes by its MAC";
    EXPECT_TRUE(*sites.ForgetDevice("00:00:00:00:00:0a"));
    EXPECT_TRUE(sites.View({}).site->missing.empty());
    const auto file = folder() / siteFileName(site.key);
    EXPECT_EQ(test::readFile(file).find("10.0.0.11"), std::string::npos) << "forgotten on disk too";

    EXPECT_FALSE(sites.ForgetSite());
    EXPECT_FALSE(fs::exists(file));
    const auto after = sites.View({device("10.0.0.12", "", "", t1)});
    ASSERT_TRUE(after.site);
    EXPECT_FALSE(after.site->lastVisit);
    EXPECT_FALSE(after.devices[0].firstSeen);
    EXPECT_EQ(after.devices[0].change.change, "") << "a first visit again";
}

TEST_F(SitesOnDisk, AnUnreadableFileIsSetAside) {
    fs::create_directories(folder());
    const auto file = folder() / siteFileName(site.key);
    for (const std::string& text : {std::string("{\"key\":\"gateway 02:00:00:00:00:01\",\"dev"),
                                   std::string(R"({"key":"another site","devices":[]})")}) {
        SCOPED_TRACE(text);
        std::ofstream(file, std::ios::binary) << text;
        Sites sites(folder());
        sites.Record(site, {device("10.0.0.5")}, t0, t0 + seconds(6));
        EXPECT_EQ(test::readFile(fs::path(file).concat(".unreadable")), text);
        const auto v = sites.View({device("10.0.0.5")});
        EXPECT_FALSE(v.site->lastVisit) << "a new memory";
        EXPECT_EQ(decodeSiteFile(test::readFile(file))->Devices.size(), 1u);
    }
}

TEST_F(SitesOnDisk, AtMost64SitesTheLeastRecentlySavedGoFirst) {
    for (int i = 0; i < 66; ++i) {
        const SitePlace place{"networks 10." + std::to_string(i) + ".0.0/16", "", std::nullopt};
        Sites(folder()).Record(place, {device("10." + std::to_string(i) + ".0.5")}, t0, t0);
        // File times may be coarse: make the order plain.
        fs::last_write_time(folder() / siteFileName(place.key), fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder())) files += e.path().extension() == ".json";
    EXPECT_EQ(files, maxSites);
    EXPECT_FALSE(fs::exists(folder() / siteFileName("networks 10.0.0.0/16")));
    EXPECT_FALSE(fs::exists(folder() / siteFileName("networks 10.1.0.0/16")));
    EXPECT_TRUE(fs::exists(folder() / siteFileName("networks 10.2.0.0/16")));
}

TEST(SiteJson, MembersInOrder) {
    inUTC();
    JsonOut out;
    out.beginObject();
    writeSiteMembers(out, {t0 + milliseconds(250), {"moved", "10.0.0.1"}});
    writeSiteMembers(out, {std::nullopt, {"new", ""}});
    writeSiteMembers(out, {std::nullopt, {}});
    out.endObject();
    EXPECT_EQ(out.text(), R"({"firstSeen":"2026-12-15T00:00:00.25Z","change":"moved","was":"10.0.0.1","change":"new"})");

    JsonOut site;
    writeJson(site, std::optional<SiteSummary>(
                        SiteSummary{"Core", t0 + milliseconds(1500), {kept("10.0.0.4", "", t0, t0 + milliseconds(5))}}));
    EXPECT_EQ(site.text(), R"({"name":"Core","lastVisit":"2026-12-15T00:00:01Z","missing":[{"ip":"10.0.0.4","mac":"",)"
                           R"("name":"","kinds":null,"maker":"","model":"","lastSeen":"2026-12-15T00:00:00.005Z"}]})");
    JsonOut none;
    writeJson(none, std::optional<SiteSummary>());
    EXPECT_EQ(none.text(), "null");
}

} // namespace
} // namespace qm
