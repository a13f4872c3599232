#include "site/sites.hpp"

#include "site_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
        first.Record(site, listed, t0, t0 + seconds(6), false);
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
    // The next run: A is gone, B answers at a new address, D is new. The
    // neighbour table still lists A and B at their old addresses.
    Sites second(folder());
    const auto t1 = t0 + std::chrono::hours(24);
    const std::vector<Device> listed{device("10.0.0.1", "02:00:00:00:00:01", "Core router", t1),
                                     unheard(device("10.0.0.10", mA, "", t1)), unheard(device("10.0.0.11", mB, "", t1)),
                                     device("10.0.0.21", mB, "Amp B", t1), device("10.0.0.12", mC, "Amp C", t1),
                                     device("10.0.0.13", "00:00:00:00:00:0d", "Amp D", t1),
                                     device("10.0.0.99", "", "Heard before this run", t0)};
    const auto before = second.Changes();
    second.Record(site, listed, t1 - seconds(1), t1 + seconds(6), false);
    EXPECT_GT(second.Changes(), before);
    const auto v = second.View(listed);
    ASSERT_TRUE(v.site);
    EXPECT_EQ(v.site->lastVisit, t0 + seconds(6));
    ASSERT_EQ(v.site->missing.size(), 1u) << "an entry of the neighbour table is no answer";
    EXPECT_EQ(v.site->missing[0].MAC, mA);
    const struct {
        const char* what;
        std::string_view change;
        std::string was;
        std::optional<WallTime> firstSeen, lastHeard;
    } facts[] = {
        {"heard where it was", "", "", t0, std::nullopt},
        {"A's lingering entry: when it was last heard there", "", "", t0, t0},
        {"B's lingering entry: B was heard elsewhere just now", "", "", t0, std::nullopt},
        {"B", "moved", "10.0.0.11", t0, std::nullopt},
        {"C", "", "", t0, std::nullopt},
        {"D", "new", "", t1, std::nullopt},
        {"heard before this run, not on this visit", "", "", std::nullopt, std::nullopt},
    };
    ASSERT_EQ(v.devices.size(), std::size(facts));
    for (std::size_t i = 0; i < std::size(facts); ++i) {
        SCOPED_TRACE(facts[i].what);
        EXPECT_EQ(v.devices[i].change.change, facts[i].change);
        EXPECT_EQ(v.devices[i].change.was, facts[i].was);
        EXPECT_EQ(v.devices[i].firstSeen, facts[i].firstSeen);
        EXPECT_EQ(v.devices[i].lastHeard, facts[i].lastHeard);
        EXPECT_FALSE(v.devices[i].remembered);
    }
    const auto file = decodeSiteFile(test::readFile(folder() / siteFileName(site.key)));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Devices.size(), 5u) << "B kept once";

    // A later scan of the same run keeps the baseline; A answers again.
    second.Record(site, {device("10.0.0.10", mA, "Amp A", t1 + seconds(60))}, t1 + seconds(59), t1 + seconds(66),
                  false);
    const auto later = second.View(listed);
    EXPECT_TRUE(later.site->missing.empty());
    EXPECT_EQ(later.site->lastVisit, t0 + seconds(6)) << "the visit's last visit is the run's";
    EXPECT_EQ(later.devices[5].change.change, "new");
    EXPECT_NE(test::readFile(folder() / siteFileName(site.key)).find(R"("lastVisit":)" + std::to_string(
                  std::chrono::duration_cast<milliseconds>((t1 + seconds(66)).time_since_epoch()).count())),
              std::string::npos);
}

TEST_F(SitesOnDisk, ForgetADeviceAndTheSite) {
    const std::vector<Device> first{device("10.0.0.10", "00:00:00:00:00:0a"), device("10.0.0.11", "")};
    Sites(folder()).Record(site, first, t0, t0 + seconds(6), false);
    Sites sites(folder());
    const auto t1 = t0 + std::chrono::hours(1);
    sites.Record(site, {device("10.0.0.12", "", "", t1)}, t1, t1 + seconds(6), false);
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

// The name the user gives a site heads it from then on, across runs and
// scans, until it is taken away again or the site is forgotten.
TEST_F(SitesOnDisk, TheNameTheUserGivesTheSite) {
    const std::vector<Device> listed{device("10.0.0.1", "02:00:00:00:00:01", "Core router"), device("10.0.0.10")};
    const auto named = [](const Sites& s) {
        const auto v = s.View({}).site;
        return std::pair{v->name, v->given};
    };
    {
        Sites sites(folder());
        EXPECT_FALSE(*sites.NameSite("Main hall")) << "no site before a scan has ended";
        sites.Record(site, listed, t0, t0 + seconds(6), false);
        EXPECT_TRUE(*sites.NameSite("Main hall"));
        EXPECT_EQ(named(sites), (std::pair<std::string, std::string>{"Main hall", "Main hall"}));
    }
    Sites sites(folder());
    const auto t1 = t0 + std::chrono::hours(24);
    sites.Record(site, {device("10.0.0.1", "02:00:00:00:00:01", "Renamed router", t1)}, t1, t1 + seconds(6), false);
    EXPECT_EQ(named(sites), (std::pair<std::string, std::string>{"Main hall", "Main hall"})) << "read from the file";
    const auto before = sites.Changes();
    EXPECT_TRUE(*sites.NameSite(""));
    EXPECT_GT(sites.Changes(), before);
    EXPECT_EQ(named(sites), (std::pair<std::string, std::string>{"Renamed router", ""})) << "the gateway's name again";
    EXPECT_EQ(decodeSiteFile(test::readFile(folder() / siteFileName(site.key)))->Given, "");

    EXPECT_TRUE(*sites.NameSite("Main hall"));
    EXPECT_FALSE(sites.ForgetSite());
    EXPECT_EQ(named(sites).second, "") << "forgotten with the site";
}

// A name that cannot be saved is kept in the program, and the next save
// writes it.
TEST_F(SitesOnDisk, ANameThatCannotBeSavedIsKept) {
    Sites sites(folder());
    sites.Record(site, {device("10.0.0.5")}, t0, t0 + seconds(6), false);
    fs::remove_all(folder());
    std::ofstream(folder()) << "a file where the folder was";
    const auto named = sites.NameSite("Main hall");
    ASSERT_FALSE(named);
    EXPECT_FALSE(named.error().empty());
    EXPECT_EQ(sites.View({}).site->given, "Main hall");
    fs::remove(folder());
    sites.Record(site, {device("10.0.0.5")}, t0 + seconds(10), t0 + seconds(16), false);
    EXPECT_EQ(decodeSiteFile(test::readFile(folder() / siteFileName(site.key)))->Given, "Main hall");
}

TEST_F(SitesOnDisk, AnUnreadableFileIsSetAside) {
    fs::create_directories(folder());
    const auto file = folder() / siteFileName(site.key);
    for (const std::string& text : {std::string("{\"key\":\"gateway 02:00:00:00:00:01\",\"dev"),
                                   std::string(R"({"key":"another site","devices":[]})")}) {
        SCOPED_TRACE(text);
        std::ofstream(file, std::ios::binary) << text;
        Sites sites(folder());
        sites.Record(site, {device("10.0.0.5")}, t0, t0 + seconds(6), false);
        EXPECT_EQ(test::readFile(fs::path(file).concat(".unreadable")), text);
        const auto v = sites.View({device("10.0.0.5")});
        EXPECT_FALSE(v.site->lastVisit) << "a new memory";
        EXPECT_EQ(decodeSiteFile(test::readFile(file))->Devices.size(), 1u);
    }
}

TEST_F(SitesOnDisk, AtMost64SitesTheLeastRecentlySavedGoFirst) {
    for (int i = 0; i < 66; ++i) {
        const SitePlace place{"networks 10." + std::to_string(i) + ".0.0/16", "", std::nullopt};
        Sites(folder()).Record(place, {device("10." + std::to_string(i) + ".0.5")}, t0, t0, false);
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

// The deep scans of one run and the next: a device that only a deep scan
// ever found is not missing on a visit where no deep scan has ended yet.
TEST_F(SitesOnDisk, FoundOnlyByADeepScanIsUncheckedUntilOneEnds) {
    const std::string mAmp = "00:00:00:00:00:0a", mLight = "00:00:00:00:00:0b", mNode = "00:00:00:00:00:0c";
    const auto by = [](Device d, std::vector<std::string> via) {
        d.Via = std::move(via);
        return d;
    };
    Sites(folder()).Record(site,
                           {by(device("10.0.0.10", mAmp, "Amp"), {"Bonjour", "Port scan"}),
                            by(device("10.0.0.30", mLight), {"Port scan"}),
                            by(device("10.0.0.31", mNode), {"Port scan"})},
                           t0, t0 + seconds(20), true);
    Sites sites(folder());
    const auto t1 = t0 + std::chrono::hours(24);
    const auto ips = [](const std::vector<SiteDevice>& list) {
        std::vector<std::string> out;
        for (const auto& d : list) out.push_back(d.IP);
        return out;
    };
    // A normal scan: the amp is silent, the lighting node answers nothing
    // (its neighbour-table entry is no answer), the other node is not asked.
    sites.Record(site, {unheard(device("10.0.0.30", mLight, "", t1))}, t1, t1 + seconds(6), false);
    auto summary = *sites.View({}).site;
    EXPECT_EQ(ips(summary.missing), std::vector<std::string>{"10.0.0.10"});
    EXPECT_EQ(ips(summary.unchecked), (std::vector<std::string>{"10.0.0.30", "10.0.0.31"}));
    // A deep scan that knocks on one of them and ends.
    sites.Record(site, {by(device("10.0.0.31", mNode, "", t1 + seconds(30)), {"Port scan"})}, t1 + seconds(10),
                 t1 + seconds(40), true);
    summary = *sites.View({}).site;
    EXPECT_EQ(ips(summary.missing), (std::vector<std::string>{"10.0.0.10", "10.0.0.30"}));
    EXPECT_TRUE(summary.unchecked.empty());
    // A normal scan after it in the same run: the deep scan has checked them.
    sites.Record(site, {}, t1 + seconds(50), t1 + seconds(56), false);
    EXPECT_EQ(ips(sites.View({}).site->missing), (std::vector<std::string>{"10.0.0.10", "10.0.0.30"}));
}

// A device that stopped announcing, found again by a knock at its address
// with its MAC, takes on what the memory knows of it, and the memory keeps
// its identity and its last announcement.
TEST_F(SitesOnDisk, RememberedIdentityOfADeviceThatStoppedAnnouncing) {
    const std::string mBox = "00:1d:c1:0a:44:12";
    auto box = device("10.0.0.13", mBox, "Stage box");
    box.Via = {"Bonjour"};
    box.Kinds = {"Dante"};
    box.Maker = "Yamaha";
    Sites(folder()).Record(site, {box}, t0, t0 + seconds(6), false);

    Sites sites(folder());
    const auto t1 = t0 + std::chrono::hours(24);
    auto knocked = device("10.0.0.13", mBox, "", t1);
    knocked.Via = {"Port scan"};
    auto moved = knocked;
    moved.IP = "10.0.0.14";
    EXPECT_TRUE(sites.Recall(site, {moved}, t1).empty()) << "at another address it is a moved device";
    const auto recalled = sites.Recall(site, {knocked}, t1);
    ASSERT_EQ(recalled.size(), 1u);
    EXPECT_EQ(recalled[0].IP, "10.0.0.13");
    rememberIdentity(knocked, recalled[0]);
    sites.Record(site, {knocked}, t1 - seconds(1), t1 + seconds(20), true);

    const auto v = sites.View({knocked});
    EXPECT_TRUE(v.site->missing.empty());
    ASSERT_TRUE(v.devices[0].remembered);
    EXPECT_EQ(v.devices[0].remembered->at, t0);
    EXPECT_EQ(v.devices[0].remembered->by, std::vector<std::string>{"Bonjour"});
    EXPECT_EQ(v.devices[0].change.change, "");
    EXPECT_FALSE(sites.View({unheard(knocked)}).devices[0].remembered) << "only a device heard on this visit";
    const auto file = decodeSiteFile(test::readFile(folder() / siteFileName(site.key)));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->Devices.size(), 1u);
    const auto& kept = file->Devices[0];
    EXPECT_EQ(kept.Name, "Stage box");
    EXPECT_EQ(kept.Kinds, std::vector<std::string>{"Dante"});
    EXPECT_EQ(kept.LastSeen, t1);
    EXPECT_EQ(kept.Via, (std::vector<std::string>{"Bonjour", "Port scan"}));
    EXPECT_EQ(kept.Announced, t0);
}

// A pulled cable empties the neighbour table: the scan after it finds the
// gateway's address but not its MAC, and stays on the site all the same.
TEST_F(SitesOnDisk, AScanWithoutTheGatewaysMACStaysOnTheSite) {
    Sites sites(folder());
    sites.Record(site, {device("10.0.0.1", "02:00:00:00:00:01", "Core router")}, t0, t0 + seconds(6), false);
    const SitePlace unconfirmed{"networks 10.0.0.0/24", "10.0.0.0/24", site.gateway};
    const auto t1 = t0 + seconds(60);
    EXPECT_TRUE(sites.Recall(unconfirmed, {device("10.0.0.5", "", "", t1)}, t1).empty());
    sites.Record(unconfirmed, {unheard(device("10.0.0.1", "", "Core router", t1)), device("10.0.0.5", "", "Amp", t1)},
                 t1, t1 + seconds(6), false);
    EXPECT_EQ(sites.View({}).site->name, "Core router");
    EXPECT_FALSE(fs::exists(folder() / siteFileName(unconfirmed.key))) << "no second site";
    EXPECT_EQ(decodeSiteFile(test::readFile(folder() / siteFileName(site.key)))->Devices.size(), 2u);
}

// The marks of the watch are kept in the device's record, across runs; a
// device listed but not yet remembered keeps them until a scan's end makes
// its record; one neither listed nor remembered is not found.
TEST_F(SitesOnDisk, TheWatchMarksOfTheSitesDevices) {
    const std::string amp = "00:00:00:00:00:0a";
    const auto marks = [](const Sites& s) { return s.Marks(); };
    using Marks = std::map<std::string, DeviceMarks, std::less<>>;
    {
        Sites sites(folder());
        EXPECT_TRUE(*sites.MarkDevice("10.0.0.30", true, std::nullopt, true)) << "listed before any scan ended";
        sites.Record(site, {device("10.0.0.10", amp), device("10.0.0.30", "00:00:00:00:00:0c")}, t0, t0 + seconds(6),
                     false);
        const auto before = sites.Changes();
        EXPECT_TRUE(*sites.MarkDevice(amp, true, std::nullopt, true));
        EXPECT_GT(sites.Changes(), before);
        EXPECT_TRUE(*sites.MarkDevice("10.0.0.10", std::nullopt, true, true)) << "a MAC-less key does not name it";
        EXPECT_TRUE(*sites.MarkDevice(amp, std::nullopt, true, false));
        EXPECT_FALSE(*sites.MarkDevice("10.0.0.99", true, std::nullopt, false));
        EXPECT_EQ(marks(sites), (Marks{{"00:00:00:00:00:0a", {true, true}},
                                       {"00:00:00:00:00:0c", {true, false}},
                                       {"10.0.0.10", {false, true}}}));
    }
    Sites sites(folder());
    sites.Recall(site, {}, t0 + seconds(60));
    EXPECT_EQ(marks(sites), Marks{}) << "no current site before this run's first scan end";
    const auto t1 = t0 + seconds(60);
    sites.Record(site, {device("10.0.0.10", amp, "", t1)}, t1, t1 + seconds(6), false);
    EXPECT_EQ(marks(sites), (Marks{{"00:00:00:00:00:0a", {true, true}}, {"00:00:00:00:00:0c", {true, false}}}))
        << "the marks of records, from the file";
    EXPECT_TRUE(*sites.MarkDevice(amp, false, false, false));
    EXPECT_EQ(marks(sites), (Marks{{"00:00:00:00:00:0c", {true, false}}}));
}

WatchEvent offline(std::string ip, WallTime at) {
    return {0, at, EventKind::offline, ip, ip, "Amp", false};
}

// The watch's events of a site: kept beside its file, read back by the next
// run with their ids, appended to and written whole again when the file
// holds too much that the log no longer keeps.
TEST_F(SitesOnDisk, TheEventsOfASite) {
    const auto eventsFile = folder() / fs::path(siteFileName(site.key)).replace_extension(".events");
    {
        Sites sites(folder());
        const auto early = sites.AddEvents({offline("10.0.0.5", t0)}, t0);
        ASSERT_EQ(early.size(), 1u);
        EXPECT_EQ(sites.EventsAfter(0).size(), 1u) << "kept before a scan has ended";
        EXPECT_FALSE(fs::exists(eventsFile));
        sites.Record(site, {device("10.0.0.5")}, t0, t0 + seconds(6), false);
        EXPECT_TRUE(fs::exists(eventsFile)) << "they go to the first site a scan ends on";
        const auto added = sites.AddEvents({offline("10.0.0.6", t0 + seconds(7)), offline("10.0.0.7", t0 + seconds(8))},
                                           t0 + seconds(8));
        ASSERT_EQ(added.size(), 2u);
        EXPECT_EQ(added[0].Id, 2u);
        EXPECT_EQ(added[1].Id, 3u);
        EXPECT_EQ(sites.NextEventId(), 4u);
    }
    Sites sites(folder());
    EXPECT_TRUE(sites.EventsAfter(0).empty()) << "no site before this run's first scan end";
    const auto t1 = t0 + std::chrono::hours(1);
    sites.Record(site, {device("10.0.0.5", "", "", t1)}, t1, t1 + seconds(6), false);
    const auto read = sites.EventsAfter(1);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].IP, "10.0.0.6");
    EXPECT_EQ(read[1].Id, 3u);
    EXPECT_EQ(sites.AddEvents({offline("10.0.0.8", t1 + seconds(7))}, t1 + seconds(7))[0].Id, 4u);

    // The visit's events for the report: since its first scan began, newest first.
    const auto visit = sites.EventsOfVisit(200);
    ASSERT_EQ(visit.newest.size(), 1u);
    EXPECT_EQ(visit.newest[0].IP, "10.0.0.8");
    EXPECT_EQ(visit.more, 0u);

    const auto lines = [&] {
        const auto text = test::readFile(eventsFile);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    EXPECT_EQ(lines(), 5u) << "the first line and the four events";
    std::vector<WatchEvent> many;
    for (std::size_t i = 0; i < maxEvents + Sites::eventsFileSlack; ++i) many.push_back(offline("10.0.1.1", t1 + seconds(8)));
    sites.AddEvents(many, t1 + seconds(8));
    EXPECT_EQ(lines(), maxEvents + 1) << "written whole: only what the log keeps";
    EXPECT_EQ(EventLog::read(test::readFile(eventsFile), t1).nextId(), sites.NextEventId());

    const auto csv = sites.EventsCsv();
    EXPECT_TRUE(csv.first.starts_with("\xEF\xBB\xBFTime,Event,"));
    EXPECT_EQ(csv.second, "10.0.0.0/24");

    const auto next = sites.NextEventId();
    EXPECT_FALSE(sites.ForgetSite());
    EXPECT_FALSE(fs::exists(eventsFile)) << "forgotten with the site";
    EXPECT_TRUE(sites.EventsAfter(0).empty());
    EXPECT_EQ(sites.NextEventId(), next) << "ids go on ascending";
}

TEST_F(SitesOnDisk, TheReportListsTheLatestEventsOfTheVisit) {
    Sites sites(folder());
    sites.Record(site, {device("10.0.0.5")}, t0, t0 + seconds(6), false);
    std::vector<WatchEvent> events;
    for (int i = 0; i < 5; ++i) events.push_back(offline("10.0.0." + std::to_string(10 + i), t0 + seconds(10 + i)));
    events.push_back(offline("10.0.0.99", t0 - seconds(1))); // a clock set back: before this visit began
    sites.AddEvents(events, t0 + seconds(20));
    const auto visit = sites.EventsOfVisit(3);
    ASSERT_EQ(visit.newest.size(), 3u);
    EXPECT_EQ(visit.newest[0].IP, "10.0.0.14");
    EXPECT_EQ(visit.newest[2].IP, "10.0.0.12");
    EXPECT_EQ(visit.more, 2u);
}

TEST(SiteJson, MembersInOrder) {
    inUTC();
    JsonOut out;
    out.beginObject();
    writeSiteMembers(out, {t0 + milliseconds(250), {"moved", "10.0.0.1"}, std::nullopt,
                           Announcement{t0 - milliseconds(1), {"Bonjour", "UPnP"}}});
    writeSiteMembers(out, {std::nullopt, {"new", ""}, std::nullopt, std::nullopt});
    writeSiteMembers(out, {t0, {}, t0 + milliseconds(5), std::nullopt});
    writeSiteMembers(out, {std::nullopt, {}, std::nullopt, std::nullopt});
    out.endObject();
    EXPECT_EQ(out.text(), R"({"firstSeen":"2026-12-15T00:00:00.25Z","change":"moved","was":"10.0.0.1",)"
                          R"("remembered":{"announced":"2026-12-14T23:59:59.999Z","by":["Bonjour","UPnP"]},)"
                          R"("change":"new","firstSeen":"2026-12-15T00:00:00Z","lastHeard":"2026-12-15T00:00:00.005Z"})");

    JsonOut site;
    writeJson(site, std::optional<SiteSummary>(SiteSummary{"Core", t0 + milliseconds(1500),
                                                           {kept("10.0.0.4", "", t0, t0 + milliseconds(5))},
                                                           {kept("10.0.0.30", "", t0, t0)}, ""}));
    EXPECT_EQ(site.text(), R"({"name":"Core","lastVisit":"2026-12-15T00:00:01Z","missing":[{"ip":"10.0.0.4","mac":"",)"
                           R"("name":"","kinds":null,"maker":"","model":"","lastSeen":"2026-12-15T00:00:00.005Z"}],)"
                           R"("unchecked":[{"ip":"10.0.0.30","mac":"","name":"","kinds":null,"maker":"","model":"",)"
                           R"("lastSeen":"2026-12-15T00:00:00Z"}]})");
    JsonOut given;
    writeJson(given, std::optional<SiteSummary>(SiteSummary{"Main <hall>", std::nullopt, {}, {}, "Main <hall>"}));
    EXPECT_EQ(given.text(), R"({"name":"Main \u003chall\u003e","lastVisit":null,"missing":[],"unchecked":[],)"
                            R"("given":"Main \u003chall\u003e"})");
    JsonOut none;
    writeJson(none, std::optional<SiteSummary>());
    EXPECT_EQ(none.text(), "null");
}

} // namespace

// What the lock checks guard, called without the lock.
struct SitesTestAccess {
    static void saveWithoutDiskMu(const Sites& sites) { (void)sites.save("networks 10.0.0.0/24", "{}"); }
};

namespace {

// Only a holder of diskMu may touch the site files; a helper called without
// it ends the process where the lock checks are on.
TEST_F(SitesOnDisk, AHelperCalledWithoutDiskMuEndsTheProcess) {
    if (!lockChecks) GTEST_SKIP() << "lock checks are off in this build";
    // Forked, not run again: the child uses the parent's folder and leaves
    // nothing behind.
    GTEST_FLAG_SET(death_test_style, "fast");
    const Sites sites(folder());
    EXPECT_DEATH(SitesTestAccess::saveWithoutDiskMu(sites), "lock rule broken: Sites: .* with diskMu held");
    EXPECT_FALSE(fs::exists(folder())) << "nothing was saved";
}

} // namespace
} // namespace qm
