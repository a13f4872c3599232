#include "devices/devices.hpp"

#include "base/text.hpp"
#include "base/vendor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qm {
namespace {

namespace ip = boost::asio::ip;

Device run(const std::function<void(Device&)>& ops) {
    Device d;
    ops(d);
    return d;
}

TEST(DeviceName, RanksAndTrimming) {
    auto d = run([](Device& d) { d.SetName(" \u00a0 Front Desk\t", rankGeneric, NameSource::bonjour); });
    EXPECT_EQ(d.Name, "Front Desk");
    EXPECT_EQ(d.nameRank, rankGeneric);

    d.SetName("Later same rank", rankGeneric, NameSource::bonjour);
    EXPECT_EQ(d.Name, "Later same rank");
    d.SetName("Rank zero", 0, NameSource::bonjour);
    EXPECT_EQ(d.Name, "Later same rank");
    d.SetName(" \n ", rankUPnP, NameSource::upnp);
    EXPECT_EQ(d.Name, "Later same rank");
    d.SetName("Friendly", rankUPnP, NameSource::upnp);
    EXPECT_EQ(d.Name, "Friendly");
    d.SetName("Dante name", rankDante, NameSource::onvif);
    EXPECT_EQ(d.Name, "Friendly");
    EXPECT_EQ(d.NameFrom, NameSource::upnp);
}

// Names looked up for unnamed devices rank, lowest first: the site memory's,
// NetBIOS, reverse DNS, mDNS reverse lookup; then a lighting device's own
// (its sACN source's, its Art-Net node's), the NMOS services' instance
// names, a node's own label and the WS-Discovery computer name; all below
// every other announced name.
TEST(DeviceName, LookedUpNamesRankBelowAnnouncedOnes) {
    const struct {
        int rank;
        NameSource from;
    } ladder[] = {
        {rankSiteMemory, NameSource::siteMemory},
        {rankNetBIOS, NameSource::netBIOS},     {rankReverseDNS, NameSource::reverseDNS},
        {rankMdnsReverse, NameSource::bonjour}, {rankSacn, NameSource::sacn},
        {rankArtNet, NameSource::artNet},       {rankNmosService, NameSource::bonjour},
        {rankNmos, NameSource::nmos},           {rankWsdComputer, NameSource::wsDiscovery},
        {rankGeneric, NameSource::webPage},
    };
    Device d;
    for (const auto& step : ladder) {
        SCOPED_TRACE(step.rank);
        d.SetName("name at " + std::to_string(step.rank), step.rank, step.from);
        EXPECT_EQ(d.NameFrom, step.from) << "a higher rank replaces the name and its source";
        d.SetName("lower", step.rank - 1, NameSource::netBIOS);
        EXPECT_EQ(d.Name, "name at " + std::to_string(step.rank)) << "a lower rank does not";
        EXPECT_EQ(d.NameFrom, step.from);
    }
}

// The first model stays, whatever comes later, but for a model from a
// camera's scope: the camera's own answer replaces it, once.
TEST(DeviceModel, OnlyACamerasOwnAnswerReplacesItsScopeModel) {
    enum Source { other, scope, own };
    struct Case {
        const char* name;
        std::vector<std::pair<Source, const char*>> steps;
        const char* want;
    } cases[] = {
        {"the scope's, then the camera's own", {{scope, "HD PREDATOR"}, {own, " Mockup Model "}}, "Mockup Model"},
        {"the camera's own, then the scope's", {{own, "Mockup Model"}, {scope, "HD PREDATOR"}}, "Mockup Model"},
        {"replaced once only", {{scope, "S"}, {own, "First"}, {own, "Second"}}, "First"},
        {"a blank answer replaces nothing", {{scope, "S"}, {own, " "}, {own, ""}}, "S"},
        {"a blank scope is no model", {{scope, ""}, {other, "O"}, {own, "Own"}}, "O"},
        {"another source's model stays", {{other, "O"}, {scope, "S"}, {own, "Own"}}, "O"},
        {"another source never replaces the scope's", {{scope, "S"}, {other, "O"}, {scope, "T"}}, "S"},
        {"a later scan's scope keeps the camera's own", {{scope, "S"}, {own, "Own"}, {scope, "S"}, {own, "Other"}},
         "Own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        for (const auto& [source, model] : c.steps) {
            if (source == other) d.SetModel(model);
            if (source == scope) d.SetScopeModel(model);
            if (source == own) d.SetOwnModel(model);
        }
        EXPECT_EQ(d.Model, c.want);
    }
}

// An opaque id is never shown as the model: it is kept as the model id.
TEST(DeviceModel, AnOpaqueIdIsKeptAsTheModelId) {
    struct Case {
        const char* model;
        bool opaque;
    } cases[] = {
        {"_000000000000000b", true}, {"_0A1f", true},  {"_0", true},      {" _00ff ", true},
        {"_", false},                {"_00g0", false}, {"_00 ff", false}, {"00ff", false},
        {"__00", false},             {"8R19", false},  {"_Rio", false},   {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(isOpaqueModelId(trimSpace(c.model)), c.opaque);
        Device d;
        d.SetModel(c.model);
        EXPECT_EQ(d.Model, c.opaque ? "" : trimSpace(c.model));
        EXPECT_EQ(d.ModelId, c.opaque ? trimSpace(c.model) : "");
    }
    // The first of each is kept, and an id never replaces a model from a scope.
    Device d;
    d.SetModel("_0001");
    d.SetModel("_0002");
    d.SetScopeModel("Cam");
    d.SetOwnModel("_0003");
    EXPECT_EQ(d.Model, "Cam");
    EXPECT_EQ(d.ModelId, "_0001");
    d.SetOwnModel("Cam Pro");
    EXPECT_EQ(d.Model, "Cam Pro");
}

TEST(DeviceLists, KeepFirstReportOrderWithoutDuplicates) {
    auto d = run([](Device& d) {
        d.AddKind("NDI");
        d.AddKind("");
        d.AddKind("Camera");
        d.AddKind("NDI");
        d.AddKind("ndi");
        d.AddVia("Bonjour");
        d.AddVia("Bonjour");
        d.AddPort(554);
        d.AddPort(80);
        d.AddPort(554);
        d.AddLink("Web page", "http://10.0.0.1/");
        d.AddLink("Other label", "http://10.0.0.1/");
    });
    EXPECT_EQ(d.Kinds, (std::vector<std::string>{"NDI", "Camera", "ndi"}));
    EXPECT_EQ(d.Via, (std::vector<std::string>{"Bonjour"}));
    EXPECT_EQ(d.Ports, (std::vector<int>{80, 554}));
    ASSERT_EQ(d.Links.size(), 1u);
    EXPECT_EQ(d.Links[0].Label, "Web page");
}

TEST(DeviceServices, MergeByTypeAndName) {
    auto txt = [](std::string k, std::string v) { return std::make_shared<const TxtMap>(TxtMap{{k, v}}); };
    auto d = run([&](Device& d) {
        d.AddService({"tcp/80", "Web (HTTP)", 0, txt("server", "old")});
        d.AddService({"tcp/80", "Web (HTTP)", 80, nullptr});                               // sets the port
        d.AddService({"tcp/80", "Web (HTTP)", 0, std::make_shared<const TxtMap>()});       // empty TXT kept out
        d.AddService({"tcp/80", "Web (HTTP)", 0, txt("server", "new")});                    // TXT replaced
        d.AddService({"tcp/80", "Other", 0, nullptr});                                     // another name
    });
    ASSERT_EQ(d.Services.size(), 2u);
    EXPECT_EQ(d.Services[0].Port, 80);
    EXPECT_EQ(d.Services[0].TXT->at("server"), "new");
    EXPECT_EQ(d.Services[1].Name, "Other");
}

// A rescan that hears the same TXT keeps the stored map rather than the new
// copy, so the long-lived records do not move on every scan.
TEST(DeviceServices, SameTxtKeepsTheStoredMap) {
    auto txt = [](std::string v) { return std::make_shared<const TxtMap>(TxtMap{{"server", v}}); };
    const auto first = txt("same");
    auto d = run([&](Device& d) {
        d.AddService({"tcp/80", "Web (HTTP)", 80, first});
        d.AddService({"tcp/80", "Web (HTTP)", 80, txt("same")});
    });
    EXPECT_EQ(d.Services[0].TXT, first);
}

// At the bound a known service still takes a new port and TXT; a new one is
// dropped.
TEST(DeviceServices, BoundedKnownOnesStillUpdate) {
    auto d = run([](Device& d) {
        for (std::size_t i = 0; i < serviceLimit + 10; ++i)
            d.AddService({"upnp", "urn:" + std::to_string(i), 0, nullptr});
        d.AddService({"upnp", "urn:0", 80, std::make_shared<const TxtMap>(TxtMap{{"server", "later"}})});
        d.AddService({"_http._tcp", "New", 80, nullptr});
    });
    ASSERT_EQ(d.Services.size(), serviceLimit);
    EXPECT_EQ(d.Services.back().Name, "urn:" + std::to_string(serviceLimit - 1));
    EXPECT_EQ(d.Services[0].Port, 80);
    EXPECT_EQ(d.Services[0].TXT->at("server"), "later");
}

TEST(DeviceMakerModel, FirstNonBlankWins) {
    auto d = run([](Device& d) {
        d.SetMaker("   ");
        d.SetMaker(" Acme ");
        d.SetMaker("Other");
        d.SetModel("");
        d.SetModel("X1");
        d.SetModel("X2");
        d.SetFirmware(" 5.1 ");
        d.SetFirmware("6.0");
        d.SetSerial("");
        d.SetSerial("SN1");
        d.SetHardware("HW");
    });
    EXPECT_EQ(d.Maker, "Acme");
    EXPECT_EQ(d.Model, "X1");
    EXPECT_EQ(d.Firmware, "5.1");
    EXPECT_EQ(d.Serial, "SN1");
    EXPECT_EQ(d.Hardware, "HW");
}

TEST(DeviceMac, VendorComesWithTheFirstMac) {
    Device d;
    d.SetMAC("00:1d:c1:12:34:56");
    d.SetMAC("b8:a4:4f:00:00:01");
    EXPECT_EQ(d.MAC, "00:1d:c1:12:34:56");
    EXPECT_EQ(d.Vendor, "Audinate Pty L");

    Device local;
    local.SetMAC("02:00:00:00:00:01");
    EXPECT_EQ(local.MAC, "02:00:00:00:00:01");
    EXPECT_EQ(local.Vendor, "");
}

// A MAC that a device claims of itself fills the gap until the neighbour
// table or a name query gives one, which replaces it once.
TEST(DeviceMac, AClaimedMacGivesWayOnce) {
    enum Source { claimed, told };
    const struct Case {
        const char* name;
        std::vector<std::pair<Source, const char*>> steps;
        const char* want;
    } cases[] = {
        {"claimed alone", {{claimed, "00:1d:c1:12:34:56"}}, "00:1d:c1:12:34:56"},
        {"the first claim stays", {{claimed, "00:1d:c1:12:34:56"}, {claimed, "02:00:00:00:00:01"}}, "00:1d:c1:12:34:56"},
        {"claimed, then told", {{claimed, "02:00:00:00:00:01"}, {told, "00:1d:c1:12:34:56"}}, "00:1d:c1:12:34:56"},
        {"told, then claimed", {{told, "00:1d:c1:12:34:56"}, {claimed, "02:00:00:00:00:01"}}, "00:1d:c1:12:34:56"},
        {"replaced once only",
         {{claimed, "02:00:00:00:00:01"}, {told, "00:1d:c1:12:34:56"}, {claimed, "02:00:00:00:00:02"},
          {told, "02:00:00:00:00:03"}},
         "00:1d:c1:12:34:56"},
        {"an empty MAC replaces nothing", {{claimed, "00:1d:c1:12:34:56"}, {told, ""}, {claimed, ""}},
         "00:1d:c1:12:34:56"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        for (const auto& [source, mac] : c.steps) source == claimed ? d.SetClaimedMAC(mac) : d.SetMAC(mac);
        EXPECT_EQ(d.MAC, c.want);
        EXPECT_EQ(d.Vendor, macVendor(c.want));
    }
}

TEST(Store, IgnoresAddressesThatAreNotDevices) {
    Store s;
    bool ran = false;
    for (auto text : {"127.0.0.1", "127.9.9.9", "0.0.0.0", "::1", "fe80::1", "2001:db8::5"}) {
        SCOPED_TRACE(text);
        s.Update(ip::make_address(text), [&](Device&) { ran = true; });
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(s.List().empty());
}

// A full table drops a new address without running its operation or counting
// a change (the state answer stays as built); known devices keep updating.
TEST(Store, FullTableTakesNoNewDeviceKnownOnesUpdate) {
    Store s;
    const auto nth = [](std::size_t i) { return ip::address_v4(0x0A000000u + static_cast<std::uint32_t>(i) + 1); };
    for (std::size_t i = 0; i < deviceLimit; ++i) EXPECT_TRUE(s.Update(nth(i), [](Device&) {}));
    const auto changes = s.Changes();
    const struct {
        const char* what;
        ip::address addr;
        bool taken;
    } cases[] = {
        {"first known", nth(0), true},
        {"last known", nth(deviceLimit - 1), true},
        {"known, IPv4-mapped", ip::make_address("::ffff:10.0.0.1"), true},
        {"new, after the last", nth(deviceLimit), false},
        {"new, before the first", ip::make_address("9.255.255.255"), false},
        {"new, IPv4-mapped", ip::make_address("::ffff:192.168.1.5"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool ran = false;
        EXPECT_EQ(s.Update(c.addr, [&](Device& d) { ran = true; d.AddKind("Camera"); }), c.taken);
        EXPECT_EQ(ran, c.taken);
    }
    EXPECT_EQ(s.Changes(), changes + 3);
    const auto list = s.List();
    ASSERT_EQ(list.size(), deviceLimit);
    EXPECT_EQ(list.front().IP, "10.0.0.1");
    EXPECT_EQ(list.front().Kinds, std::vector<std::string>{"Camera"});
    EXPECT_EQ(list.back().IP, nth(deviceLimit - 1).to_string());
    EXPECT_EQ(list.back().Kinds, std::vector<std::string>{"Camera"});
}

TEST(Store, MappedAndPlainFormsReachOneRecord) {
    Store s;
    s.Update(ip::make_address("::ffff:192.168.1.5"), [](Device& d) { d.AddKind("NDI"); });
    s.Update(ip::make_address("192.168.1.5"), [](Device& d) { d.AddKind("Dante"); });
    auto list = s.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].IP, "192.168.1.5");
    EXPECT_EQ(list[0].Kinds, (std::vector<std::string>{"NDI", "Dante"}));
}

TEST(Store, ListIsSortedAndShowsHostForNameless) {
    Store s;
    for (auto a : {"192.168.1.20", "192.168.1.3", "10.0.0.1"})
        s.Update(ip::make_address(a), [](Device&) {});
    s.Update(ip::make_address("192.168.1.3"), [](Device& d) { d.Host = "printer"; });
    auto list = s.List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].IP, "10.0.0.1");
    EXPECT_EQ(list[1].IP, "192.168.1.3");
    EXPECT_EQ(list[2].IP, "192.168.1.20");
    EXPECT_EQ(list[1].Name, "printer");
    EXPECT_EQ(list[1].NameFrom, NameSource::bonjour) << "the host name came from mDNS";
    EXPECT_EQ(list[0].NameFrom, NameSource::none);
    // The stored name stays empty, so any rank still names the device.
    s.Update(ip::make_address("192.168.1.3"), [](Device& d) {
        EXPECT_EQ(d.Name, "");
        d.SetName("Front Desk", rankGeneric, NameSource::bonjour);
    });
    EXPECT_EQ(s.List()[1].Name, "Front Desk");
}

TEST(Store, UpdateStampsSeen) {
    Store s;
    const auto before = std::chrono::system_clock::now();
    s.Update(ip::make_address("10.0.0.7"), [](Device&) {});
    EXPECT_GE(s.List()[0].Seen, before);
}

// What a method or a knock heard stamps Heard as well; what proves nothing of
// presence (a neighbour-table entry, a looked-up name) stamps Seen only, and
// leaves an earlier Heard as it was.
TEST(Store, OnlyUpdateStampsHeard) {
    Store s;
    const auto a = ip::make_address("10.0.0.7"), b = ip::make_address("::ffff:10.0.0.8");
    const auto changes = s.Changes();
    EXPECT_TRUE(s.Annotate(a, [](Device& d) { d.SetMAC("00:11:22:33:44:55"); }));
    EXPECT_FALSE(s.Annotate(ip::make_address("127.0.0.1"), [](Device&) {}));
    auto d = s.List()[0];
    EXPECT_NE(d.Seen, std::chrono::system_clock::time_point{});
    EXPECT_EQ(d.Heard, std::chrono::system_clock::time_point{});
    s.Update(b, [](Device&) {});
    s.Update(a, [](Device&) {});
    const auto heard = s.List()[0].Heard;
    EXPECT_EQ(heard, s.List()[0].Seen);
    s.Annotate(a, [](Device& d) { d.SetName("a.lan", rankReverseDNS, NameSource::reverseDNS); });
    d = s.List()[0];
    EXPECT_EQ(d.Heard, heard);
    EXPECT_GT(d.Seen, heard);
    EXPECT_EQ(s.List()[1].IP, "10.0.0.8");
    EXPECT_EQ(s.Changes(), changes + 4);
}

TEST(Via, EveryMethodButTheKnockAnnounces) {
    for (auto via : {"Bonjour", "UPnP", "ONVIF", "WS-Discovery"}) {
        SCOPED_TRACE(via);
        EXPECT_TRUE(isAnnouncing(via));
    }
    EXPECT_FALSE(isAnnouncing(portScanVia));
    EXPECT_FALSE(anyAnnouncing({"Port scan"}));
    EXPECT_FALSE(anyAnnouncing({}));
    EXPECT_TRUE(anyAnnouncing({"Port scan", "UPnP"}));
}

TEST(IpLess, NumericForAddressesTextOtherwise) {
    const struct {
        const char *a, *b;
        bool less;
    } cases[] = {
        {"10.0.0.9", "10.0.0.10", true},   {"10.0.0.10", "10.0.0.9", false}, {"9.1.1.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.1", false},   {"abc", "10.0.0.1", false},       {"10.0.0.1", "abc", true},
        {"::ffff:10.0.0.2", "10.0.0.10", true}, {"fe80::1", "fe80::2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        EXPECT_EQ(ipLess(c.a, c.b), c.less);
    }
}

TEST(DeviceJson, MembersInOrderEmptyOnesLeftOut) {
    Device d;
    d.IP = "10.0.0.5";
    d.Seen = std::chrono::system_clock::time_point{};
    setenv("TZ", "UTC", 1);
    tzset();
    JsonOut out;
    writeJson(out, d);
    EXPECT_EQ(out.text(), R"({"ip":"10.0.0.5","name":"","kinds":null,"via":null,"seen":"1970-01-01T00:00:00Z"})");
    d.Heard = d.Seen + std::chrono::milliseconds(5);

    d.SetName("Cam <1>", rankAnnounced, NameSource::bonjour);
    d.Host = "cam";
    d.AddKind("Camera");
    d.SetMaker("Acme");
    d.SetModel("X");
    d.AddService({"_rtsp._tcp", "Cam", 554, std::make_shared<const TxtMap>(TxtMap{{"b", "2"}, {"a", "1"}})});
    d.AddLink("Web page", "http://10.0.0.5/?a=1&b=2");
    d.AddPort(554);
    d.SetMAC("00:11:22:33:44:55");
    d.AddVia("Bonjour");
    d.SetFirmware("2.1");
    d.SetSerial("S-9");
    d.SetHardware("rev B");
    JsonOut full;
    writeJson(full, d);
    const std::string head =
        R"({"ip":"10.0.0.5","name":"Cam \u003c1\u003e","nameFrom":"Bonjour","host":"cam","kinds":["Camera"],"maker":"Acme",)"
        R"("model":"X","services":[{"type":"_rtsp._tcp","name":"Cam","port":554,"txt":{"a":"1","b":"2"}}],)"
        R"("links":[{"label":"Web page","url":"http://10.0.0.5/?a=1\u0026b=2"}],"ports":[554],)"
        R"("mac":"00:11:22:33:44:55","vendor":"CIMSYS Inc","via":["Bonjour"],"seen":"1970-01-01T00:00:00Z",)"
        R"("heard":"1970-01-01T00:00:00.005Z","firmware":"2.1","serial":"S-9","hardware":"rev B")";
    EXPECT_EQ(full.text(), head + "}");

    d.SetModel("_0000000b");
    JsonOut withId;
    writeJson(withId, d);
    EXPECT_EQ(withId.text(), head + R"(,"modelId":"_0000000b"})");
}

// The first workgroup named is kept, and written last of all; none, nothing.
TEST(DeviceJson, WorkgroupLast) {
    Device d;
    d.IP = "10.0.0.5";
    d.SetHardware("rev B");
    JsonOut without;
    writeJson(without, d);
    EXPECT_EQ(without.text().find("workgroup"), std::string::npos);
    for (const char* group : {" ", " LAB ", "HOME"}) d.SetWorkgroup(group);
    EXPECT_EQ(d.Workgroup, "LAB");
    JsonOut with;
    writeJson(with, d, [](JsonOut& o) { o.member("firstSeen", "x"); });
    EXPECT_TRUE(with.text().ends_with(R"("seen":"1970-01-01T00:00:00Z","firstSeen":"x","hardware":"rev B","workgroup":"LAB"})"))
        << with.text();
}

// Facts keep the order first told; a known label takes the new text, a blank
// one changes nothing, and past the limit a new label is dropped. Written last.
TEST(DeviceJson, FactsInTheOrderFirstToldAndLast) {
    Device d;
    d.IP = "10.0.0.5";
    d.SetWorkgroup("LAB");
    d.SetFact("Clock leader", "PTPv2 · domain 0");
    d.SetFact("Art-Net", " 4 ports ");
    d.SetFact("Clock leader", "PTPv2 · domain 44");
    d.SetFact("Art-Net", "  ");
    EXPECT_EQ(d.Facts, (std::vector<Fact>{{"Clock leader", "PTPv2 · domain 44"}, {"Art-Net", "4 ports"}}));
    JsonOut out;
    writeJson(out, d);
    EXPECT_TRUE(out.text().ends_with(R"("workgroup":"LAB","facts":[{"label":"Clock leader","text":"PTPv2 · domain 44"},)"
                                     R"({"label":"Art-Net","text":"4 ports"}]})"))
        << out.text();
    for (std::size_t i = 0; i < factLimit; ++i) d.SetFact("F" + std::to_string(i), "x");
    EXPECT_EQ(d.Facts.size(), factLimit);
    EXPECT_EQ(d.Facts.back().Label, "F13");
}

TEST(Rfc3339, FractionDigitsAndLocalOffset) {
    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(1765774800)); // 2025-12-15T05:00:00Z
    const struct {
        const char* tz;
        nanoseconds frac;
        const char *nano, *secs;
    } cases[] = {
        {"UTC", 0ns, "2025-12-15T05:00:00Z", "2025-12-15T05:00:00Z"},
        {"UTC", 120ms, "2025-12-15T05:00:00.12Z", "2025-12-15T05:00:00Z"},
        {"UTC", 1ns, "2025-12-15T05:00:00.000000001Z", "2025-12-15T05:00:00Z"},
        {"<+0130>-1:30", 999999999ns, "2025-12-15T06:30:00.999999999+01:30", "2025-12-15T06:30:00+01:30"},
        {"<-05>5", 500us, "2025-12-15T00:00:00.0005-05:00", "2025-12-15T00:00:00-05:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        tzset();
        const auto t = base + duration_cast<system_clock::duration>(c.frac);
        EXPECT_EQ(rfc3339Nano(t), c.nano);
        EXPECT_EQ(rfc3339Seconds(t), c.secs);
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

// An operation runs under the store's lock and must not call the store; one
// that does ends the process where the lock checks are on, instead of
// deadlocking. Another store may be called.
TEST(StoreDeathTest, AnOperationThatCallsTheStoreEndsTheProcess) {
    if (!lockChecks) GTEST_SKIP() << "lock checks are off in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto a = ip::make_address_v4("10.0.0.2"), b = ip::make_address_v4("10.0.0.3");
    const struct {
        const char* name;
        std::function<void(Store&)> call;
    } calls[] = {
        {"Update", [&](Store& s) { s.Update(b, [](Device&) {}); }},
        {"Annotate", [&](Store& s) { s.Annotate(b, [](Device&) {}); }},
        {"List", [](Store& s) { (void)s.List(); }},
        {"Changes", [](Store& s) { (void)s.Changes(); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        Store store;
        EXPECT_DEATH(store.Update(a, [&](Device&) { c.call(store); }),
                     "lock rule broken: Store: an Update or Annotate operation called the store");
        EXPECT_DEATH(store.Annotate(a, [&](Device&) { c.call(store); }), "called the store");
    }
    Store store, other;
    EXPECT_TRUE(store.Update(a, [&](Device&) { other.Update(b, [](Device&) {}); }));
    EXPECT_EQ(other.Changes(), 1u);
}

} // namespace
} // namespace qm
