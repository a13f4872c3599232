#include "discovery/netbios.hpp"

#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using test::hex;

// Samba's nmbd (4.17) answering for "FILESRV" in workgroup "LAB", captured in
// a lab: five names, then a unit ID of zeros and the rest of its statistics.
const std::string nmbdAnswer =
    "1234 8400 0000 0001 0000 0000"
    "20 434b 41414141414141414141414141414141414141414141414141414141414100"
    "0021 0001 00000000 0089 05"
    "46494c455352562020202020202020 00 0400"
    "46494c455352562020202020202020 03 0400"
    "46494c455352562020202020202020 20 0400"
    "4c4142202020202020202020202020 00 8400"
    "4c4142202020202020202020202020 1e 8400" +
    std::string(46 * 2, '0');

std::string hexOf(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// "*" and 15 zero bytes as a name: "CK" and 30 times "A".
const std::string wildcard = "20 434b" + hexOf(std::string(30, 'A')) + "00";

struct Entry {
    std::string name; // raw, padded to 15 bytes with blanks
    std::string tail; // suffix and flags, hex
};

// A node status answer with transaction ID 0xbeef and these header flags,
// names and unit ID (then 40 bytes of statistics), its name count as given
// (the number of entries when negative), its owner a compression pointer and
// one question echoed when `echo` is set.
std::vector<std::byte> answer(const std::vector<Entry>& entries, std::string_view unit, std::string_view flags = "8400",
                              int count = -1, bool echo = false) {
    std::string body = count < 0 ? hexOf(std::string(1, char(entries.size()))) : hexOf(std::string(1, char(count)));
    for (const auto& e : entries) {
        auto padded = e.name;
        padded.resize(15, ' ');
        body += hexOf(padded) + e.tail;
        std::erase(body, ' ');
    }
    body += std::string(unit) + std::string(80, '0');
    std::string msg = "beef" + std::string(flags) + (echo ? "0001" : "0000") + "0001 0000 0000";
    if (echo) msg += wildcard + "0021 0001";
    msg += (echo ? "c00c" : wildcard) + "0021 0001 00000000";
    const auto length = body.size() / 2;
    msg += hexOf(std::string{char(length >> 8), char(length & 0xFF)}) + body;
    return hex(msg);
}

NetbiosName unique(std::string name, std::uint8_t suffix = 0) { return {std::move(name), suffix, false}; }
NetbiosName group(std::string name, std::uint8_t suffix = 0) { return {std::move(name), suffix, true}; }

TEST(NodeStatus, RequestAsksForTheWildcardName) {
    EXPECT_EQ(nodeStatusRequest(0xbeef), hex("beef 0000 0001 0000 0000 0000" + wildcard + "0021 0001"));
}

TEST(NodeStatus, DecodesAnswers) {
    std::string overlong; // five labels of 63 bytes: 320 in all
    for (int i = 0; i < 5; ++i) overlong += "3f" + std::string(63 * 2, '4');
    const struct {
        const char* what;
        std::vector<std::byte> msg;
        std::optional<NodeStatus> want;
        std::string workstation;
    } rows[] = {
        {"nmbd", hex(nmbdAnswer),
         NodeStatus{0x1234,
                    {unique("FILESRV"), unique("FILESRV", 0x03), unique("FILESRV", 0x20), group("LAB"),
                     group("LAB", 0x1e)},
                    ""},
         "FILESRV"},
        {"a PC: the group name first, a real unit ID",
         answer({{"LAB", "00 8400"}, {"PC-7", "00 0400"}, {"PC-7", "20 0400"}}, "001b2c3d4e5f"),
         NodeStatus{0xbeef, {group("LAB"), unique("PC-7"), unique("PC-7", 0x20)}, "00:1b:2c:3d:4e:5f"}, "PC-7"},
        {"owner as a pointer to the echoed question",
         answer({{"PC-7", "00 0400"}}, "001b2c3d4e5f", "8400", -1, true),
         NodeStatus{0xbeef, {unique("PC-7")}, "00:1b:2c:3d:4e:5f"}, "PC-7"},
        {"no workstation name", answer({{"PC-7", "20 0400"}, {"LAB", "00 8400"}}, "001b2c3d4e5f"),
         NodeStatus{0xbeef, {unique("PC-7", 0x20), group("LAB")}, "00:1b:2c:3d:4e:5f"}, ""},
        {"control bytes and zero padding dropped",
         answer({{"EV\r\nIL\x1b[0m", "00 0400"}, {std::string("NAS\0\0\0", 6), "20 0400"}}, "001b2c3d4e5f"),
         NodeStatus{0xbeef, {unique("EVIL[0m"), unique("NAS", 0x20)}, "00:1b:2c:3d:4e:5f"}, "EVIL[0m"},
        {"a name of control bytes only is left out",
         answer({{"\x01\x02\x7f", "00 0400"}, {"PC-7", "00 0400"}}, "001b2c3d4e5f"),
         NodeStatus{0xbeef, {unique("PC-7")}, "00:1b:2c:3d:4e:5f"}, "PC-7"},
        {"a group unit ID is no MAC", answer({{"PC-7", "00 0400"}}, "01005e000001"),
         NodeStatus{0xbeef, {unique("PC-7")}, ""}, "PC-7"},
        {"no names", answer({}, "001b2c3d4e5f"), NodeStatus{0xbeef, {}, "00:1b:2c:3d:4e:5f"}, ""},
        {"a count past the data", answer({{"PC-7", "00 0400"}}, "001b2c3d4e5f", "8400", 8), std::nullopt, ""},
        {"a request", answer({{"PC-7", "00 0400"}}, "001b2c3d4e5f", "0000"), std::nullopt, ""},
        {"an error", answer({{"PC-7", "00 0400"}}, "001b2c3d4e5f", "8403"), std::nullopt, ""},
        {"another opcode", answer({{"PC-7", "00 0400"}}, "001b2c3d4e5f", "a800"), std::nullopt, ""},
        {"no answer record", hex("beef 8400 0000 0000 0000 0000"), std::nullopt, ""},
        {"a name query answer (type NB)",
         hex("beef 8400 0000 0001 0000 0000 00 0020 0001 00000000 0006 0000 0a000001"), std::nullopt, ""},
        {"no data", hex("beef 8400 0000 0001 0000 0000 00 0021 0001 00000000 0000"), std::nullopt, ""},
        {"a reserved label type", hex("beef 8400 0000 0001 0000 0000 40 0021 0001 00000000 0001 00"), std::nullopt,
         ""},
        {"a name longer than any", hex("beef 8400 0000 0001 0000 0000" + overlong + "00 0021 0001 00000000 0001 00"),
         std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto got = parseNodeStatus(row.msg);
        EXPECT_EQ(got, row.want);
        if (got) {
            EXPECT_EQ(workstationName(*got), row.workstation);
        }
    }
}

TEST(NodeStatus, WorkgroupIsTheFirstGroupNameWithTheWorkstationSuffix) {
    const struct {
        const char* what;
        NodeStatus status;
        std::string workgroup;
    } rows[] = {
        {"nmbd", *parseNodeStatus(hex(nmbdAnswer)), "LAB"},
        {"a PC lists it first", {1, {group("HOME"), unique("PC-7"), unique("PC-7", 0x20)}, ""}, "HOME"},
        {"the first of two", {1, {unique("PC-7"), group("HOME"), group("LAB")}, ""}, "HOME"},
        {"a browser election group is none", {1, {unique("PC-7"), group("LAB", 0x1e)}, ""}, ""},
        {"a unique name is none", {1, {unique("PC-7"), unique("LAB", 0x20)}, ""}, ""},
        {"no names", {1, {}, ""}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(workgroupName(row.status), row.workgroup);
    }
}

// Cut anywhere, the nmbd answer is too short for the length it gives.
TEST(NodeStatus, ShortAnswersAreDropped) {
    const auto full = hex(nmbdAnswer);
    ASSERT_TRUE(parseNodeStatus(full));
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(parseNodeStatus(std::span(full).first(n)));
    }
}

TEST(NodeStatus, RecordNamesAndFillsInTheMac) {
    using Kinds = std::vector<std::string>;
    const NodeStatus pc{1, {group("LAB"), unique("PC-7")}, "00:1b:2c:3d:4e:5f"};
    const NodeStatus samba{1, {unique("FILESRV")}, ""};
    const NodeStatus groupOnly{1, {unique("PC-7", 0x20), group("LAB")}, ""};
    Device withMac, named, printer, grouped;
    withMac.MAC = "00:00:5e:00:53:01";
    named.SetName("Lobby display", rankGeneric, NameSource::bonjour);
    printer.AddKind("Printer");
    grouped.SetWorkgroup("HOME");
    const struct {
        const char* what;
        Device before;
        NodeStatus status;
        std::string name, mac;
        Kinds kinds;
        std::string workgroup;
    } rows[] = {
        {"new device", Device(), pc, "PC-7", "00:1b:2c:3d:4e:5f", {"Computer"}, "LAB"},
        {"no unit ID, no workgroup", Device(), samba, "FILESRV", "", {"Computer"}, ""},
        {"the neighbour table's MAC stays", withMac, pc, "PC-7", "00:00:5e:00:53:01", {"Computer"}, "LAB"},
        {"an announced name stays", named, pc, "Lobby display", "00:1b:2c:3d:4e:5f", {"Computer"}, "LAB"},
        {"a device of another kind keeps it alone", printer, pc, "PC-7", "00:1b:2c:3d:4e:5f", {"Printer"}, "LAB"},
        {"no workstation name, no kind", Device(), groupOnly, "", "", {}, "LAB"},
        {"the first workgroup stays", grouped, pc, "PC-7", "00:1b:2c:3d:4e:5f", {"Computer"}, "HOME"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Device d = row.before;
        recordNodeStatus(d, row.status);
        EXPECT_EQ(d.Name, row.name);
        EXPECT_EQ(d.MAC, row.mac);
        EXPECT_EQ(d.Kinds, row.kinds);
        EXPECT_EQ(d.Workgroup, row.workgroup);
        if (d.nameRank == rankNetBIOS) {
            EXPECT_EQ(d.NameFrom, NameSource::netBIOS);
        }
    }
}

// An answer counts once, from the address asked, under its request's ID.
TEST(NodeStatus, AsksMatchAnswersByAddressAndId) {
    const auto pc = ip::make_address_v4("10.0.0.7"), other = ip::make_address_v4("10.0.0.8");
    NodeStatusAsks asks(0xbeef);
    const auto request = asks.ask(pc);
    EXPECT_EQ(request, nodeStatusRequest(0xbeef));
    const auto reply = answer({{"PC-7", "00 0400"}}, "001b2c3d4e5f");
    auto wrongId = reply;
    wrongId[1] = std::byte{0xee};

    EXPECT_FALSE(asks.take(reply, other));
    EXPECT_FALSE(asks.take(wrongId, pc));
    const auto got = asks.take(reply, pc);
    ASSERT_TRUE(got);
    EXPECT_EQ(workstationName(*got), "PC-7");
    EXPECT_FALSE(asks.take(reply, pc)); // closed
    EXPECT_EQ(asks.ask(other), nodeStatusRequest(0xbef0));
}

} // namespace
} // namespace qm
