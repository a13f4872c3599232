#include "discovery/nmos.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

TEST(Nmos, ChoosesTheHighestKnownVersion) {
    const struct {
        const char* apiVer;
        std::string want;
    } rows[] = {
        {"v1.0,v1.1,v1.2,v1.3", "v1.3"},
        {"v1.0,v1.1", "v1.1"},
        {"v1.3,v1.0", "v1.3"},
        {"v1.2, v1.3 ", "v1.3"},
        {"v1.2,v2.0", "v1.2"},
        {"v1.4,v2.0", ""},
        {"v1.12", ""},
        {"V1.3", ""},
        {",,", ""},
        {"", "v1.0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.apiVer);
        EXPECT_EQ(nmosVersion(row.apiVer), row.want);
    }
}

TEST(Nmos, WhetherANodeMayBeRead) {
    const struct {
        const char* what;
        TxtMap txt;
        NmosAccess want;
        std::string text;
    } rows[] = {
        {"http", {{"api_proto", "http"}, {"api_auth", "false"}, {"api_ver", "v1.3"}}, NmosAccess::open, ""},
        {"no keys (before v1.3)", {}, NmosAccess::open, ""},
        {"https", {{"api_proto", "https"}, {"api_auth", "false"}}, NmosAccess::https, "served over HTTPS: not read"},
        {"HTTPS", {{"api_proto", "HTTPS"}}, NmosAccess::https, "served over HTTPS: not read"},
        {"authorization", {{"api_proto", "http"}, {"api_auth", "true"}}, NmosAccess::authorization,
         "needs authorization: not read"},
        {"both: HTTPS tells first", {{"api_proto", "https"}, {"api_auth", "true"}}, NmosAccess::https,
         "served over HTTPS: not read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(nmosAccess(row.txt), row.want);
        EXPECT_EQ(nmosNotReadText(nmosAccess(row.txt)), row.text);
    }
}

TEST(Nmos, RequestPaths) {
    const auto p = nmosPaths("v1.3");
    EXPECT_EQ(p.self, "/x-nmos/node/v1.3/self");
    EXPECT_EQ(p.devices, "/x-nmos/node/v1.3/devices");
    EXPECT_EQ(p.senders, "/x-nmos/node/v1.3/senders");
}

// A v1.3 node as the IS-04 schemas describe one: an internal and a PTP clock,
// two interfaces of which one reports its switch port.
const std::string stageboxSelf = R"({
  "id": "3b8be755-08ff-452b-b217-c9151eb21193", "version": "1441700172:318426300",
  "label": "Stagebox 1", "description": "Stage left", "tags": {}, "caps": {},
  "href": "http://10.0.0.24:80/", "hostname": "stagebox-1",
  "api": {"versions": ["v1.2", "v1.3"], "endpoints": [{"host": "10.0.0.24", "port": 80, "protocol": "http"}]},
  "services": [],
  "clocks": [
    {"name": "clk0", "ref_type": "internal"},
    {"name": "clk1", "ref_type": "ptp", "traceable": false, "version": "IEEE1588-2008",
     "gmid": "00-1D-C1-FF-FE-12-34-56", "locked": true},
    {"name": "clk2", "ref_type": "ptp", "traceable": false, "version": "IEEE1588-2008",
     "gmid": "00-1d-c1-ff-fe-00-00-02", "locked": false}
  ],
  "interfaces": [
    {"name": "eth0", "chassis_id": "00-1d-c1-12-34-56", "port_id": "00-1d-c1-12-34-56",
     "attached_network_device": {"chassis_id": "00-11-22-33-44-55", "port_id": "ge-0/0/12"}},
    {"name": "eth1", "chassis_id": null, "port_id": "00-1d-c1-12-34-57"}
  ]
})";

TEST(Nmos, DecodesSelf) {
    const NmosSelf stagebox{"3b8be755-08ff-452b-b217-c9151eb21193",
                            "Stagebox 1",
                            "Stage left",
                            NmosPtpClock{"00-1d-c1-ff-fe-12-34-56", true},
                            {{"eth0", "00-1d-c1-12-34-56", "00-1d-c1-12-34-56", "00-11-22-33-44-55", "ge-0/0/12"},
                             {"eth1", "", "00-1d-c1-12-34-57", "", ""}}};
    const struct {
        const char* what;
        std::string json;
        std::optional<NmosSelf> want;
    } rows[] = {
        {"a v1.3 node", stageboxSelf, stagebox},
        {"v1.0: no clocks, no interfaces", R"({"id": "n1", "label": "Old", "services": []})",
         NmosSelf{"n1", "Old", "", std::nullopt, {}}},
        {"members of the wrong type",
         R"({"id": 7, "label": ["x"], "clocks": {"ref_type": "ptp"}, "interfaces": ["eth0", {"name": 1,
             "attached_network_device": "ge-0/0/1"}]})",
         NmosSelf{"", "", "", std::nullopt, {{"", "", "", "", ""}}}},
        {"a clock of the wrong type, then a PTP one without gmid",
         R"({"clocks": ["clk0", {"ref_type": "ptp", "locked": "yes"}]})", NmosSelf{"", "", "", NmosPtpClock{"", false}, {}}},
        {"control bytes", R"({"label": "Stage\u001b[2Jbox\n"})", NmosSelf{"", "Stage[2Jbox", "", std::nullopt, {}}},
        {"an array", "[]", std::nullopt},
        {"not JSON", "{\"label\": ", std::nullopt},
        {"two values", "{} {}", std::nullopt},
        {"over the limit", R"({"label": ")" + std::string(nmosAnswerLimit, 'a') + R"("})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decodeNmosSelf(row.json), row.want);
    }
}

TEST(Nmos, DecodesDevicesAndSenders) {
    const std::string devices = R"([
      {"id": "d1", "label": "Stagebox 1", "type": "urn:x-nmos:device:generic", "node_id": "n1",
       "senders": ["s1", "s2"], "receivers": []},
      "junk",
      {"id": "d2", "label": 2, "type": "urn:x-nmos:device:audio"}
    ])";
    EXPECT_EQ(decodeNmosDevices(devices),
              (std::vector<NmosDevice>{{"d1", "Stagebox 1", "urn:x-nmos:device:generic"},
                                       {"d2", "", "urn:x-nmos:device:audio"}}));
    const std::string senders = R"([
      {"id": "s1", "label": "Ch 1-2", "device_id": "d1", "transport": "urn:x-nmos:transport:rtp.mcast",
       "manifest_href": "http://10.0.0.24/x-nmos/connection/v1.1/single/senders/s1/transportfile",
       "flow_id": null, "interface_bindings": ["eth0"]},
      {"id": "s2", "label": "Ch 3-4", "device_id": "d1", "transport": "urn:x-nmos:transport:rtp", "manifest_href": null}
    ])";
    EXPECT_EQ(decodeNmosSenders(senders),
              (std::vector<NmosSender>{{"s1", "Ch 1-2", "d1", "urn:x-nmos:transport:rtp.mcast",
                                        "http://10.0.0.24/x-nmos/connection/v1.1/single/senders/s1/transportfile"},
                                       {"s2", "Ch 3-4", "d1", "urn:x-nmos:transport:rtp", ""}}));
    EXPECT_EQ(decodeNmosDevices("[]"), std::vector<NmosDevice>{});
    const std::vector<std::string> bad = {"{}", "null", "[", "[" + std::string(nmosAnswerLimit, ' ') + "]"};
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 8));
        EXPECT_FALSE(decodeNmosDevices(text));
        EXPECT_FALSE(decodeNmosSenders(text));
    }
}

TEST(Nmos, FactTexts) {
    EXPECT_EQ(nmosCountText(2, 4), "2 devices · 4 senders");
    EXPECT_EQ(nmosCountText(1, 1), "1 device · 1 sender");
    EXPECT_EQ(nmosCountText(0, 0), "0 devices · 0 senders");
    EXPECT_EQ(ptpClockText({"00-1d-c1-ff-fe-12-34-56", true}), "gmid 00-1d-c1-ff-fe-12-34-56 · locked");
    EXPECT_EQ(ptpClockText({"00-1d-c1-ff-fe-12-34-56", false}), "gmid 00-1d-c1-ff-fe-12-34-56 · not locked");
    EXPECT_EQ(ptpClockText({"", false}), "not locked");
    const auto port = [](std::string chassis, std::string id) {
        return switchPortText({"eth0", "", "", std::move(chassis), std::move(id)});
    };
    EXPECT_EQ(port("00-11-22-33-44-55", "ge-0/0/12"), "chassis 00-11-22-33-44-55 · port ge-0/0/12");
    EXPECT_EQ(port("", "ge-0/0/12"), "port ge-0/0/12");
    EXPECT_EQ(port("00-11-22-33-44-55", ""), "chassis 00-11-22-33-44-55");
    EXPECT_EQ(port("", ""), "");
}

TEST(Nmos, FollowsOnlyTheRedirectBetweenTheTwoSpellingsOfAPath) {
    const std::string asked = "http://10.0.0.24:8080/x-nmos/node/v1.3/devices";
    const struct {
        const char* what;
        std::string asked;
        unsigned status;
        std::string location;
        std::optional<std::string> next;
    } rows[] = {
        {"a slash added, as a path", asked, 301, "/x-nmos/node/v1.3/devices/", asked + "/"},
        {"a slash added, whole", asked, 301, asked + "/", asked + "/"},
        {"a slash taken away", asked + "/", 301, "/x-nmos/node/v1.3/devices", asked},
        {"relative to the path", asked, 301, "devices/", asked + "/"},
        {"the host in capitals", "http://node.local:8080/self", 301, "http://NODE.local:8080/self/",
         "http://NODE.local:8080/self/"},
        {"a 302", asked, 302, "/x-nmos/node/v1.3/devices/", std::nullopt},
        {"a 200", asked, 200, "/x-nmos/node/v1.3/devices/", std::nullopt},
        {"no Location", asked, 301, "", std::nullopt},
        {"another path", asked, 301, "/x-nmos/node/v1.2/devices/", std::nullopt},
        {"two slashes", asked, 301, "/x-nmos/node/v1.3/devices//", std::nullopt},
        {"another host", asked, 301, "http://10.0.0.25:8080/x-nmos/node/v1.3/devices/", std::nullopt},
        {"another port", asked, 301, "http://10.0.0.24/x-nmos/node/v1.3/devices/", std::nullopt},
        {"another scheme", asked, 301, "https://10.0.0.24:8080/x-nmos/node/v1.3/devices/", std::nullopt},
        {"with a query", asked, 301, "/x-nmos/node/v1.3/devices/?paging.limit=10", std::nullopt},
        {"an address that is none", "not a url", 301, "/x/", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(nmosSlashRedirect(row.asked, row.status, row.location), row.next);
    }
}

TEST(NmosDevice, WhatANodePutsOnItsDevice) {
    const auto self = decodeNmosSelf(stageboxSelf);
    ASSERT_TRUE(self);
    auto twoPorts = *self;
    twoPorts.interfaces[1].switchChassis = "00-11-22-33-44-66";
    twoPorts.interfaces[1].switchPort = "ge-0/0/13";
    const std::vector<NmosDevice> devices{{"d1", "Stagebox 1", "urn:x-nmos:device:generic"}};
    const std::vector<NmosSender> senders{{"s1", "Ch 1-2", "d1", "", ""}, {"s2", "Ch 3-4", "d1", "", ""}};
    const struct {
        const char* what;
        NmosRead read;
        std::vector<Fact> facts;
    } rows[] = {
        {"every answer",
         {self, devices, senders},
         {{"NMOS", "1 device · 2 senders"},
          {"PTP clock", "gmid 00-1d-c1-ff-fe-12-34-56 · locked"},
          {"Switch port", "chassis 00-11-22-33-44-55 · port ge-0/0/12"}}},
        {"no lists: no counts",
         {self, devices, std::nullopt},
         {{"PTP clock", "gmid 00-1d-c1-ff-fe-12-34-56 · locked"},
          {"Switch port", "chassis 00-11-22-33-44-55 · port ge-0/0/12"}}},
        {"both interfaces on a switch",
         {twoPorts, devices, senders},
         {{"NMOS", "1 device · 2 senders"},
          {"PTP clock", "gmid 00-1d-c1-ff-fe-12-34-56 · locked"},
          {"Switch port",
           "chassis 00-11-22-33-44-55 · port ge-0/0/12; chassis 00-11-22-33-44-66 · port ge-0/0/13"}}},
        {"a v1.0 node: nothing but its name", {NmosSelf{"n1", "Old", "", std::nullopt, {}}, {}, {}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Device d;
        d.SetName("stagebox-1 (Node)", rankNmosService, NameSource::bonjour);
        nmosStep(d, row.read);
        EXPECT_EQ(d.Name, row.read.self->label);
        EXPECT_EQ(d.NameFrom, NameSource::nmos);
        EXPECT_EQ(d.Kinds, std::vector<std::string>{"AV"});
        EXPECT_EQ(d.Via, std::vector<std::string>{"NMOS"});
        EXPECT_EQ(d.Facts, row.facts);
        d.SetName("Stage box", rankGeneric, NameSource::bonjour);
        EXPECT_EQ(d.Name, "Stage box") << "any other announced name ranks above the label";
    }

    EXPECT_EQ(nameSourceText(NameSource::nmos), "NMOS");

    Device unread;
    nmosStep(unread, {});
    EXPECT_TRUE(unread.Via.empty()) << "no /self answer: nothing";
    EXPECT_TRUE(unread.Kinds.empty());
    nmosNotReadStep(unread, NmosAccess::https);
    EXPECT_EQ(unread.Kinds, std::vector<std::string>{"AV"});
    EXPECT_EQ(unread.Facts, (std::vector<Fact>{{"NMOS", "served over HTTPS: not read"}}));
    EXPECT_TRUE(unread.Via.empty());
}

} // namespace
} // namespace qm
