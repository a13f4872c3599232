#include "discovery/rdns.hpp"

#include "base/dns_wire.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using dns::Section;
using test::hex;

ip::address_v4 v4(const char* s) { return ip::make_address_v4(s); }

TEST(ReverseName, BuildsAndReads) {
    EXPECT_EQ(reverseName(v4("10.77.6.21")), "21.6.77.10.in-addr.arpa.");
    EXPECT_EQ(reverseName(v4("0.0.0.255")), "255.0.0.0.in-addr.arpa.");
    const struct {
        const char* name;
        std::optional<ip::address_v4> addr;
    } rows[] = {
        {"21.6.77.10.in-addr.arpa.", v4("10.77.6.21")},
        {"21.6.77.10.IN-ADDR.Arpa", v4("10.77.6.21")},
        {"0.0.0.0.in-addr.arpa.", v4("0.0.0.0")},
        {"255.255.255.255.in-addr.arpa.", v4("255.255.255.255")},
        {"256.6.77.10.in-addr.arpa.", std::nullopt},
        {"021.6.77.10.in-addr.arpa.", std::nullopt},
        {"6.77.10.in-addr.arpa.", std::nullopt},
        {"1.21.6.77.10.in-addr.arpa.", std::nullopt},
        {"21..77.10.in-addr.arpa.", std::nullopt},
        {"x.6.77.10.in-addr.arpa.", std::nullopt},
        {"-1.6.77.10.in-addr.arpa.", std::nullopt},
        {"in-addr.arpa.", std::nullopt},
        {"21.6.77.10.in-addr.arpa.example.", std::nullopt},
        {"quiet-box.local.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reverseAddress(row.name), row.addr);
    }
}

TEST(ReverseName, WhatTheResolverGaveIsANameOrNot) {
    const struct {
        std::string answer;
        std::string name;
    } rows[] = {
        {"printer.lab.example", "printer.lab.example"},
        {"printer.lab.example.", "printer.lab.example"},
        {"nas", "nas"},
        {"10.77.6.21", ""}, // no name: the resolver gives the address back
        {"21.6.77.10.in-addr.arpa", ""},
        {"21.6.77.10.IN-ADDR.ARPA.", ""},
        {"", ""},
        {".", ""},
        {"bad\r\nname\x1b.example", "badname.example"},
        {"10.77.6.22", "10.77.6.22"}, // another address is what the name server says
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(resolverName(row.answer, v4("10.77.6.21")), row.name);
    }
}

std::vector<dns::Question> questionsOf(std::span<const std::byte> msg) {
    std::vector<dns::Question> out;
    auto r = dns::Reader::open(msg);
    EXPECT_TRUE(r);
    if (!r) return out;
    EXPECT_EQ(r->header().flags, 0);
    while (auto q = r->question()) {
        if (!*q) break;
        out.push_back(**q);
    }
    return out;
}

TEST(ReverseQueries, PackEveryNameIntoFewFramesInOrder) {
    std::vector<ip::address_v4> addrs;
    for (std::uint32_t a = v4("10.1.0.1").to_uint(); a < v4("10.1.4.0").to_uint(); ++a) addrs.emplace_back(a);
    addrs.push_back(v4("192.168.7.9"));
    const struct {
        std::size_t limit;
        std::size_t messages;
    } rows[] = {{mdnsFrameLimit, 7}, {512, 21}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        const auto msgs = reverseQueries(addrs, row.limit);
        EXPECT_EQ(msgs.size(), row.messages);
        std::vector<dns::Question> asked;
        for (std::size_t i = 0; i < msgs.size(); ++i) {
            EXPECT_LE(msgs[i].size(), row.limit);
            // Full but for the last: no further question of at most 34
            // bytes would have fitted.
            if (i + 1 < msgs.size()) {
                EXPECT_GT(msgs[i].size() + 34, row.limit);
            }
            const auto qs = questionsOf(msgs[i]);
            asked.insert(asked.end(), qs.begin(), qs.end());
        }
        ASSERT_EQ(asked.size(), addrs.size());
        for (std::size_t i = 0; i < addrs.size(); ++i)
            EXPECT_EQ(asked[i], (dns::Question{reverseName(addrs[i]), dns::typePTR, dns::classIN}));
    }
    EXPECT_TRUE(reverseQueries({}).empty());
    // A limit below one question still asks it, alone.
    EXPECT_EQ(reverseQueries(std::vector{v4("10.0.0.1"), v4("10.0.0.2")}, 20).size(), 2u);
}

std::vector<std::byte> ptrAnswer(std::string_view owner, std::string_view target, std::uint32_t ttl = 120,
                                 std::uint16_t cls = dns::classINTopBit) {
    dns::Builder b(0, 0x8400);
    b.ptr(Section::answer, {owner, cls, ttl}, target);
    return b.bytes();
}

TEST(ReverseQueries, ReadTheHostNamesThatAnswer) {
    const struct {
        const char* what;
        std::vector<std::byte> msg;
        std::vector<ReverseAnswer> want;
    } rows[] = {
        // avahi-daemon 0.8 for "quiet-box", captured in a lab: the PTR and
        // the host's address record.
        {"avahi",
         hex("0000 8400 0000 0002 0000 0000"
             "023231013602373702313007696e2d61646472046172706100 000c 8001 00000078 0011"
             "0971756965742d626f78056c6f63616c00"
             "c02f 0001 8001 00000078 0004 0a4d0615"),
         {{v4("10.77.6.21"), "quiet-box"}}},
        {"not under .local", ptrAnswer("9.7.168.192.in-addr.arpa.", "nas.lab.example."),
         {{v4("192.168.7.9"), "nas.lab.example"}}},
        {"escapes undone, control bytes dropped", ptrAnswer("9.7.168.192.in-addr.arpa.", "my\\.box\\007.local."),
         {{v4("192.168.7.9"), "my.box"}}},
        {"a goodbye", ptrAnswer("9.7.168.192.in-addr.arpa.", "nas.local.", 0), {}},
        {"another class", ptrAnswer("9.7.168.192.in-addr.arpa.", "nas.local.", 120, 3), {}},
        {"a service, not an address", ptrAnswer("_http._tcp.local.", "Panel._http._tcp.local."), {}},
        {"a target of nothing but .local", ptrAnswer("9.7.168.192.in-addr.arpa.", "local."), {}},
        {"the question itself", reverseQueries(std::vector{v4("10.77.6.21")})[0], {}},
        {"garbage", hex("0000 8400 0000 0001"), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(reverseAnswers(row.msg), row.want);
    }
}

} // namespace
} // namespace qm
