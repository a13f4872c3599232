#include "site/site_memory.hpp"
#include "site_fixtures.hpp"

#include <gtest/gtest.h>

namespace qm {

// How a failed comparison shows a record (found by argument lookup in qm).
void PrintTo(const SiteDevice& d, std::ostream* os) {
    *os << d.MAC << "@" << d.IP << " '" << d.Name << "' first " << d.FirstSeen.time_since_epoch().count() << " last "
        << d.LastSeen.time_since_epoch().count();
}

namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace qm::test;

// ---- the site ----------------------------------------------------------------

TEST(SiteOf, GatewayMACElseTheNetworks) {
    const std::map<std::string, std::string> arp{{"10.0.0.1", "02:00:00:00:00:01"}};
    const auto gw = ip::make_address_v4("10.0.0.1");
    const auto other = ip::make_address_v4("10.0.0.254");
    const struct {
        const char* why;
        std::vector<localNet> nets;
        std::optional<ip::address_v4> gateway;
        std::optional<std::string> key, networks;
    } cases[] = {
        {"the gateway's MAC is known", {net("eth0", "10.0.0.7", 24)}, gw, "gateway 02:00:00:00:00:01", "10.0.0.0/24"},
        {"a gateway the neighbour table does not know", {net("eth0", "10.0.0.7", 24)}, other,
         "networks 10.0.0.0/24", "10.0.0.0/24"},
        {"no gateway: the networks, in order, each once",
         {net("wlan0", "192.168.1.5", 24), net("eth0", "10.0.0.7", 24), net("eth0:1", "10.0.0.8", 24)}, std::nullopt,
         "networks 10.0.0.0/24 192.168.1.0/24", "10.0.0.0/24, 192.168.1.0/24"},
        {"self-assigned networks count only alone", {net("eth0", "169.254.3.4", 16), net("eth1", "10.1.0.2", 16)},
         std::nullopt, "networks 10.1.0.0/16", "10.1.0.0/16"},
        {"only self-assigned", {net("eth0", "169.254.3.4", 16)}, std::nullopt, "networks 169.254.0.0/16",
         "169.254.0.0/16"},
        {"no network: no site", {}, gw, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto place = siteOf(c.nets, c.gateway, arp);
        ASSERT_EQ(place.has_value(), c.key.has_value());
        if (!place) continue;
        EXPECT_EQ(place->key, *c.key);
        EXPECT_EQ(place->networks, *c.networks);
    }
}

TEST(SiteOf, NamedByTheGatewayDeviceElseByTheNetworks) {
    const auto place = *siteOf({net("eth0", "10.0.0.7", 24)}, ip::make_address_v4("10.0.0.1"), {});
    EXPECT_EQ(siteName(place, {device("10.0.0.1", "", "Core router"), device("10.0.0.9", "", "Amp")}), "Core router");
    EXPECT_EQ(siteName(place, {device("10.0.0.1"), device("10.0.0.9", "", "Amp")}), "10.0.0.0/24");
}

TEST(GivenSiteName, FoldedTrimmedAndAtMost100Characters) {
    const std::string e = "\xc3\xa9"; // é, two bytes
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += e;
    const struct {
        const char* why;
        std::string typed;
        std::optional<std::string> kept;
    } cases[] = {
        {"as typed", "Main hall", "Main hall"},
        {"white space folded and trimmed", " \tMain \u00a0 hall\n ", "Main hall"},
        {"a control character parts words", "Main\x01hall\x7f", "Main hall"},
        {"empty: none", "", ""},
        {"blank: none", " \t\u3000 ", ""},
        {"100 characters of two bytes each", hundred, hundred},
        {"101 characters", hundred + "x", std::nullopt},
        {"the blanks around it do not count", "  " + std::string(100, 'x') + "  ", std::string(100, 'x')},
        {"an invalid byte counts as one", std::string(99, 'x') + "\xff", std::string(99, 'x') + "\xff"},
        {"and so does the hundred and first", std::string(100, 'x') + "\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(givenSiteName(c.typed), c.kept);
    }
}

TEST(SiteFileName, ShortPlainAndOnePerKey) {
    const auto a = siteFileName("gateway 02:00:00:00:00:01"), b = siteFileName("networks 10.0.0.0/24");
    EXPECT_EQ(a.size(), 21u);
    EXPECT_TRUE(a.ends_with(".json"));
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), 16u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, siteFileName("gateway 02:00:00:00:00:01"));
}

// ---- the file ----------------------------------------------------------------

TEST(SiteFile, ExactTextAndBackAgain) {
    SiteRecord r{"gateway 02:00:00:00:00:01", "Core <router>", t0 + seconds(90),
                 {{"00:1b:2c:3d:4e:5f", "10.0.0.5", "Amp", {"Dante", "AV"}, "Yamaha", "Rio", t0, t0 + milliseconds(1500),
                   {"Bonjour", "Port scan"}, t0 + milliseconds(700), {"Bonjour"}},
                  kept("10.0.0.6", "")},
                 ""};
    const auto text = encodeSiteFile(r);
    EXPECT_EQ(text, R"({"version":1,"key":"gateway 02:00:00:00:00:01","name":"Core \u003crouter\u003e",)"
                    R"("lastVisit":1797292890000,"devices":[{"mac":"00:1b:2c:3d:4e:5f","ip":"10.0.0.5","name":"Amp",)"
                    R"("kinds":["Dante","AV"],"maker":"Yamaha","model":"Rio","firstSeen":1797292800000,)"
                    R"("lastSeen":1797292801500,"via":["Bonjour","Port scan"],"announced":1797292800700,)"
                    R"("announcedBy":["Bonjour"]},{"ip":"10.0.0.6","firstSeen":1797292800000,"lastSeen":1797292800000}]})");
    const auto back = decodeSiteFile(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Devices, r.Devices);
    EXPECT_EQ(encodeSiteFile(*back), text);
    r.LastVisit.reset();
    EXPECT_NE(encodeSiteFile(r).find(R"("lastVisit":null)"), std::string::npos);
}

// The name the user gave a site follows the gateway's; a file without it
// has none.
TEST(SiteFile, TheGivenNameIsOptional) {
    SiteRecord r{"k", "Core", std::nullopt, {}, "Main \"hall\""};
    const auto text = encodeSiteFile(r);
    EXPECT_EQ(text, R"({"version":1,"key":"k","name":"Core","given":"Main \"hall\"","lastVisit":null,"devices":[]})");
    const auto back = decodeSiteFile(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Given, r.Given);
    EXPECT_EQ(back->Name, "Core");
    const auto old = decodeSiteFile(R"({"version":1,"key":"k","name":"Core","lastVisit":null,"devices":[]})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->Given, "");
    EXPECT_EQ(decodeSiteFile(R"({"key":"k","given":["Main hall"]})")->Given, "") << "of the wrong type";
}

// A file written before the methods and announcements were kept reads as
// devices without them, and is written back to the same bytes; those
// members of the wrong type are skipped.
TEST(SiteFile, MethodsAndAnnouncementsAreOptional) {
    const std::string old = R"({"version":1,"key":"k","name":"Hall","lastVisit":1797292890000,"devices":[)"
                            R"({"mac":"00:1b:2c:3d:4e:5f","ip":"10.0.0.5","name":"Amp","kinds":["Dante"],)"
                            R"("firstSeen":1797292800000,"lastSeen":1797292801500}]})";
    const auto read = decodeSiteFile(old);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->Devices.size(), 1u);
    EXPECT_TRUE(read->Devices[0].Via.empty());
    EXPECT_FALSE(read->Devices[0].Announced);
    EXPECT_TRUE(read->Devices[0].AnnouncedBy.empty());
    EXPECT_FALSE(deepOnly(read->Devices[0])) << "nothing tells how it was found";
    EXPECT_EQ(encodeSiteFile(*read), old);

    const auto wrong = decodeSiteFile(R"({"key":"k","devices":[{"ip":"10.0.0.5","via":"Port scan",)"
                                      R"("announced":"yesterday","announcedBy":[5,"UPnP"]}]})");
    ASSERT_TRUE(wrong);
    ASSERT_EQ(wrong->Devices.size(), 1u);
    EXPECT_TRUE(wrong->Devices[0].Via.empty());
    EXPECT_FALSE(wrong->Devices[0].Announced);
    EXPECT_EQ(wrong->Devices[0].AnnouncedBy, std::vector<std::string>{"UPnP"});
}

// The watch's marks follow the announcements as one member, each mark
// written only when set; a file without them reads as unmarked, and one of
// the wrong type is skipped.
TEST(SiteFile, TheWatchMarksAreOptional) {
    SiteRecord r{"k", "Hall", std::nullopt, {kept("10.0.0.5", "00:1b:2c:3d:4e:5f"), kept("10.0.0.6", ""),
                                             kept("10.0.0.7", "")},
                 ""};
    r.Devices[0].Watched = true;
    r.Devices[0].Sleeps = true;
    r.Devices[1].Sleeps = true;
    const auto text = encodeSiteFile(r);
    EXPECT_NE(text.find(R"("lastSeen":1797292800000,"watch":{"watched":true,"sleeps":true}},)"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("ip":"10.0.0.6","firstSeen":1797292800000,"lastSeen":1797292800000,"watch":{"sleeps":true}})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("ip":"10.0.0.7","firstSeen":1797292800000,"lastSeen":1797292800000})"), std::string::npos);
    const auto back = decodeSiteFile(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Devices, r.Devices);
    const auto wrong = decodeSiteFile(R"({"key":"k","devices":[{"ip":"10.0.0.5","watch":{"watched":"yes","sleeps":true}},)"
                                      R"({"ip":"10.0.0.6","watch":true}]})");
    ASSERT_TRUE(wrong);
    ASSERT_EQ(wrong->Devices.size(), 2u);
    EXPECT_FALSE(wrong->Devices[0].Watched);
    EXPECT_TRUE(wrong->Devices[0].Sleeps);
    EXPECT_FALSE(wrong->Devices[1].Watched || wrong->Devices[1].Sleeps);
}

// A scan that ends while the neighbour table has not (yet) learnt the
// gateway's MAC again, on the networks of the current site, stays on it: a
// pulled cable empties the table, and must not make the site another one.
TEST(SettledSite, AGatewayNotYetKnownAgainStaysOnTheSite) {
    const auto gw = ip::make_address_v4("10.0.0.1");
    const SitePlace known{"gateway 02:00:00:00:00:01", "10.0.0.0/24", gw};
    const SitePlace unconfirmed{"networks 10.0.0.0/24", "10.0.0.0/24", gw};
    const struct {
        const char* why;
        SitePlace found;
        std::optional<SitePlace> current;
        std::string key;
    } cases[] = {
        {"the gateway's MAC not known again", unconfirmed, known, known.key},
        {"no current site", unconfirmed, std::nullopt, unconfirmed.key},
        {"other networks", {"networks 10.0.1.0/24", "10.0.1.0/24", ip::make_address_v4("10.0.1.1")}, known,
         "networks 10.0.1.0/24"},
        {"another gateway address", {"networks 10.0.0.0/24", "10.0.0.0/24", ip::make_address_v4("10.0.0.254")}, known,
         "networks 10.0.0.0/24"},
        {"no gateway at all: the networks are the site", {"networks 10.0.0.0/24", "10.0.0.0/24", std::nullopt}, known,
         "networks 10.0.0.0/24"},
        {"another gateway's MAC", {"gateway 02:00:00:00:00:09", "10.0.0.0/24", gw}, known, "gateway 02:00:00:00:00:09"},
        {"a current site known by its networks", unconfirmed, SitePlace{"networks 10.0.0.0/24", "10.0.0.0/24", gw},
         unconfirmed.key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(settledSite(c.found, c.current).key, c.key);
    }
}

TEST(SiteFile, ReadLeniently) {
    const struct {
        const char* why;
        std::string text;
        bool readable;
        std::size_t devices;
    } cases[] = {
        {"not JSON", "{\"key\":\"k\",", false, 0},
        {"half a file", R"({"version":1,"key":"k","devices":[{"ip":"10.0.0.1")", false, 0},
        {"not an object", R"(["k"])", false, 0},
        {"no key", R"({"devices":[]})", false, 0},
        {"a key of the wrong type", R"({"key":5})", false, 0},
        {"only a key", R"({"key":"k"})", true, 0},
        {"members of the wrong type are skipped",
         R"({"key":"k","name":7,"lastVisit":"soon","devices":[{"ip":"10.0.0.1","kinds":"Dante","firstSeen":"x"},)"
         R"({"mac":"aa"},5,{"ip":"10.0.0.2","mac":null}]})",
         true, 2},
        {"devices not a list", R"({"key":"k","devices":{}})", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = decodeSiteFile(c.text);
        ASSERT_EQ(r.has_value(), c.readable);
        if (r) {
            EXPECT_EQ(r->Key, "k");
            EXPECT_EQ(r->Devices.size(), c.devices);
            EXPECT_EQ(r->Name, "");
            EXPECT_FALSE(r->LastVisit);
        }
    }
}

// Converting a time beyond the clock's range overflowed (undefined
// behaviour, as UBSan showed for 9223372036854775807); such a time is
// skipped as a member of the wrong type is, and the times at the range's
// ends still read.
TEST(SiteFile, TimesTheClockCannotHoldAreSkipped) {
    using std::chrono::milliseconds;
    const std::int64_t most =
        std::chrono::duration_cast<milliseconds>(WallTime::duration::max() - std::chrono::seconds(1)).count();
    const std::int64_t least =
        std::chrono::duration_cast<milliseconds>(WallTime::duration::min() + std::chrono::seconds(1)).count();
    const struct {
        std::string millis;
        bool kept;
    } cases[] = {
        {"9223372036854775807", false},  {"-9223372036854775808", false}, {"18446744073709551615", false},
        {std::to_string(most + 1), false}, {std::to_string(least - 1), false},
        {std::to_string(most), true},      {std::to_string(least), true},   {"0", true},
        {"1797292800000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.millis);
        const auto r = decodeSiteFile(R"({"key":"k","lastVisit":)" + c.millis + R"(,"devices":[{"ip":"10.0.0.5",)" +
                                      R"("firstSeen":)" + c.millis + R"(,"lastSeen":)" + c.millis +
                                      R"(,"announced":)" + c.millis + "}]}");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->Devices.size(), 1u);
        const auto& d = r->Devices[0];
        EXPECT_EQ(r->LastVisit.has_value(), c.kept);
        EXPECT_EQ(d.Announced.has_value(), c.kept);
        const WallTime want = c.kept ? WallTime(milliseconds(std::stoll(c.millis))) : WallTime{};
        EXPECT_EQ(d.FirstSeen, want);
        EXPECT_EQ(d.LastSeen, want) << "a skipped last time is the first";
        if (c.kept) {
            EXPECT_FALSE(rfc3339Nano(d.LastSeen).empty()) << "the time writes as a date";
        }
    }
}

TEST(SiteFile, KeepsOnlyTheNewestDevices) {
    SiteRecord r{"k", "", std::nullopt, {}, ""};
    for (std::size_t i = 0; i < maxSiteDevices + 2; ++i)
        r.Devices.push_back(kept("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "", t0,
                                 t0 + seconds(i == 3 ? 99999 : static_cast<int>(i))));
    const auto back = decodeSiteFile(encodeSiteFile(r));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->Devices.size(), maxSiteDevices);
    EXPECT_EQ(back->Devices[0].IP, "10.0.0.2") << "the two oldest went, the rest kept their order";
    EXPECT_EQ(back->Devices[1].IP, "10.0.0.3");
}

// ---- updates and matching ----------------------------------------------------

struct Row {
    const char* why;
    std::vector<SiteDevice> before;
    std::vector<Device> heard;
    std::vector<SiteDevice> after;
};

TEST(RecordHeard, OneRecordPerDevice) {
    const auto t1 = t0 + seconds(60), t2 = t0 + seconds(120);
    const std::string m1 = "00:00:00:00:00:01", m2 = "00:00:00:00:00:02";
    const Row rows[] = {
        {"new devices are appended, first and last seen when heard",
         {kept("10.0.0.1", m1)},
         {device("10.0.0.9", m2, "Cam", t1 + std::chrono::microseconds(1234)), device("10.0.0.8", "", "", t1)},
         {kept("10.0.0.1", m1), kept("10.0.0.9", m2, t1 + milliseconds(1), t1 + milliseconds(1), "Cam"),
          kept("10.0.0.8", "", t1, t1)}},
        {"a MAC at a new address: the same record, its first time kept",
         {kept("10.0.0.1", m1, t0, t0, "Amp")},
         {device("10.0.0.7", m1, "", t1)},
         {kept("10.0.0.7", m1, t0, t1, "Amp")}},
        {"kept by address, then its MAC is known: the same record, under the MAC",
         {kept("10.0.0.4", "", t0, t0, "Panel")},
         {device("10.0.0.4", m1, "", t1)},
         {kept("10.0.0.4", m1, t0, t1, "Panel")}},
        {"kept by address and by MAC: merged into one",
         {kept("10.0.0.2", m1, t1, t1), kept("10.0.0.4", "", t0, t0)},
         {device("10.0.0.4", m1, "", t2)},
         {kept("10.0.0.4", m1, t0, t2)}},
        {"no MAC at an address a MAC was last at: that record",
         {kept("10.0.0.5", m1, t0, t0), kept("10.0.0.6", m2, t0, t0)},
         {device("10.0.0.5", "", "Amp", t1)},
         {kept("10.0.0.5", m1, t0, t1, "Amp"), kept("10.0.0.6", m2, t0, t0)}},
        {"a MAC at an address another MAC was at: a record of its own",
         {kept("10.0.0.5", m1)},
         {device("10.0.0.5", m2, "", t1)},
         {kept("10.0.0.5", m1), kept("10.0.0.5", m2, t1, t1)}},
        {"two devices trade addresses in one scan",
         {kept("10.0.0.1", m1), kept("10.0.0.2", m2)},
         {device("10.0.0.2", m1, "", t1), device("10.0.0.1", m2, "", t1)},
         {kept("10.0.0.2", m1, t0, t1), kept("10.0.0.1", m2, t0, t1)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto list = row.before;
        recordHeard(list, row.heard);
        EXPECT_EQ(list, row.after);
    }
}

// Only what a discovery method or a knock heard proves a device is here: a
// row that the neighbour table (or a name lookup) alone tells of moves
// nothing, also when it holds the MAC of a device heard at another address.
TEST(RecordHeard, OnlyHeardDevicesCount) {
    const auto t1 = t0 + seconds(60);
    const std::string m1 = "00:00:00:00:00:01";
    const Row rows[] = {
        {"a lingering entry of a known device: its record stays as it was",
         {kept("10.0.0.1", m1)},
         {unheard(device("10.0.0.1", m1, "", t1))},
         {kept("10.0.0.1", m1)}},
        {"an entry nobody else knows: no record",
         {},
         {unheard(device("10.0.0.9", "00:00:00:00:00:09", "", t1))},
         {}},
        {"one MAC at two addresses, the old one lingering: moved, kept once",
         {kept("10.0.0.20", m1)},
         {unheard(device("10.0.0.20", m1, "", t1)), device("10.0.0.21", m1, "", t1)},
         {kept("10.0.0.21", m1, t0, t1)}},
        {"the same when the lingering one comes after the heard one",
         {kept("10.0.0.21", m1)},
         {device("10.0.0.20", m1, "", t1), unheard(device("10.0.0.21", m1, "", t1))},
         {kept("10.0.0.20", m1, t0, t1)}},
        {"heard before the scan began",
         {kept("10.0.0.1", m1)},
         {device("10.0.0.1", m1, "Renamed", t0 - seconds(1))},
         {kept("10.0.0.1", m1)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto list = row.before;
        recordHeard(list, row.heard, t0);
        EXPECT_EQ(list, row.after);
    }
}

// Each record keeps every method that found it, and when and by which
// announcing methods it was last announced; a knock alone announces nothing.
TEST(RecordHeard, MethodsAndTheLastAnnouncement) {
    const auto t1 = t0 + seconds(60), t2 = t0 + seconds(120);
    const std::string m1 = "00:00:00:00:00:01";
    const auto by = [](Device d, std::vector<std::string> via) {
        d.Via = std::move(via);
        return d;
    };
    const auto with = [](SiteDevice r, std::vector<std::string> via, std::optional<WallTime> announced,
                         std::vector<std::string> announcedBy) {
        r.Via = std::move(via);
        r.Announced = announced;
        r.AnnouncedBy = std::move(announcedBy);
        return r;
    };
    const Row rows[] = {
        {"announced: its methods and the time",
         {},
         {by(device("10.0.0.1", m1, "", t1), {"Port scan", "Bonjour", "UPnP"})},
         {with(kept("10.0.0.1", m1, t1, t1), {"Port scan", "Bonjour", "UPnP"}, t1, {"Bonjour", "UPnP"})}},
        {"knocked only: found by the sweep, never announced",
         {},
         {by(device("10.0.0.2", "", "", t1), {"Port scan"})},
         {with(kept("10.0.0.2", "", t1, t1), {"Port scan"}, std::nullopt, {})}},
        {"announced before, knocked now: the announcement stays",
         {with(kept("10.0.0.1", m1, t0, t1), {"Bonjour"}, t1, {"Bonjour"})},
         {by(device("10.0.0.1", m1, "", t2), {"Port scan"})},
         {with(kept("10.0.0.1", m1, t0, t2), {"Bonjour", "Port scan"}, t1, {"Bonjour"})}},
        {"announced again, by another method",
         {with(kept("10.0.0.1", m1, t0, t1), {"Bonjour"}, t1, {"Bonjour"})},
         {by(device("10.0.0.1", m1, "", t2), {"WS-Discovery"})},
         {with(kept("10.0.0.1", m1, t0, t2), {"Bonjour", "WS-Discovery"}, t2, {"WS-Discovery"})}},
        {"kept by address and by MAC: one record with the methods and the later announcement of both",
         {with(kept("10.0.0.2", m1, t1, t1), {"Port scan"}, std::nullopt, {}),
          with(kept("10.0.0.4", "", t0, t0), {"UPnP"}, t0, {"UPnP"})},
         {by(device("10.0.0.4", m1, "", t2), {"Port scan"})},
         {with(kept("10.0.0.4", m1, t0, t2), {"Port scan", "UPnP"}, t0, {"UPnP"})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto list = row.before;
        recordHeard(list, row.heard);
        EXPECT_EQ(list, row.after);
    }
}

TEST(DeepOnly, FoundByNothingButKnocks) {
    const struct {
        std::vector<std::string> via;
        bool deepOnly;
    } cases[] = {
        {{"Port scan"}, true}, {{"Bonjour", "Port scan"}, false}, {{"UPnP"}, false}, {{}, false},
    };
    for (const auto& c : cases) {
        auto r = kept("10.0.0.1", "");
        r.Via = c.via;
        SCOPED_TRACE(r.Via.empty() ? "none" : r.Via[0] + " and " + std::to_string(r.Via.size() - 1) + " more");
        EXPECT_EQ(deepOnly(r), c.deepOnly);
    }
}

TEST(RecordHeard, KeepsWhatAScanDidNotTell) {
    std::vector<SiteDevice> list{
        {"", "10.0.0.3", "Stage box", {"Dante"}, "Yamaha", "Rio", t0, t0, {}, std::nullopt, {}}};
    auto d = device("10.0.0.3", "", "", t0 + seconds(5));
    recordHeard(list, {d});
    EXPECT_EQ(list[0], (SiteDevice{"", "10.0.0.3", "Stage box", {"Dante"}, "Yamaha", "Rio", t0, t0 + seconds(5), {},
                                   std::nullopt, {}}));
    d.Name = "Renamed";
    d.Kinds = {"AV"};
    d.Maker = "Other";
    recordHeard(list, {d});
    EXPECT_EQ(list[0].Name, "Renamed");
    EXPECT_EQ(list[0].Kinds, std::vector<std::string>{"AV"});
    EXPECT_EQ(list[0].Maker, "Other");
    EXPECT_EQ(list[0].Model, "Rio");
}

TEST(RecordHeard, AtMost4096TheOldestGoFirst) {
    std::vector<SiteDevice> list;
    for (std::size_t i = 0; i < maxSiteDevices; ++i)
        list.push_back(kept("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "", t0, t0 + seconds(i)));
    recordHeard(list, {device("10.9.9.9", "", "", t0 + seconds(100000))});
    ASSERT_EQ(list.size(), maxSiteDevices);
    EXPECT_EQ(list.front().IP, "10.1.0.1");
    EXPECT_EQ(list.back().IP, "10.9.9.9");
}

TEST(ChangeOf, AgainstTheBaseline) {
    const std::string m1 = "00:00:00:00:00:01", m2 = "00:00:00:00:00:02";
    const std::vector<SiteDevice> baseline{kept("10.0.0.1", m1), kept("10.0.0.4", ""), kept("10.0.0.5", m2)};
    const SiteIndex index(baseline);
    const struct {
        Device d;
        std::string_view change;
        std::string was;
    } cases[] = {
        {device("10.0.0.1", m1), "", ""},
        {device("10.0.0.9", m1), "moved", "10.0.0.1"},
        {device("10.0.0.4", ""), "", ""},
        {device("10.0.0.4", "00:00:00:00:00:04"), "", ""}, // kept by its address, MAC now known
        {device("10.0.0.5", ""), "", ""},                    // no MAC, at the address of a known one
        {device("10.0.0.1", "00:00:00:00:00:09"), "new", ""}, // other hardware at a known address
        {device("10.0.0.7", ""), "new", ""},
        {device("192.168.7.12", m2), "moved", "10.0.0.5"}, // its MAC, on another subnet of the same cable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d.IP + " " + c.d.MAC);
        const auto got = changeOf(baseline, index, c.d);
        EXPECT_EQ(got.change, c.change);
        EXPECT_EQ(got.was, c.was);
    }
}

// ---- remembered identities -----------------------------------------------------

// A device that answers where the memory knows it, with the MAC it knows,
// but that no announcing method heard in this run, takes on the identity
// that the memory kept of its announcements.
TEST(RememberedFor, AnsweringAtItsPlaceWithoutAnnouncing) {
    const auto t1 = t0 + seconds(60);
    const std::string m1 = "00:00:00:00:00:01", m2 = "00:00:00:00:00:02";
    auto announced = kept("10.0.0.13", m1, t0, t0, "Stage box");
    announced.Via = {"Bonjour"};
    announced.Announced = t0;
    announced.AnnouncedBy = {"Bonjour"};
    auto knocked = kept("10.0.0.30", m2);
    knocked.Via = {"Port scan"};
    const std::vector<SiteDevice> memory{announced, knocked};
    const SiteIndex index(memory);
    const auto by = [](Device d, std::vector<std::string> via) {
        d.Via = std::move(via);
        return d;
    };
    const struct {
        const char* why;
        Device d;
        std::optional<std::size_t> record;
    } cases[] = {
        {"a knock answered at its address", by(device("10.0.0.13", m1, "", t1), {"Port scan"}), 0},
        {"a NetBIOS name, no announcement", by(device("10.0.0.13", m1, "STAGEBOX", t1), {}), 0},
        {"announced in this run", by(device("10.0.0.13", m1, "", t1), {"Port scan", "Bonjour"}), std::nullopt},
        {"only the neighbour table", unheard(device("10.0.0.13", m1, "", t1)), std::nullopt},
        {"heard before this visit", by(device("10.0.0.13", m1, "", t0 - seconds(1)), {"Port scan"}), std::nullopt},
        {"at another address", by(device("10.0.0.14", m1, "", t1), {"Port scan"}), std::nullopt},
        {"its address without a MAC", by(device("10.0.0.13", "", "", t1), {"Port scan"}), std::nullopt},
        {"other hardware at its address", by(device("10.0.0.13", m2, "", t1), {"Port scan"}), std::nullopt},
        {"never announced", by(device("10.0.0.30", m2, "", t1), {"Port scan"}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(rememberedFor(memory, index, c.d, t0), c.record);
    }
}

TEST(RememberIdentity, BelowEveryNameHeardAndWhereTheDeviceTellsNothing) {
    auto r = kept("10.0.0.13", "00:00:00:00:00:01", t0, t0, "Stage box");
    r.Kinds = {"Dante", "AV"};
    r.Maker = "Yamaha";
    r.Model = "Rio3224-D2";
    Device knocked = device("10.0.0.13");
    knocked.AddKind("AV");
    rememberIdentity(knocked, r);
    EXPECT_EQ(knocked.Name, "Stage box");
    EXPECT_EQ(knocked.NameFrom, NameSource::siteMemory);
    EXPECT_EQ(knocked.Kinds, (std::vector<std::string>{"AV", "Dante"}));
    EXPECT_EQ(knocked.Maker, "Yamaha");
    EXPECT_EQ(knocked.Model, "Rio3224-D2");

    Device named = device("10.0.0.13");
    named.SetName("STAGEBOX", rankNetBIOS, NameSource::netBIOS);
    named.SetModel("Rio");
    rememberIdentity(named, r);
    EXPECT_EQ(named.Name, "STAGEBOX");
    EXPECT_EQ(named.NameFrom, NameSource::netBIOS);
    EXPECT_EQ(named.Model, "Rio");
    EXPECT_EQ(named.Maker, "Yamaha");
    named.SetName("Later lookup", rankReverseDNS, NameSource::reverseDNS);
    EXPECT_EQ(named.Name, "Later lookup");
}

TEST(ForgetDevice, ByMACOrByTheAddressOfOneKeptWithout) {
    std::vector<SiteDevice> list{kept("10.0.0.1", "00:00:00:00:00:01"), kept("10.0.0.2", ""),
                                 kept("10.0.0.2", "00:00:00:00:00:03")};
    EXPECT_EQ(forgetDevice(list, "10.0.0.1"), 0u) << "a device with a MAC goes by its MAC";
    EXPECT_EQ(forgetDevice(list, "10.0.0.2"), 1u);
    EXPECT_EQ(forgetDevice(list, "00:00:00:00:00:01"), 1u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].MAC, "00:00:00:00:00:03");
}

} // namespace
} // namespace qm
