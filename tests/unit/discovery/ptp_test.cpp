#include "discovery/ptp.hpp"

#include "support/hex.hpp"
#include "support/local_net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using test::hex;

ip::address_v4 addr(const char* text) { return ip::make_address_v4(text); }

// Datagrams of linuxptp 3.1.1's ptp4l (Debian 12), captured in a lab: a
// grandmaster in domain 0 at 10.77.0.11 (defaults: priority 128/128, class
// 248), one in domain 44 at 10.77.0.13 (priority1 100), and a follower at
// 10.77.0.12 in both.
const std::string announce0 =
    "0b020040000000000000000000000000000000006a87d5fffee5a2640001000005010000000000000000000000250080f8feffff806a"
    "87d5fffee5a2640000a0";
const std::string announce44 =
    "0b0200402c000000000000000000000000000000e2732cfffeda758d0001000005010000000000000000000000250064f8feffff80e2"
    "732cfffeda758d0000a0";
const std::string sync0 = "0002002c000002000000000000000000000000006a87d5fffee5a26400010000000000000000000000000000";
const std::string followUp0 =
    "0802002c000000000000000000000000000000006a87d5fffee5a26400010000020000006b3998081217a937";
const std::string delayResp0 = "09020036000000000000000000000000000000006a87d5fffee5a26400010000030000006b39980c1b809ff6"
                               "a21828fffee3d8250001";
const std::string delayReq0 = "0102002c00000000000000000000000000000000a21828fffee3d82500010000017f00000000000000000000";
const std::string delayReq44 = "0102002c2c000000000000000000000000000000a21828fffee3d82500010000017f00000000000000000000";

PtpClockIdentity identity(std::string_view text) {
    const auto b = hex(text);
    PtpClockIdentity id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(b.at(i));
    return id;
}

PtpUuid uuid(std::string_view text) {
    const auto b = hex(text);
    PtpUuid id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(b.at(i));
    return id;
}

PtpV2Announce announce(std::uint8_t domain, std::uint8_t priority1, std::string_view gm, std::uint16_t steps = 0) {
    return {domain, priority1, 248, 0xFE, 0xFFFF, 128, identity(gm), steps, 0xA0};
}

PtpV1Sync v1Sync(std::string subdomain, std::string_view gm, std::uint8_t stratum = 4) {
    return {std::move(subdomain), uuid(gm), stratum, "DFLT", 0, false, 0};
}

void put16(std::vector<std::byte>& m, std::size_t at, std::uint16_t v) {
    m[at] = std::byte(v >> 8);
    m[at + 1] = std::byte(v & 0xFF);
}

void putText(std::vector<std::byte>& m, std::size_t at, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) m[at + i] = std::byte(s[i]);
}

// A version 1 event message as IEEE 1588-2002 lays it out (124 bytes), with
// the Sync body's fields from `s` and this control (0 Sync, 1 Delay_Req).
std::vector<std::byte> v1Bytes(const PtpV1Sync& s, std::uint8_t control = 0, std::uint8_t messageType = 1) {
    std::vector<std::byte> m(124);
    put16(m, 0, 1); // versionPTP
    put16(m, 2, 1); // versionNetwork
    putText(m, 4, s.subdomain);
    m[20] = std::byte(messageType);
    m[21] = std::byte(1); // sourceCommunicationTechnology: Ethernet
    putText(m, 22, std::string_view("\x00\x1d\xc1\x99\x88\x77", 6)); // sourceUuid
    m[32] = std::byte(control);
    m[53] = std::byte(1);
    for (std::size_t i = 0; i < 6; ++i) m[54 + i] = std::byte(s.grandmaster[i]);
    m[67] = std::byte(s.stratum);
    putText(m, 68, s.identifier);
    put16(m, 74, static_cast<std::uint16_t>(s.variance));
    m[77] = std::byte(s.preferred ? 1 : 0);
    put16(m, 90, s.stepsRemoved);
    return m;
}

// A version 2 Announce as IEEE 1588-2008 lays it out, its messageLength
// `length` (64 unless given) and `extra` bytes of TLV after the body.
std::vector<std::byte> v2AnnounceBytes(const PtpV2Announce& a, std::size_t extra = 0, int length = -1,
                                       std::uint8_t versionByte = 0x02) {
    std::vector<std::byte> m(64 + extra);
    m[0] = std::byte(0x0B);
    m[1] = std::byte(versionByte);
    put16(m, 2, static_cast<std::uint16_t>(length < 0 ? m.size() : std::size_t(length)));
    m[4] = std::byte(a.domain);
    m[32] = std::byte(5);
    m[47] = std::byte(a.priority1);
    m[48] = std::byte(a.clockClass);
    m[49] = std::byte(a.clockAccuracy);
    put16(m, 50, a.variance);
    m[52] = std::byte(a.priority2);
    for (std::size_t i = 0; i < 8; ++i) m[53 + i] = std::byte(a.grandmaster[i]);
    put16(m, 61, a.stepsRemoved);
    m[63] = std::byte(a.timeSource);
    return m;
}

TEST(PtpDecode, ALinuxptpRound) {
    const struct {
        const char* what;
        std::string msg;
        std::optional<PtpMessage> want;
    } rows[] = {
        {"Announce, domain 0", announce0,
         PtpV2Announce{0, 128, 248, 0xFE, 0xFFFF, 128, identity("6a87d5fffee5a264"), 0, 0xA0}},
        {"Announce, domain 44", announce44,
         PtpV2Announce{44, 100, 248, 0xFE, 0xFFFF, 128, identity("e2732cfffeda758d"), 0, 0xA0}},
        {"Delay_Req, domain 0", delayReq0, PtpDelayRequest{{2, 0, ""}}},
        {"Delay_Req, domain 44", delayReq44, PtpDelayRequest{{2, 44, ""}}},
        {"a version 2 Sync", sync0, std::nullopt},
        {"Follow_Up", followUp0, std::nullopt},
        {"Delay_Resp", delayResp0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decodePtp(hex(row.msg)), row.want);
    }
}

TEST(PtpDecode, VersionOneSyncAndDelayRequest) {
    const auto dante = v1Sync("_DFLT", "001dc1123456", 1);
    auto preferred = dante;
    preferred.preferred = true;
    preferred.identifier = "GPS";
    preferred.variance = -4000;
    preferred.stepsRemoved = 2;
    const struct {
        const char* what;
        std::vector<std::byte> msg;
        std::optional<PtpMessage> want;
    } rows[] = {
        {"a Sync", v1Bytes(dante), dante},
        {"a preferred GPS clock two steps away", v1Bytes(preferred), preferred},
        {"longer than 124 bytes", [&] {
             auto m = v1Bytes(dante);
             m.resize(200);
             return m;
         }(),
         dante},
        {"control bytes in the subdomain", v1Bytes(v1Sync("_A\x1b[1L", "001dc1123456")),
         v1Sync("_A[1L", "001dc1123456")},
        {"a Delay_Req", v1Bytes(dante, 1), PtpDelayRequest{{1, 0, "_DFLT"}}},
        {"a Follow_Up (a general message)", v1Bytes(dante, 2, 2), std::nullopt},
        {"a Sync marked as a general message", v1Bytes(dante, 0, 2), std::nullopt},
        {"versionPTP 2 in the first field", [&] {
             auto m = v1Bytes(dante);
             put16(m, 0, 2);
             return m;
         }(),
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decodePtp(row.msg), row.want);
    }
}

TEST(PtpDecode, VersionTwoAnnounce) {
    const auto a = announce(7, 99, "001dc1fffe123456", 3);
    const struct {
        const char* what;
        std::vector<std::byte> msg;
        std::optional<PtpV2Announce> want;
    } rows[] = {
        {"64 bytes", v2AnnounceBytes(a), a},
        {"a path trace TLV after the body", v2AnnounceBytes(a, 12), a},
        {"bytes past messageLength", v2AnnounceBytes(a, 12, 64), a},
        {"minor version 1 (IEEE 1588-2019)", v2AnnounceBytes(a, 0, -1, 0x12), a},
        {"messageLength past the datagram", v2AnnounceBytes(a, 0, 70), std::nullopt},
        {"messageLength short of the body", v2AnnounceBytes(a, 0, 63), std::nullopt},
        {"version 3", v2AnnounceBytes(a, 0, -1, 0x03), std::nullopt},
        {"version 1 in the low half", v2AnnounceBytes(a, 0, -1, 0x01), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decodePtpV2Announce(row.msg), row.want);
    }
}

TEST(PtpDecode, ATruncatedMessageIsDroppedAtEveryLength) {
    const std::vector<std::byte> whole[] = {hex(announce0), hex(delayReq0), v1Bytes(v1Sync("_DFLT", "001dc1123456")),
                                            v1Bytes(v1Sync("_DFLT", "001dc1123456"), 1)};
    for (const auto& msg : whole) {
        ASSERT_TRUE(decodePtp(msg));
        for (std::size_t n = 0; n < msg.size(); ++n) {
            SCOPED_TRACE(n);
            EXPECT_FALSE(decodePtp(std::span(msg).first(n)));
        }
    }
}

TEST(PtpIds, TextsAndTheMacsTheyStandFor) {
    const struct {
        const char* what;
        PtpClockIdentity id;
        std::string text, mac;
    } v2[] = {
        {"a MAC with ff-fe", identity("001dc1fffe123456"), "00-1d-c1-ff-fe-12-34-56", "00:1d:c1:12:34:56"},
        {"upper half of the hex", identity("acde48fffe0a0b0c"), "ac-de-48-ff-fe-0a-0b-0c", "ac:de:48:0a:0b:0c"},
        {"no ff-fe", identity("001dc1000012345a"), "00-1d-c1-00-00-12-34-5a", ""},
        {"fe-ff, the wrong way round", identity("001dc1feff123456"), "00-1d-c1-fe-ff-12-34-56", ""},
        {"a group address", identity("011dc1fffe123456"), "01-1d-c1-ff-fe-12-34-56", ""},
        {"all zero but ff-fe", identity("000000fffe000000"), "00-00-00-ff-fe-00-00-00", ""},
    };
    for (const auto& row : v2) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ptpIdText(row.id), row.text);
        EXPECT_EQ(leaderMac(row.id), row.mac);
    }
    const struct {
        const char* what;
        PtpUuid id;
        std::string text, mac;
    } v1[] = {
        {"a Dante device's MAC", uuid("001dc1123456"), "00-1d-c1-12-34-56", "00:1d:c1:12:34:56"},
        {"all zero", uuid("000000000000"), "00-00-00-00-00-00", ""},
        {"a group address", uuid("ffffffffffff"), "ff-ff-ff-ff-ff-ff", ""},
    };
    for (const auto& row : v1) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ptpIdText(row.id), row.text);
        EXPECT_EQ(leaderMac(row.id), row.mac);
    }
}

TEST(PtpLeaders, VersionTwoComparesInDataSetOrder) {
    const auto base = announce(0, 128, "001dc1fffe000002");
    const auto with = [&](auto change) {
        auto a = base;
        change(a);
        return a;
    };
    // Each row's first is better only by the named field, though every later
    // field says otherwise.
    const struct {
        const char* what;
        PtpV2Announce better, worse;
    } rows[] = {
        {"priority1", with([](auto& a) { a.priority1 = 127; a.clockClass = 255; a.priority2 = 255; }), base},
        {"clock class", with([](auto& a) { a.clockClass = 6; a.clockAccuracy = 0xFF; }), base},
        {"accuracy", with([](auto& a) { a.clockAccuracy = 0x21; a.variance = 0xFFFF; }), base},
        {"variance", with([](auto& a) { a.variance = 0x4E5D; a.priority2 = 255; }), base},
        {"priority2", with([](auto& a) { a.priority2 = 1; a.grandmaster = identity("ffffffffffffffff"); }), base},
        {"identity", with([](auto& a) { a.grandmaster = identity("001dc1fffe000001"); }), base},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(betterLeader(row.better, row.worse));
        EXPECT_FALSE(betterLeader(row.worse, row.better));
    }
    EXPECT_FALSE(betterLeader(base, base));
}

TEST(PtpLeaders, VersionOnePutsThePreferredClockFirst) {
    const auto base = v1Sync("_DFLT", "001dc1000002", 4);
    const auto with = [&](auto change) {
        auto s = base;
        change(s);
        return s;
    };
    const struct {
        const char* what;
        PtpV1Sync better, worse;
    } rows[] = {
        {"preferred", with([](auto& s) { s.preferred = true; s.stratum = 255; }), base},
        {"stratum", with([](auto& s) { s.stratum = 1; s.identifier = "XXXX"; }), base},
        {"identifier", with([](auto& s) { s.identifier = "GPS"; s.variance = 32767; }), base},
        {"an unknown identifier after DFLT", base, with([](auto& s) { s.identifier = "ABCD"; })},
        {"variance", with([](auto& s) { s.variance = -100; s.grandmaster = uuid("ffffffffffff"); }), base},
        {"UUID", with([](auto& s) { s.grandmaster = uuid("001dc1000001"); }), base},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(betterLeader(row.better, row.worse));
        EXPECT_FALSE(betterLeader(row.worse, row.better));
    }
}

PtpLeader leader(const char* sender, PtpV2Announce a) { return {addr(sender), a}; }

TEST(PtpHeard, LeadersAndFollowersPerDomain) {
    PtpHeard heard;
    // Domain 44 with two grandmasters, the later heard the better; domain 0
    // through a boundary clock (one step) and from its grandmaster itself.
    const auto gmA = announce(44, 128, "001dc1fffe0000aa");
    const auto gmB = announce(44, 100, "001dc1fffe0000bb");
    const auto gm0 = announce(0, 128, "001dc1fffe000000");
    const auto viaBoundary = announce(0, 128, "001dc1fffe000000", 1);
    heard.add(gmA, addr("10.0.0.9"));
    heard.add(PtpDelayRequest{{2, 44, ""}}, addr("10.0.0.30"));
    heard.add(gmB, addr("10.0.0.5"));
    heard.add(PtpDelayRequest{{2, 44, ""}}, addr("10.0.0.4"));
    heard.add(PtpDelayRequest{{2, 44, ""}}, addr("10.0.0.30"));
    heard.add(viaBoundary, addr("10.0.0.2"));
    heard.add(gm0, addr("10.0.0.200"));
    heard.add(viaBoundary, addr("10.0.0.2"));
    heard.add(v1Sync("_DFLT", "001dc1123456"), addr("10.0.0.7"));
    heard.add(PtpDelayRequest{{1, 0, "_DFLT"}}, addr("10.0.0.8"));
    heard.add(PtpDelayRequest{{2, 9, ""}}, addr("10.0.0.8"));

    const std::vector<PtpDomainHeard> want = {
        {{1, 0, "_DFLT"}, {{addr("10.0.0.7"), v1Sync("_DFLT", "001dc1123456")}}, {addr("10.0.0.8")}},
        {{2, 0, ""}, {leader("10.0.0.200", gm0)}, {}},
        {{2, 9, ""}, {}, {addr("10.0.0.8")}},
        {{2, 44, ""}, {leader("10.0.0.5", gmB), leader("10.0.0.9", gmA)}, {addr("10.0.0.4"), addr("10.0.0.30")}},
    };
    EXPECT_EQ(heard.domains(), want);
}

TEST(PtpHeard, OneGrandmasterKeepsItsMostDirectMessage) {
    const auto gm = [](std::uint8_t priority1, std::uint16_t steps) {
        return announce(0, priority1, "001dc1fffe000000", steps);
    };
    const struct {
        const char* what;
        std::vector<PtpLeader> heard;
        PtpLeader want;
    } rows[] = {
        {"the sender's latest values", {leader("10.0.0.1", gm(128, 0)), leader("10.0.0.1", gm(90, 0))},
         leader("10.0.0.1", gm(90, 0))},
        {"fewer steps", {leader("10.0.0.1", gm(128, 2)), leader("10.0.0.9", gm(128, 1))},
         leader("10.0.0.9", gm(128, 1))},
        {"more steps do not replace", {leader("10.0.0.9", gm(128, 1)), leader("10.0.0.1", gm(128, 2))},
         leader("10.0.0.9", gm(128, 1))},
        {"equal steps: the lower address", {leader("10.0.0.9", gm(128, 1)), leader("10.0.0.1", gm(128, 1))},
         leader("10.0.0.1", gm(128, 1))},
        {"equal steps, a higher address", {leader("10.0.0.1", gm(128, 1)), leader("10.0.0.9", gm(128, 1))},
         leader("10.0.0.1", gm(128, 1))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PtpHeard heard;
        for (const auto& l : row.heard) heard.add(std::get<PtpV2Announce>(l.heard), l.sender);
        const auto domains = heard.domains();
        ASSERT_EQ(domains.size(), 1u);
        EXPECT_EQ(domains[0].leaders, std::vector<PtpLeader>{row.want});
    }
}

TEST(PtpHeard, AFloodIsBounded) {
    PtpHeard heard;
    for (int d = 0; d < 100; ++d)
        heard.add(PtpDelayRequest{{2, static_cast<std::uint8_t>(d), ""}}, addr("10.0.0.1"));
    for (std::uint32_t f = 0; f < 1000; ++f) heard.add(PtpDelayRequest{{2, 0, ""}}, ip::address_v4(0x0A010000 + f));
    // Thirty grandmasters, each better than the one before: the best sixteen stay.
    for (int g = 0; g < 30; ++g) {
        auto a = announce(0, static_cast<std::uint8_t>(200 - g), "001dc1fffe000000");
        a.grandmaster[7] = static_cast<std::uint8_t>(g);
        heard.add(a, ip::address_v4(0x0A020000 + g));
    }
    const auto domains = heard.domains();
    ASSERT_EQ(domains.size(), ptpDomainLimit);
    EXPECT_EQ(domains.back().domain.number, ptpDomainLimit - 1);
    EXPECT_EQ(domains[0].followers.size(), ptpFollowerLimit);
    ASSERT_EQ(domains[0].leaders.size(), ptpLeaderLimit);
    EXPECT_EQ(domains[0].leaders.front().sender, ip::address_v4(0x0A020000 + 29));
    EXPECT_EQ(domains[0].leaders.back().sender, ip::address_v4(0x0A020000 + 14));
}

TEST(PtpState, ClocksJson) {
    const PtpDomainHeard v1{{1, 0, "_DFLT"},
                            {{addr("10.0.0.7"), PtpV1Sync{"_DFLT", uuid("001dc1123456"), 1, "GPS", 0, true, 0}}},
                            {addr("10.0.0.8"), addr("10.0.0.20")}};
    const PtpDomainHeard v2{{2, 44, ""},
                            {leader("10.0.0.5", announce(44, 100, "001dc1fffe0000bb", 1)),
                             leader("10.0.0.9", announce(44, 128, "001dc1fffe0000aa"))},
                            {}};
    const PtpDomainHeard followersOnly{{2, 45, ""}, {}, {addr("10.0.0.4")}};
    const struct {
        const char* what;
        PtpClocks clocks;
        std::string json;
    } rows[] = {
        {"listening",
         {PtpListenFailure::none, {v1, v2, followersOnly}},
         R"({"listening":true,"domains":[)"
         R"({"version":1,"domain":"_DFLT","leader":{"ip":"10.0.0.7","id":"00-1d-c1-12-34-56","stratum":1,)"
         R"("identifier":"GPS","preferred":true,"stepsRemoved":0},"leaders":1,"followers":["10.0.0.8","10.0.0.20"]},)"
         R"({"version":2,"domain":44,"leader":{"ip":"10.0.0.5","id":"00-1d-c1-ff-fe-00-00-bb","priority1":100,)"
         R"("priority2":128,"class":248,"accuracy":254,"variance":65535,"source":160,"stepsRemoved":1},)"
         R"("leaders":2,"followers":[],"warning":"Two clock leaders in domain 44: 10.0.0.5 and 10.0.0.9"},)"
         R"({"version":2,"domain":45,"leader":null,"leaders":0,"followers":["10.0.0.4"]}]})"},
        {"no permission", {PtpListenFailure::permission, {}},
         R"({"listening":false,"reason":"needs permission to listen on ports 319 and 320","domains":[]})"},
        {"ports held", {PtpListenFailure::portsHeld, {}},
         R"({"listening":false,"reason":"ports 319 and 320 are held by another program","domains":[]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        JsonOut out;
        writeJson(out, row.clocks);
        EXPECT_EQ(out.text(), row.json);
    }
}

TEST(PtpState, FactAndWarningTexts) {
    const auto gm = leader("10.0.0.5", announce(0, 128, "001dc1fffe0000bb"));
    const PtpLeader dante{addr("10.0.0.7"), v1Sync("_DFLT", "001dc1123456", 1)};
    EXPECT_EQ(leaderFactText(gm), "PTPv2 · domain 0 · priority 128/128 · class 248");
    EXPECT_EQ(leaderFactText(dante), "PTPv1 · subdomain _DFLT · stratum 1");
    EXPECT_EQ(followerFactText({2, 44, ""}), "PTPv2 · domain 44");
    EXPECT_EQ(followerFactText({1, 0, "_ALT1"}), "PTPv1 · subdomain _ALT1");
    EXPECT_EQ(leaderMac(gm), "00:1d:c1:00:00:bb");
    EXPECT_EQ(leaderMac(dante), "00:1d:c1:12:34:56");

    const auto of = [](std::vector<const char*> senders, PtpDomain d = {2, 44, ""}) {
        PtpDomainHeard h{std::move(d), {}, {}};
        for (const auto* s : senders) h.leaders.push_back(leader(s, announce(44, 128, "001dc1fffe0000bb")));
        return h;
    };
    const struct {
        const char* what;
        PtpDomainHeard domain;
        std::string warning;
    } rows[] = {
        {"none", of({}), ""},
        {"one", of({"10.0.0.5"}), ""},
        {"two", of({"10.0.0.5", "10.0.0.9"}), "Two clock leaders in domain 44: 10.0.0.5 and 10.0.0.9"},
        {"three in a subdomain", of({"10.0.0.5", "10.0.0.9", "10.0.0.1"}, {1, 0, "_DFLT"}),
         "3 clock leaders in subdomain _DFLT: 10.0.0.5, 10.0.0.9 and 10.0.0.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(leadersWarning(row.domain), row.warning);
    }
}

Device known(const char* ip, const char* mac) {
    Device d;
    d.IP = ip;
    d.MAC = mac;
    return d;
}

// A leader's fact goes to the device with the MAC its identity stands for,
// else to its sender when that is the grandmaster itself or the identity
// names no MAC; a follower's to its sender; each device keeps its first fact
// of each label.
TEST(PtpFacts, ToTheLeadersAndFollowersDevices) {
    const auto direct = announce(0, 128, "001dc1fffe0000bb");
    const auto boundary = announce(0, 128, "001dc1fffe0000bb", 1);
    const auto noMac = announce(0, 128, "001dc10000aa0001");
    const auto dante = v1Sync("_DFLT", "001dc1123456", 1);
    const std::vector<Device> knownMacs = {known("10.0.0.20", "00:1d:c1:00:00:bb"), known("10.0.0.21", "00:1d:c1:12:34:56")};
    const auto leaderFact = [](const char* at, const PtpLeader& l) {
        return ClockFact{addr(at), clockLeaderFact, leaderFactText(l)};
    };
    const struct {
        const char* what;
        std::vector<PtpDomainHeard> heard;
        std::vector<Device> known;
        std::vector<ClockFact> want;
    } rows[] = {
        {"the grandmaster itself, its MAC not known: its sender",
         {{{2, 0, ""}, {leader("10.0.0.5", direct)}, {}}},
         {},
         {leaderFact("10.0.0.5", leader("10.0.0.5", direct))}},
        {"its MAC known: that device, wherever the message came from",
         {{{2, 0, ""}, {leader("10.0.0.5", boundary)}, {}}},
         knownMacs,
         {leaderFact("10.0.0.20", leader("10.0.0.5", boundary))}},
        {"through a boundary clock, its MAC not known: no device",
         {{{2, 0, ""}, {leader("10.0.0.5", boundary)}, {}}},
         {},
         {}},
        {"an identity that names no MAC: its sender, steps or not",
         {{{2, 0, ""}, {leader("10.0.0.6", announce(0, 128, "001dc10000aa0001", 2))}, {}}},
         knownMacs,
         {leaderFact("10.0.0.6", leader("10.0.0.6", announce(0, 128, "001dc10000aa0001", 2)))}},
        {"a version 1 UUID is a MAC",
         {{{1, 0, "_DFLT"}, {{addr("10.0.0.7"), dante}}, {addr("10.0.0.8")}}},
         knownMacs,
         {leaderFact("10.0.0.21", {addr("10.0.0.7"), dante}),
          {addr("10.0.0.8"), clockFollowerFact, "PTPv1 · subdomain _DFLT"}}},
        {"two domains: the first fact of each label stays",
         {{{2, 0, ""}, {leader("10.0.0.6", noMac)}, {addr("10.0.0.30")}},
          {{2, 44, ""}, {leader("10.0.0.6", announce(44, 100, "001dc10000aa0001"))}, {addr("10.0.0.30"), addr("10.0.0.6")}}},
         {},
         {leaderFact("10.0.0.6", leader("10.0.0.6", noMac)),
          {addr("10.0.0.30"), clockFollowerFact, "PTPv2 · domain 0"},
          {addr("10.0.0.6"), clockFollowerFact, "PTPv2 · domain 44"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(clockFacts(row.heard, row.known), row.want);
    }

    Device d;
    clockFactStep(d, {addr("10.0.0.5"), clockLeaderFact, "PTPv2 · domain 0 · priority 128/128 · class 248"});
    EXPECT_EQ(d.Via, std::vector<std::string>{"PTP"});
    EXPECT_EQ(d.Facts, (std::vector<Fact>{{"Clock leader", "PTPv2 · domain 0 · priority 128/128 · class 248"}}));
}

// A port that another program holds without sharing it: neither port is
// listened to, at once, and the answer says why.
TEST(PtpListener, SaysWhenAnotherProgramHoldsThePorts) {
    asio::io_context io;
    ip::udp::socket holder(io, ip::udp::v4());
    holder.bind(ip::udp::endpoint(ip::address_v4::any(), ptpGeneralPort));
    Store store;
    const CancelSignal neverSet;
    const std::vector<localNet> nets{test::net("lo", "127.0.0.1", 8)};
    std::optional<PtpClocks> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await ptpListenNets(nets, neverSet, store); }, asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (PtpClocks{PtpListenFailure::portsHeld, {}}));
#ifdef _WIN32
    // No port needs a permission there: an access error is another program's exclusive use.
    const auto denied = PtpListenFailure::portsHeld;
#else
    const auto denied = PtpListenFailure::permission;
#endif
    EXPECT_EQ(ptpListenFailure(make_error_code(boost::system::errc::permission_denied)), denied);
    EXPECT_EQ(ptpListenFailure(make_error_code(boost::system::errc::address_in_use)), PtpListenFailure::portsHeld);
}

} // namespace
} // namespace qm
